#include "app/commands.hpp"

#include "app/signin_wiring.hpp"
#include "badge/badge.hpp"
#include "bridge/bridge.hpp"
#include "console/monitor.hpp"
#include "local/local_commands.hpp"
#include "navigation/navigation.hpp"
#include "signin/signin_commands.hpp"
#include "view/view.hpp"
#include "windows/windows.hpp"

namespace vmr {

namespace {

using Type = CommandArg::Type;

// A declared command whose area is not built yet: its name, arguments, guard and kind are
// fixed, so the permission sets and the table name it already.
CommandEntry declared(const char* name, std::vector<CommandArg> args, Guard guard, Kind kind) {
  CommandEntry e;
  e.name = name;
  e.args = std::move(args);
  e.guard = guard;
  e.kind = kind;
  return e;
}

CommandTable declared_commands() {
  return {
      declared("account_login", {{"account_id", Type::Text}, {"rebind", Type::Bool, true}}, Guard::Console, Kind::Async),
      declared("account_login_cancel", {{"account_id", Type::Text}}, Guard::Console, Kind::Async),
      declared("account_login_status", {{"account_id", Type::Text}}, Guard::Console, Kind::Async),
      declared("check_update", {}, Guard::None, Kind::Async),
      declared("install_update", {}, Guard::None, Kind::Async),
      declared("pending_update", {}, Guard::None, Kind::Sync),
      declared("reference_fetch", {{"input", Type::Text}}, Guard::Console, Kind::Async),
      declared("reference_fetch_cancel", {{"fetch_id", Type::Text}}, Guard::Console, Kind::Async),
      declared("reference_fetch_image", {{"fetch_id", Type::Text}, {"image_id", Type::Text}}, Guard::Console,
               Kind::Async),
      declared("reference_fetch_status", {{"fetch_id", Type::Text}}, Guard::Console, Kind::Async),
      declared("set_autostart", {{"enabled", Type::Bool}}, Guard::None, Kind::Sync),
      declared("set_update_channel", {{"channel", Type::Text}}, Guard::None, Kind::Sync),
      declared("shell_info", {}, Guard::None, Kind::Sync),
      declared("sign_out", {}, Guard::Console, Kind::Async),
  };
}

}  // namespace

const CommandTable& command_table() {
  static const CommandTable table =
      merge_commands({badge_commands(), bridge_commands(), console_commands(), local_commands(),
                      navigation_commands(), signin_commands(sign_in_context), view_commands(), windows_commands(),
                      declared_commands()});
  return table;
}

bool dispatch_command(const vfw::Invoke& inv) { return dispatch_from(command_table(), inv); }

}  // namespace vmr
