#include "commands/guards.hpp"

#include "framework/app.hpp"
#include "state/state.hpp"

namespace vmr {

Result<void, std::string> check_shell_page_caller(vfw::App&, const vfw::Window& caller) {
  if (!caller || caller.label() != "main") return fail(std::string("forbidden"));
  auto url = caller.url();
  if (!url || !vfw::App::is_local_url(url->to_string())) return fail(std::string("forbidden"));
  return {};
}

bool check_console_caller(vfw::App& app, const vfw::Window& caller) {
  if (!caller || caller.label() != "main") return false;
  auto shell = app.find_managed_state<Shell>();
  if (!shell) return false;
  auto url = caller.url();
  if (!url) return false;
  const std::string origin = url->origin_text();
  return origin != "null" && origin == shell->console_url.origin_text();
}

}  // namespace vmr
