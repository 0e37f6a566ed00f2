#pragma once
// The sign-in commands of the main window's local page: auth_start and auth_cancel.
#include <vector>

#include "commands/command.hpp"

namespace vmr {

// auth_start (starts a sign-in or re-opens the approval page of the one that runs) and
// auth_cancel; both for the shell page only.
std::vector<CommandEntry> signin_commands();

}  // namespace vmr
