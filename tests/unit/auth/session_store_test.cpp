// The stored session: one cache, the credential read at most once, saves and deletes, and
// the credential store's secret limit.
#include <gtest/gtest.h>

#include "auth/session_store.hpp"
#include "auth/tokens.hpp"
#include "platform/fake/credential_store.hpp"
#include "unit/signin/signin_test_support.hpp"

namespace vmr {
namespace {

using platform::FakeCredentialStore;

struct Store {
  std::shared_ptr<FakeCredentialStore> cred = std::make_shared<FakeCredentialStore>();
  CredentialSessionStore store{cred};
};

TEST(SessionStore, LoadsTheCredentialOnce) {
  const std::pair<std::optional<std::string>, std::optional<StoredSession>> cases[] = {
      {R"({"refresh_token":"r1","session_id":"s1"})", StoredSession{"r1", "s1"}},
      {R"({"refresh_token":"r1","session_id":null})", StoredSession{"r1", std::nullopt}},
      {R"({"refresh_token":"r1"})", StoredSession{"r1", std::nullopt}},
      {"garbage \x01 not json", std::nullopt},
      {"\xff\xfe not utf-8", std::nullopt},
      {R"({"refresh_token":"r1","session_id":5})", std::nullopt},
      {std::string(R"({"refresh_token":")") + std::string(2000, 'x') + "\"}", std::nullopt},  // over 2560 bytes
      {std::nullopt, std::nullopt},
  };
  for (const auto& [secret, want] : cases) {
    Store s;
    s.cred->secret = secret;
    EXPECT_EQ(s.store.load_session(), want) << secret.value_or("(none)");
    s.cred->secret = R"({"refresh_token":"changed"})";
    EXPECT_EQ(s.store.load_session(), want) << "answered from the cache";
    EXPECT_EQ(s.cred->reads, 1);
  }
}

TEST(SessionStore, UnreachableStoreLoadsNothingAndSaveSaysSo) {
  Store s;
  s.cred->unreachable = true;
  EXPECT_FALSE(s.store.load_session());
  auto st = s.store.save_session({"r2", "s2"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "钥匙串不可用");
  // The cache keeps the session for the rest of the run.
  EXPECT_EQ(s.store.load_session(), (StoredSession{"r2", "s2"}));
  s.store.delete_session();  // failures ignored
  EXPECT_FALSE(s.store.load_session());
}

TEST(SessionStore, SaveWritesCompactJsonAndKeepsItOnFailure) {
  Store s;
  ASSERT_TRUE(s.store.save_session({"r1", std::nullopt}));
  EXPECT_EQ(s.cred->secret, R"({"refresh_token":"r1","session_id":null})");
  s.cred->write_failure = "拒绝写入";
  auto st = s.store.save_session({"r2", "s2"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "拒绝写入");
  EXPECT_EQ(s.store.load_session(), (StoredSession{"r2", "s2"}));
  EXPECT_EQ(s.cred->reads, 0) << "a save fills the cache, so nothing is read";
}

TEST(SessionStore, OverLongSecretIsRefusedWithAText) {
  Store s;
  // 1281 UTF-16 code units once the JSON around it is counted: over 2560 bytes.
  auto st = s.store.save_session({std::string(1260, 'a'), std::nullopt});
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().find("2560"), std::string::npos) << st.error();
  EXPECT_EQ(s.cred->writes, 0);
  // Just under the limit: 1280 code units (the JSON adds 38 characters).
  EXPECT_TRUE(s.store.save_session({std::string(1280 - 38, 'a'), std::nullopt}));
  EXPECT_EQ(platform::utf16le_size(*s.cred->secret), 2560u);
}

TEST(SessionStore, Utf16SizeCountsSurrogatePairs) {
  EXPECT_EQ(platform::utf16le_size("a"), 2u);
  EXPECT_EQ(platform::utf16le_size("钥"), 2u);
  EXPECT_EQ(platform::utf16le_size("\xF0\x9F\x98\x80"), 4u);  // U+1F600
  EXPECT_FALSE(platform::utf16le_size("\xC3"));
}

TEST(SessionStore, DeleteEmptiesTheCacheAndTheCredential) {
  Store s;
  s.cred->secret = R"({"refresh_token":"r1"})";
  ASSERT_TRUE(s.store.load_session());
  s.store.delete_session();
  EXPECT_FALSE(s.store.load_session());
  EXPECT_FALSE(s.cred->secret);
  EXPECT_FALSE(s.store.has_session());
}

// ---- tokens ----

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
  r.clock.advance(std::chrono::milliseconds(3299900));
  EXPECT_EQ(cached_access_token(r.cache), "a1");
  r.clock.advance(std::chrono::milliseconds(100));
  EXPECT_FALSE(cached_access_token(r.cache));
}

TEST(RefreshTokens, RefreshesOnceAndRotatesTheStoredSession) {
  TokenRig r;
  r.cred->secret = R"({"refresh_token":"r1","session_id":"s1"})";
  r.client.refreshes.push_back(test::make_tokens("a2", "r2", std::nullopt));
  auto first = refresh_tokens(r.cache, r.lock, std::nullopt, r.store, r.client);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "a2");
  EXPECT_EQ(r.cred->secret, R"({"refresh_token":"r2","session_id":"s1"})") << "session id kept";
  // A second caller without a token, or with the token the first one replaced, gets the new
  // one without a request.
  EXPECT_EQ(*refresh_tokens(r.cache, r.lock, std::nullopt, r.store, r.client), "a2");
  EXPECT_EQ(*refresh_tokens(r.cache, r.lock, std::string("a-old"), r.store, r.client), "a2");
  EXPECT_EQ(r.client.refreshed_with, std::vector<std::string>{"r1"});
  // The very token in the cache passed as stale makes a real refresh, which takes a new id.
  r.client.refreshes.push_back(test::make_tokens("a3", "r3", "s3"));
  EXPECT_EQ(*refresh_tokens(r.cache, r.lock, std::string("a2"), r.store, r.client), "a3");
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
  const Case cases[] = {
      {"refused", AuthError::http(401, std::nullopt, "invalid_grant"), RefreshError::Kind::signed_out, false},
      {"server error", AuthError::http(500), RefreshError::Kind::unavailable, true},
      {"no reply", AuthError::transport(), RefreshError::Kind::unavailable, true},
      {"unreadable", AuthError::bad_response(), RefreshError::Kind::unavailable, true},
      {"forbidden", AuthError::http(403), RefreshError::Kind::unavailable, true},
  };
  for (const auto& c : cases) {
    TokenRig r;
    r.cred->secret = R"({"refresh_token":"r1","session_id":"s1"})";
    r.client.refreshes.push_back(fail(c.error));
    auto got = refresh_tokens(r.cache, r.lock, std::nullopt, r.store, r.client);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().kind, c.want) << c.name;
    EXPECT_EQ(r.store.load_session().has_value(), c.session_kept) << c.name;
    EXPECT_EQ(r.cred->secret.has_value(), c.session_kept) << c.name;
  }
}

TEST(RefreshTokens, NoSessionMeansSignedOutWithoutARequest) {
  TokenRig r;
  r.cred->secret = R"({"refresh_token":"r1"})";
  r.cache.store("a1");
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
  testing::internal::CaptureStderr();
  auto got = refresh_tokens(r.cache, r.lock, std::nullopt, r.store, r.client);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "a2");
  EXPECT_EQ(err, "[auth] 钥匙串写入失败\n");
  EXPECT_EQ(r.store.load_session(), (StoredSession{"r2", "sess-1"}));
}

}  // namespace
}  // namespace vmr
