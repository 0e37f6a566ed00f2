// The console web session: the mapping of the sign-in API's answers (one refresh-and-retry on
// 401, "session_revoked", the 403 texts), the cookie built from a CookieSpec, the route a
// visible re-authentication resumes, and the shared re-authentication stamp.
#include <gtest/gtest.h>

#include <deque>
#include <limits>

#include "console/web_session.hpp"
#include "platform/fake/credential_store.hpp"
#include "support/test_clocks.hpp"
#include "unit/console/web_session_test_support.hpp"

using namespace vmr;
using vmr::testing::WebSessionApi;
using namespace std::chrono_literals;

namespace {

// Tables of cases drive request_web_session, console_cookie, route_to_resume and
// stamp_unless_recent. For the session requests a Rig joins a token cache, a stored credential and
// an API that answers from queues: a test fills the queues, calls request(), then checks the
// result, the calls that were recorded and what remains in the cache and the store. The cookie,
// route and stamp tests need no Rig; they pass values in directly and compare what comes back.
Tokens tokens_of(std::string access, std::string refresh) {
  Tokens t;
  t.access_token = std::move(access);
  t.refresh_token = std::move(refresh);
  t.session_id = "sess-1";
  return t;
}

// A successful answer. Only the name and value of the spec are set, which is enough because the
// session tests look no further than whether a cookie arrived.
WebSessionResponse cookie_reply() {
  CookieSpec spec;
  spec.name = "vmr_console";
  spec.value = "cws";
  WebSessionResponse r;
  r.cookie = spec;
  return r;
}

// Starts signed in, with at-0 cached and rt-0 stored. Members are built in declaration order, so
// clock has to stay above cache and credential above store, which are constructed from them.
struct Rig {
  test::StepClock clock;
  TokenCache cache{clock};
  RefreshLock lock;
  WebSessionApi api;
  std::shared_ptr<platform::FakeCredentialStore> credential = std::make_shared<platform::FakeCredentialStore>();
  CredentialSessionStore store{credential};

  Rig() {
    // Written straight into the fake credential, in the JSON form that load_session reads back.
    // rt-0 is the refresh token the first refresh must carry.
    credential->secret = R"({"refresh_token":"rt-0","session_id":"sess-1"})";
    cache.store("at-0");
  }
  Result<WebSessionResponse, SessionError> request(WebSessionDelivery d = WebSessionDelivery::cookie) {
    return request_web_session(cache, lock, api, store, d);
  }
};

// One scripted exchange, including those that succeed. Answers and refreshes are used up from the
// front; a call beyond the end of its queue gets a transport failure and is still recorded, so the
// last two fields expose it.
struct FailureCase {
  const char* name;
  std::vector<AuthResult<WebSessionResponse>> answers;
  std::vector<AuthResult<Tokens>> refreshes;
  std::optional<SessionError> want;  // nothing: a web session
  bool forgotten;                    // the stored session and the token are gone afterwards
  // Access tokens in the order they were sent, one for each web-session request.
  std::vector<std::string> tokens_sent;
  // Failed refreshes count too: a refused one still gives 1.
  size_t refreshes_made;
};

}  // namespace

TEST(WebSession, AnswersAreMappedWithOneRefreshAndRetry) {
  const auto http = [](uint16_t s, std::optional<std::string> code = std::nullopt) {
    return AuthResult<WebSessionResponse>(fail(AuthError::http(s, std::nullopt, std::move(code))));
  };
  const AuthResult<WebSessionResponse> ok = cookie_reply();
  const AuthResult<Tokens> renewed = tokens_of("at-1", "rt-1");
  // Take "401 then a reply": at-0 is answered with 401, one refresh yields at-1, and the second
  // request succeeds, giving two tokens sent and one refresh. A second 401 brings no second
  // refresh but ends the session. The code session_revoked outranks the status, so 409 and 500
  // sign the user out as 401 does, and without a refresh when it comes first. Rows ending in
  // signed_out forget the session; refused and unavailable keep it, so an outage does not cost the
  // user the sign-in.
  const std::vector<FailureCase> cases = {
      {"reply", {ok}, {}, std::nullopt, false, {"at-0"}, 0},
      {"no reply", {fail(AuthError::transport())}, {}, SessionError::unavailable(), false, {"at-0"}, 0},
      {"revoked on 401", {http(401, "session_revoked")}, {}, SessionError::signed_out(), true, {"at-0"}, 0},
      {"revoked on another status", {http(409, "session_revoked")}, {}, SessionError::signed_out(), true, {"at-0"}, 0},
      {"tenant suspended", {http(403, "tenant_suspended")}, {},
       SessionError::refused("你的团队已停用，请联系管理员"), false, {"at-0"}, 0},
      {"other 403", {http(403, "forbidden")}, {}, SessionError::refused("没有权限打开Velmora"), false, {"at-0"}, 0},
      {"403 without code", {http(403)}, {}, SessionError::refused("没有权限打开Velmora"), false, {"at-0"}, 0},
      {"server error", {http(500)}, {}, SessionError::unavailable(), false, {"at-0"}, 0},
      {"unreadable reply", {fail(AuthError::bad_response())}, {}, SessionError::unavailable(), false, {"at-0"}, 0},
      {"401 then a reply", {http(401, "unauthorized"), ok}, {renewed}, std::nullopt, false, {"at-0", "at-1"}, 1},
      {"401 twice", {http(401), http(401)}, {renewed}, SessionError::signed_out(), true, {"at-0", "at-1"}, 1},
      {"401 then revoked", {http(401), http(500, "session_revoked")}, {renewed}, SessionError::signed_out(), true,
       {"at-0", "at-1"}, 1},
      {"401 then 403", {http(401), http(403, "tenant_suspended")}, {renewed},
       SessionError::refused("你的团队已停用，请联系管理员"), false, {"at-0", "at-1"}, 1},
      {"401, refresh refused", {http(401)}, {fail(AuthError::http(401, std::nullopt, "invalid_grant"))},
       SessionError::signed_out(), true, {"at-0"}, 1},
      {"401, refresh fails", {http(401)}, {fail(AuthError::http(500))}, SessionError::unavailable(), false, {"at-0"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh for each row, because some rows wipe the stored session and the cached token.
    Rig rig;
    rig.api.web_sessions.assign(c.answers.begin(), c.answers.end());
    rig.api.refreshes.assign(c.refreshes.begin(), c.refreshes.end());
    auto r = rig.request();
    if (c.want) {
      // ASSERT leaves the whole test, not just this row: reading error() from a success, or
      // value() from a failure, would make no sense.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.want);
    } else {
      ASSERT_TRUE(r);
      EXPECT_TRUE(r.value().cookie.has_value());
    }
    std::vector<std::string> sent;
    for (auto& [token, ticket] : rig.api.web_session_calls) sent.push_back(token);
    // Comparing the whole list catches a missing retry, an extra one and a retry that reuses the
    // old token.
    EXPECT_EQ(sent, c.tokens_sent);
    EXPECT_EQ(rig.api.refresh_calls.size(), c.refreshes_made);
    // Store and cache must agree: both kept or both emptied. When the refresh itself fails with
    // 500, a token stays cached although it was just answered with 401.
    EXPECT_EQ(rig.store.load_session().has_value(), !c.forgotten);
    EXPECT_EQ(cached_access_token(rig.cache).has_value(), !c.forgotten);
  }
}

// An empty cache must not lead to a request without a token. The stored rt-0 is exchanged first,
// and the new at-9 goes into the single web-session call.
TEST(WebSession, WithoutACachedTokenTheSessionIsRefreshedFirst) {
  Rig rig;
  rig.cache.clear();
  const std::vector<AuthResult<Tokens>> renewed = {tokens_of("at-9", "rt-9")};
  rig.api.refreshes.assign(renewed.begin(), renewed.end());
  rig.api.web_sessions.push_back(cookie_reply());
  auto r = rig.request(WebSessionDelivery::ticket);
  ASSERT_TRUE(r);
  EXPECT_EQ(rig.api.refresh_calls, std::vector<std::string>{"rt-0"});
  ASSERT_EQ(rig.api.web_session_calls.size(), 1u);
  // The second member is the ticket flag: true because ticket delivery was asked for.
  EXPECT_EQ(rig.api.web_session_calls[0], std::make_pair(std::string("at-9"), true));
}

// With neither a cached token nor a stored session there is nothing to send. Both queues are
// empty, so a stray call would get a transport failure, and the recorded calls would show it.
TEST(WebSession, NoStoredSessionIsSignedOutWithoutARequest) {
  Rig rig;
  rig.cache.clear();
  rig.credential->secret.reset();
  auto r = rig.request();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), SessionError::signed_out());
  EXPECT_TRUE(rig.api.refresh_calls.empty());
  EXPECT_TRUE(rig.api.web_session_calls.empty());
}

namespace {

// The first three fields are the input, with console as the address the cookie is for; the rest
// are the attributes expected of the result.
struct CookieCase {
  const char* name;
  CookieSpec spec;
  const char* console;
  std::string domain;
  bool secure;
  vfw::Cookie::SameSite same_site;
};

// Applies the edit last, over a spec whose name and value are already set, so each case states
// only what differs from the defaults.
CookieSpec spec_with(std::function<void(CookieSpec&)> f) {
  CookieSpec s;
  s.name = "vmr_console";
  s.value = "v1";
  f(s);
  return s;
}

}  // namespace

// Secure needs both sides to agree: the spec must ask for it and the console must use https. The
// http row therefore loses the flag although its spec has it by default.
TEST(ConsoleCookie, AttributesFollowTheSpecAndTheConsoleAddress) {
  using SS = vfw::Cookie::SameSite;
  // Without a domain in the spec the console's host is used, minus its port. A given domain wins
  // and loses a leading dot; an empty one counts as given and stays empty instead of falling back
  // to the host. For same_site just the spellings "Strict" and "strict" give Strict, while the
  // other values here, "None" and " strict" among them, end as Lax.
  const std::vector<CookieCase> cases = {
      {"defaults over https", spec_with([](CookieSpec&) {}), "https://app.velmora.cn/", "app.velmora.cn", true, SS::Lax},
      {"secure over http", spec_with([](CookieSpec&) {}), "http://127.0.0.1:47880", "127.0.0.1", false, SS::Lax},
      {"not secure over https", spec_with([](CookieSpec& s) { s.secure = false; }), "https://app.velmora.cn/",
       "app.velmora.cn", false, SS::Lax},
      {"Strict", spec_with([](CookieSpec& s) { s.same_site = "Strict"; }), "https://a.cn", "a.cn", true, SS::Strict},
      {"strict", spec_with([](CookieSpec& s) { s.same_site = "strict"; }), "https://a.cn", "a.cn", true, SS::Strict},
      {"STRICT", spec_with([](CookieSpec& s) { s.same_site = "STRICT"; }), "https://a.cn", "a.cn", true, SS::Lax},
      {"None", spec_with([](CookieSpec& s) { s.same_site = "None"; }), "https://a.cn", "a.cn", true, SS::Lax},
      {"odd same_site", spec_with([](CookieSpec& s) { s.same_site = " strict"; }), "https://a.cn", "a.cn", true, SS::Lax},
      {"spec domain", spec_with([](CookieSpec& s) { s.domain = "velmora.cn"; }), "https://app.velmora.cn", "velmora.cn",
       true, SS::Lax},
      {"leading dot dropped", spec_with([](CookieSpec& s) { s.domain = ".velmora.cn"; }), "https://app.velmora.cn",
       "velmora.cn", true, SS::Lax},
      {"empty domain given", spec_with([](CookieSpec& s) { s.domain = ""; }), "https://app.velmora.cn", "", true,
       SS::Lax},
  };
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto console = Url::parse(c.console);
    ASSERT_TRUE(console);
    vfw::Cookie k = console_cookie(c.spec, *console, now);
    EXPECT_EQ(k.name, "vmr_console");
    EXPECT_EQ(k.value, "v1");
    EXPECT_EQ(k.domain, c.domain);
    EXPECT_EQ(k.path, "/");
    EXPECT_TRUE(k.http_only);
    EXPECT_EQ(k.secure, c.secure);
    EXPECT_EQ(k.same_site, c.same_site);
    EXPECT_FALSE(k.expires.has_value()) << "a session cookie without max_age";
  }
}

// Both values differ from the "/" and true seen with a default spec, so they can only have come
// from this one.
TEST(ConsoleCookie, PathAndHttpOnlyComeFromTheSpec) {
  auto k = console_cookie(spec_with([](CookieSpec& s) {
                            s.path = "/app";
                            s.http_only = false;
                          }),
                          *Url::parse("https://a.cn"), std::chrono::system_clock::now());
  EXPECT_EQ(k.path, "/app");
  EXPECT_FALSE(k.http_only);
}

TEST(ConsoleCookie, ExpiryIsNowPlusMaxAgeAndNeverOverflows) {
  const int64_t now_s = 1'800'000'000;
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(now_s));
  // The latest expiry: 9999-12-31T23:59:59Z, or the latest time the system clock holds.
  const int64_t latest = std::min<int64_t>(
      253402300799, std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::duration::max()).count());
  // An age of 43200 gives 1800043200. A negative age yields a time in the past, but the lowest
  // possible one stops at 0, the epoch. At the top, latest - now_s lands exactly on the limit and
  // one second less stays just below it; larger ages are held at the limit instead of wrapping
  // round. With a nanosecond clock that limit is 9223372036.
  const std::vector<std::pair<int64_t, int64_t>> cases = {
      {43200, now_s + 43200},
      {0, now_s},
      {-60, now_s - 60},
      {std::numeric_limits<int64_t>::min(), 0},
      {std::numeric_limits<int64_t>::max(), latest},
      {latest, latest},
      {latest - now_s, latest},
      {latest - now_s - 1, latest - 1},
  };
  for (auto [age, want] : cases) {
    SCOPED_TRACE(age);
    auto k = console_cookie(spec_with([age](CookieSpec& s) { s.max_age = age; }), *Url::parse("https://a.cn"), now);
    ASSERT_TRUE(k.expires.has_value());
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(k.expires->time_since_epoch()).count(), want);
  }
}

// Scheme, host and port must match the console, so port 47881 or https yields nothing. The bare
// root has nothing to resume, yet "/?tab=2" is kept for its query. Paths beginning with /login are
// left out, /logins included, and a fragment is dropped: "/tasks?status=failed#top" resumes
// "/tasks?status=failed".
TEST(ResumeRoute, PathAndQueryOfConsolePagesOnly) {
  const auto console = *Url::parse("http://127.0.0.1:47880/");
  const std::vector<std::pair<const char*, std::optional<std::string>>> cases = {
      {"http://127.0.0.1:47880/", std::nullopt},
      {"http://127.0.0.1:47880", std::nullopt},
      {"http://127.0.0.1:47880/?tab=2", "/?tab=2"},
      {"http://127.0.0.1:47880/login", std::nullopt},
      {"http://127.0.0.1:47880/login?next=%2Ftasks", std::nullopt},
      {"http://127.0.0.1:47880/login/sso", std::nullopt},
      {"http://127.0.0.1:47880/tasks/t1", "/tasks/t1"},
      {"http://127.0.0.1:47880/tasks?status=failed#top", "/tasks?status=failed"},
      {"http://127.0.0.1:47880/logins", std::nullopt},
      {"http://127.0.0.1:47881/tasks", std::nullopt},
      {"https://127.0.0.1:47880/tasks", std::nullopt},
      {"vmr-app://localhost/shell.html", std::nullopt},
  };
  for (const auto& [address, want] : cases) {
    SCOPED_TRACE(address);
    auto url = Url::parse(address);
    ASSERT_TRUE(url);
    EXPECT_EQ(route_to_resume(*url, console), want);
  }
}

TEST(ReauthStamp, WholeSecondsSinceTheSharedStampDecide) {
  using TP = std::chrono::steady_clock::time_point;
  const TP t0 = TP{} + 1h;
  // An attempt at an offset from t0, the gap it demands, and whether it may go ahead and set the
  // stamp.
  struct Step {
    std::chrono::milliseconds at;
    std::chrono::seconds gap;
    bool stamps;
  };
  // A silent renewal at 0; another 5 s later is too frequent; an automatic sign-in 60 s later
  // is refused by the 120 s gap; a silent one at 10.5 s goes ahead and stamps anew.
  const std::vector<Step> steps = {
      {0ms, kSilentReauthGap, true},        {5000ms, kSilentReauthGap, false}, {9999ms, kSilentReauthGap, false},
      {10500ms, kSilentReauthGap, true},    {60000ms, kAutoLoginGap, false},   {130499ms, kAutoLoginGap, false},
      {130500ms, kAutoLoginGap, true},      {135000ms, kSilentReauthGap, false},
  };
  // Starts empty, so the first attempt has nothing to be too close to. The steps share it and must
  // run in order.
  Locked<std::optional<TP>> last;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.at.count());
    // Fractions are cut off: 9999 ms counts as 9 s. From the stamp at 10500 ms, 130499 ms is 119
    // whole seconds and refused, while 130500 ms is 120 and allowed.
    EXPECT_EQ(stamp_unless_recent(last, t0 + s.at, s.gap), s.stamps);
  }
  // A refused attempt leaves the stamp alone, so the one at 135000 ms does not show here. Had the
  // refusal at 60000 ms moved it, the sign-in at 130500 ms would have been only 70 s later and
  // refused.
  EXPECT_EQ(last.get(), t0 + 130500ms);
}
