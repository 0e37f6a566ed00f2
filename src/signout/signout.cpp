/*
 * Signs the computer out once the user agrees. confirm_sign_out yields a choice and
 * perform_sign_out carries it out: revocation while the tokens are still held, then the local
 * clean-up, the optional unpairing and finally the signed-out page. The tray's road blocks its own
 * thread and shows the main window at the end. The sign_out command is a coroutine that runs both
 * blocking parts as runtime tasks and answers true, false or an error.
 */
#include "signout/signout.hpp"

#include <exception>

#include "auth/auth_client.hpp"
#include "auth/tokens.hpp"
#include "badge/badge.hpp"
#include "common/diag.hpp"
#include "core/core_client.hpp"
#include "view/view.hpp"
#include "windows/windows.hpp"

namespace vmr {

SignOutChoice confirm_sign_out(vfw::App& app) {
  auto dialogs = app.facilities().impls.dialogs;
  if (!dialogs) return SignOutChoice::cancel;
  // The owner is the main window when it exists; the dialog facility finds its handle.
  const std::string owner = app.get_window("main") ? "main" : "";

  vfw::ConfirmDialog d;
  d.owner_label = owner;
  d.title = kSignOutTitle;
  d.instruction = kSignOutInstruction;
  d.content = kSignOutContent;
  d.confirm_label = kSignOutConfirm;
  d.cancel_label = kSignOutCancel;
  d.check_label = kSignOutDisconnect;
  // No answer means the dialog could not be shown, and only then does the plain box ask. A user
  // who declined has answered and is not asked again.
  if (auto answer = dialogs->confirm(app, d)) {
    if (!answer->confirmed) return SignOutChoice::cancel;
    return answer->checked ? SignOutChoice::sign_out_and_disconnect : SignOutChoice::sign_out;
  }

  // The plain box cannot offer the disconnect.
  vfw::OkCancelBox box;
  box.owner_label = owner;
  box.caption = kSignOutTitle;
  box.text = std::string(kSignOutInstruction) + "\n\n" + kSignOutContent;
  auto ok = dialogs->ok_cancel(app, box);
  // An absent answer and a pressed Cancel both end as cancel, so this box signs out only on an
  // explicit OK.
  return ok && *ok ? SignOutChoice::sign_out : SignOutChoice::cancel;
}

void perform_sign_out(vfw::App& app, bool disconnect) {
  auto shell = app.find_managed_state<Shell>();
  auto state = app.find_managed_state<AppState>();

  if (shell) {
    // The tokens are read before they are forgotten below, because the revocation needs one of
    // them.
    std::optional<std::string> access = cached_access_token(shell->token_cache);
    std::optional<StoredSession> stored;
    if (shell->session_store) stored = shell->session_store->load_session();
    if ((access || stored) && shell->auth_client) {
      // With a token in memory it alone identifies the session; the refresh token stays home.
      std::optional<std::string> refresh;
      if (!access && stored) refresh = stored->refresh_token;
      if (!shell->auth_client->revoke_session(access, refresh))
        auth_log("服务端没能注销这次登录，本机照样退出");
    }
    // Runs whatever the service answered, so a computer without a connection is still signed out
    // locally.
    if (shell->session_store) forget_tokens(shell->token_cache, *shell->session_store);
    else shell->token_cache.clear();
  }

  hooks_of<SignOutHooks>(app).clear_console_cookies(app);

  if (disconnect && state && state->core_link) {
    vfw::Json body = vfw::Json::object();
    body["remove_local_logins"] = false;
    // A failed unpairing is just logged: the tokens are already forgotten, and the remaining steps
    // still have to run.
    if (!core_request(*state->core_link, "POST", "/v1/unpair", body, 15))
      core_log("没能断开这台电脑");
  }

  (void)apply_badge(app, 0);
  if (shell) {
    emit_view(app, ShellView::signed_out());
    load_local_page(app);
  }
}

void sign_out_from_tray(const vfw::AppHandle& app) {
  const SignOutChoice choice = confirm_sign_out(*app);
  if (choice == SignOutChoice::cancel) return;
  perform_sign_out(*app, choice == SignOutChoice::sign_out_and_disconnect);
  show_main_window(*app);
}

void sign_out_thread(vfw::AppHandle app) { sign_out_from_tray(app); }

namespace {

// The dialog and the steps are blocking tasks; a task that does not complete answers
// "unavailable".
vfw::Task sign_out_task(vfw::Invoke inv) {
  // The coroutine takes inv by value, so its copy outlives the reference that cmd_sign_out was
  // given.
  vfw::AppHandle app = inv.app_handle();
  auto ask = inv.app().runtime().blocking([app]() -> std::optional<SignOutChoice> {
    try {
      return confirm_sign_out(*app);
    } catch (const std::exception&) {
      // An empty choice is kept apart from cancel: it rejects the command, while cancel resolves
      // it with false.
      return std::nullopt;
    }
  });
  std::optional<SignOutChoice> choice = co_await ask;
  if (!choice) {
    inv.reject(command_error("unavailable"));
    co_return;
  }
  if (*choice == SignOutChoice::cancel) {
    inv.resolve(false);
    co_return;
  }
  const bool disconnect = *choice == SignOutChoice::sign_out_and_disconnect;
  auto steps = inv.app().runtime().blocking([app, disconnect]() -> bool {
    try {
      perform_sign_out(*app, disconnect);
      // True means the steps ran to their end, not that each succeeded; a failed revocation or
      // unpairing is only logged.
      return true;
    } catch (const std::exception&) {
      return false;
    }
  });
  bool done = co_await steps;
  if (done) inv.resolve(true);
  else inv.reject(command_error("unavailable"));
}

void cmd_sign_out(const vfw::Invoke& inv) { sign_out_task(inv); }

}  // namespace

std::vector<CommandEntry> signout_commands() {
  return {command("sign_out", Guard::Console, Kind::Async, cmd_sign_out)};
}

}  // namespace vmr
