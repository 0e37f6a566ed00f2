// Reading the sign-in API's replies: the record rules, the poll status, Retry-After and the
// error code.
#include <gtest/gtest.h>

#include "auth/auth_client.hpp"

namespace vmr {
namespace {

// Feeds literal JSON and hand-built replies to the readers of the sign-in API and compares what
// comes out. J turns a text into the AuthJson that the record readers take, and tables of cases
// then tell readable records from unreadable ones. An unreadable record gives an empty optional,
// not a partly filled one. The last tests cover the text of the stored session, the Retry-After
// count, and read_auth_reply, which joins status, headers and body into either JSON or an
// AuthError.
AuthJson J(const char* text) { return AuthJson::parse(text); }

// One row of a table: name labels a failure, and readable says whether the reader must return a
// record at all. The values inside the record are checked separately.
struct RecordCase {
  const char* name;
  const char* json;
  bool readable;
};

TEST(StartResponseRecord, ReadsByTheRules) {
  // Each refused object spoils one member of a readable record, so a failing row points at one
  // rule. Unknown members such as extra are ignored. The form of a number counts as well as its
  // value: 1e1 equals 10 but is refused as an interval. Null passes for verification_uri, which is
  // optional, but not for interval, which has a default only when absent.
  const RecordCase cases[] = {
      {"all members", R"({"request_id":"r","display_code":"C","verification_uri":"u","verification_uri_complete":"uc","expires_in":60,"interval":3,"extra":[1]})", true},
      {"defaults when absent", R"({"request_id":"r","display_code":"C","verification_uri_complete":"uc"})", true},
      {"optional null", R"({"request_id":"r","display_code":"C","verification_uri":null,"verification_uri_complete":"uc"})", true},
      {"interval with a fraction", R"({"request_id":"r","display_code":"C","verification_uri_complete":"uc","interval":2.5})", false},
      {"interval with an exponent", R"({"request_id":"r","display_code":"C","verification_uri_complete":"uc","interval":1e1})", false},
      {"negative expires_in", R"({"request_id":"r","display_code":"C","verification_uri_complete":"uc","expires_in":-1})", false},
      {"null where a default exists", R"({"request_id":"r","display_code":"C","verification_uri_complete":"uc","interval":null})", false},
      {"missing required", R"({"request_id":"r","verification_uri_complete":"uc"})", false},
      {"required of the wrong type", R"({"request_id":7,"display_code":"C","verification_uri_complete":"uc"})", false},
      {"optional of the wrong type", R"({"request_id":"r","display_code":"C","verification_uri":1,"verification_uri_complete":"uc"})", false},
      {"not an object", R"(["r"])", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_start_response(J(c.json)).has_value(), c.readable) << c.name;
  }
  // With both numbers left out, the defaults apply: 600 for expires_in and 2 for interval.
  auto d = read_start_response(J(R"({"request_id":"r","display_code":"C","verification_uri_complete":"uc"})"));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->expires_in, 600u);
  EXPECT_EQ(d->interval, 2u);
  // 18446744073709551615 is the largest uint64_t. It must come through exactly, which a reader
  // going by way of a double or a signed integer could not manage.
  auto big = read_start_response(
      J(R"({"request_id":"r","display_code":"C","verification_uri_complete":"uc","expires_in":18446744073709551615})"));
  ASSERT_TRUE(big);
  EXPECT_EQ(big->expires_in, UINT64_MAX);
}

TEST(TokensRecord, ReadsByTheRules) {
  // Only the two tokens are required. The expiry may be text or null but not a number, and one bad
  // member inside user makes the whole record unreadable, not just the user.
  const RecordCase cases[] = {
      {"minimal", R"({"access_token":"a","refresh_token":"r"})", true},
      {"expiry as text", R"({"access_token":"a","refresh_token":"r","access_expires_at":"2026-01-01T00:00:00Z"})", true},
      {"expiry null", R"({"access_token":"a","refresh_token":"r","access_expires_at":null})", true},
      {"expiry as a number", R"({"access_token":"a","refresh_token":"r","access_expires_at":1700000000})", false},
      {"user and tenant", R"({"access_token":"a","refresh_token":"r","user":{"id":"u","name":null},"tenant":{"display_name":"t"},"paired":true})", true},
      {"user of the wrong type", R"({"access_token":"a","refresh_token":"r","user":"u"})", false},
      {"user member of the wrong type", R"({"access_token":"a","refresh_token":"r","user":{"id":5}})", false},
      {"paired as text", R"({"access_token":"a","refresh_token":"r","paired":"yes"})", false},
      {"no refresh token", R"({"access_token":"a"})", false},
      {"session id number", R"({"access_token":"a","refresh_token":"r","session_id":3})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(read_tokens(J(c.json)).has_value(), c.readable) << c.name;
}

TEST(CookieSpecRecord, DefaultsAndTypes) {
  // Absent members take defaults here: path "/" and both flags true, while max_age stays empty.
  auto c = read_cookie_spec(J(R"({"name":"n","value":"v"})"));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->path, "/");
  EXPECT_TRUE(c->http_only);
  EXPECT_TRUE(c->secure);
  EXPECT_FALSE(c->max_age);
  EXPECT_EQ(read_cookie_spec(J(R"({"name":"n","value":"v","max_age":-5})"))->max_age, -5);
  // One more than the largest int64_t, so it is refused and neither wrapped nor clamped. The
  // negative value above is in range and is kept as it is.
  EXPECT_FALSE(read_cookie_spec(J(R"({"name":"n","value":"v","max_age":9223372036854775808})")));
  // A default covers an absent member only; an explicit null for secure or path makes the record
  // unreadable.
  EXPECT_FALSE(read_cookie_spec(J(R"({"name":"n","value":"v","secure":null})")));
  EXPECT_FALSE(read_cookie_spec(J(R"({"name":"n","value":"v","path":null})")));
  EXPECT_FALSE(read_cookie_spec(J(R"({"name":"n"})")));
}

TEST(WebSessionRecord, EntryAddressWinsOverCookie) {
  // With both members present the cookie is dropped, so a caller never has to choose between two
  // ways in.
  auto both = read_web_session(J(R"({"enter_url":"https://x/enter","cookie":{"name":"n","value":"v"}})"));
  ASSERT_TRUE(both);
  EXPECT_EQ(both->enter_url, "https://x/enter");
  EXPECT_FALSE(both->cookie);
  auto cookie = read_web_session(J(R"({"cookie":{"name":"n","value":"v"},"dashboard_url":"https://x/d"})"));
  // Tests the record before the cookie inside it, since the outer optional must hold a value
  // before it can be looked into.
  ASSERT_TRUE(cookie && cookie->cookie);
  EXPECT_EQ(cookie->dashboard_url, "https://x/d");
  // A null cookie counts as no cookie, and with no enter_url either there is nothing to enter by,
  // so the record is unreadable.
  EXPECT_FALSE(read_web_session(J(R"({"cookie":null})")));
  EXPECT_FALSE(read_web_session(J(R"({"enter_url":5})")));
}

TEST(PollRecord, StatusesAndTheirMembers) {
  using K = PollOutcome::Kind;
  // An empty interval means the reader must report none, whether the reply left it out or sent one
  // it could not use.
  struct Case {
    const char* json;
    std::optional<K> kind;  // none: unreadable
    std::optional<uint64_t> interval;
  };
  // A bad interval costs only the interval: slow_down with -1 or "5" is still slow_down. Bad
  // tokens cost the whole reply: approved without a readable tokens record gives no outcome. The
  // reason too_many_attempts turns denied into a kind of its own, while another reason, or none,
  // leaves it denied.
  const Case cases[] = {
      {R"({"status":"pending"})", K::pending, std::nullopt},
      {R"({"status":"slow_down","interval":5})", K::slow_down, 5},
      {R"({"status":"slow_down","interval":-1})", K::slow_down, std::nullopt},
      {R"({"status":"slow_down","interval":"5"})", K::slow_down, std::nullopt},
      {R"({"status":"denied","reason":"user"})", K::denied, std::nullopt},
      {R"({"status":"denied"})", K::denied, std::nullopt},
      {R"({"status":"denied","reason":"too_many_attempts"})", K::too_many_attempts, std::nullopt},
      {R"({"status":"expired"})", K::expired, std::nullopt},
      {R"({"status":"approved","tokens":{"access_token":"a","refresh_token":"r"}})", K::approved, std::nullopt},
      {R"({"status":"approved"})", std::nullopt, std::nullopt},
      {R"({"status":"approved","tokens":{"access_token":"a"}})", std::nullopt, std::nullopt},
      {R"({"status":"done"})", std::nullopt, std::nullopt},
      {R"({"status":1})", std::nullopt, std::nullopt},
      {R"({})", std::nullopt, std::nullopt},
      {R"(null)", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto o = read_poll_outcome(J(c.json));
    // Must stop the test on a mismatch: past this point a present outcome implies a present kind,
    // which the lines below dereference.
    ASSERT_EQ(o.has_value(), c.kind.has_value()) << c.json;
    if (!o) continue;
    EXPECT_EQ(o->kind, *c.kind) << c.json;
    EXPECT_EQ(o->interval, c.interval) << c.json;
  }
}

TEST(StoredSessionRecord, CompactTextInFixedOrder) {
  // The quote inside the token has to be escaped, or the text could not be read back. A missing
  // session id is written as null, not left out.
  EXPECT_EQ(stored_session_text({"r\"1", "s"}), R"({"refresh_token":"r\"1","session_id":"s"})");
  EXPECT_EQ(stored_session_text({"r", std::nullopt}), R"({"refresh_token":"r","session_id":null})");
  EXPECT_EQ(parse_stored_session(stored_session_text({"r", "s"})), (StoredSession{"r", "s"}));
  EXPECT_FALSE(parse_stored_session("not json"));
  EXPECT_FALSE(parse_stored_session(R"({"session_id":"s"})"));
  EXPECT_FALSE(parse_stored_session(R"({"refresh_token":1})"));
}

TEST(RetryAfter, DecimalCountOnly) {
  // Spaces around the count and a leading plus are accepted. A sign alone, a minus, a fraction, a
  // date or an empty text gives no count. So does a number too big for uint64_t, while the largest
  // one that fits is still read.
  const std::pair<const char*, std::optional<uint64_t>> cases[] = {
      {"7", 7}, {" 7 ", 7}, {"+7", 7}, {"0", 0}, {"-7", std::nullopt}, {"7.5", std::nullopt},
      {"Wed, 21 Oct 2026 07:28:00 GMT", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt},
      {"99999999999999999999999", std::nullopt}, {"18446744073709551615", UINT64_MAX},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_retry_after(text), want) << text;
}

TEST(AuthReply, StatusHeadersAndBody) {
  // Builds a reply from the parts a case cares about; headers are empty unless given.
  auto reply = [](long status, std::string body, std::multimap<std::string, std::string> headers = {}) {
    HttpReply r;
    r.status = status;
    r.body = std::move(body);
    r.headers = std::move(headers);
    return r;
  };
  auto ok = read_auth_reply(reply(200, R"({"a":1})"));
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)["a"], 1);
  // A redirect is a success reply whose body is read like any other.
  auto redirect = read_auth_reply(reply(302, "<html>moved</html>"));
  ASSERT_TRUE(redirect);
  // The HTML is not JSON, yet the reply stays a success and its value becomes null. Callers must
  // therefore expect null from a success.
  EXPECT_TRUE(redirect->is_null());

  auto err = read_auth_reply(reply(429, R"({"code":"pairing_not_found"})", {{"retry-after", "7"}}));
  ASSERT_FALSE(err);
  // The error carries three things: the status, the wait of 7 from the header and the code from
  // the body.
  EXPECT_EQ(err.error(), AuthError::http(429, 7, std::string("pairing_not_found")));
  auto dated = read_auth_reply(reply(503, "{}", {{"retry-after", "Wed, 21 Oct 2026 07:28:00 GMT"}}));
  // A date gives no wait and the empty object gives no code, so only the status is left. An HTML
  // body or a code that is not text likewise loses the code but keeps the status.
  EXPECT_EQ(dated.error(), AuthError::http(503));
  auto html = read_auth_reply(reply(500, "<html>oops</html>"));
  EXPECT_EQ(html.error(), AuthError::http(500));
  auto code_not_text = read_auth_reply(reply(400, R"({"code":12})"));
  EXPECT_EQ(code_not_text.error(), AuthError::http(400));

  // The flag alone marks an oversized body. With status 200 the reply still succeeds, with null in
  // place of the content.
  HttpReply huge = reply(200, "");
  huge.body_too_large = true;
  auto h = read_auth_reply(huge);
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->is_null());
}

}  // namespace
}  // namespace vmr
