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

// The blocking-pool work of `core_call`: the request, then the answer to the page. The answer
// goes from here to the UI thread, which finishes the page's request, with no stop on a runtime
// worker in between.
void core_call_task(const vfw::Invoke& inv, const std::shared_ptr<CoreLink>& link, const std::string& method,
                    const std::string& path, const std::optional<Json>& body) {
  CoreResult r = core_call_checked(*link, inv.caller().window_label, method, path, body);
  if (r) inv.resolve(vfw::Json(*r));
  else inv.reject(vfw::Json(r.error().to_json()));
}

void cmd_core_call(const vfw::Invoke& inv, std::string method, std::string path, std::optional<vfw::Json> body) {
  std::optional<Json> b;
  if (body) b = Json(*body);
  inv.app().runtime().spawn_blocking(
      [inv, link = app_state(inv.app())->core_link, method = std::move(method), path = std::move(path),
       b = std::move(b)] { core_call_task(inv, link, method, path, b); });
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
