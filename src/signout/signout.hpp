#pragma once
// Signing this computer out: the confirmation dialog (which can also disconnect the computer,
// unpairing the local core), the sign-out steps, the console's `sign_out` command and the
// tray item's thread.
#include <cstdint>
#include <vector>

#include "commands/command.hpp"
#include "common/result.hpp"
#include "common/slots.hpp"
#include "framework/app.hpp"
#include "state/state.hpp"

namespace vmr {

// The answer of the confirmation dialog.
enum class SignOutChoice { sign_out = 0, sign_out_and_disconnect = 1, cancel = 2 };

// The dialog's texts.
inline constexpr const char* kSignOutTitle = "Velmora";
inline constexpr const char* kSignOutInstruction = "退出登录？";
inline constexpr const char* kSignOutContent = "退出后，这台电脑仍会照常发布已安排的内容。";
inline constexpr const char* kSignOutConfirm = "退出登录";
inline constexpr const char* kSignOutCancel = "取消";
inline constexpr const char* kSignOutDisconnect = "同时断开这台电脑";

// What sign-out needs from the console beside it; filled by `fill_area_hooks` in
// app/wiring.cpp.
struct SignOutHooks {
  static constexpr const char* kName = "SignOutHooks";
  Slot<void(vfw::App&)> clear_console_cookies{"clear_console_cookies"};
};

// Asks the user, modal to the main window, and blocks the calling thread (never the UI
// thread) until the answer. When the dialog cannot be shown, a plain OK/Cancel box asks
// instead (OK signs out without disconnecting); when neither can be shown: cancel.
SignOutChoice confirm_sign_out(vfw::App& app);

// The sign-out steps, each ignoring its failure: revoke the session at the service (with the
// access token in memory as bearer and an empty body, else with the stored refresh token),
// forget the tokens, clear the console's cookies, unpair the core when `disconnect` is set
// (POST /v1/unpair {"remove_local_logins": false}, 15 s), clear the badge, set the view
// signed_out and load the local page. Blocking.
void perform_sign_out(vfw::App& app, bool disconnect);

// The tray's road: confirm, then unless cancelled sign out and show the main window.
void sign_out_from_tray(const vfw::AppHandle& app);
// Body of the unnamed thread the tray's item starts.
void sign_out_thread(vfw::AppHandle app);

// `sign_out` (console callers only).
std::vector<CommandEntry> signout_commands();

}  // namespace vmr
