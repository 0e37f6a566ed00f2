/*
 * Gathers build-time constants, the embedded assets and the permission sets into the framework's
 * context record. A wrapper does this on a thread with a larger stack, and either returns the
 * finished record or ends the process, so its callers have no error to handle.
 */
#include "config/app_config.hpp"

#include <iostream>

#include "common/diag.hpp"
#include "common/threads.hpp"
#include "config/permissions.hpp"
#include "common/png.hpp"
#include "config/logo.hpp"

// Declared outside the namespace because the function has global scope; inside vmr it would name a
// different function.
const vfw::AssetTable& velmora_embedded_assets();

namespace vmr {

std::string content_security_policy() {
  return std::string("default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; connect-src ipc: ") +
         kIpcHttpOrigin;
}

Result<vfw::AppContext> build_app_context(const std::string& console_url, const std::vector<std::string>& command_names) {
  vfw::AppContext c;
  c.identifier = kIdentifier;
  c.package = vfw::PackageInfo{kProductName, kVersion, kProductName, "Velmora", kCrateName};
  c.csp = content_security_policy();
  c.deep_link_schemes = {kDeepLinkScheme};
  c.updater.endpoints = {VMR_UPDATE_ENDPOINT};
  c.updater.pubkey = VMR_UPDATE_PUBKEY;
  c.updater.install_mode = "passive";
  // A failure here does not come back through the Result: build_permission_sets stops the process
  // itself.
  c.acl = build_permission_sets(console_url, kServiceDomain, command_names);
  c.assets = &velmora_embedded_assets();
  // The default window icon: the program's own logo as RGBA pixels; without it the windows
  // simply have no default icon.
  if (auto icon = decode_png_rgba(logo_png())) c.default_window_icon = std::move(*icon);
  return c;
}

vfw::AppContext run_context_thread(const std::string& console_url, const std::vector<std::string>& command_names) {
  std::optional<vfw::AppContext> out;
  std::string error;
  // The lambda writes to out and error by reference, which holds because this call waits for the
  // thread to finish.
  auto st = run_on_thread_with_stack("app-context", 8u * 1024 * 1024, [&] {
    auto r = build_app_context(console_url, command_names);
    if (r) out = std::move(*r);
    else error = r.error().text();
  });
  if (!st) fatal_stop("failed to spawn the configuration thread", st.error().text());
  if (!out) fatal_stop("failed to build the application configuration", error);
  return std::move(*out);
}

}  // namespace vmr
