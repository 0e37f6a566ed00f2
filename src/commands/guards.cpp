/*
 * Decides whether a calling window may use a command from its label and the address it shows at
 * the moment of the check, and refuses when either cannot be established.
 */
#include "commands/guards.hpp"

#include "framework/app.hpp"
#include "state/state.hpp"

namespace vmr {

bool is_internal_url(const Url& url) {
  if (!url.has_authority()) return false;
  if (url.scheme() == vfw::kLocalScheme) return url.host() == vfw::kLocalHost;
  if (url.scheme() == "http" || url.scheme() == "https") return url.host() == vfw::kAssetHttpHost;
  return false;
}

Result<void, std::string> check_shell_page_caller(vfw::App&, const vfw::Window& caller) {
  if (!caller || caller.label() != "main") return fail(std::string("forbidden"));
  auto url = caller.url();
  if (!url || !is_internal_url(*url)) return fail(std::string("forbidden"));
  return {};
}

bool check_console_caller(vfw::App& app, const vfw::Window& caller) {
  if (!caller || caller.label() != "main") return false;
  // Without a managed Shell there is no console address to compare with, so the caller is refused.
  auto shell = app.find_managed_state<Shell>();
  if (!shell) return false;
  auto url = caller.url();
  if (!url) return false;
  return same_origin(*url, shell->console_url);
}

}  // namespace vmr
