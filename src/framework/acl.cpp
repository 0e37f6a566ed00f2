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

bool url_pattern_match(std::string_view pattern, std::string_view url_text) {
  // pattern: "<scheme>://<host glob>[:<port>]/<path glob>"; the URL is parsed first, so user
  // info, odd spellings of the host and the like cannot fool the match.
  auto sep = pattern.find("://");
  if (sep == std::string_view::npos) return false;
  std::string_view scheme = pattern.substr(0, sep);
  std::string_view rest = pattern.substr(sep + 3);
  auto slash = rest.find('/');
  std::string_view host_port = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  auto url = vmr::Url::parse(url_text);
  if (!url || !url->has_authority() || url->scheme() != scheme) return false;
  std::string_view host_pat = host_port;
  std::optional<uint16_t> port;
  if (auto c = host_port.rfind(':'); c != std::string_view::npos && host_port.find(']') == std::string_view::npos) {
    host_pat = host_port.substr(0, c);
    port = static_cast<uint16_t>(std::stoi(std::string(host_port.substr(c + 1))));
    if (port == vmr::default_port_for(scheme)) port.reset();
  }
  if (url->port() != port) return false;
  if (!url->username().empty() || !url->password().empty()) return false;
  // "*.example.com" matches subdomains only; a host never contains '/', so glob is safe here.
  if (!glob_match(host_pat, url->host())) return false;
  std::string p = url->path();
  if (url->query()) p += "?" + *url->query();
  return glob_match(path, p);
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
      if (local_context || !url_pattern_match(e.remote_pattern, page_url)) continue;
    }
    d.allowed = true;
    d.matches.push_back(&e);
  }
  return d;
}

}  // namespace vfw
