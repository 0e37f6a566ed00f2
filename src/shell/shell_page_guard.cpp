/*
 * Gates a command by window label first, then by the window's current address; both refusals give
 * the same text.
 */
#include "shell/shell_page_guard.hpp"

#include "framework/app.hpp"

namespace vmr {

Result<void, std::string> check_shell_page_caller(vfw::App&, const vfw::Window& caller) {
  if (!caller || caller.label() != "main") return fail(std::string("forbidden"));
  auto url = caller.url();
  if (!url || !vfw::App::is_local_url(url->to_string())) return fail(std::string("forbidden"));
  return {};
}

}  // namespace vmr
