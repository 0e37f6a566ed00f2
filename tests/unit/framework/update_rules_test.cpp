// The updater's rules: version order, manifest reading, signature checks, the ZIP entry names
// that may be unpacked, and unpacking itself.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>

#include "framework/minisign.hpp"
#include "framework/update_rules.hpp"
#include "framework/updater.hpp"
#include "support/update_packages.hpp"
#include "updates/updates.hpp"

using namespace update_test;
namespace fs = std::filesystem;

namespace {

// A malformed text records a test failure but still yields a default version, so the caller runs
// on and the report names the text that did not parse.
vfw::SemVer v(const char* text) {
  auto p = vfw::parse_semver(text);
  EXPECT_TRUE(p) << text;
  return p.value_or(vfw::SemVer{});
}

}  // namespace

// Each row pairs a text with whether it must parse, and a failing row prints its text.
TEST(SemVer, ParsesValidAndRefusesMalformedVersions) {
  struct Case {
    const char* text;
    bool valid;
  };
  // The refused rows cover too few or too many numbers, a leading "v" or space, leading zeros
  // (also in a numeric pre-release part, "1.2.3-01"), empty pre-release or build parts, and a
  // letter outside ASCII. The last row has a 20-digit number above 18446744073709551615, the
  // largest 64-bit value, so it must be refused and not wrapped round.
  const Case cases[] = {
      {"0.3.6", true},         {"0.4.0-beta.1", true}, {"1.2.3+build.5", true}, {"1.0.0-rc.1+x", true},
      {"10.20.30", true},      {"", false},            {"0.3", false},          {"0.3.6.1", false},
      {"v0.3.7", false},       {"01.2.3", false},      {"1.02.3", false},       {"1.2.3-", false},
      {"1.2.3-beta..1", false}, {"1.2.3-01", false},   {"1.2.3+", false},       {"1.2.x", false},
      {" 1.2.3", false},       {"1.2.3-bä", false},    {"99999999999999999999.0.0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(vfw::parse_semver(c.text).has_value(), c.valid) << c.text;
}

// The list holds the places where comparing text would go wrong: "beta.11" follows "beta.2" and
// 0.10.0 follows 0.4.0 because numbers compare as numbers. "alpha.1" precedes "alpha.beta" because
// a numeric part ranks below a word, and each pre-release of 0.4.0 precedes 0.4.0 itself.
TEST(SemVer, OrdersByPrecedenceWithPreReleases) {
  // Each is lower than the next.
  const char* ascending[] = {"0.3.5",          "0.3.6",       "0.3.7",        "0.4.0-alpha",  "0.4.0-alpha.1",
                             "0.4.0-alpha.beta", "0.4.0-beta", "0.4.0-beta.1", "0.4.0-beta.2", "0.4.0-beta.11",
                             "0.4.0-rc.1",     "0.4.0",       "0.10.0",       "1.0.0"};
  // Only neighbours are compared, so a new version must be inserted at its exact place in the
  // order.
  for (size_t i = 0; i + 1 < std::size(ascending); ++i) {
    EXPECT_LT(vfw::compare_semver(v(ascending[i]), v(ascending[i + 1])), 0) << ascending[i] << " < " << ascending[i + 1];
    // The swapped comparison catches a function that answers "lower" whatever it is given.
    EXPECT_GT(vfw::compare_semver(v(ascending[i + 1]), v(ascending[i])), 0) << ascending[i + 1] << " > " << ascending[i];
  }
  // Build metadata is accepted by the parser but has no weight: these two count as the same
  // version.
  EXPECT_EQ(vfw::compare_semver(v("0.3.7+a"), v("0.3.7+b")), 0);
}

TEST(Manifest, ReadsTheNewerReleaseForThisTarget) {
  // The Windows entry comes first and differs in both address and signature, so a reader that took
  // the first platform instead of the named one would fail below.
  const std::string m = R"({"version":"0.3.7","notes":"修复","pub_date":"2026-01-01T00:00:00Z",
    "platforms":{"windows-x86_64":{"url":"https://w/x.zip","signature":"U0lH"},
                 "linux-x86_64":{"url":"https://d/p.zip","signature":"c2ln"}}})";
  // The result has two layers: the outer one says whether the manifest could be read, the inner
  // one whether it offers an update. Both must be checked before the release is used.
  auto r = vfw::read_manifest(m, "linux-x86_64", v("0.3.6"));
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->version, "0.3.7");
  EXPECT_EQ((*r)->notes, "修复");
  EXPECT_EQ((*r)->url, "https://d/p.zip");
  EXPECT_EQ((*r)->signature, "c2ln");

  // Equal and older releases are no update, package entry or not.
  for (const char* running : {"0.3.7", "0.4.0-beta.1"}) {
    // 0.4.0-beta.1 is a pre-release, yet it is higher than 0.3.7, so the manifest offers it
    // nothing.
    auto same = vfw::read_manifest(m, "linux-x86_64", v(running));
    ASSERT_TRUE(same) << running;
    EXPECT_FALSE(*same) << running;
  }
  // With an older version the missing platform entry is no error. The same gap in a newer release
  // is one, as the Windows-only row of the next test shows.
  auto older_no_entry = vfw::read_manifest(R"({"version":"0.3.5","platforms":{}})", "linux-x86_64", v("0.3.6"));
  ASSERT_TRUE(older_no_entry);
  EXPECT_FALSE(*older_no_entry);

  // A null "notes" reads as no notes and does not spoil the rest of the release.
  auto no_notes = vfw::read_manifest(R"({"version":"0.4.0-beta.1","notes":null,
    "platforms":{"linux-x86_64":{"url":"u","signature":"s"}}})", "linux-x86_64", v("0.3.6"));
  ASSERT_TRUE(no_notes && *no_notes);
  EXPECT_FALSE((*no_notes)->notes);
}

TEST(Manifest, RefusesWhatCannotBeRead) {
  // Where the version can be read it is 0.3.7, newer than the running 0.3.6. Those rows therefore
  // cannot pass for "no update" and must fail on the missing or unusable package entry.
  const char* bad[] = {
      "<html>not json</html>",
      "",
      "[1,2]",
      R"({"notes":"x","platforms":{}})",
      R"({"version":37,"platforms":{}})",
      R"({"version":"0.3.7-","platforms":{"linux-x86_64":{"url":"u","signature":"s"}}})",
      R"({"version":"latest","platforms":{"linux-x86_64":{"url":"u","signature":"s"}}})",
      R"({"version":"0.3.7","platforms":{"windows-x86_64":{"url":"u","signature":"s"}}})",
      R"({"version":"0.3.7"})",
      R"({"version":"0.3.7","platforms":{"linux-x86_64":{"url":"u"}}})",
      R"({"version":"0.3.7","platforms":{"linux-x86_64":{"url":"","signature":"s"}}})",
      R"({"version":"0.3.7","platforms":{"linux-x86_64":"u"}})",
  };
  // This looks at the outer layer, so an answer of "read, but no update" would fail the test as
  // well.
  for (const char* m : bad) EXPECT_FALSE(vfw::read_manifest(m, "linux-x86_64", v("0.3.6"))) << m;
}

TEST(ZipEntryNames, OnlyNamesInsideThePackageFolderUnpack) {
  struct Case {
    const char* name;
    const char* rel;  // nullptr: refused
    bool dir;
  };
  // Accepted names come back with "." parts and doubled slashes removed, and a trailing slash
  // marks a folder. "a/.." is refused although it would only lead back to the package folder, and
  // names that boil down to nothing, such as "./", are refused too. Backslashes and control
  // characters are refused wherever they stand in these names.
  const Case cases[] = {
      {"velmora-helper", "velmora-helper", false},
      {"lib/libx.so", "lib/libx.so", false},
      {"lib/", "lib", true},
      {"./a/./b", "a/b", false},
      {"a//b", "a/b", false},
      {"资源/图标.png", "资源/图标.png", false},
      {"..", nullptr, false},
      {"../evil", nullptr, false},
      {"a/../../evil", nullptr, false},
      {"a/..", nullptr, false},
      {"/etc/passwd", nullptr, false},
      {"//server/x", nullptr, false},
      {"..\\evil", nullptr, false},
      {"a\\b", nullptr, false},
      {"", nullptr, false},
      {".", nullptr, false},
      {"./", nullptr, false},
      {"a\nb", nullptr, false},
      {"a\x01", nullptr, false},
  };
  for (const auto& c : cases) {
    auto p = vfw::safe_entry_path(c.name);
    if (!c.rel) {
      EXPECT_FALSE(p) << "accepted: " << c.name;
      continue;
    }
    ASSERT_TRUE(p) << "refused: " << c.name;
    // Paths compare part by part, so a "." or a trailing slash left in the result would show up as
    // a difference.
    EXPECT_EQ(p->rel, fs::path(c.rel)) << c.name;
    EXPECT_EQ(p->is_dir, c.dir) << c.name;
  }
}

TEST(Minisign, VerifiesThePackageAndTheTrustedComment) {
  auto key = sim::minisign::generate();
  auto other = sim::minisign::generate();
  auto parsed = vfw::parse_minisign_key(config_key(key));
  ASSERT_TRUE(parsed) << parsed.error().text();
  const std::string data = "package bytes";
  const std::string sig = signature_for(key, data, "timestamp:5\tfile:p.zip");

  // Success hands back the trusted comment, which the signature covers too, so the caller can rely
  // on its text.
  auto good = vfw::verify_minisign(*parsed, sig, data);
  ASSERT_TRUE(good) << good.error().text();
  EXPECT_EQ(*good, "timestamp:5\tfile:p.zip");

  EXPECT_FALSE(vfw::verify_minisign(*parsed, sig, data + "x"));                       // another file
  EXPECT_FALSE(vfw::verify_minisign(*parsed, signature_for(other, data), data));      // another key
  EXPECT_FALSE(vfw::verify_minisign(*parsed, "not base64!", data));
  // This decodes as base64 but holds no signature, so it gets past the step that stops the line
  // above.
  EXPECT_FALSE(vfw::verify_minisign(*parsed, sim::base64_encode("just text\n"), data));

  // A changed trusted comment breaks the global signature though the file signature holds.
  std::string file = sim::minisign::sign(key, data, "timestamp:5\tfile:p.zip");
  // The search text and its replacement are both 10 characters long, so one letter changes and the
  // rest of the signature file stays as signed.
  auto pos = file.find("file:p.zip");
  ASSERT_NE(pos, std::string::npos);
  file.replace(pos, 10, "file:q.zip");
  // The verifier takes the whole signature file as base64, so the edited text has to be encoded
  // again.
  EXPECT_FALSE(vfw::verify_minisign(*parsed, sim::base64_encode(file), data));

  // Another key with the same id still fails on the signature itself.
  auto twin = other;
  // The twin signs with the other key's secret but carries the expected id, so a comparison of ids
  // alone would let it through.
  twin.key_id = key.key_id;
  EXPECT_FALSE(vfw::verify_minisign(*parsed, signature_for(twin, data), data));
}

TEST(Minisign, NoKeyMeansNothingVerifies) {
  EXPECT_FALSE(vfw::parse_minisign_key(""));
  EXPECT_FALSE(vfw::parse_minisign_key("bm90IGEga2V5"));  // "not a key"
  // The outer base64 and the comment line are in order here. The key line "AAAA" decodes to only 3
  // bytes, while a minisign public key has 42: 2 for the algorithm, 8 for the id and 32 for the
  // key.
  EXPECT_FALSE(vfw::parse_minisign_key(sim::base64_encode("untrusted comment: x\nAAAA\n")));
}

TEST(UnpackZip, UnpacksFilesFoldersAndTheExecutableBit) {
  TempDir t;
  // The third field is the Unix mode with its file type: 0100755 is an executable regular file,
  // 040755 a folder. The last entry carries mode 0, and no entry names its parent folders, so
  // unpacking has to create "deep/er" itself.
  const std::string zip = make_zip({{"velmora-helper", "#!/bin/sh\n", 0100755},
                                    {"lib/", "", 040755},
                                    {"lib/data.txt", "数据", 0100644},
                                    {"deep/er/x", "x", 0}});
  ASSERT_FALSE(zip.empty());
  auto st = vfw::unpack_zip(zip, t.path(), 1 << 20, 100);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(read_file(t.path() / "lib/data.txt"), "数据");
  EXPECT_EQ(read_file(t.path() / "deep/er/x"), "x");
  struct stat s {};
  ASSERT_EQ(::stat((t.path() / "velmora-helper").c_str(), &s), 0);
  EXPECT_TRUE(s.st_mode & S_IXUSR);
  ASSERT_EQ(::stat((t.path() / "lib/data.txt").c_str(), &s), 0);
  // Checked beside the helper so that marking every unpacked file as executable would fail.
  EXPECT_FALSE(s.st_mode & S_IXUSR);
}

TEST(UnpackZip, RefusesUnsafeOrDamagedArchives) {
  // 4000 bytes of content serve two rows: cut in half the archive is damaged, and whole it exceeds
  // the 100 bytes that the last row allows.
  const std::string good = make_zip({{"VERSION", std::string(4000, 'v'), 0100644}});
  ASSERT_FALSE(good.empty());
  struct Case {
    const char* what;
    std::string archive;
    uint64_t max_bytes = 1 << 20;
  };
  // The modes 0120777 and 010644 mark a symbolic link and a named pipe. In the first row a
  // harmless entry precedes the bad one, so looking at the first entry alone is not enough.
  std::vector<Case> cases = {
      {"dot-dot entry", make_zip({{"ok", "1"}, {"../escape", "x"}})},
      {"absolute entry", make_zip({{"/tmp/vmr-absolute-escape", "x"}})},
      {"symbolic link", make_zip({{"link", "/etc/passwd", 0120777}})},
      {"fifo", make_zip({{"pipe", "", 010644}})},
      {"not a zip", "PK\x03\x04 this is not an archive"},
      {"truncated", good.substr(0, good.size() / 2)},
      {"empty input", ""},
      {"unpacks too large", good, 100},
  };
  for (auto& c : cases) {
    TempDir t;
    // If make_zip failed and gave an empty string, unpacking would refuse it for the wrong reason
    // and the row would prove nothing. Only the row meant to be empty may be.
    ASSERT_FALSE(c.archive.empty() && std::string(c.what) != "empty input") << c.what;
    auto st = vfw::unpack_zip(c.archive, t.path(), c.max_bytes, 100);
    EXPECT_FALSE(st) << c.what;
  }
  // This target lies outside the temporary folder, so it is looked up by itself. The check needs
  // the file to be absent before the run.
  EXPECT_FALSE(fs::exists("/tmp/vmr-absolute-escape"));
}

TEST(ManifestAddress, PutsTheChannelIntoTheConfiguredHostsPath) {
  struct Case {
    const char* endpoint;
    const char* channel;
    const char* want;  // nullptr: error
  };
  const Case cases[] = {
      {"https://download.velmora.cn/desktop/stable/latest.json", "stable",
       "https://download.velmora.cn/desktop/stable/latest.json"},
      {"https://download.velmora.cn/desktop/stable/latest.json", "beta",
       "https://download.velmora.cn/desktop/beta/latest.json"},
      {"http://127.0.0.1:47880/desktop/stable/latest.json?x=1#f", "beta", "http://127.0.0.1:47880/desktop/beta/latest.json"},
      {"https://d.example/desktop/stable/latest.json", "../../admin", "https://d.example/desktop/..%2F..%2Fadmin/latest.json"},
      {"https://d.example/x", "..", "https://d.example/desktop/%2E%2E/latest.json"},
      {"not a url", "stable", nullptr},
      {"ftp://d.example/x", "stable", nullptr},
  };
  for (const auto& c : cases) {
    auto r = vmr::manifest_address(c.endpoint, c.channel);
    if (!c.want) {
      EXPECT_FALSE(r) << c.endpoint;
      continue;
    }
    ASSERT_TRUE(r) << c.endpoint << " " << r.error().text();
    EXPECT_EQ(*r, c.want);
  }
}
