#include "app/commands.hpp"

#include "app/signin_wiring.hpp"
#include "autostart/log_on_commands.hpp"
#include "local/local_commands.hpp"
#include "signin/signin_commands.hpp"
#include "updates/updates.hpp"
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
      declared("connectivity", {}, Guard::None, Kind::Sync),
      declared("desktop_info", {}, Guard::Console, Kind::Sync),
      declared("notify", {{"kind", Type::Text}, {"text", Type::Text}, {"route", Type::Text, true}}, Guard::Console,
               Kind::Sync),
      declared("open_external", {{"url", Type::Text}}, Guard::Console, Kind::Sync),
      declared("open_local", {{"route", Type::Text, true}}, Guard::ShellPageOrConsole, Kind::Async),
      declared("reauth", {{"interactive", Type::Bool, true}}, Guard::Console, Kind::Async),
      declared("reference_fetch", {{"input", Type::Text}}, Guard::Console, Kind::Async),
      declared("reference_fetch_cancel", {{"fetch_id", Type::Text}}, Guard::Console, Kind::Async),
      declared("reference_fetch_image", {{"fetch_id", Type::Text}, {"image_id", Type::Text}}, Guard::Console,
               Kind::Async),
      declared("reference_fetch_status", {{"fetch_id", Type::Text}}, Guard::Console, Kind::Async),
      declared("retry_connect", {}, Guard::LocalWindowOrShellPage, Kind::Sync),
      declared("set_badge", {{"count", Type::Integer}}, Guard::Console, Kind::Sync),
      declared("sign_out", {}, Guard::Console, Kind::Async),
  };
}

}  // namespace

const CommandTable& command_table() {
  static const CommandTable table =
      merge_commands({local_commands(), log_on_commands(), signin_commands(sign_in_context), updates_commands(),
                      view_commands(), windows_commands(), declared_commands()});
  return table;
}

bool dispatch_command(const vfw::Invoke& inv) { return dispatch_from(command_table(), inv); }

}  // namespace vmr
