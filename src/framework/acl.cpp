#include "framework/acl.hpp"

namespace vfw {

bool glob_match(std::string_view p, std::string_view t) {
  size_t pi = 0, ti = 0, star = std::string_view::npos, mark = 0;
  while (ti < t.size()) {
    if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      mark = ti;
    } else if (pi < p.size() && p[pi] == t[ti]) {
      ++pi;
      ++ti;
    } else if (star != std::string_view::npos) {
      pi = star + 1;
      ti = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

size_t AclTable::entry_count() const {
  size_t n = 0;
  for (auto& [k, v] : entries_) n += v.size();
  return n;
}

AclDecision AclTable::check(const std::string& key, const std::string& window_label, bool local_context,
                            const std::string& page_url) const {
  AclDecision d;
  auto it = entries_.find(key);
  if (it == entries_.end()) return d;
  for (const auto& e : it->second) {
    if (!glob_match(e.window_pattern, window_label)) continue;
    if (e.context == AclEntry::Context::Local) {
      if (!local_context) continue;
    } else {
      if (local_context || !glob_match(e.remote_pattern, page_url)) continue;
    }
    d.allowed = true;
    d.matches.push_back(&e);
  }
  return d;
}

}  // namespace vfw
