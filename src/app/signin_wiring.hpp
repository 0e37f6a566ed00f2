#pragma once
// Connects the device sign-in to the rest of the program: views, the core, the browser, the
// main window, the navigation's browser and link tests, and the stand-ins for what the
// console area will provide.
#include <memory>

#include "framework/app.hpp"
#include "signin/login.hpp"
#include "view/records.hpp"

namespace vmr {

// The main window's view for a view the sign-in sets.
ShellView shell_view_for(const LoginView& view);

// The sign-in's context over the application's states. Nothing when a state is missing.
std::shared_ptr<const SignInContext> sign_in_context(vfw::App& app);

}  // namespace vmr
