/*
 * Fills records of callbacks with calls into other areas and registers them with the application,
 * so that the areas reach one another through the records. The base areas' hooks go first, then
 * those between the higher areas, then the listeners. One list of empty slots runs through both
 * hook steps and decides the result at the end. Set-up has to run this before anything publishes
 * or calls through a hook.
 */
#include "app/wiring.hpp"

#include <vector>

#include "app/commands.hpp"
#include "bridge/bridge.hpp"
#include "config/app_config.hpp"
#include "console/console.hpp"
#include "console/monitor.hpp"
#include "exit/exit.hpp"
#include "navigation/navigation.hpp"
#include "notify/notify.hpp"
#include "routes/routes.hpp"
#include "signin/signin_context.hpp"
#include "signout/signout.hpp"
#include "state/state.hpp"
#include "status/status_poller.hpp"
#include "tray/tray.hpp"
#include "updates/updates.hpp"
#include "view/view.hpp"
#include "windows/window_events.hpp"

namespace vmr {

namespace {

// Manages a hook record whose slots were just filled; the slots left empty are added to
// `unfilled`.
template <class Record>
void manage_hooks(const vfw::AppHandle& app, std::shared_ptr<Record> hooks, std::vector<std::string>& unfilled) {
  // The slots are checked before the move below leaves `hooks` empty. A record with gaps is still
  // managed; the gaps only come out in the final result of connect_areas.
  for (auto& slot : unfilled_slots(*hooks, Record::kName)) unfilled.push_back(std::move(slot));
  app->manage(std::move(hooks));
}

// The calls up from the base areas: navigation starts the automatic sign-in of the console,
// a deep link hands its callback to the sign-in.
void fill_base_area_hooks(const vfw::AppHandle& app, std::vector<std::string>& unfilled) {
  auto navigation = std::make_shared<NavigationHooks>();
  navigation->try_auto_login = [](vfw::AppHandle a) { try_auto_login(std::move(a)); };
  manage_hooks(app, navigation, unfilled);

  auto routes = std::make_shared<RouteHooks>();
  routes->deliver_auth_callback = [](vfw::AppHandle a, std::string state, std::optional<std::string> code) {
    // The callee takes a reference, so the handle `a` keeps the application alive until it
    // returns.
    deliver_sign_in_callback(*a, std::move(state), std::move(code));
  };
  manage_hooks(app, routes, unfilled);
}

// The calls between the areas above the base areas.
void fill_area_hooks(const vfw::AppHandle& app, std::vector<std::string>& unfilled) {
  auto tray = std::make_shared<TrayHooks>();
  tray->reload_console = [](vfw::AppHandle a) { reload_console(std::move(a)); };
  tray->poll_now = [](vfw::AppHandle a) { poll_status_tick(a); };
  tray->sign_out = [](vfw::AppHandle a) { sign_out_thread(std::move(a)); };
  tray->quit = [](vfw::AppHandle a) { quit_app(std::move(a)); };
  manage_hooks(app, tray, unfilled);

  auto console = std::make_shared<ConsoleHooks>();
  console->start_login = [](vfw::AppHandle a) { start_sign_in(a); };
  console->sync_sign_out_item = [](vfw::App& a) { sync_sign_out_item(a); };
  manage_hooks(app, console, unfilled);

  auto signin = std::make_shared<SignInHooks>();
  signin->open_console = [](vfw::App& a) { return open_console(a); };
  signin->fall_back_offline = [](vfw::App& a) { fall_back_offline(a); };
  manage_hooks(app, signin, unfilled);

  auto bridge = std::make_shared<BridgeHooks>();
  // Captures a copy of the version text, not `app`: the application holds this record, and a
  // handle stored inside it would keep the application alive in a cycle.
  bridge->device_info = [version = app->context().package.version] {
    const DeviceInfo d = device_info(version);
    return DeviceDescription{d.os_version, d.hostname, d.arch};
  };
  bridge->reauth_interactive = [](vfw::AppHandle a) { reauth_interactive(std::move(a)); };
  bridge->reauth_silent = [](vfw::AppHandle a) { return reauth_silent(std::move(a)); };
  manage_hooks(app, bridge, unfilled);

  auto signout = std::make_shared<SignOutHooks>();
  signout->clear_console_cookies = [](vfw::App& a) { clear_console_cookies(a); };
  manage_hooks(app, signout, unfilled);

  auto updates = std::make_shared<UpdateHooks>();
  updates->before_exit = [](vfw::AppHandle a) { before_update_exit(std::move(a)); };
  manage_hooks(app, updates, unfilled);
}

// The listeners of what the status poller, the view and the windows publish.
void connect_listeners(const vfw::AppHandle& app) {
  auto status = std::make_shared<StatusListeners>();
  // Set-up connects this before it builds the tray or starts the poller, so no tick is missed, and
  // refresh_tray has to cope with a tray that is not there yet.
  status->ticked.add([](vfw::App& a) { refresh_tray(a); });
  app->manage(status);

  auto view = std::make_shared<ViewListeners>();
  view->changed.add([](vfw::App& a) { sync_sign_out_item(a); });
  app->manage(view);

  auto windows = std::make_shared<WindowListeners>();
  windows->main_focused.add([](vfw::Window& main) { on_main_window_focused(main); });
  app->manage(windows);
}

}  // namespace

Status connect_areas(const vfw::AppHandle& app) {
  std::vector<std::string> unfilled;
  fill_base_area_hooks(app, unfilled);
  fill_area_hooks(app, unfilled);
  connect_listeners(app);
  // Checked only after all records are managed, so a single error covers the gaps of both hook
  // groups.
  if (unfilled.empty()) return {};
  std::string names;
  // The separator goes before each name but the first: `a` and `b` give "slots left unfilled: a,
  // b".
  for (const auto& name : unfilled) names += (names.empty() ? "" : ", ") + name;
  return fail_text("slots left unfilled: " + names);
}

Result<vfw::AppContext> build_shell_context(const std::string& console_url) {
  // The names are taken from the table itself, so a command added there needs no second list here.
  return build_app_context(console_url, command_names(command_table()));
}

}  // namespace vmr
