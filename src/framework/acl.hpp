#pragma once
// Permission check of page calls: which command key may be called from which window and from
// pages of which context (the local asset origin, or remote pages matching a URL pattern).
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

// Glob match where '*' matches any run of characters (including none).
bool glob_match(std::string_view pattern, std::string_view text);

// URL pattern match: "https://*.example.com/*" against a full address. The scheme must be
// equal, the host must match the host glob, the port must be equal (default ports dropped),
// the path (with query) must match the path glob, and the URL must carry no user info.
bool url_pattern_match(std::string_view pattern, std::string_view url);

inline std::string acl_refusal(const std::string& key) { return "Command " + key + " not allowed by ACL"; }

}  // namespace vfw
