#include "local/local_commands.hpp"

#include <filesystem>

#include "core/core_client.hpp"
#include "core/core_link.hpp"
#include "state/state.hpp"

namespace vmr {

vfw::Json reveal_file_check(const std::string& path) {
  std::filesystem::path p(path);
  // The extension must be exactly "zip" (lower case, so ".ZIP" is refused) and the path must
  // name an existing regular file (a directory called "x.zip" is refused).
  if (p.extension().native() != ".zip") return "找不到这个文件";
  std::error_code ec;
  if (!std::filesystem::is_regular_file(p, ec)) return "找不到这个文件";
  return nullptr;
}

namespace {

void cmd_core_state(const vfw::Invoke& inv) {
  auto state = app_state(inv.app());
  inv.resolve(vfw::Json(serialize_core_state(core_state_snapshot(*state->core_link))));
}

vfw::Task core_call_task(vfw::Invoke inv, std::string method, std::string path, std::optional<Json> body) {
  auto link = app_state(inv.app())->core_link;
  std::string label = inv.caller().window_label;
  // The awaiter is a named variable: g++ 12 frees the captures of a temporary awaiter twice.
  auto call = inv.app().runtime().blocking(
      [link, label, method, path, body] { return core_call_checked(*link, label, method, path, body); });
  CoreResult r = co_await call;
  if (r) inv.resolve(vfw::Json(*r));
  else inv.reject(vfw::Json(r.error().to_json()));
}

void cmd_core_call(const vfw::Invoke& inv, std::string method, std::string path, std::optional<vfw::Json> body) {
  std::optional<Json> b;
  if (body) b = Json(*body);
  core_call_task(inv, std::move(method), std::move(path), std::move(b));
}

void cmd_reveal_file(const vfw::Invoke& inv, std::string path) {
  vfw::Json check = reveal_file_check(path);
  if (!check.is_null()) return inv.reject(check);
  auto opener = inv.app().facilities().impls.opener;
  // The opener's own error is not shown to the page.
  if (!opener || !opener->reveal(std::filesystem::path(path))) return inv.reject("没能打开所在文件夹");
  inv.resolve(nullptr);
}

}  // namespace

std::vector<CommandEntry> local_commands() {
  return {
      // A caller other than the local window gets the core client's refusal of a caller.
      command("core_call", Guard::LocalWindow, vfw::Json(CoreCallError::bad_response().to_json()), Kind::Async,
              cmd_core_call, {"method", "path", "body"}),
      command("core_state", Guard::None, Kind::Sync, cmd_core_state),
      command("reveal_file", Guard::None, Kind::Sync, cmd_reveal_file, {"path"}),
  };
}

}  // namespace vmr
