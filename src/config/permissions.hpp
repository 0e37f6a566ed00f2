#pragma once
// The permission sets: which command each window may call from which kind of page.
#include <string>
#include <vector>

#include "framework/acl.hpp"

namespace vmr {

// The 29 commands of the dispatcher plus sign_out_cancel and sign_out_confirm, which no grant
// allows.
const std::vector<std::string>& application_command_names();

// The application's own manifest, "__app-acl__": for every name above "allow-<name>" and
// "deny-<name>" (underscores written as hyphens), each naming exactly that command. No default set.
const vfw::PermissionManifest& app_permission_manifest();

// The three grants: "local-window", "main-console" and "main-shell". The console's pages are
// matched by the built-in console address's origin followed by "/*" (an address that does not
// parse admits no remote page); the local window may open https addresses on the service's
// domain and its subdomains.
std::vector<vfw::Grant> permission_grants(const std::string& console_url, const std::string& service_domain);

// The grants resolved into the table the framework checks page calls against.
Result<vfw::AclTable, std::string> resolve_permission_sets(const std::string& console_url,
                                                          const std::string& service_domain);

// As resolve_permission_sets; a failure (a grant naming a permission that no manifest
// declares) is a fatal stop.
vfw::AclTable build_permission_sets(const std::string& console_url, const std::string& service_domain);

}  // namespace vmr
