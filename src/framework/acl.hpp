#pragma once
// Permission check of page calls: which command key may be called from which window and from
// pages of which context (the local asset origin, or remote pages matching a URL pattern).
//
// Permissions are declared in manifests (the application's own, keyed "__app-acl__", and one
// per framework facility), granted to windows and contexts by grants, and resolved into one
// table of entries per command key. Keys: the bare name for an application command,
// "<facility>|<command>" for a facility command.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "framework/types.hpp"

namespace vfw {

struct AclEntry {
  enum class Context { Local, Remote } context = Context::Local;
  std::string remote_pattern;   // Remote only: "https://console.example.com/*"
  std::string window_pattern;   // "local", "main", or a glob with '*'
  std::vector<std::string> scope_allow;  // optional scope values (URL patterns)
  std::vector<std::string> scope_deny;
  bool deny = false;  // a matching deny entry refuses the call whatever else matches
  std::string grant;  // name of the grant the entry came from (for diagnostics and tests)
};

struct AclDecision {
  bool allowed = false;
  std::vector<const AclEntry*> matches;  // scope of every matching entry
};

class AclTable {
 public:
  void add(const std::string& key, AclEntry e) { entries_[key].push_back(std::move(e)); }
  const std::map<std::string, std::vector<AclEntry>>& entries() const { return entries_; }
  size_t key_count() const { return entries_.size(); }
  size_t entry_count() const;

  // local_context: the calling page is served from the application's local asset origin.
  AclDecision check(const std::string& key, const std::string& window_label, bool local_context,
                    const std::string& page_url) const;

 private:
  std::map<std::string, std::vector<AclEntry>> entries_;
};

// ---- declarations that resolve into an AclTable ----

// A permission: the commands it allows and denies (bare names within its manifest).
struct Permission {
  std::string identifier;  // "allow-reveal-file", "default", ...
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};

// The permissions of the application (name kAppManifest) or of one framework facility (the
// facility's name, which is also the prefix of its command keys).
struct PermissionManifest {
  std::string name;
  std::vector<Permission> permissions;
};

inline constexpr const char* kAppManifest = "__app-acl__";

// One permission named by a grant: "allow-reveal-file" for the application's manifest,
// "<facility>:<permission>" for a facility's. The scope goes with every entry it resolves to.
struct GrantedPermission {
  std::string identifier;
  std::vector<std::string> scope_allow;
  std::vector<std::string> scope_deny;
};

struct Grant {
  std::string identifier;     // "local-window"
  std::string window_pattern;  // "local"
  bool local = false;          // admits pages of the local asset origin
  std::optional<std::string> remote_pattern;  // admits remote pages matching it
  std::vector<GrantedPermission> permissions;
};

// The permission manifests of the framework's own facilities.
const std::vector<PermissionManifest>& facility_manifests();

// Turns grants into the table: for each grant, each permission, each command and each context
// of the grant, one entry (in that order). Fails on a permission no manifest declares.
Result<AclTable, std::string> resolve_grants(const PermissionManifest& app, const std::vector<Grant>& grants);

// Glob match where '*' matches any run of characters (including none).
bool glob_match(std::string_view pattern, std::string_view text);

// URL pattern match: "https://*.example.com/*" against a full address. The scheme must be
// equal, the host must match the host glob, the port must be equal (default ports dropped),
// the path (with query) must match the path glob, and the URL must carry no user info. A host
// glob with '*' matches only plain ASCII DNS names (letters, digits, '-', non-empty labels).
bool url_pattern_match(std::string_view pattern, std::string_view url);

inline std::string acl_refusal(const std::string& key) { return "Command " + key + " not allowed by ACL"; }

}  // namespace vfw
