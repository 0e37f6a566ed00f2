#pragma once
// Connects the device sign-in to the rest of the program: views, the core, the browser, the
// main window, the navigation's browser and link tests, and the console beside it.
#include <memory>
#include <optional>
#include <string>

#include "common/slots.hpp"
#include "framework/app.hpp"
#include "signin/login.hpp"
#include "state/view_records.hpp"

namespace vmr {

// What the sign-in asks of the console beside it; filled by `fill_area_hooks` in
// app/wiring.cpp.
struct SignInHooks {
  static constexpr const char* kName = "SignInHooks";
  // Settles what the main window shows once signed in (open_console); true when settled.
  Slot<bool(vfw::App&)> open_console{"open_console"};
  Slot<void(vfw::App&)> fall_back_offline{"fall_back_offline"};
};

// The main window's view for a view the sign-in sets.
ShellView shell_view_for(const LoginView& view);

// The sign-in's context over the application's states. Nothing when a state is missing.
std::shared_ptr<const SignInContext> sign_in_context(vfw::App& app);

// Starts a device sign-in for the application (start_login over its context); nothing when a
// state or the sign-in client is missing.
void start_sign_in(const vfw::AppHandle& app);

// Hands a deep link's sign-in callback to the sign-in in progress: `code` for an approval,
// none for a refusal.
void deliver_sign_in_callback(vfw::App& app, std::string state, std::optional<std::string> code);

}  // namespace vmr
