#pragma once
// Opening a notification's console route: a click on a toast, or the main window gaining focus
// soon after a routed notification. On screen, the console page is handed the route as the
// cancelable DOM event "velmora:notification-open"; otherwise the route waits as the pending
// console route and the main window comes to the front.
#include <functional>
#include <optional>
#include <string>

#include "framework/app.hpp"

namespace vmr {

inline constexpr const char* kNotificationOpenEvent = "velmora:notification-open";

// The script run in the console page: dispatches the cancelable event with
// `detail = {route}` on window and, unless cancelled, assigns a non-empty route.
std::string notification_open_script(const std::optional<std::string>& route);

// Opens the route (or none): pending route while offline; the event in the console page when
// the console is shown and signed in; otherwise the pending route and the main window. Runs
// off the UI thread.
void open_notification_target(const vfw::AppHandle& app, const std::optional<std::string>& route);

// Delivery on focus. On the UI thread (or before it is known) the work moves to the thread
// "notify-focus"; on any other thread it runs here.
void on_notification_focus(vfw::AppHandle app, std::optional<std::string> route);

// The click action of a notification carrying `route`: empties the last-notification record,
// then opens the route on the thread "notify-click" (a failure to start it is ignored).
std::function<void()> notification_click_action(vfw::AppHandle app, std::optional<std::string> route);

}  // namespace vmr
