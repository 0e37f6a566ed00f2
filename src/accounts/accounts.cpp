/*
 * Checks the account id of each login command and passes the command on to the core as an
 * HTTP-style request whose answer is relayed to the caller. The id becomes part of the request
 * path, so a command with a malformed id is rejected before any request is built. The exported
 * table ties the command names to their handlers and argument names.
 */
#include "accounts/accounts.hpp"

#include <cctype>

#include "commands/core_relay.hpp"

namespace vmr {

std::optional<std::string> parse_account_id(std::string_view text) {
  static constexpr size_t groups[] = {8, 4, 4, 4, 12};
  size_t at = 0;
  for (size_t g = 0; g < 5; ++g) {
    if (g > 0) {
      // The length is tested before each character is read, so a short text ends here or in the
      // digit loop. A full id has 32 digits and 4 separators, 36 characters.
      if (at >= text.size() || text[at] != '-') return std::nullopt;
      ++at;
    }
    for (size_t i = 0; i < groups[g]; ++i, ++at) {
      // The cast is needed because isxdigit is undefined for negative char values.
      if (at >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[at]))) return std::nullopt;
    }
  }
  // Refuses anything that follows a complete id.
  if (at != text.size()) return std::nullopt;
  return std::string(text);
}

namespace {

// On Linux any process may raise its own windows, so the core needs no permission to bring
// its login window to the front before the login starts.
void cmd_account_login(const vfw::Invoke& inv, std::string account_id, std::optional<bool> rebind) {
  auto id = parse_account_id(account_id);
  if (!id) return inv.reject(command_error("invalid"));
  vfw::Json body = vfw::Json::object();
  // A missing rebind argument counts as false, so the core gets the member in either case.
  body["rebind"] = rebind.value_or(false);
  relay_json(inv, core_request_work(inv.app(), "POST", "/v1/accounts/" + *id + "/login", std::move(body), 30));
}

void cmd_account_login_status(const vfw::Invoke& inv, std::string account_id) {
  auto id = parse_account_id(account_id);
  if (!id) return inv.reject(command_error("invalid"));
  // A status query carries no body, while the cancel request sends an empty object.
  relay_json(inv, core_request_work(inv.app(), "GET", "/v1/accounts/" + *id + "/login-status", std::nullopt, 5));
}

void cmd_account_login_cancel(const vfw::Invoke& inv, std::string account_id) {
  auto id = parse_account_id(account_id);
  if (!id) return inv.reject(command_error("invalid"));
  relay_json(inv, core_request_work(inv.app(), "POST", "/v1/accounts/" + *id + "/login/cancel",
                                    vfw::Json::object(), 10));
}

}  // namespace

std::vector<CommandEntry> accounts_commands() {
  return {
      command("account_login", Guard::Console, Kind::Async, cmd_account_login, {"account_id", "rebind"}),
      command("account_login_cancel", Guard::Console, Kind::Async, cmd_account_login_cancel, {"account_id"}),
      command("account_login_status", Guard::Console, Kind::Async, cmd_account_login_status, {"account_id"}),
  };
}

}  // namespace vmr
