// Small platform pieces the core link relies on: the random source, the known folders,
// UTF-8 checks and trimming, environment text.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "platform/env.hpp"
#include "platform/fake/known_folders.hpp"
#include "platform/known_folders.hpp"
#include "platform/random.hpp"
#include "platform/utf8.hpp"
#include "support/core_test_support.hpp"

namespace fs = std::filesystem;
using namespace vmr::platform;

TEST(CorePlatformRandom, GivesTheAskedLengthAndFreshBytes) {
  std::set<std::vector<uint8_t>> seen;
  // Zero is a valid length: the call must succeed and give an empty vector, not an error.
  for (size_t n : {0u, 1u, 32u, 300u}) {
    auto r = random_bytes(n);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->size(), n);
  }
  for (int i = 0; i < 20; ++i) {
    auto r = random_bytes(32);
    ASSERT_TRUE(r.ok());
    // insert reports false for a value already in the set. Two equal draws of 32 bytes are too
    // unlikely to happen by chance, so a repeat means the source is broken.
    EXPECT_TRUE(seen.insert(*r).second) << "the same 32 random bytes twice";
  }
}

namespace {

// Builds a lookup that owns its variables, since the map is moved into the closure, so it can
// outlive the caller's table. A missing name gives nullopt, while a name set to "" gives an empty
// string. The folder cases need that difference to test an empty XDG value apart from an absent
// one.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

}  // namespace

TEST(CoreKnownFolders, XdgVariablesAndHomeFallbacks) {
  // The expected results for one environment. Each folder is judged separately: with
  // XDG_DATA_HOME=/data and no HOME, the roaming folder is an error while the local one is still
  // /data.
  struct Case {
    std::map<std::string, std::string> env;
    const char* roaming;  // nullptr: an error
    const char* local;
    const char* temp;
  } cases[] = {
      {{{"HOME", "/home/u"}}, "/home/u/.config", "/home/u/.local/share", "/tmp"},
      {{{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "/cfg"}, {"XDG_DATA_HOME", "/data"}, {"TMPDIR", "/var/tmp"}},
       "/cfg", "/data", "/var/tmp"},
      // Empty or relative XDG values are ignored.
      {{{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", ""}, {"XDG_DATA_HOME", "rel/data"}, {"TMPDIR", "rel"}},
       "/home/u/.config", "/home/u/.local/share", "/tmp"},
      // Without HOME only the XDG values work.
      {{}, nullptr, nullptr, "/tmp"},
      {{{"XDG_DATA_HOME", "/data"}}, nullptr, "/data", "/tmp"},
      {{{"HOME", "relative/home"}}, nullptr, nullptr, "/tmp"},
  };
  for (const auto& c : cases) {
    // The variables come in through the lookup, so the results do not depend on the environment
    // the tests run in.
    LinuxKnownFolders folders(env_of(c.env));
    auto roaming = folders.roaming_app_data();
    auto local = folders.local_app_data();
    auto temp = folders.temp();
    if (c.roaming) {
      ASSERT_TRUE(roaming.ok());
      EXPECT_EQ(*roaming, fs::path(c.roaming));
    } else {
      EXPECT_FALSE(roaming.ok());
    }
    if (c.local) {
      ASSERT_TRUE(local.ok());
      EXPECT_EQ(*local, fs::path(c.local));
    } else {
      EXPECT_FALSE(local.ok());
    }
    // The temporary folder must succeed in every case, even with no variables at all, because it
    // falls back to /tmp and not to HOME.
    ASSERT_TRUE(temp.ok());
    EXPECT_EQ(*temp, fs::path(c.temp));
  }
  // The table only tells success from failure, so the error text is checked here.
  LinuxKnownFolders no_home(env_of({}));
  auto r = no_home.local_app_data();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "HOME is not set");
}

TEST(CoreKnownFolders, DownloadsFromUserDirsOrHome) {
  vmr::test::TempDir tmp;
  const fs::path cfg = tmp.path() / "cfg";
  fs::create_directories(cfg);
  // One user-dirs.dirs text and the folder it must lead to. In the last case the file holds My\"Dl
  // between quotes: the backslash is dropped and the quote stays in the name, giving
  // /home/u/My"Dl. Values that cannot be used fall back to Downloads under HOME and are not
  // errors.
  struct Case {
    std::string file;  // empty: no user-dirs.dirs
    std::string expect;
  } cases[] = {
      {"", "/home/u/Downloads"},
      {"# comment\nXDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n", "/home/u/Téléchargements"},
      {"XDG_DOWNLOAD_DIR=\"/srv/dl\"\n", "/srv/dl"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/\"\n", "/home/u/Downloads"},      // the home itself: not used
      {"XDG_DOWNLOAD_DIR=relative\n", "/home/u/Downloads"},        // not quoted
      {"XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n", "/home/u/Downloads"},  // other folders only
      {"XDG_DOWNLOAD_DIR=\"$HOME/My\\\"Dl\"\n", "/home/u/My\"Dl"},
  };
  for (const auto& c : cases) {
    // Clears the file of the case before, so that the empty case really runs without one. Removing
    // a file that does not exist is not an error.
    fs::remove(cfg / "user-dirs.dirs");
    if (!c.file.empty()) vmr::test::write_file(cfg / "user-dirs.dirs", c.file);
    // XDG_CONFIG_HOME points at the temporary folder, where the file is looked up. HOME is a
    // made-up path that only serves as text in the results.
    LinuxKnownFolders folders(env_of({{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", cfg.string()}}));
    auto d = folders.downloads();
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(*d, fs::path(c.expect)) << c.file;
  }
}

TEST(CoreKnownFolders, ProgramAndResourceFolders) {
  // Built without a lookup, unlike in the other tests, because these folders are found from the
  // running program.
  LinuxKnownFolders folders;
  auto dir = folders.program_dir();
  ASSERT_TRUE(dir.ok());
  EXPECT_TRUE(fs::is_directory(*dir));
  // The folder holds this very executable.
  EXPECT_TRUE(fs::equivalent(*dir / fs::read_symlink("/proc/self/exe").filename(), "/proc/self/exe"));
  auto res = folders.resource_dir();
  ASSERT_TRUE(res.ok());
  // Only the path is compared. The test does not ask for the resources folder to exist.
  EXPECT_EQ(*res, *dir / "resources");
}

TEST(CoreKnownFolders, FakeGivesSetPathsAndErrors) {
  FakeKnownFolders fake;
  fake.set(FakeKnownFolders::Folder::local_app_data, "/x/local");
  fake.set_error(FakeKnownFolders::Folder::resource_dir, "no resources");
  // Calls go through the base interface, the way code that takes a KnownFolders sees the fake.
  const KnownFolders& folders = fake;
  ASSERT_TRUE(folders.local_app_data().ok());
  EXPECT_EQ(*folders.local_app_data(), fs::path("/x/local"));
  ASSERT_FALSE(folders.resource_dir().ok());
  EXPECT_EQ(folders.resource_dir().error().text(), "no resources");
  // A folder that was given neither a path nor an error fails too, so a test has to set each
  // folder it relies on.
  EXPECT_FALSE(folders.downloads().ok());
}

TEST(CoreUtf8, Validity) {
  // The text is a std::string and not a C string because one case contains a NUL. That case passes
  // its length of 3 explicitly; without it the string would end after "a".
  struct Case {
    std::string s;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ascii", true},
      {"中文 ✓ 😀", true},
      {"\xC3\x28", false},              // bad continuation
      {"\xC0\xAF", false},              // overlong "/"
      {"\xE0\x80\xAF", false},          // overlong
      {"\xED\xA0\x80", false},          // surrogate
      {"\xF4\x90\x80\x80", false},      // above U+10FFFF
      {"\xF0\x9F\x98", false},          // truncated
      {"\xFF", false},
      {std::string("a\0b", 3), true},   // NUL is a character
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.s), c.valid) << c.s;
}

TEST(CoreUtf8, TrimsUnicodeWhiteSpace) {
  // Only the two ends are trimmed: the space inside "x y" stays, and text made of nothing but
  // white space becomes empty. Spaces of several bytes must go as whole characters, and the bytes
  // of a character such as 中 must not be taken for space.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"  \t\r\n x y \n", "x y"},
      {"\u3000\u00A0{\"port\":1}\u2028\u0085", "{\"port\":1}"},
      {"\u200B{}", "\u200B{}"},  // a zero-width space is not white space
      {" \u2003 ", ""},
      {"中", "中"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_unicode_space(c.in), c.out) << c.in;
}

TEST(CoreEnv, TextOnly) {
  vmr::test::ScopedEnv good("VMR_TEST_TEXT", "värde");
  // These bytes are not valid UTF-8. env_text answers nullopt for them, just as for an unset
  // variable, so its callers cannot tell the two apart.
  vmr::test::ScopedEnv bad("VMR_TEST_BYTES", std::string("\xFF\xFE"));
  vmr::test::ScopedEnv unset("VMR_TEST_UNSET", std::nullopt);
  EXPECT_EQ(env_text("VMR_TEST_TEXT"), "värde");
  EXPECT_EQ(env_text("VMR_TEST_BYTES"), std::nullopt);
  EXPECT_EQ(env_text("VMR_TEST_UNSET"), std::nullopt);
  // process_env() returns a lookup that is then called with the name, the same shape that env_of
  // builds.
  EXPECT_EQ(process_env()("VMR_TEST_TEXT"), "värde");
}

TEST(CorePlatformEnv, AWithdrawnVariableReachesNoChildButKeepsItsValue) {
  vmr::test::ScopedEnv secret("VMR_TEST_WITHDRAWN", "s3cret-token-value");
  vmr::platform::withdraw_env("VMR_TEST_WITHDRAWN");
  // The variable is really gone from the environment, so the value that the next two checks still
  // find must be kept somewhere else.
  EXPECT_EQ(::getenv("VMR_TEST_WITHDRAWN"), nullptr);
  EXPECT_EQ(vmr::platform::env_text("VMR_TEST_WITHDRAWN"), std::optional<std::string>("s3cret-token-value"));
  EXPECT_EQ(vmr::platform::process_env()("VMR_TEST_WITHDRAWN"), std::optional<std::string>("s3cret-token-value"));
  // A child started afterwards does not inherit it.
  auto child = vmr::platform::ChildProcess::spawn(
      {"/bin/sh", {"-c", "printf '%s' \"${VMR_TEST_WITHDRAWN-unset}\""}, {}});
  ASSERT_TRUE(child.ok());
  auto out = (*child)->take_stdout();
  std::string text;
  char buf[256];
  // Reads until the end of the output or a failed read. One read may return only part of the text.
  for (;;) {
    auto n = out.read(buf, sizeof buf);
    if (!n || *n == 0) break;
    text.append(buf, *n);
  }
  // The shell form ${NAME-unset} prints the word only when the variable does not exist. A variable
  // left behind with an empty value would print nothing and fail here.
  EXPECT_EQ(text, "unset");
  ASSERT_TRUE((*child)->wait().ok());
  // Withdrawing an unset variable keeps it unset.
  vmr::platform::withdraw_env("VMR_TEST_NEVER_SET");
  // Withdrawing must not record an empty value for a name that had none, or the lookup would start
  // to report it as set.
  EXPECT_EQ(vmr::platform::env_text("VMR_TEST_NEVER_SET"), std::nullopt);
}
