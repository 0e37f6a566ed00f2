/*
 * Works on the main window through the app handle, and on the last-notification record through
 * process-wide values.
 */
#include "shell/tray_actions.hpp"

#include "app/state.hpp"
#include "shell/windows.hpp"

namespace vmr {

void open_route(vfw::AppHandle app, const std::string& /*route*/) { show_main_window(*app); }

void reload_console(vfw::AppHandle app) {
  // Without a main window the handle tests false and nothing happens.
  if (vfw::Window w = app->get_window("main")) (void)w.reload();
}

void sign_out_thread(vfw::AppHandle app) { show_main_window(*app); }

vfw::Notification with_app_title(vfw::Notification n) {
  n.title = "Velmora";
  return n;
}

void remember_plain_notification() {
  process_values().last_notification.set(
      LastNotification{LastNotification::Kind::Plain, std::nullopt, std::chrono::steady_clock::now()});
}

}  // namespace vmr
