/*
 * Provides encodings, hashing and random values on top of libsodium, along with environment and
 * number parsing, JSON, HTTP replies and routing, form decoding, escaping and line logging. The
 * helpers that call libsodium go through ensure_sodium first, so callers need no set-up. Malformed
 * numbers, Base64 and JSON come back as nullopt instead of an exception. On the HTTP side,
 * route_everything sends requests to one handler, and a Router filled beforehand through add can
 * then pick the code for a path.
 */
#include "sim_util.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <stdexcept>

namespace sim {

namespace {

struct SodiumInit {
  SodiumInit() {
    if (sodium_init() < 0) {
      std::fputs("[sim] libsodium failed to initialise\n", stderr);
      std::abort();
    }
  }
};

// A local static is initialised once, on the first call, even when several threads arrive
// together. If libsodium fails, the process aborts.
void ensure_sodium() { static SodiumInit once; }

std::string b64(std::string_view bytes, int variant) {
  ensure_sodium();
  // The length from libsodium counts a terminating zero, so the string is cut back to its text
  // below: 32 bytes without padding need a buffer of 44 and leave 43 characters.
  std::string out(sodium_base64_encoded_len(bytes.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), variant);
  out.resize(std::char_traits<char>::length(out.c_str()));
  return out;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  return b64(bytes, sodium_base64_VARIANT_ORIGINAL);
}

std::optional<std::string> base64_decode(std::string_view text) {
  ensure_sodium();
  std::string out(text.size(), '\0');
  size_t len = 0;
  // Decoding never yields more bytes than there are characters, so a buffer as long as the text is
  // enough. With no ignore set and no end pointer, a line break or trailing text makes the call
  // fail.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

std::string base64url_encode(std::string_view bytes) {
  return b64(bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}

std::string hex_encode(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string sha256(std::string_view bytes) {
  ensure_sodium();
  std::string out(crypto_hash_sha256_BYTES, '\0');
  crypto_hash_sha256(reinterpret_cast<unsigned char*>(out.data()),
                     reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return out;
}

std::string random_bytes(std::size_t n) {
  ensure_sodium();
  std::string out(n, '\0');
  randombytes_buf(out.data(), n);
  return out;
}

std::string random_hex(std::size_t n_bytes) { return hex_encode(random_bytes(n_bytes)); }
std::string random_token(std::size_t n_bytes) { return base64url_encode(random_bytes(n_bytes)); }

std::string pkce_challenge(std::string_view verifier) { return base64url_encode(sha256(verifier)); }

bool is_pkce_verifier(std::string_view v) {
  // random_token(32) just reaches the lower limit, as 32 bytes in unpadded Base64 take 43
  // characters.
  if (v.size() < 43 || v.size() > 128) return false;
  for (char c : v) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.' || c == '_' || c == '~';
    if (!ok) return false;
  }
  return true;
}

std::string iso_time(Clock::time_point t) {
  std::time_t secs = Clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count();
}

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::optional<long long> parse_int(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::size_t i = 0;
  bool neg = false;
  if (text[0] == '-' || text[0] == '+') {
    neg = text[0] == '-';
    i = 1;
  }
  // A lone sign has no digits and is refused. At most 18 digits are taken, which keeps v within
  // long long without an overflow check; leading zeros count towards the 18.
  if (i == text.size() || text.size() - i > 18) return std::nullopt;
  long long v = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    v = v * 10 + (text[i] - '0');
  }
  return neg ? -v : v;
}

std::optional<long long> env_int(const char* name) {
  auto v = env(name);
  // Unset and empty are both silent; only text that is present but malformed earns the warning.
  if (!v || v->empty()) return std::nullopt;
  auto n = parse_int(*v);
  if (!n) {
    std::fprintf(stderr, "[sim] ignoring %s=%s: not an integer\n", name, v->c_str());
  }
  return n;
}

bool env_flag(const char* name) {
  auto v = env(name);
  return v && !v->empty() && *v != "0";
}

std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

std::optional<json> parse_json(std::string_view text) {
  // The last argument turns exceptions off, so a syntax error gives a discarded value. The text
  // null is valid JSON and comes back as a value, so callers still have to check the type.
  json j = json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

void reply_json(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(dump(body), "application/json; charset=utf-8");
}

void reply_text(httplib::Response& res, int status, std::string body, const char* content_type) {
  res.status = status;
  res.set_content(std::move(body), content_type);
}

void reply_html(httplib::Response& res, int status, std::string body) {
  reply_text(res, status, std::move(body), "text/html; charset=utf-8");
}

void Router::add(std::string method, const std::string& pattern, Handler fn) {
  routes_.push_back(Route{std::move(method), std::regex(pattern), std::move(fn)});
}

bool Router::dispatch(const httplib::Request& req, httplib::Response& res,
                      bool* method_mismatch) const {
  *method_mismatch = false;
  // HEAD is served by the GET route of the same path.
  const std::string method = req.method == "HEAD" ? "GET" : req.method;
  for (const auto& r : routes_) {
    std::smatch m;
    // The whole path has to match, not just its start.
    if (!std::regex_match(req.path, m, r.re)) continue;
    // The search goes on, because a later route may have the same path and the right method. With
    // GET and PUT routes for one path, a PUT sets the flag at the first and is served by the
    // second, so the flag means something only when false is returned.
    if (r.method != method) {
      *method_mismatch = true;
      continue;
    }
    r.fn(req, res, m);
    return true;
  }
  return false;
}

void route_everything(httplib::Server& svr,
                      std::function<void(const httplib::Request&, httplib::Response&)> fn) {
  // cpp-httplib refuses a POST, PUT, PATCH or DELETE without Content-Length (and without
  // chunked encoding) with 400, although such a request simply has no body. The pre-routing
  // hook runs before the body is read, so those requests are answered from there.
  svr.set_pre_routing_handler([fn](const httplib::Request& req, httplib::Response& res) {
    const bool may_have_body = req.method == "POST" || req.method == "PUT" ||
                               req.method == "PATCH" || req.method == "DELETE";
    if (may_have_body && !req.has_header("Content-Length") &&
        req.get_header_value("Transfer-Encoding").find("chunked") == std::string::npos) {
      // The handler runs here with an empty body, and Handled then stops the library from routing
      // the request a second time.
      fn(req, res);
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  svr.Get(".*", fn);
  svr.Post(".*", fn);
  svr.Put(".*", fn);
  svr.Patch(".*", fn);
  svr.Delete(".*", fn);
  svr.Options(".*", fn);
}

std::string url_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // A percent sign without two hex digits after it is copied as it stands: "a%2Fb+c" gives "a/b
  // c", and "100%" stays "100%".
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string url_encode(std::string_view s) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> parse_form(std::string_view body) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t pos = 0;
  // Fields are split before they are decoded, so an encoded & or = stays inside its field.
  // "a=1&&b" gives (a, 1) and (b, empty), and "k=x=y" splits at the first = only. After the last
  // field pos is one past the size, which ends the loop.
  while (pos <= body.size()) {
    std::size_t amp = body.find('&', pos);
    if (amp == std::string_view::npos) amp = body.size();
    std::string_view part = body.substr(pos, amp - pos);
    if (!part.empty()) {
      std::size_t eq = part.find('=');
      if (eq == std::string_view::npos) {
        out.emplace_back(url_decode(part), "");
      } else {
        out.emplace_back(url_decode(part.substr(0, eq)), url_decode(part.substr(eq + 1)));
      }
    }
    pos = amp + 1;
  }
  return out;
}

std::string html_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    // Each character is looked at once, so the & of an inserted entity is not escaped again.
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

LineLog::LineLog(const std::optional<std::string>& path) {
  if (path && !path->empty()) {
    fd_ = ::open(path->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd_ < 0) std::fprintf(stderr, "[sim] cannot open request log %s\n", path->c_str());
  }
}

LineLog::~LineLog() {
  if (fd_ >= 0) ::close(fd_);
}

void LineLog::line(std::string text) const {
  // Without a path, or when the file could not be opened, lines are dropped silently.
  if (fd_ < 0) return;
  text.push_back('\n');
  // O_APPEND plus a single write keeps lines of concurrent writers whole.
  ssize_t n;
  do {
    n = ::write(fd_, text.data(), text.size());
  } while (n < 0 && errno == EINTR);
}

void log_line(std::string_view prefix, std::string_view text) {
  // Prefix, text and newline are joined first so that they go out in one write and other threads'
  // lines do not land between them.
  std::string s;
  s.reserve(prefix.size() + text.size() + 2);
  s.append(prefix);
  s.append(text);
  s.push_back('\n');
  ssize_t n;
  do {
    n = ::write(STDERR_FILENO, s.data(), s.size());
  } while (n < 0 && errno == EINTR);
}

std::string token_log_text(std::string_view token) {
  // Upper-case digits do not count as hex, so "ABCD" is logged as text4.
  const bool hex = !token.empty() && token.find_first_not_of("0123456789abcdef") == std::string_view::npos;
  return std::string(hex ? "hex" : "text") + std::to_string(token.size()) + " sha256:" + hex_encode(sha256(token));
}

}  // namespace sim
