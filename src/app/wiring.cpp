#include "app/wiring.hpp"

#include "app/commands.hpp"
#include "app/update_hooks.hpp"
#include "config/app_config.hpp"
#include "console/console.hpp"
#include "exit/exit.hpp"
#include "notify/notify.hpp"
#include "status/status_poller.hpp"
#include "tray/tray.hpp"
#include "view/view.hpp"
#include "windows/window_events.hpp"
#include "windows/windows.hpp"

namespace vmr {

void connect_areas(const vfw::AppHandle& app) {
  auto tray = std::make_shared<TrayHooks>();
  // Stand-in until console routes exist: opening a route shows the main window.
  tray->open_route = [](vfw::AppHandle a, const std::string&) { show_main_window(*a); };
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

  auto exit = std::make_shared<ExitListeners>();
  exit->saving.add([](vfw::App& a) { save_window_geometry(a); });
  app->manage(exit);

  app->manage(make_update_hooks());
}

Result<vfw::AppContext> build_shell_context(const std::string& console_url) {
  return build_app_context(console_url, command_names(command_table()));
}

}  // namespace vmr
