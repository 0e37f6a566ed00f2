// The stored session: one cache, the credential read at most once, saves and deletes, and
// the credential store's secret limit.
#include <gtest/gtest.h>

#include "auth/session_store.hpp"
#include "platform/fake/credential_store.hpp"

namespace vmr {
namespace {

using platform::FakeCredentialStore;

// Runs CredentialSessionStore against a fake credential whose secret, failures and read and write
// counts the tests can set or inspect. Loads go through a cache in front of the credential, so the
// tests often change or check the credential directly to tell which of the two answered. Saves and
// deletes touch both, and the cache follows them even when the credential cannot.
struct Store {
  std::shared_ptr<FakeCredentialStore> cred = std::make_shared<FakeCredentialStore>();
  // Must stay below cred: members are initialised in the order of declaration, and this one is
  // built from it.
  CredentialSessionStore store{cred};
};

TEST(SessionStore, LoadsTheCredentialOnce) {
  // The long row is valid JSON refused for its size alone: 18 + 2000 + 2 characters take 4040
  // bytes as UTF-16.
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
    // Changes the secret behind the store's back. The old answer must hold, also where it was "no
    // session": an empty result is cached like a found one.
    s.cred->secret = R"({"refresh_token":"changed"})";
    EXPECT_EQ(s.store.load_session(), want) << "answered from the cache";
    EXPECT_EQ(s.cred->reads, 1);
  }
}

TEST(SessionStore, UnreachableStoreLoadsNothingAndSaveSaysSo) {
  Store s;
  s.cred->unreachable = true;
  EXPECT_FALSE(s.store.load_session());
  // The error reports only that the credential was not written; the session itself is taken over
  // into the cache.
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
  // The size is checked before the credential is touched, so a refused secret causes no write.
  EXPECT_EQ(s.cred->writes, 0);
  // Just under the limit: 1280 code units (the JSON adds 38 characters).
  EXPECT_TRUE(s.store.save_session({std::string(1280 - 38, 'a'), std::nullopt}));
  EXPECT_EQ(platform::utf16le_size(*s.cred->secret), 2560u);
}

TEST(SessionStore, Utf16SizeCountsSurrogatePairs) {
  EXPECT_EQ(platform::utf16le_size("a"), 2u);
  EXPECT_EQ(platform::utf16le_size("钥"), 2u);
  // Code points above U+FFFF take two UTF-16 units, hence four bytes.
  EXPECT_EQ(platform::utf16le_size("\xF0\x9F\x98\x80"), 4u);  // U+1F600
  // A lead byte without its continuation byte is not valid UTF-8, so there is no size to give.
  EXPECT_FALSE(platform::utf16le_size("\xC3"));
}

TEST(SessionStore, DeleteEmptiesTheCacheAndTheCredential) {
  Store s;
  s.cred->secret = R"({"refresh_token":"r1"})";
  // Loading first fills the cache, so the delete has both places to empty.
  ASSERT_TRUE(s.store.load_session());
  s.store.delete_session();
  EXPECT_FALSE(s.store.load_session());
  EXPECT_FALSE(s.cred->secret);
  EXPECT_FALSE(s.store.has_session());
}

}  // namespace
}  // namespace vmr
