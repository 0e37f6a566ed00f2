#pragma once
// The sign-in API's records and the rules by which they are read from JSON.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

namespace vmr {

using AuthJson = nlohmann::json;

// Why a sign-in API call gave no result.
struct AuthError {
  enum class Kind { transport, http };
  Kind kind = Kind::transport;
  uint16_t status = 0;                     // http
  std::optional<uint64_t> retry_after;     // http: seconds
  std::optional<std::string> code;         // http: the reply's top-level "code"

  static AuthError transport() { return {}; }
  static AuthError http(uint16_t status, std::optional<uint64_t> retry_after = std::nullopt,
                        std::optional<std::string> code = std::nullopt) {
    return {Kind::http, status, retry_after, std::move(code)};
  }
  // A success reply that is not the expected record.
  static AuthError bad_response() { return http(502, std::nullopt, std::string("bad_response")); }
  bool is_http(uint16_t s) const { return kind == Kind::http && status == s; }
  bool operator==(const AuthError&) const = default;
};

struct StartResponse {
  std::string request_id;
  std::string display_code;
  std::optional<std::string> verification_uri;
  std::string verification_uri_complete;
  uint64_t expires_in = 600;
  uint64_t interval = 2;
};

struct NamedRef {
  std::optional<std::string> id, name, display_name, username;
};

struct Tokens {
  std::string access_token;
  std::optional<std::string> access_expires_at;
  std::string refresh_token;
  std::optional<std::string> session_id;
  std::optional<NamedRef> user;
  std::optional<NamedRef> tenant;
  std::optional<bool> paired;
};

struct CookieSpec {
  std::string name;
  std::string value;
  std::string path = "/";
  std::optional<std::string> domain;
  bool http_only = true;
  bool secure = true;
  std::optional<std::string> same_site;
  std::optional<int64_t> max_age;
};

struct WebSessionResponse {
  // Set for the entry-address form; otherwise `cookie` is set.
  std::optional<std::string> enter_url;
  std::optional<CookieSpec> cookie;
  std::optional<std::string> dashboard_url;
};

struct PollOutcome {
  enum class Kind { pending, slow_down, approved, denied, too_many_attempts, expired };
  Kind kind = Kind::pending;
  std::optional<uint64_t> interval;  // slow_down
  std::optional<Tokens> tokens;      // approved
};

struct StoredSession {
  std::string refresh_token;
  std::optional<std::string> session_id;
  bool operator==(const StoredSession&) const = default;
};

// Record readers: nothing when the value is not a readable record.
std::optional<StartResponse> read_start_response(const AuthJson& v);
std::optional<Tokens> read_tokens(const AuthJson& v);
std::optional<NamedRef> read_named_ref(const AuthJson& v);
std::optional<CookieSpec> read_cookie_spec(const AuthJson& v);
std::optional<PollOutcome> read_poll_outcome(const AuthJson& v);
std::optional<WebSessionResponse> read_web_session(const AuthJson& v);
std::optional<StoredSession> read_stored_session(const AuthJson& v);

// {"refresh_token":"…","session_id":"…"|null}, compact, in that order.
std::string stored_session_text(const StoredSession& s);
// Parses the stored text; nothing for text that is not a readable session.
std::optional<StoredSession> parse_stored_session(const std::string& text);

// A Retry-After value: a decimal count with an optional leading "+", trimmed; any other form
// (a date among them) gives nothing.
std::optional<uint64_t> parse_retry_after(const std::string& value);

}  // namespace vmr
