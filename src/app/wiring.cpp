#include "app/wiring.hpp"

#include "app/commands.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <fstream>

#include "badge/badge.hpp"
#include "bridge/bridge.hpp"
#include "config/app_config.hpp"
#include "console/console.hpp"
#include "exit/exit.hpp"
#include "navigation/navigation.hpp"
#include "notify/notify.hpp"
#include "notify/notify_open.hpp"
#include "routes/routes.hpp"
#include "signout/signout.hpp"
#include "state/state.hpp"
#include "status/status_poller.hpp"
#include "tray/tray.hpp"
#include "view/view.hpp"
#include "windows/window_events.hpp"
#include "windows/windows.hpp"

namespace vmr {

namespace {

// Stand-in until the sign-in's device description lands on main: the same values from the
// system (os-release VERSION_ID, the host name, the machine's architecture).
DeviceDescription system_device_description() {
  DeviceDescription d;
  std::ifstream in("/etc/os-release");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VERSION_ID=", 0) != 0) continue;
    std::string v = line.substr(11);
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
    d.os_version = v;
  }
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) == 0) d.hostname = host;
  struct utsname u {};
  if (::uname(&u) == 0) {
    std::string m = u.machine;
    d.arch = (m == "aarch64" || m == "arm64") ? "arm64" : "x64";
  }
  return d;
}

// Stand-in until the console area's own clear_console_cookies lands on this branch: the same
// steps. Every cookie the main window's web view holds for the console address is deleted;
// without a main window, or when the cookies cannot be read, nothing happens.
void clear_console_cookies_stand_in(vfw::App& app) {
  vfw::Window main = app.get_window("main");
  auto shell = app.find_managed_state<Shell>();
  if (!main || !shell) return;
  auto cookies = main.cookies_for(shell->console_url);
  if (!cookies) return;
  for (auto& c : *cookies) (void)main.delete_cookie(std::move(c));
}

}  // namespace

void connect_areas(const vfw::AppHandle& app) {
  auto tray = std::make_shared<TrayHooks>();
  tray->open_route = [](vfw::AppHandle a, const std::string& route) { open_route(std::move(a), route); };
  tray->reveal = [](vfw::AppHandle a, const std::string& source) { reveal_app(std::move(a), source); };
  tray->reload_console = [](vfw::AppHandle a) { reload_console(std::move(a)); };
  tray->show_local_window = [](vfw::AppHandle a, std::optional<std::string> route) {
    show_local_window(std::move(a), std::move(route));
  };
  tray->show_main_window = [](vfw::App& a) { show_main_window(a); };
  tray->poll_now = [](vfw::AppHandle a) { poll_status_tick(a); };
  tray->sign_out = [](vfw::AppHandle a) { sign_out_thread(std::move(a)); };
  tray->quit = [](vfw::AppHandle a) { quit_app(std::move(a)); };
  app->manage(tray);

  auto console = std::make_shared<ConsoleHooks>();
  console->set_view = [](vfw::App& a, ShellView v) { emit_view(a, std::move(v)); };
  console->load_local_page = [](vfw::App& a) { load_local_page(a); };
  console->show_main_window = [](vfw::App& a) { show_main_window(a); };
  console->show_local_window = [](vfw::AppHandle a, std::optional<std::string> route) {
    show_local_window(std::move(a), std::move(route));
  };
  console->wake_shell = [](vfw::App& a) { wake_shell(a); };
  app->manage(console);

  auto status = std::make_shared<StatusListeners>();
  status->ticked.add([](vfw::App& a) { refresh_tray(a); });
  status->event_text.add([](vfw::App& a, const std::string& text) { show_plain_notification(a, text); });
  app->manage(status);

  auto view = std::make_shared<ViewListeners>();
  view->changed.add([](vfw::App& a) { sync_sign_out_item(a); });
  app->manage(view);

  auto windows = std::make_shared<WindowListeners>();
  windows->main_focused.add([](vfw::Window& main) { on_main_window_focused(main); });
  app->manage(windows);

  auto notify = std::make_shared<NotifyHooks>();
  notify->show_main_window = [](vfw::App& a) { show_main_window(a); };
  app->manage(notify);

  auto window_hooks = std::make_shared<WindowHooks>();
  window_hooks->local_navigation = [](vfw::AppHandle a, const Url& url) { return local_window_navigation(a, url); };
  app->manage(window_hooks);

  auto navigation = std::make_shared<NavigationHooks>();
  // Stand-in until the console's automatic sign-in lands: the attempt does nothing.
  navigation->try_auto_login = [](vfw::AppHandle) {};
  app->manage(navigation);

  auto routes = std::make_shared<RouteHooks>();
  routes->show_local_window = [](vfw::AppHandle a, std::optional<std::string> route) {
    show_local_window(std::move(a), std::move(route));
  };
  routes->show_main_window = [](vfw::App& a) { show_main_window(a); };
  routes->wake_shell = [](vfw::App& a) { wake_shell(a); };
  routes->signed_in = [](vfw::App& a) {
    return shell_state(a)->view.get().phase == ShellView::Phase::SignedIn;
  };
  // Stand-in until the sign-in lands: no sign-in can be waiting for a callback yet, so the
  // callback is dropped.
  routes->deliver_auth_callback = [](vfw::AppHandle, std::string, std::optional<std::string>) {};
  app->manage(routes);

  auto bridge = std::make_shared<BridgeHooks>();
  bridge->device_info = system_device_description;
  // Stand-ins until console hosting lands: the interactive road shows the main window; the
  // silent road has no web session to obtain and reports the desktop signed out.
  bridge->reauth_interactive = [](vfw::AppHandle a) { show_main_window(*a); };
  bridge->reauth_silent = [](vfw::AppHandle) -> Result<void, std::string> { return fail(std::string("signed_out")); };
  bridge->show_local_window_now = [](vfw::AppHandle a, std::optional<std::string> route) {
    show_local_window_now(std::move(a), std::move(route));
  };
  bridge->sanitize_route = [](std::string_view text) { return sanitize_route(text); };
  bridge->should_notify_text = [](RecentNotifications& recent, const std::string& key, Clock::TimePoint now) {
    return should_notify_text(recent, key, now);
  };
  app->manage(bridge);

  auto signout = std::make_shared<SignOutHooks>();
  signout->clear_console_cookies = clear_console_cookies_stand_in;
  signout->apply_badge = [](vfw::App& a, uint64_t count) { return apply_badge(a, count); };
  signout->set_view = [](vfw::App& a, ShellView v) { emit_view(a, std::move(v)); };
  signout->load_local_page = [](vfw::App& a) { load_local_page(a); };
  signout->show_main_window = [](vfw::App& a) { show_main_window(a); };
  app->manage(signout);

  auto exit = std::make_shared<ExitListeners>();
  exit->saving.add([](vfw::App& a) { save_window_geometry(a); });
  app->manage(exit);
}

Result<vfw::AppContext> build_shell_context(const std::string& console_url) {
  return build_app_context(console_url, command_names(command_table()));
}

}  // namespace vmr
