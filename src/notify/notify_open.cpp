/*
 * Brings a notification's route to the console, either at once as a script in the page or later as
 * the pending route in Shell. Clicks and focus both end in open_notification_target, which chooses
 * between the two from the offline, console and sign-in state.
 */
#include "notify/notify_open.hpp"

#include "common/threads.hpp"
#include "state/state.hpp"
#include "windows/windows.hpp"

namespace vmr {

std::string notification_open_script(const std::optional<std::string>& route) {
  // Both inputs go in as JSON literals, so no text of the route can end the string early.
  const std::string name = vfw::Json(kNotificationOpenEvent).dump();
  const std::string value = route ? vfw::Json(*route).dump() : std::string("null");
  // dispatchEvent returns false once a listener calls preventDefault, so a page that handles the
  // route itself is not reloaded. Without a route r is null and only the event is sent.
  return "(function(){try{var n=" + name + ";var r=" + value +
         ";var e=new CustomEvent(n,{cancelable:true,detail:{route:r}});"
         "var go=window.dispatchEvent(e);"
         "if(go&&r!==null&&r!==''){window.location.assign(r);}}catch(_){}})();";
}

namespace {

void store_pending_route(Shell& shell, const std::optional<std::string>& route) {
  // Having no route leaves an earlier pending one in place.
  if (route) shell.pending_console_route.set(*route);
}

}  // namespace

void open_notification_target(const vfw::AppHandle& app, const std::optional<std::string>& route) {
  auto shell = app->find_managed_state<Shell>();
  if (!shell) return;
  if (shell->offline.load()) {
    store_pending_route(*shell, route);
    return;
  }
  bool signed_in = shell->view.with([](const ShellView& v) { return v.phase == ShellView::Phase::SignedIn; });
  if (shell->console_shown.load() && signed_in) {
    if (auto main = app->get_window("main")) (void)main.eval(notification_open_script(route));
    show_main_window(*app);
    return;
  }
  store_pending_route(*shell, route);
  show_main_window(*app);
}

void on_notification_focus(vfw::AppHandle app, std::optional<std::string> route) {
  run_off_ui_thread(*app, "notify-focus", [app, route = std::move(route)] { open_notification_target(app, route); });
}

std::function<void()> notification_click_action(vfw::AppHandle app, std::optional<std::string> route) {
  // A weak reference, so a notification that is still waiting for a click does not keep the app
  // alive.
  std::weak_ptr<vfw::App> weak = app;
  return [weak, route = std::move(route)] {
    // Emptied before the window can come forward, or the focus that follows could open the route a
    // second time.
    process_values().last_notification.set(std::nullopt);
    auto a = weak.lock();
    if (!a) return;
    (void)spawn_thread("notify-click", [a, route] { open_notification_target(a, route); });
  };
}

}  // namespace vmr
