/*
 * Brings the program's two windows to the front and hands the local window the route it should
 * open. Revealing picks the window by the shell's offline flag, and showing the local window
 * builds it on first use. The reveal and show-local entry points pass their work to
 * run_off_ui_thread, with the _now functions doing it.
 */
#include "windows/windows.hpp"

#include "common/diag.hpp"
#include "common/threads.hpp"
#include "navigation/navigation.hpp"
#include "state/state.hpp"

namespace vmr {

void reveal_app(vfw::AppHandle app, const std::string& source) {
  run_off_ui_thread(*app, source, [app] { reveal_app_now(app); });
}

void reveal_app_now(vfw::AppHandle app) {
  auto shell = app->find_managed_state<Shell>();
  // Offline, the local window is shown and the shell is woken; without a shell state the main
  // window is used.
  if (shell && shell->offline.load()) {
    show_local_window(app, std::nullopt);
    wake_shell(*app);
    return;
  }
  show_main_window(*app);
}

namespace {
// Focus comes last, as a hidden or minimized window cannot usefully take it. A failed step does
// not stop the next.
void restore_show_focus(vfw::Window& w) {
  (void)w.unminimize();
  (void)w.show();
  (void)w.set_focus();
}
}  // namespace

void show_main_window(vfw::App& app) {
  vfw::Window w = app.get_window("main");
  if (!w) return;
  restore_show_focus(w);
}

void show_local_window(vfw::AppHandle app, std::optional<std::string> route) {
  run_off_ui_thread(*app, "show-local", [app, route = std::move(route)] { show_local_window_now(app, route); });
}

vfw::WindowBuild local_window_build(vfw::AppHandle app) {
  vfw::WindowBuild b;
  b.label = "local";
  b.page = vfw::PageTarget::local("index.html");
  b.title = "Velmora · 这台电脑";
  b.inner_size = {980, 660};
  b.min_inner_size = vfw::LogicalSize{820, 560};
  b.position = std::nullopt;  // centred
  b.visible = false;
  // A strong handle here would let the window's own callback keep the application alive. Once it
  // is gone, the answer is false.
  std::weak_ptr<vfw::App> weak = app;
  b.on_navigation = [weak](const Url& url) {
    auto a = weak.lock();
    return a ? local_window_navigation(a, url) : false;
  };
  return b;
}

void show_local_window_now(vfw::AppHandle app, std::optional<std::string> route) {
  if (route) {
    // Stored as well as sent: an open page hears the event, while a page still to be built can
    // fetch the route through take_pending_route.
    app_state(*app)->pending_local_route.set(*route);
    app->emit_to("local", "navigate", *route);
  }
  vfw::Window w = app->get_window("local");
  if (!w) {
    auto created = app->create_window(local_window_build(app));
    if (created) {
      w = *created;
    } else {
      // Two first calls at once: the other one built it, so show that one.
      w = app->get_window("local");
      if (!w) return;
    }
  }
  restore_show_focus(w);
}

void wake_shell(vfw::App& app) {
  auto shell = shell_state(app);
  // Sending happens inside the slot's access, so the channel cannot be swapped midway.
  shell->wake.with([](std::shared_ptr<WakeChannel>& w) {
    if (w) w->send();
  });
}

vfw::Json take_pending_route(vfw::App& app) {
  // Taking empties the slot, so a second request gets null unless a new route was set.
  auto route = app_state(app)->pending_local_route.take();
  if (!route) return nullptr;
  return *route;
}

namespace {
void cmd_take_pending_route(const vfw::Invoke& inv) { inv.resolve(take_pending_route(inv.app())); }
}  // namespace

std::vector<CommandEntry> windows_commands() {
  return {command("take_pending_route", Guard::None, Kind::Sync, cmd_take_pending_route)};
}

}  // namespace vmr
