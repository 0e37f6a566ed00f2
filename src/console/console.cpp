#include "console/console.hpp"

#include "auth/auth_client.hpp"

namespace vmr {

ConsoleHooks console_hooks(vfw::App& app) {
  auto hooks = app.find_managed_state<ConsoleHooks>();
  return hooks ? *hooks : ConsoleHooks{};
}

bool open_console(vfw::App& app) {
  auto shell = shell_state(app);
  const ConsoleHooks hooks = console_hooks(app);
  const bool stored = shell->session_store && shell->session_store->has_session();
  if (!stored) {
    if (hooks.set_view) hooks.set_view(app, ShellView::signed_out());
    if (hooks.load_local_page) hooks.load_local_page(app);
    return true;
  }
  // A stored session needs the console web session, which comes with the sign-in services;
  // until then the service counts as unavailable and the caller falls back.
  return false;
}

void reload_console(vfw::AppHandle app) {
  auto shell = shell_state(*app);
  const ConsoleHooks hooks = console_hooks(*app);
  if (vfw::Window main = app->get_window("main")) {
    auto url = main.url();
    if (!url || url->origin_text() == "null" || url->origin_text() != shell->console_url.origin_text()) {
      if (hooks.wake_shell) hooks.wake_shell(*app);
    } else if (!main.reload()) {
      (void)main.eval("location.reload()");
    }
  }
  if (hooks.show_main_window) hooks.show_main_window(*app);
}

}  // namespace vmr
