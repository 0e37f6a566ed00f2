#pragma once
// The permission sets: which command each window may call from which kind of page.
#include <string>
#include <vector>

#include "framework/acl.hpp"

namespace vmr {

// The names the permission sets declare beyond the dispatcher's commands: sign_out_cancel and
// sign_out_confirm, which no grant allows.
const std::vector<std::string>& permission_only_names();

// The application's own manifest, "__app-acl__": for every name of `command_names` (the
// dispatcher's table) and of permission_only_names, "allow-<name>" and "deny-<name>"
// (underscores written as hyphens), each naming exactly that command. No default set.
vfw::PermissionManifest app_permission_manifest(const std::vector<std::string>& command_names);

// The three grants: "local-window", "main-console" and "main-shell". The console's pages are
// matched by the built-in console address's origin followed by "/*" (an address that does not
// parse admits no remote page); the local window may open https addresses on the service's
// domain and its subdomains.
std::vector<vfw::Grant> permission_grants(const std::string& console_url, const std::string& service_domain);

// The grants resolved into the table the framework checks page calls against.
Result<vfw::AclTable, std::string> resolve_permission_sets(const std::string& console_url,
                                                          const std::string& service_domain,
                                                          const std::vector<std::string>& command_names);

// As resolve_permission_sets; a failure (a grant naming a permission that no manifest
// declares) is a fatal stop.
vfw::AclTable build_permission_sets(const std::string& console_url, const std::string& service_domain,
                                    const std::vector<std::string>& command_names);

}  // namespace vmr
