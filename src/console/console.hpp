#pragma once
// Console hosting in the main window: the decision between the console, the signed-out view
// and the offline fallback, entering the console with its web session, the re-authentications
// the console asks for, and reloading the console.
#include <optional>
#include <string>

#include "common/result.hpp"
#include "common/slots.hpp"
#include "console/web_session.hpp"
#include "framework/app.hpp"
#include "state/state.hpp"

namespace vmr {

// What the console area asks of the areas beside it; filled by `fill_area_hooks` in
// app/wiring.cpp.
struct ConsoleHooks {
  static constexpr const char* kName = "ConsoleHooks";
  // Starts a device sign-in (its own thread).
  Slot<void(vfw::AppHandle)> start_login{"start_login"};
  // Brings the tray's sign-out item in line with the stored session.
  Slot<void(vfw::App&)> sync_sign_out_item{"sync_sign_out_item"};
};

// Settles what the main window shows when the console answers: true when the outcome is
// settled (console entered, or the signed-out view shown), false when the service is
// unavailable. Never on the UI thread.
bool open_console(vfw::App& app);

// Enters the console in the main window with a web session: an entry address on the console
// origin is loaded as it is; a cookie is put into the main window's web view, then the route
// (when given) is loaded. A cookie the web view does not take falls back to an entry ticket.
Result<void, SessionError> enter_console(vfw::App& app, const WebSessionResponse& session,
                                         const std::optional<std::string>& route);

// Deletes the main window's cookies of the console address. Never on the UI thread.
void clear_console_cookies(vfw::App& app);

// The console asked for a visible new sign-in: the console page to come back to is kept, the
// main window goes to its local page and a device sign-in starts. Never on the UI thread.
void reauth_interactive(vfw::AppHandle app);

// The console asked for its web session to be renewed without the user: at most once per
// 10 s. Fails with "too_frequent", "signed_out", "unavailable" or a refusal's text.
Result<void, std::string> reauth_silent(vfw::AppHandle app);

// The console shows its own sign-in page: one automatic sign-in from the stored session, at
// most once per 120 s (the stamp is shared with reauth_silent).
void try_auto_login(vfw::AppHandle app);

// Reloads the console when the main window shows it; otherwise wakes the console monitor.
// Shows the main window in every case. Never on the UI thread (it reads the window's address).
void reload_console(vfw::AppHandle app);

}  // namespace vmr
