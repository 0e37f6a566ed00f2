#pragma once
// Console hosting in the main window: the decision between the console, the signed-out view
// and the offline fallback, and reloading the console.
#include <functional>
#include <optional>
#include <string>

#include "framework/app.hpp"
#include "state/state.hpp"

namespace vmr {

// What the console area asks of other areas. app/ manages one per application and fills it;
// an empty slot does nothing.
struct ConsoleHooks {
  std::function<void(vfw::App&, ShellView)> set_view;  // emit_view
  std::function<void(vfw::App&)> load_local_page;
  std::function<void(vfw::App&)> show_main_window;
  std::function<void(vfw::AppHandle, std::optional<std::string>)> show_local_window;
  std::function<void(vfw::App&)> wake_shell;
};

// A copy of the application's console hooks (all slots empty when none are managed).
ConsoleHooks console_hooks(vfw::App& app);

// Settles what the main window shows when the console answers: true when the outcome is
// settled (console entered, or the signed-out view shown), false when the service is
// unavailable. Never on the UI thread.
bool open_console(vfw::App& app);

// Reloads the console when the main window shows it; otherwise wakes the console monitor.
// Shows the main window in every case. Never on the UI thread (it reads the window's address).
void reload_console(vfw::AppHandle app);

}  // namespace vmr
