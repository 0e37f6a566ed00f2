#pragma once
// The console's account-login commands, relayed to the core: start a login of one of the
// core's accounts on this computer, ask how it goes, cancel it.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/command.hpp"

namespace vmr {

// The account id when it is a UUID: five groups of 8, 4, 4, 4 and 12 hexadecimal digits in
// either letter case, separated by "-". It is used unchanged.
std::optional<std::string> parse_account_id(std::string_view text);

// account_login, account_login_status, account_login_cancel (console callers only).
std::vector<CommandEntry> accounts_commands();

}  // namespace vmr
