/*
 * Builds the table that page calls are checked against from two halves that must agree. The
 * manifest declares an allow and a deny permission for each command name, and three grants hand
 * some of those permissions to windows. Both halves form permission names through the same helper,
 * so a command is spelled alike on both sides before the framework joins them.
 */
#include "config/permissions.hpp"

#include <algorithm>

#include "common/diag.hpp"
#include "common/url.hpp"

namespace vmr {

const std::vector<std::string>& permission_only_names() {
  static const std::vector<std::string> names = {"sign_out_cancel", "sign_out_confirm"};
  return names;
}

namespace {

std::string hyphenated(std::string name) {
  std::replace(name.begin(), name.end(), '_', '-');
  return name;
}

// Turns check_update into the permission allow-check-update. The two lists stay empty, as these
// grants carry no address patterns of the kind the opener permission has.
std::vector<vfw::GrantedPermission> allow_each(std::initializer_list<const char*> commands) {
  std::vector<vfw::GrantedPermission> out;
  for (const char* c : commands) out.push_back({"allow-" + hyphenated(c), {}, {}});
  return out;
}

}  // namespace

vfw::PermissionManifest app_permission_manifest(const std::vector<std::string>& command_names) {
  vfw::PermissionManifest m;
  m.name = vfw::kAppManifest;
  // For core_state this adds allow-core-state and deny-core-state. Only the permission name is
  // hyphenated; the command inside keeps its underscores, since that is the name the dispatcher
  // knows.
  auto declare = [&](const std::string& name) {
    m.permissions.push_back({"allow-" + hyphenated(name), {name}, {}});
    m.permissions.push_back({"deny-" + hyphenated(name), {}, {name}});
  };
  for (const auto& name : command_names) declare(name);
  for (const auto& name : permission_only_names()) declare(name);
  return m;
}

std::vector<vfw::Grant> permission_grants(const std::string& console_url, const std::string& service_domain) {
  // An address that does not parse admits no remote page (set-up stops on it anyway).
  std::optional<std::string> remote;
  if (auto console = Url::parse(console_url); console && console->origin_text() != "null")
    remote = console->origin_text() + "/*";

  vfw::Grant local;
  local.identifier = "local-window";
  local.window_pattern = "local";
  local.local = true;
  // Each name listed here must also be among the declared commands. A command renamed in the
  // dispatcher but not here makes the resolution fail, and the program stops at start-up.
  local.permissions = allow_each({"check_update", "connectivity", "core_call", "core_state", "install_update",
                                  "pending_update", "retry_connect", "reveal_file", "set_autostart",
                                  "set_update_channel", "shell_info", "take_pending_route"});
  // These names are already complete and belong to other manifests, so they bypass allow_each,
  // which would put "allow-" in front.
  for (const char* p : {"app:default", "event:default", "image:default", "menu:default", "path:default",
                        "resources:default", "tray:default", "webview:default", "window:default",
                        "window:allow-start-dragging", "notification:default"})
    local.permissions.push_back({p, {}, {}});
  // Links opened through the system handler: https on the service's domain and its subdomains.
  local.permissions.push_back(
      {"opener:allow-open-url", {"https://" + service_domain + "/*", "https://*." + service_domain + "/*"}, {}});
  local.permissions.push_back({"process:allow-restart", {}, {}});

  // Two grants share the window "main". This one covers local pages and the console's remote
  // pages; the shell grant below sets no remote pattern, so auth_start and its neighbours are
  // granted for local pages alone.
  vfw::Grant console_grant;
  console_grant.identifier = "main-console";
  console_grant.window_pattern = "main";
  console_grant.local = true;
  console_grant.remote_pattern = remote;  // the console's pages
  console_grant.permissions =
      allow_each({"account_login", "account_login_cancel", "account_login_status", "desktop_info", "notify",
                  "open_external", "open_local", "reauth", "reference_fetch", "reference_fetch_cancel",
                  "reference_fetch_image", "reference_fetch_status", "set_badge", "sign_out"});

  vfw::Grant shell;
  shell.identifier = "main-shell";
  shell.window_pattern = "main";
  shell.local = true;
  shell.permissions = allow_each({"auth_cancel", "auth_start", "open_local", "retry_connect", "shell_view"});
  shell.permissions.push_back({"event:default", {}, {}});

  return std::vector<vfw::Grant>{local, console_grant, shell};
}

Result<vfw::AclTable, std::string> resolve_permission_sets(const std::string& console_url,
                                                          const std::string& service_domain,
                                                          const std::vector<std::string>& command_names) {
  return vfw::resolve_grants(app_permission_manifest(command_names), permission_grants(console_url, service_domain));
}

vfw::AclTable build_permission_sets(const std::string& console_url, const std::string& service_domain,
                                    const std::vector<std::string>& command_names) {
  auto table = resolve_permission_sets(console_url, service_domain, command_names);
  if (!table) fatal_stop("failed to build the permission sets", table.error());
  return std::move(*table);
}

}  // namespace vmr
