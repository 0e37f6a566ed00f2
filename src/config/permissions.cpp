#include "config/permissions.hpp"

#include "common/url.hpp"

namespace vmr {

const std::vector<std::string>& application_command_names() {
  static const std::vector<std::string> names = {
      "account_login", "account_login_cancel", "account_login_status", "auth_cancel", "auth_start",
      "check_update", "connectivity", "core_call", "core_state", "desktop_info", "install_update", "notify",
      "open_external", "open_local", "pending_update", "reauth", "reference_fetch", "reference_fetch_cancel",
      "reference_fetch_image", "reference_fetch_status", "retry_connect", "reveal_file", "set_autostart",
      "set_badge", "set_update_channel", "shell_info", "shell_view", "sign_out", "take_pending_route",
      "sign_out_cancel", "sign_out_confirm"};
  return names;
}

namespace {

using vfw::AclEntry;

AclEntry local_entry(const std::string& window, const std::string& grant) {
  AclEntry e;
  e.context = AclEntry::Context::Local;
  e.window_pattern = window;
  e.grant = grant;
  return e;
}

AclEntry remote_entry(const std::string& window, const std::string& pattern, const std::string& grant) {
  AclEntry e;
  e.context = AclEntry::Context::Remote;
  e.remote_pattern = pattern;
  e.window_pattern = window;
  e.grant = grant;
  return e;
}

}  // namespace

vfw::AclTable build_permission_sets(const std::string& console_url, const std::string& service_domain) {
  vfw::AclTable t;
  std::string base = console_url;
  if (auto u = Url::parse(console_url)) base = u->origin_text();
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string remote = base + "/*";

  // local-window: the local window on local pages.
  for (const char* c : {"check_update", "connectivity", "core_call", "core_state", "install_update", "pending_update",
                        "retry_connect", "reveal_file", "set_autostart", "set_update_channel", "shell_info",
                        "take_pending_route"})
    t.add(c, local_entry("local", "local-window"));

  // main-console: the main window, local pages and console pages.
  for (const char* c : {"account_login", "account_login_cancel", "account_login_status", "desktop_info", "notify",
                        "open_external", "open_local", "reauth", "reference_fetch", "reference_fetch_cancel",
                        "reference_fetch_image", "reference_fetch_status", "set_badge", "sign_out"}) {
    t.add(c, local_entry("main", "main-console"));
    t.add(c, remote_entry("main", remote, "main-console"));
  }

  // main-shell: the main window's local shell page.
  for (const char* c : {"auth_cancel", "auth_start", "open_local", "retry_connect", "shell_view"})
    t.add(c, local_entry("main", "main-shell"));

  // Facilities of the local window; events also for the main window's local pages.
  for (const char* c : {"event|listen", "event|unlisten", "event|emit", "event|emit_to"}) {
    t.add(c, local_entry("local", "local-window"));
    t.add(c, local_entry("main", "main-shell"));
  }
  AclEntry open = local_entry("local", "local-window");
  open.scope_allow = {"https://" + service_domain + "/*", "https://*." + service_domain + "/*"};
  t.add("opener|open_url", open);
  return t;
}

}  // namespace vmr
