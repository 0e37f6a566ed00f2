// The access token cache and the refresh of the signed-in session's tokens.
#include <gtest/gtest.h>

#include "auth/session_store.hpp"
#include "auth/tokens.hpp"
#include "platform/fake/credential_store.hpp"
#include "unit/signin/signin_test_support.hpp"

namespace vmr {
namespace {

using platform::FakeCredentialStore;

// Follows an access token from the cache through a refresh to the stored session. TokenRig gives
// each test its own clock, cache, lock, credential and scripted client. A test queues the client's
// replies in refreshes, calls refresh_tokens, then reads refreshed_with to see which refresh
// tokens were sent. The clock and cred are declared above the members built from them, an order
// that member initialisation depends on.
struct TokenRig {
  test::StepClock clock;
  TokenCache cache{clock};
  RefreshLock lock;
  std::shared_ptr<FakeCredentialStore> cred = std::make_shared<FakeCredentialStore>();
  CredentialSessionStore store{cred};
  test::ScriptedAuthClient client;
};

TEST(TokenCache, ValidForUnder3300Seconds) {
  TokenRig r;
  r.cache.store("a1");
  // Stops 100 ms short of 3300 seconds. The next step lands on exactly 3300, where the token no
  // longer counts as valid.
  r.clock.advance(std::chrono::milliseconds(3299900));
  EXPECT_EQ(cached_access_token(r.cache), "a1");
  r.clock.advance(std::chrono::milliseconds(100));
  EXPECT_FALSE(cached_access_token(r.cache));
}

TEST(RefreshTokens, RefreshesOnceAndRotatesTheStoredSession) {
  TokenRig r;
  r.cred->secret = R"({"refresh_token":"r1","session_id":"s1"})";
  // The reply carries no session id, so the stored s1 has to survive the change from r1 to r2.
  r.client.refreshes.push_back(test::make_tokens("a2", "r2", std::nullopt));
  auto first = refresh_tokens(r.cache, r.lock, std::nullopt, r.store, r.client);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "a2");
  EXPECT_EQ(r.cred->secret, R"({"refresh_token":"r2","session_id":"s1"})") << "session id kept";
  // A second caller without a token, or with the token the first one replaced, gets the new
  // one without a request.
  EXPECT_EQ(*refresh_tokens(r.cache, r.lock, std::nullopt, r.store, r.client), "a2");
  // "a-old" is not the token in the cache, so the caller is merely late and gets a2. The single
  // entry checked next proves that no second request went out.
  EXPECT_EQ(*refresh_tokens(r.cache, r.lock, std::string("a-old"), r.store, r.client), "a2");
  EXPECT_EQ(r.client.refreshed_with, std::vector<std::string>{"r1"});
  // The very token in the cache passed as stale makes a real refresh, which takes a new id.
  r.client.refreshes.push_back(test::make_tokens("a3", "r3", "s3"));
  EXPECT_EQ(*refresh_tokens(r.cache, r.lock, std::string("a2"), r.store, r.client), "a3");
  // The second request must send r2, the token saved by the first refresh, not r1 again.
  EXPECT_EQ(r.client.refreshed_with, (std::vector<std::string>{"r1", "r2"}));
  EXPECT_EQ(r.cred->secret, R"({"refresh_token":"r3","session_id":"s3"})");
}

TEST(RefreshTokens, Failures) {
  struct Case {
    const char* name;
    AuthError error;
    RefreshError::Kind want;
    bool session_kept;
  };
  // The 401 with invalid_grant ends the session. The other failures, 403 among them, say nothing
  // final about it, so they report unavailable and keep it for a later try.
  const Case cases[] = {
      {"refused", AuthError::http(401, std::nullopt, "invalid_grant"), RefreshError::Kind::signed_out, false},
      {"server error", AuthError::http(500), RefreshError::Kind::unavailable, true},
      {"no reply", AuthError::transport(), RefreshError::Kind::unavailable, true},
      {"unreadable", AuthError::bad_response(), RefreshError::Kind::unavailable, true},
      {"forbidden", AuthError::http(403), RefreshError::Kind::unavailable, true},
  };
  for (const auto& c : cases) {
    // A new rig for each case, so a session dropped by one row cannot affect the next.
    TokenRig r;
    r.cred->secret = R"({"refresh_token":"r1","session_id":"s1"})";
    r.client.refreshes.push_back(fail(c.error));
    auto got = refresh_tokens(r.cache, r.lock, std::nullopt, r.store, r.client);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().kind, c.want) << c.name;
    // Checks the store's answer and then the credential itself, since the store could be answering
    // from its cache.
    EXPECT_EQ(r.store.load_session().has_value(), c.session_kept) << c.name;
    EXPECT_EQ(r.cred->secret.has_value(), c.session_kept) << c.name;
  }
}

TEST(RefreshTokens, NoSessionMeansSignedOutWithoutARequest) {
  TokenRig r;
  r.cred->secret = R"({"refresh_token":"r1"})";
  r.cache.store("a1");
  // Clears the access token and the stored session together. With no refresh token left,
  // refresh_tokens answers signed_out at once and the client is not called.
  forget_tokens(r.cache, r.store);
  EXPECT_FALSE(cached_access_token(r.cache));
  EXPECT_FALSE(r.store.load_session());
  auto got = refresh_tokens(r.cache, r.lock, std::nullopt, r.store, r.client);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, RefreshError::Kind::signed_out);
  EXPECT_TRUE(r.client.refreshed_with.empty());
}

TEST(RefreshTokens, FailedWriteStillGivesTheToken) {
  TokenRig r;
  r.cred->secret = R"({"refresh_token":"r1"})";
  r.cred->write_failure = "locked";
  r.client.refreshes.push_back(test::make_tokens("a2", "r2"));
  // Captures stderr around this one call and collects it before the first ASSERT, which could
  // otherwise leave the test with the capture still running.
  testing::internal::CaptureStderr();
  auto got = refresh_tokens(r.cache, r.lock, std::nullopt, r.store, r.client);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "a2");
  EXPECT_EQ(err, "[auth] 钥匙串写入失败\n");
  // The write failed but the cache holds the new session, so this run can go on with r2.
  EXPECT_EQ(r.store.load_session(), (StoredSession{"r2", "sess-1"}));
}

}  // namespace
}  // namespace vmr
