#pragma once
// The permission sets: which command each window may call from which kind of page.
#include <string>
#include <vector>

#include "framework/acl.hpp"

namespace vmr {

// The 29 commands of the dispatcher plus the two names that no grant allows.
const std::vector<std::string>& application_command_names();

// The resolved permission table for the given built-in console address (its remote pattern is
// that address followed by "/*") and the service's domain (the local window's opener scope).
vfw::AclTable build_permission_sets(const std::string& console_url, const std::string& service_domain);

}  // namespace vmr
