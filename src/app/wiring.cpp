#include "app/wiring.hpp"

#include "app/commands.hpp"
#include "app/signin_wiring.hpp"

#include "bridge/bridge.hpp"
#include "config/app_config.hpp"
#include "console/console.hpp"
#include "exit/exit.hpp"
#include "navigation/navigation.hpp"
#include "notify/notify.hpp"
#include "notify/notify_open.hpp"
#include "routes/routes.hpp"
#include "state/state.hpp"
#include "status/status_poller.hpp"
#include "tray/tray.hpp"
#include "view/view.hpp"
#include "windows/window_events.hpp"
#include "windows/windows.hpp"

namespace vmr {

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
  // Stand-in until sign-out exists: no session can be stored yet, so the tray never asks for
  // it; were it asked, the main window is shown.
  tray->sign_out = [](vfw::AppHandle a) { show_main_window(*a); };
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
  routes->deliver_auth_callback = [](vfw::AppHandle a, std::string state, std::optional<std::string> code) {
    auto ctx = sign_in_context(*a);
    if (!ctx) return;
    deliver_auth_callback(*ctx, code ? AuthCallback::with_code(std::move(*code), std::move(state))
                                     : AuthCallback::refusal(std::move(state)));
  };
  app->manage(routes);

  auto bridge = std::make_shared<BridgeHooks>();
  bridge->device_info = [version = app->context().package.version] {
    const DeviceInfo d = device_info(version);
    return DeviceDescription{d.os_version, d.hostname, d.arch};
  };
  bridge->toast_click = [](vfw::AppHandle a, std::optional<std::string> route) {
    return notification_click_action(std::move(a), std::move(route));
  };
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

  auto exit = std::make_shared<ExitListeners>();
  exit->saving.add([](vfw::App& a) { save_window_geometry(a); });
  app->manage(exit);
}

Result<vfw::AppContext> build_shell_context(const std::string& console_url) {
  return build_app_context(console_url, command_names(command_table()));
}

}  // namespace vmr
