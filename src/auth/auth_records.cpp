/*
 * Turns parsed JSON into the sign-in records, and the stored session to and from text. Each record
 * reader first checks that it has an object, then chains small member helpers with ||, so the
 * first bad member rejects the whole record. The helpers differ in what they accept: req_ needs
 * the member, opt_ takes absent or null as not given, and def_ keeps the record's preset value
 * when the member is absent. Members that no reader asks for are ignored. The code keeps no state,
 * and bad input gives an empty optional.
 */
#include "auth/auth_records.hpp"

#include <charconv>

namespace vmr {

namespace {

// One member read by the record rules. `Absent` tells the caller to take the default.
enum class Got { Value, Absent, Wrong };

// Non-negative integers come out of the parser as unsigned, but a value built from a signed C++
// integer is stored as signed, so both forms are accepted. A float such as 2.0 is refused.
bool is_count(const AuthJson& v) { return v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0); }
// Refuses unsigned values that do not fit int64_t: 9223372036854775808 would otherwise turn
// negative in the later get<int64_t>.
bool is_integer(const AuthJson& v) {
  return v.is_number_integer() && !(v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX));
}

// The pointer refers into obj, so it must not outlive it. A present null gives a pointer to a null
// value, not nullptr, which is how the helpers tell null from absent.
const AuthJson* member(const AuthJson& obj, const char* name) {
  auto it = obj.find(name);
  return it == obj.end() ? nullptr : &*it;
}

// Required text.
bool req_text(const AuthJson& obj, const char* name, std::string& out) {
  // This helper and those below write out only on success, so a default already in the record
  // survives an absent member.
  const AuthJson* m = member(obj, name);
  if (!m || !m->is_string()) return false;
  out = m->get<std::string>();
  return true;
}

// Optional text: absent or null is "not given"; anything else but a string is wrong.
bool opt_text(const AuthJson& obj, const char* name, std::optional<std::string>& out) {
  const AuthJson* m = member(obj, name);
  if (!m || m->is_null()) return true;
  if (!m->is_string()) return false;
  out = m->get<std::string>();
  return true;
}

bool opt_bool(const AuthJson& obj, const char* name, std::optional<bool>& out) {
  const AuthJson* m = member(obj, name);
  if (!m || m->is_null()) return true;
  if (!m->is_boolean()) return false;
  out = m->get<bool>();
  return true;
}

// Members with a default take it only when absent; null is the wrong type there.
bool def_count(const AuthJson& obj, const char* name, uint64_t& out) {
  const AuthJson* m = member(obj, name);
  // For example, a missing "interval" leaves the start response at 2, while "interval": null
  // rejects the whole response.
  if (!m) return true;
  if (!is_count(*m)) return false;
  out = m->get<uint64_t>();
  return true;
}
bool def_text(const AuthJson& obj, const char* name, std::string& out) {
  const AuthJson* m = member(obj, name);
  if (!m) return true;
  if (!m->is_string()) return false;
  out = m->get<std::string>();
  return true;
}
bool def_bool(const AuthJson& obj, const char* name, bool& out) {
  const AuthJson* m = member(obj, name);
  if (!m) return true;
  if (!m->is_boolean()) return false;
  out = m->get<bool>();
  return true;
}

bool opt_named(const AuthJson& obj, const char* name, std::optional<NamedRef>& out) {
  const AuthJson* m = member(obj, name);
  if (!m || m->is_null()) return true;
  // A malformed reference is an error, not a missing one: "user": 5 makes read_tokens reject the
  // tokens as well.
  out = read_named_ref(*m);
  return out.has_value();
}

}  // namespace

std::optional<StartResponse> read_start_response(const AuthJson& v) {
  if (!v.is_object()) return std::nullopt;
  StartResponse r;
  if (!req_text(v, "request_id", r.request_id) || !req_text(v, "display_code", r.display_code) ||
      !opt_text(v, "verification_uri", r.verification_uri) ||
      !req_text(v, "verification_uri_complete", r.verification_uri_complete) ||
      !def_count(v, "expires_in", r.expires_in) || !def_count(v, "interval", r.interval)) {
    return std::nullopt;
  }
  return r;
}

std::optional<NamedRef> read_named_ref(const AuthJson& v) {
  if (!v.is_object()) return std::nullopt;
  NamedRef r;
  if (!opt_text(v, "id", r.id) || !opt_text(v, "name", r.name) || !opt_text(v, "display_name", r.display_name) ||
      !opt_text(v, "username", r.username)) {
    return std::nullopt;
  }
  return r;
}

std::optional<Tokens> read_tokens(const AuthJson& v) {
  if (!v.is_object()) return std::nullopt;
  Tokens t;
  if (!req_text(v, "access_token", t.access_token) || !opt_text(v, "access_expires_at", t.access_expires_at) ||
      !req_text(v, "refresh_token", t.refresh_token) || !opt_text(v, "session_id", t.session_id) ||
      !opt_named(v, "user", t.user) || !opt_named(v, "tenant", t.tenant) || !opt_bool(v, "paired", t.paired)) {
    return std::nullopt;
  }
  return t;
}

std::optional<CookieSpec> read_cookie_spec(const AuthJson& v) {
  if (!v.is_object()) return std::nullopt;
  CookieSpec c;
  if (!req_text(v, "name", c.name) || !req_text(v, "value", c.value) || !def_text(v, "path", c.path) ||
      !opt_text(v, "domain", c.domain) || !def_bool(v, "http_only", c.http_only) || !def_bool(v, "secure", c.secure) ||
      !opt_text(v, "same_site", c.same_site)) {
    return std::nullopt;
  }
  // Read in place because the value is signed and has no preset: absent or null leaves it unset,
  // while 0 and negative numbers are kept as given.
  if (const AuthJson* m = member(v, "max_age"); m && !m->is_null()) {
    if (!is_integer(*m)) return std::nullopt;
    c.max_age = m->get<int64_t>();
  }
  return c;
}

// The "status" text selects the kind, and an unknown status gives nothing, so as_record reports it
// as a bad response. Only "approved" needs a further member.
std::optional<PollOutcome> read_poll_outcome(const AuthJson& v) {
  if (!v.is_object()) return std::nullopt;
  const AuthJson* status = member(v, "status");
  if (!status || !status->is_string()) return std::nullopt;
  const std::string s = status->get<std::string>();
  PollOutcome out;
  using K = PollOutcome::Kind;
  if (s == "pending") {
    out.kind = K::pending;
  } else if (s == "slow_down") {
    out.kind = K::slow_down;
    // Lenient on purpose of the hint: an interval that is missing or not a count leaves the field
    // empty and the outcome is still slow_down.
    if (const AuthJson* i = member(v, "interval"); i && is_count(*i)) out.interval = i->get<uint64_t>();
  } else if (s == "approved") {
    const AuthJson* t = member(v, "tokens");
    if (!t) return std::nullopt;
    // An approval without readable tokens is refused whole, so an outcome of kind approved from
    // this reader has its tokens set.
    out.tokens = read_tokens(*t);
    if (!out.tokens) return std::nullopt;
    out.kind = K::approved;
  } else if (s == "denied") {
    const AuthJson* reason = member(v, "reason");
    // A missing, non-text or unknown reason falls back to plain denied.
    out.kind = reason && reason->is_string() && reason->get<std::string>() == "too_many_attempts" ? K::too_many_attempts
                                                                                                   : K::denied;
  } else if (s == "expired") {
    out.kind = K::expired;
  } else {
    return std::nullopt;
  }
  return out;
}

std::optional<WebSessionResponse> read_web_session(const AuthJson& v) {
  if (!v.is_object()) return std::nullopt;
  WebSessionResponse r;
  // A text enter_url wins, and the cookie and dashboard address are then not looked at. If it is
  // null or another type, the reader falls through to the cookie form, where a readable cookie is
  // required.
  if (const AuthJson* e = member(v, "enter_url"); e && e->is_string()) {
    r.enter_url = e->get<std::string>();
    return r;
  }
  const AuthJson* c = member(v, "cookie");
  if (!c) return std::nullopt;
  r.cookie = read_cookie_spec(*c);
  if (!r.cookie) return std::nullopt;
  if (const AuthJson* d = member(v, "dashboard_url"); d && d->is_string()) r.dashboard_url = d->get<std::string>();
  return r;
}

std::optional<StoredSession> read_stored_session(const AuthJson& v) {
  if (!v.is_object()) return std::nullopt;
  StoredSession s;
  if (!req_text(v, "refresh_token", s.refresh_token) || !opt_text(v, "session_id", s.session_id)) return std::nullopt;
  return s;
}

std::string stored_session_text(const StoredSession& s) {
  // Written by hand so the member order is fixed whatever the JSON library sorts.
  std::string out = "{\"refresh_token\":";
  // dump() adds the quotes and escapes the text, so a token containing a quote mark still gives
  // valid JSON.
  out += AuthJson(s.refresh_token).dump();
  out += ",\"session_id\":";
  // null is written for a missing id, and read_stored_session reads it back as not given, so the
  // session survives the round trip.
  out += s.session_id ? AuthJson(*s.session_id).dump() : std::string("null");
  out += "}";
  return out;
}

std::optional<StoredSession> parse_stored_session(const std::string& text) {
  // With exceptions off, bad text yields a discarded value instead of a throw; it has to be
  // checked before the value is read.
  AuthJson v = AuthJson::parse(text, nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) return std::nullopt;
  return read_stored_session(v);
}

std::optional<uint64_t> parse_retry_after(const std::string& value) {
  auto b = value.find_first_not_of(" \t\r\n");
  // Empty or all-blank input stops here, so the last non-blank position below exists and is at or
  // after b.
  if (b == std::string::npos) return std::nullopt;
  auto e = value.find_last_not_of(" \t\r\n");
  std::string_view s(value.data() + b, e - b + 1);
  // Only one plus sign is dropped: " +120 " gives 120, a lone "+" ends up empty, and "++5" fails
  // the digit check.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  uint64_t n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // Digits alone can still overflow: 18446744073709551616 is one past the uint64_t range and gives
  // nothing, not a clamped value.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return n;
}

}  // namespace vmr
