// The credential store on a real Secret Service (run by secret_store.sh inside a private
// D-Bus session with gnome-keyring unlocked), checked with secret-tool; and the store with no
// Secret Service at all.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>

#include "auth/session_store.hpp"
#include "platform/credential_store.hpp"

namespace vmr {
namespace {

// Runs a shell command; its standard output.
std::string run(const std::string& cmd) {
  // The smart pointer runs pclose on every return once popen has succeeded, which also waits for
  // the shell to end. The exit status is dropped, so a failing command shows only in its output.
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
  if (!p) return "";
  std::string out;
  std::array<char, 4096> buf{};
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p.get())) > 0) out.append(buf.data(), n);
  return out;
}

// The service and user pair must be the one the store writes under. Errors are discarded, so a
// missing item reads as an empty string.
const char* kLookup = "secret-tool lookup service velmora-desktop-shell user desktop-session 2>/dev/null";

TEST(Keyring, SavedSessionIsFoundBySecretToolWithExactlyTwoAttributes) {
  auto cred = std::shared_ptr<platform::CredentialStore>(platform::make_secret_service_store());
  (void)cred->remove();
  CredentialSessionStore store(cred);
  ASSERT_TRUE(store.save_session({"refresh-1", "session-1"}));
  EXPECT_EQ(run(kLookup), R"({"refresh_token":"refresh-1","session_id":"session-1"})");
  // Both output streams are merged, so the attribute lines are found whichever one they are
  // printed on.
  const std::string listing = run("secret-tool search --all service velmora-desktop-shell 2>&1");
  EXPECT_NE(listing.find("attribute.service = velmora-desktop-shell"), std::string::npos) << listing;
  EXPECT_NE(listing.find("attribute.user = desktop-session"), std::string::npos) << listing;
  // The search resumes one character past each hit, so the service and user lines give 2; a third
  // attribute would give 3.
  size_t attributes = 0;
  for (size_t at = listing.find("attribute."); at != std::string::npos; at = listing.find("attribute.", at + 1)) {
    ++attributes;
  }
  EXPECT_EQ(attributes, 2u) << listing;

  // A second save replaces the item instead of adding one.
  ASSERT_TRUE(store.save_session({"refresh-2", std::nullopt}));
  EXPECT_EQ(run(kLookup), R"({"refresh_token":"refresh-2","session_id":null})");
  // grep counts the lines that begin with "[/", one per item found; a second item would give
  // "2\n".
  EXPECT_EQ(run("secret-tool search --all service velmora-desktop-shell 2>&1 | grep -c '^\\[/'"), "1\n");

  // A fresh store (the next run) reads it back.
  CredentialSessionStore next_run(cred);
  EXPECT_EQ(next_run.load_session(), (StoredSession{"refresh-2", std::nullopt}));
  next_run.delete_session();
  EXPECT_EQ(run(kLookup), "");
  CredentialSessionStore after_delete(cred);
  EXPECT_FALSE(after_delete.load_session());
}

TEST(Keyring, ItemStoredByHandIsRead) {
  auto cred = std::shared_ptr<platform::CredentialStore>(platform::make_secret_service_store());
  // Label and writer differ from the program's, so the item has to be found by its two attributes.
  run("printf '%s' '{\"refresh_token\":\"by-admin\",\"session_id\":\"s9\"}' | secret-tool store --label=hand "
      "service velmora-desktop-shell user desktop-session");
  CredentialSessionStore store(cred);
  EXPECT_EQ(store.load_session(), (StoredSession{"by-admin", "s9"}));
  (void)cred->remove();
}

TEST(Keyring, GarbageAndOverLongSecretsLoadAsNoSession) {
  auto cred = std::shared_ptr<platform::CredentialStore>(platform::make_secret_service_store());
  // The second case is a JSON object of 18 + 3000 + 2 = 3020 bytes; the third is not valid UTF-8.
  const std::string cases[] = {
      "printf 'not json at all'",
      "head -c 3000 /dev/zero | tr '\\0' 'x' | sed 's/^/{\"refresh_token\":\"/; s/$/\"}/'",
      "printf '\\377\\376\\000'",
  };
  for (const auto& producer : cases) {
    run(producer + " | secret-tool store --label=bad service velmora-desktop-shell user desktop-session");
    // Proves the bad secret really was stored; with an empty keyring the load below would pass for
    // the wrong reason.
    ASSERT_NE(run(kLookup), "") << producer;
    CredentialSessionStore store(cred);
    EXPECT_FALSE(store.load_session()) << producer;
  }
  (void)cred->remove();
}

TEST(Keyring, OverLongSessionIsRefusedAndNothingIsStored) {
  auto cred = std::shared_ptr<platform::CredentialStore>(platform::make_secret_service_store());
  (void)cred->remove();
  CredentialSessionStore store(cred);
  // The JSON comes to 18 + 1300 + 20 = 1338 characters, yet the refusal must name 2560, so do not
  // read that limit as a character count.
  auto st = store.save_session({std::string(1300, 'r'), std::nullopt});
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().find("2560"), std::string::npos) << st.error();
  EXPECT_EQ(run(kLookup), "");
}

// Run with DBUS_SESSION_BUS_ADDRESS naming a bus that is not there.
TEST(NoSecretService, LoadsNothingAndSaveSaysTheKeyringIsUnavailable) {
  auto cred = std::shared_ptr<platform::CredentialStore>(platform::make_secret_service_store());
  CredentialSessionStore store(cred);
  // Loading gives no hint that the keyring is unreachable; only the save below reports it.
  EXPECT_FALSE(store.load_session());
  auto st = store.save_session({"r", "s"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "钥匙串不可用");
  EXPECT_EQ(store.load_session(), (StoredSession{"r", "s"})) << "kept in memory for this run";
  // Deleting must clear the in-memory copy even though no keyring can be reached.
  store.delete_session();
  EXPECT_FALSE(store.load_session());
}

}  // namespace
}  // namespace vmr
