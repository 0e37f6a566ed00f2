/*
 * Follows the main window's place and size, stores them in the settings, and turns them back into
 * a usable start-up geometry. Move and resize events only refresh the tracked value in the shell
 * state; the settings are written when the main window is closed, which hides it. Geometry is kept
 * in logical pixels throughout, so both tracking and fitting divide by a monitor scale.
 */
#include "windows/window_events.hpp"

#include <algorithm>
#include <cmath>

#include "settings/settings.hpp"
#include "state/state.hpp"

namespace vmr {

// Reads the tracked value rather than the window, so it works just as well once the window is
// hidden.
void save_window_geometry(vfw::App& app) {
  auto shell = app.find_managed_state<Shell>();
  auto state = app.find_managed_state<AppState>();
  if (!shell || !state) return;
  auto tracked = shell->tracked_geometry.get();
  if (!tracked) return;
  state->settings.with([&](ShellSettings& s) {
    // Leaves the lambda without touching the file when nothing moved since the last save.
    if (s.main_window && *s.main_window == *tracked) return;
    s.main_window = *tracked;
    save_settings(s, app);
  });
}

// ---------------------------------------------------------------- window events

namespace {

void track_main_geometry(vfw::Window& w) {
  auto shell = w.app().find_managed_state<Shell>();
  if (!shell) return;
  // A minimized or hidden window has no bounds worth restoring. An unreadable minimized state lets
  // tracking go on, an unreadable visibility stops it.
  if (auto minimized = w.is_minimized(); minimized && *minimized) return;
  auto visible = w.is_visible();
  if (!visible || !*visible) return;
  auto maximized = w.is_maximized();
  if (maximized && *maximized) {
    // Only the flag changes, so the bounds from before maximizing survive for the return to normal
    // size. With nothing tracked yet, nothing is recorded.
    shell->tracked_geometry.with([](std::optional<WindowGeometry>& g) {
      if (g) g->maximized = true;
    });
    return;
  }
  // A scale that cannot be read counts as 1.0; so does one that is not a positive finite
  // number, which would otherwise put infinities into the geometry.
  double scale = 1.0;
  if (auto sf = w.scale_factor(); sf && std::isfinite(*sf) && *sf > 0) scale = *sf;
  auto pos = w.outer_position();
  auto size = w.inner_size();
  if (!pos || !size) return;
  // Outer position and inner size are what the window is later built from. At scale 1.5, a
  // position of 1920 is kept as 1280. The final false clears an earlier maximized mark.
  WindowGeometry g{pos->x / scale, pos->y / scale, size->width / scale, size->height / scale, false};
  shell->tracked_geometry.set(g);
}

}  // namespace

void on_window_event(vfw::Window& window, vfw::WindowEvent& event) {
  const std::string& label = window.label();
  switch (event.kind) {
    case vfw::WindowEventKind::Moved:
    case vfw::WindowEventKind::Resized:
      if (label == "main") track_main_geometry(window);
      return;
    case vfw::WindowEventKind::Focused:
      if (label == "main") {
        if (auto listeners = window.app().find_managed_state<WindowListeners>()) listeners->main_focused.notify(window);
      }
      return;
    case vfw::WindowEventKind::CloseRequested:
      if (label != "main" && label != "local") return;
      // Must be set for the window to outlive the request; hiding then takes the place of closing.
      if (event.prevent_close) *event.prevent_close = true;
      (void)window.hide();
      if (label == "main") save_window_geometry(window.app());
      return;
    default:
      return;
  }
}

// ---------------------------------------------------------------- initial geometry

MainGeometry fit_main_geometry(const std::optional<WindowGeometry>& saved,
                               const Result<std::vector<vfw::Monitor>>& monitors) {
  MainGeometry def;
  if (!saved || !monitors) return def;
  const WindowGeometry& g = *saved;
  bool fits = false;
  // The space the monitors give windows, in logical pixels: the box around their work areas.
  double left = 0, top = 0, right = 0, bottom = 0;
  bool any_area = false;
  for (const auto& m : *monitors) {
    double scale = std::isfinite(m.scale_factor) && m.scale_factor > 0 ? m.scale_factor : 1.0;
    double l = m.position.x / scale, t = m.position.y / scale;
    double wd = m.size.width / scale, ht = m.size.height / scale;
    // The saved corner must lie on some monitor with a margin. For 1920 x 1080 at the origin and
    // scale 1, x must be between -80 and 1840, both excluded, and y from -10 up to but not
    // including 1000.
    if (l - 80 < g.x && g.x < l + wd - 80 && t - 10 <= g.y && g.y < t + ht - 80) fits = true;
    const vfw::WorkArea area = m.work_area.value_or(vfw::WorkArea{m.position, m.size});
    const double al = area.position.x / scale, at = area.position.y / scale;
    const double ar = al + area.size.width / scale, ab = at + area.size.height / scale;
    // The first monitor sets the box outright; starting from the zeros would wrongly stretch it to
    // the origin when all monitors lie elsewhere.
    left = any_area ? std::min(left, al) : al;
    top = any_area ? std::min(top, at) : at;
    right = any_area ? std::max(right, ar) : ar;
    bottom = any_area ? std::max(bottom, ab) : ab;
    any_area = true;
  }
  if (!fits) return def;
  // A saved size never exceeds that space (a file holding 1e9 x 1e9 must not open a window as
  // large as the windowing system allows); the minimum size still holds.
  MainGeometry out;
  out.position = vfw::LogicalPosition{g.x, g.y};
  // The minimum is applied last and wins: in a space 800 wide, a saved 1200 is cut to 800 and then
  // raised to 1024.
  out.inner_size = {std::max(std::min(g.width, right - left), kMainMinWidth),
                    std::max(std::min(g.height, bottom - top), kMainMinHeight)};
  out.maximized = g.maximized;
  return out;
}

MainGeometry initial_main_geometry(vfw::App& app, const std::optional<WindowGeometry>& tracked) {
  if (!tracked) return MainGeometry{};
  return fit_main_geometry(tracked, app.monitors());
}

}  // namespace vmr
