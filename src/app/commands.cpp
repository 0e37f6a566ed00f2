#include "app/commands.hpp"

#include <filesystem>

#include "app/core_commands.hpp"
#include "app/log_on_commands.hpp"
#include "app/state.hpp"
#include "shell/view.hpp"
#include "shell/windows.hpp"
#include "updates/updates.hpp"

namespace vmr {

namespace {

using Kind = CommandEntry::Kind;
using Guard = CommandEntry::Guard;
using Type = CommandArg::Type;

void cmd_take_pending_route(const vfw::Invoke& inv) { inv.resolve(take_pending_route(inv.app())); }

void cmd_reveal_file(const vfw::Invoke& inv) {
  auto path = inv.required_string("path");
  if (!path) return inv.reject(path.error());
  vfw::Json check = reveal_file_check(*path);
  if (!check.is_null()) return inv.reject(check);
  auto opener = inv.app().facilities().impls.opener;
  // The opener's own error is not shown to the page.
  if (!opener || !opener->reveal(std::filesystem::path(*path))) return inv.reject("没能打开所在文件夹");
  inv.resolve(nullptr);
}

// Decodes one declared argument; the error is the framework's rejection text.
Result<void, std::string> decode(const vfw::Invoke& inv, const CommandArg& a) {
  auto check = [](const auto& r) -> Result<void, std::string> {
    if (!r) return fail(r.error());
    return {};
  };
  switch (a.type) {
    case Type::Text:
      return a.optional ? check(inv.optional_string(a.name)) : check(inv.required_string(a.name));
    case Type::Bool:
      return a.optional ? check(inv.optional_bool(a.name)) : check(inv.required_bool(a.name));
    case Type::Integer:
      return a.optional ? check(inv.optional_i64(a.name)) : check(inv.required_i64(a.name));
    case Type::Any:
      return a.optional ? check(inv.optional_any(a.name)) : check(inv.required_any(a.name));
  }
  return {};
}

}  // namespace

vfw::Json reveal_file_check(const std::string& path) {
  std::filesystem::path p(path);
  // The extension must be exactly "zip" (lower case, so ".ZIP" is refused) and the path must
  // name an existing regular file (a directory called "x.zip" is refused).
  if (p.extension().native() != ".zip") return "找不到这个文件";
  std::error_code ec;
  if (!std::filesystem::is_regular_file(p, ec)) return "找不到这个文件";
  return nullptr;
}

const std::vector<CommandEntry>& command_table() {
  // Commands without a body join with the modules that build them.
  static const std::vector<CommandEntry> table = {
      {"account_login", {{"account_id", Type::Text}, {"rebind", Type::Bool, true}}, Guard::Console, Kind::Async, {}},
      {"account_login_cancel", {{"account_id", Type::Text}}, Guard::Console, Kind::Async, {}},
      {"account_login_status", {{"account_id", Type::Text}}, Guard::Console, Kind::Async, {}},
      {"auth_cancel", {}, Guard::ShellPage, Kind::Sync, {}},
      {"auth_start", {}, Guard::ShellPage, Kind::Sync, {}},
      {"check_update", {}, Guard::None, Kind::Async, cmd_check_update},
      {"connectivity", {}, Guard::None, Kind::Sync, {}},
      {"core_call",
       {{"method", Type::Text}, {"path", Type::Text}, {"body", Type::Any, true}},
       Guard::LocalWindow,
       Kind::Async,
       cmd_core_call},
      {"core_state", {}, Guard::None, Kind::Sync, cmd_core_state},
      {"desktop_info", {}, Guard::Console, Kind::Sync, {}},
      {"install_update", {}, Guard::None, Kind::Async, cmd_install_update},
      {"notify", {{"kind", Type::Text}, {"text", Type::Text}, {"route", Type::Text, true}}, Guard::Console, Kind::Sync, {}},
      {"open_external", {{"url", Type::Text}}, Guard::Console, Kind::Sync, {}},
      {"open_local", {{"route", Type::Text, true}}, Guard::ShellPageOrConsole, Kind::Async, {}},
      {"pending_update", {}, Guard::None, Kind::Sync, cmd_pending_update},
      {"reauth", {{"interactive", Type::Bool, true}}, Guard::Console, Kind::Async, {}},
      {"reference_fetch", {{"input", Type::Text}}, Guard::Console, Kind::Async, {}},
      {"reference_fetch_cancel", {{"fetch_id", Type::Text}}, Guard::Console, Kind::Async, {}},
      {"reference_fetch_image", {{"fetch_id", Type::Text}, {"image_id", Type::Text}}, Guard::Console, Kind::Async, {}},
      {"reference_fetch_status", {{"fetch_id", Type::Text}}, Guard::Console, Kind::Async, {}},
      {"retry_connect", {}, Guard::LocalWindowOrShellPage, Kind::Sync, {}},
      {"reveal_file", {{"path", Type::Text}}, Guard::None, Kind::Sync, cmd_reveal_file},
      {"set_autostart", {{"enabled", Type::Bool}}, Guard::None, Kind::Sync, cmd_set_autostart},
      {"set_badge", {{"count", Type::Integer}}, Guard::Console, Kind::Sync, {}},
      {"set_update_channel", {{"channel", Type::Text}}, Guard::None, Kind::Sync, cmd_set_update_channel},
      {"shell_info", {}, Guard::None, Kind::Sync, cmd_shell_info},
      {"shell_view", {}, Guard::ShellPage, Kind::Sync, cmd_shell_view},
      {"sign_out", {}, Guard::Console, Kind::Async, {}},
      {"take_pending_route", {}, Guard::None, Kind::Sync, cmd_take_pending_route},
  };
  return table;
}

bool dispatch_from(const std::vector<CommandEntry>& table, const vfw::Invoke& inv) {
  for (const auto& e : table) {
    if (inv.command() != e.name) continue;  // exact, byte for byte
    if (!e.run) return false;
    for (const auto& a : e.args) {
      auto st = decode(inv, a);
      if (!st) {
        inv.reject(st.error());
        return true;
      }
    }
    if (e.kind == Kind::Sync) {
      e.run(inv);
    } else {
      // Each asynchronous command is its own task; nothing keeps its handle.
      inv.app().runtime().spawn([run = e.run, inv] { run(inv); });
    }
    return true;
  }
  return false;
}

bool dispatch_command(const vfw::Invoke& inv) { return dispatch_from(command_table(), inv); }

}  // namespace vmr
