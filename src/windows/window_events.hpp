#pragma once
// Window events and the main window's geometry: tracking it while the window moves, saving it
// to shell.json, and fitting a saved geometry to the monitors at start-up.
#include <optional>
#include <vector>

#include "common/listeners.hpp"
#include "framework/app.hpp"
#include "settings/records.hpp"

namespace vmr {

// Copies the tracked main-window geometry into the settings and saves them when it changed.
void save_window_geometry(vfw::App& app);

// ---- window events and geometry ----

// The handler given to the framework for every event of every window (UI thread): tracks the
// main window's geometry, turns closing a window into hiding it, and tells the window
// listeners when the main window gains focus.
void on_window_event(vfw::Window& window, vfw::WindowEvent& event);

// What the windows area publishes; app/ manages one per application and connects it.
struct WindowListeners {
  Listeners<vfw::Window&> main_focused;  // UI thread
};

// What the main window is built with.
struct MainGeometry {
  vfw::LogicalSize inner_size{1280, 800};
  std::optional<vfw::LogicalPosition> position;  // none: centred
  bool maximized = false;
};

inline constexpr double kMainMinWidth = 1024;
inline constexpr double kMainMinHeight = 640;

// The fit rule for a saved geometry against a monitor list (an error: the list is unreadable).
MainGeometry fit_main_geometry(const std::optional<WindowGeometry>& saved,
                               const vmr::Result<std::vector<vfw::Monitor>>& monitors);
// The same, asking the framework for the monitor list only when there is a saved geometry.
// Called with Shell's tracked_geometry lock held (`tracked` is the locked value).
MainGeometry initial_main_geometry(vfw::App& app, const std::optional<WindowGeometry>& tracked);

}  // namespace vmr
