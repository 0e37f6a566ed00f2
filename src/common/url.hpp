#pragma once
// A parsed URL of the kinds this program meets (http, https, custom schemes such as
// velmora:, mailto:, blob:, data:). Parsing follows the WHATWG URL rules closely enough for
// origin tests: the scheme and host are lower-cased, a default port is dropped, and a
// special scheme (http, https, ws, wss, ftp, file) with an empty path gets "/".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace vmr {

class Url {
 public:
  static Result<Url> parse(std::string_view text);

  const std::string& scheme() const { return scheme_; }
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  // Host as written in the URL, lower-cased; empty for URLs without an authority.
  const std::string& host() const { return host_; }
  bool has_authority() const { return has_authority_; }
  // Explicit port, absent when none was given or it is the scheme's default.
  std::optional<uint16_t> port() const { return port_; }
  const std::string& path() const { return path_; }
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }
  // True for URLs like "mailto:x" or "blob:https://a/b" that have no "//" authority.
  bool cannot_be_a_base() const { return !has_authority_ && (path_.empty() || path_[0] != '/'); }

  void set_path(std::string p);
  void set_query(std::optional<std::string> q) { query_ = std::move(q); }
  void set_fragment(std::optional<std::string> f) { fragment_ = std::move(f); }
  void clear_credentials() { username_.clear(); password_.clear(); }

  // "scheme://host[:port]" for URLs with an authority, else "null".
  std::string origin_text() const;
  // Query parameters, percent-decoded ('+' as space), in order.
  std::vector<std::pair<std::string, std::string>> query_pairs() const;
  std::optional<std::string> query_param(std::string_view name) const;

  std::string to_string() const;
  bool operator==(const Url& other) const { return to_string() == other.to_string(); }

 private:
  std::string scheme_, username_, password_, host_, path_;
  std::optional<uint16_t> port_;
  std::optional<std::string> query_, fragment_;
  bool has_authority_ = false;
};

std::optional<uint16_t> default_port_for(std::string_view scheme);

// Same scheme, same host (or both without one) and the same effective port, a missing port
// standing for the scheme's default (http/ws 80, https/wss 443, ftp 21); two schemes without
// any port compare equal on the port.
bool same_origin(const Url& a, const Url& b);
std::string percent_decode(std::string_view s, bool plus_as_space = false);

}  // namespace vmr
