/*
 * Parses URL text into its parts, writes them back as text and compares origins. Parsing cuts the
 * fragment and query off first, then splits the authority into credentials, host and port, and
 * finally resolves dot segments in the path. Scheme and host are stored in lower case and a
 * scheme's default port is dropped, so later comparisons can work on the stored parts directly.
 * Query text stays encoded until the pairs are asked for.
 */
#include "common/url.hpp"

#include <algorithm>
#include <cctype>

namespace vmr {

namespace {

// These schemes get their own treatment in parsing: backslashes count as slashes and an empty path
// after an authority becomes "/".
bool is_special(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

// The lambda takes unsigned char because tolower is undefined for negative values other than EOF.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool valid_scheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '+' || c == '-' || c == '.';
  });
}

bool forbidden_host_char(unsigned char c) {
  return c <= 0x20 || c == '#' || c == '%' || c == '/' || c == '<' || c == '>' || c == '?' ||
         c == '@' || c == '\\' || c == '^' || c == '|' || c == 0x7f;
}

// Gives -1 for a character that is not a hex digit, which percent_decode uses to leave a malformed
// escape alone.
int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Resolves "." and ".." segments of an absolute path.
std::string normalize_path(std::string_view p) {
  // Works as a stack of segments: "/a/b/../c" pushes a and b, pops b, pushes c and gives "/a/c".
  std::vector<std::string> out;
  size_t i = 1;  // skip the leading '/'
  bool trailing = false;
  // i may equal the size, which yields one empty last segment; that is how "/a/" keeps its final
  // slash.
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string seg(p.substr(i, j - i));
    // Dots may also be written as %2e in either case, so the comparison uses a lower-case copy
    // while the segment is kept as written.
    std::string ls = lower(seg);
    trailing = false;
    if (seg == "." || ls == "%2e") {
      trailing = true;
    } else if (seg == ".." || ls == ".%2e" || ls == "%2e." || ls == "%2e%2e") {
      // A ".." at the root has nothing to remove and is dropped, so "/../a" gives "/a".
      if (!out.empty()) out.pop_back();
      trailing = true;
    } else {
      out.push_back(seg);
    }
    i = j + 1;
  }
  std::string r;
  for (auto& s : out) r += "/" + s;
  // A path that ends in a dot segment names a directory: "/a/b/.." gives "/a/".
  if (trailing || r.empty()) r += "/";
  return r;
}

}  // namespace

std::optional<uint16_t> default_port_for(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

Result<Url> Url::parse(std::string_view text) {
  // Trim C0 controls and spaces at both ends; remove tabs and newlines anywhere.
  size_t b = 0, e = text.size();
  while (b < e && static_cast<unsigned char>(text[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(text[e - 1]) <= 0x20) --e;
  std::string in;
  for (char c : text.substr(b, e - b))
    if (c != '\t' && c != '\n' && c != '\r') in.push_back(c);

  size_t colon = in.find(':');
  if (colon == std::string::npos || !valid_scheme(std::string_view(in).substr(0, colon)))
    return fail_text("relative URL without a base");
  Url u;
  u.scheme_ = lower(std::string_view(in).substr(0, colon));
  std::string rest = in.substr(colon + 1);
  const bool special = is_special(u.scheme_);
  if (special) std::replace(rest.begin(), rest.end(), '\\', '/');

  // Fragment and query.
  if (size_t h = rest.find('#'); h != std::string::npos) {
    u.fragment_ = rest.substr(h + 1);
    rest.resize(h);
  }
  if (size_t q = rest.find('?'); q != std::string::npos) {
    u.query_ = rest.substr(q + 1);
    rest.resize(q);
  }

  // Special schemes other than file have an authority even without the slashes, so
  // "http:example/p" has the host "example".
  if (rest.rfind("//", 0) == 0 || (special && u.scheme_ != "file")) {
    size_t start = 0;
    while (start < rest.size() && rest[start] == '/') ++start;
    if (!special && start != 2) {
      // e.g. "velmora:/x": no authority
    }
    std::string after = rest.substr(start);
    size_t slash = after.find('/');
    std::string authority = after.substr(0, slash);
    std::string path = slash == std::string::npos ? std::string() : after.substr(slash);
    u.has_authority_ = true;
    // The last '@' ends the credentials, so in "a@b@host" the host is "host". The first ':' then
    // ends the user name, and further colons stay in the password.
    if (size_t at = authority.rfind('@'); at != std::string::npos) {
      std::string cred = authority.substr(0, at);
      authority = authority.substr(at + 1);
      size_t c = cred.find(':');
      u.username_ = cred.substr(0, c);
      if (c != std::string::npos) u.password_ = cred.substr(c + 1);
    }
    std::string host = authority;
    std::string port;
    // A bracketed address contains colons itself, so the port is looked for only after the
    // bracket: "[::1]:8080" gives the host "[::1]" and the port 8080.
    if (!host.empty() && host[0] == '[') {
      size_t close = host.find(']');
      if (close == std::string::npos) return fail_text("invalid IPv6 address");
      port = host.substr(close + 1);
      host = host.substr(0, close + 1);
      if (!port.empty()) {
        if (port[0] != ':') return fail_text("invalid port number");
        port = port.substr(1);
      }
    } else if (size_t pc = host.rfind(':'); pc != std::string::npos) {
      port = host.substr(pc + 1);
      host = host.substr(0, pc);
    }
    // Decoding comes before the character check, so an encoded slash such as %2F in a host name is
    // seen and refused.
    std::string decoded = percent_decode(host);
    for (unsigned char c : decoded)
      if (forbidden_host_char(c) && !(decoded.size() && decoded[0] == '[')) return fail_text("invalid domain character");
    if (special && decoded.empty() && u.scheme_ != "file") return fail_text("empty host");
    u.host_ = lower(decoded);
    // An empty port, as in "host:", counts as none.
    if (!port.empty()) {
      if (!std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); }))
        return fail_text("invalid port number");
      // The length test runs first and keeps stoul within its range; "00080" passes as 80, while
      // six digits are refused.
      if (port.size() > 5 || std::stoul(port) > 65535) return fail_text("invalid port number");
      uint16_t p = static_cast<uint16_t>(std::stoul(port));
      // A scheme without a default compares unequal to any number, so its port is kept. For https,
      // 443 is dropped and 8443 stays.
      if (default_port_for(u.scheme_) != p) u.port_ = p;
    }
    if (path.empty() && special) path = "/";
    u.path_ = path.empty() ? path : normalize_path(path);
  } else {
    u.path_ = rest;
    // Without an authority only a path that starts with '/' is normalised; other text, as in
    // "mailto:x", is kept as it stands.
    if (!rest.empty() && rest[0] == '/') u.path_ = normalize_path(rest);
  }
  return u;
}

// With an authority the path must start with '/', or to_string would run it into the host. Dot
// segments are not resolved here.
void Url::set_path(std::string p) {
  if (has_authority_ && (p.empty() || p[0] != '/')) p = "/" + p;
  path_ = std::move(p);
}

std::string Url::origin_text() const {
  // Without a host there is no origin to name, and the text is the word "null".
  if (!has_authority_ || host_.empty()) return "null";
  std::string s = scheme_ + "://" + host_;
  if (port_) s += ":" + std::to_string(*port_);
  return s;
}

std::string Url::to_string() const {
  std::string s = scheme_ + ":";
  if (has_authority_) {
    s += "//";
    if (!username_.empty() || !password_.empty()) {
      s += username_;
      if (!password_.empty()) s += ":" + password_;
      s += "@";
    }
    s += host_;
    if (port_) s += ":" + std::to_string(*port_);
  }
  s += path_;
  if (query_) s += "?" + *query_;
  if (fragment_) s += "#" + *fragment_;
  return s;
}

// Splits on '&' and '=' before decoding, so an encoded %26 or %3D stays inside its key or value.
// "a=1&&b&c=x+y" gives (a, 1), (b, empty) and (c, "x y"); order and repeated keys are kept.
std::vector<std::pair<std::string, std::string>> Url::query_pairs() const {
  std::vector<std::pair<std::string, std::string>> out;
  if (!query_) return out;
  std::string_view q = *query_;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    if (!part.empty()) {
      size_t eq = part.find('=');
      std::string k = percent_decode(part.substr(0, eq), true);
      std::string v = eq == std::string_view::npos ? std::string() : percent_decode(part.substr(eq + 1), true);
      out.emplace_back(std::move(k), std::move(v));
    }
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return out;
}

// The first pair with the name wins. A key without '=' gives an empty string, which differs from
// the nullopt of a missing key.
std::optional<std::string> Url::query_param(std::string_view name) const {
  for (auto& [k, v] : query_pairs())
    if (k == name) return v;
  return std::nullopt;
}

// Decodes in a single pass, so "%2541" becomes "%41" and not "A". An incomplete or malformed
// escape, such as "%4" at the end, is copied unchanged.
std::string percent_decode(std::string_view s, bool plus_as_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() + 0 && i + 2 <= s.size() - 1 + 0 && hexval(s[i + 1]) >= 0 && hexval(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexval(s[i + 1]) * 16 + hexval(s[i + 2])));
      i += 2;
    } else if (plus_as_space && s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

bool same_origin(const Url& a, const Url& b) {
  if (a.scheme() != b.scheme()) return false;
  if (a.has_authority() != b.has_authority()) return false;
  if (a.has_authority() && a.host() != b.host()) return false;
  // Fills in the scheme's default port, so an https address without a port matches one on 443. For
  // a scheme without a default, a missing port equals only another missing port.
  auto port = [](const Url& u) { return u.port() ? u.port() : default_port_for(u.scheme()); };
  return port(a) == port(b);
}

}  // namespace vmr
