#include "app/commands.hpp"

#include <filesystem>

#include "app/state.hpp"
#include "shell/windows.hpp"

namespace vmr {

namespace {

using Kind = CommandEntry::Kind;

void cmd_take_pending_route(const vfw::Invoke& inv) { inv.resolve(take_pending_route(inv.app())); }

void cmd_reveal_file(const vfw::Invoke& inv) {
  auto path = inv.required_string("path");
  if (!path) return inv.reject(path.error());
  vfw::Json check = reveal_file_check(*path);
  if (!check.is_null()) return inv.reject(check);
  auto opener = inv.app().facilities().impls.opener;
  if (!opener || !opener->reveal(*path)) return inv.reject("没能打开所在文件夹");
  inv.resolve(nullptr);
}

}  // namespace

vfw::Json reveal_file_check(const std::string& path) {
  std::filesystem::path p(path);
  // The extension must be exactly "zip" (lower case) and the path an existing regular file.
  if (p.extension().string() != ".zip") return "找不到这个文件";
  std::error_code ec;
  if (!std::filesystem::is_regular_file(p, ec)) return "找不到这个文件";
  return nullptr;
}

const std::vector<CommandEntry>& command_table() {
  static const std::vector<CommandEntry> table = {
      {"reveal_file", Kind::Sync, cmd_reveal_file},
      {"take_pending_route", Kind::Sync, cmd_take_pending_route},
  };
  return table;
}

bool dispatch_command(const vfw::Invoke& inv) {
  for (const auto& e : command_table()) {
    if (inv.command() != e.name) continue;
    if (e.kind == Kind::Sync) {
      e.run(inv);
    } else {
      auto run = e.run;
      inv.app().runtime().spawn([run, inv] { run(inv); });
    }
    return true;
  }
  return false;
}

}  // namespace vmr
