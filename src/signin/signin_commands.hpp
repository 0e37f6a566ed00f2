#pragma once
// The sign-in commands of the main window's local page: auth_start and auth_cancel.
#include <functional>
#include <memory>
#include <vector>

#include "commands/command.hpp"
#include "signin/login.hpp"

namespace vfw {
class App;
}

namespace vmr {

// The sign-in's context for an application; nothing when its states are missing. app/ builds it.
using SignInContextFor = std::function<std::shared_ptr<const SignInContext>(vfw::App&)>;

// auth_start (starts a sign-in or re-opens the approval page of the one that runs) and
// auth_cancel; both for the shell page only.
std::vector<CommandEntry> signin_commands(SignInContextFor context_for);

}  // namespace vmr
