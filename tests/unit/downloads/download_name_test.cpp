// Download names and places: the safe name, the folder, numbered names for taken paths.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <string>

#include "downloads/download_name.hpp"
#include "platform/fake/known_folders.hpp"

namespace fs = std::filesystem;
using vmr::platform::FakeKnownFolders;

namespace {

// A folder of its own for each test, removed with its contents at the end of the scope.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "vmr-dl-XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    // Deleting entries needs write permission on the folder, which one test takes away. Owner
    // rights are added back first, or remove_all would leave the folder behind.
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path, ec);
  }
};

void touch(const fs::path& p, const std::string& body = "old") {
  std::ofstream(p, std::ios::binary) << body;
}

// Repeats a byte string, not a character: "文" is three bytes in UTF-8, so 130 copies make 390
// bytes.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

struct NameCase {
  const char* what;
  std::string source;
  std::string want;
};

class SafeName : public ::testing::TestWithParam<NameCase> {};

TEST_P(SafeName, Derives) {
  EXPECT_EQ(vmr::safe_download_name(GetParam().source), GetParam().want) << GetParam().what;
}

// Two limits apply, 120 characters and 240 bytes. 130 copies of "文" stop at 80, which is exactly
// 240 bytes. With a leading "a", 79 copies make 238 bytes and one more would make 241, so the cut
// comes before it. The split literals keep a following letter such as "b" from being read as part
// of the hex escape. Tests are named by index because the descriptions hold spaces and punctuation
// that gtest does not allow in names.
INSTANTIATE_TEST_SUITE_P(
    Table, SafeName,
    ::testing::Values(
        NameCase{"plain", "report.pdf", "report.pdf"},
        NameCase{"forward-slash folders", "a/b/c.txt", "c.txt"},
        NameCase{"backslash folders", "C:\\Users\\x\\d.txt", "d.txt"},
        NameCase{"mixed separators: the last one counts", "a\\b/c\\e.txt", "e.txt"},
        NameCase{"ends with a separator", "folder/", "下载的文件"},
        NameCase{"forbidden characters removed, not replaced", "a<b>c:d\"e|f?g*h.txt", "abcdefgh.txt"},
        NameCase{"control characters removed", std::string("a\x01" "b\x1f" "c\x7f" "d", 7) + "\xc2\x85" "e\xc2\x9f" "f",
                 "abcdef"},
        NameCase{"NUL removed", std::string("x\0y.txt", 7), "xy.txt"},
        NameCase{"only forbidden, spaces and dots", " . <>:\"|?* .. ", "下载的文件"},
        NameCase{"leading spaces and dots go, trailing dots stay", "  ..hidden.txt..", "hidden.txt.."},
        NameCase{"Unicode white space trimmed", "\xe3\x80\x80名字.txt\xe2\x80\x83", "名字.txt"},
        NameCase{"empty", "", "下载的文件"},
        NameCase{"dots only", "...", "下载的文件"},
        NameCase{"200 characters cut to 120, extension lost", repeat("a", 196) + ".txt", repeat("a", 120)},
        NameCase{"120 CJK characters: kept within 240 bytes", repeat("文", 130) + ".txt", repeat("文", 80)},
        NameCase{"a cut never splits a character", "a" + repeat("文", 100), "a" + repeat("文", 79)},
        NameCase{"bytes that are not UTF-8 are dropped", "r\xff" "e\xc3" "p.txt", "rep.txt"},
        NameCase{"percent escapes stay as written", "my%20file.pdf", "my%20file.pdf"}),
    [](const ::testing::TestParamInfo<NameCase>& info) { return "case" + std::to_string(info.index); });

TEST(DownloadSourceName, ProposedNameFirstThenAddressThenEmpty) {
  EXPECT_EQ(vmr::download_source_name(fs::path("/home/u/Downloads/from-view.bin"), "https://h/x/y.zip"), "from-view.bin");
  EXPECT_EQ(vmr::download_source_name(std::nullopt, "https://h/x/my%20file.zip?q=1"), "my%20file.zip");
  // A path ending in a separator has no file name, and the next one is not valid UTF-8. In both
  // cases the address is used as if nothing had been proposed.
  EXPECT_EQ(vmr::download_source_name(fs::path("/tmp/"), "https://h/a/b"), "b");
  EXPECT_EQ(vmr::download_source_name(fs::path("/tmp/\xff\xfe"), "https://h/a/ok.txt"), "ok.txt");
  // An address without a last segment gives an empty source name, not a default one. The default
  // is put in by safe_download_name.
  EXPECT_EQ(vmr::download_source_name(std::nullopt, "https://h/dir/"), "");
  EXPECT_EQ(vmr::download_source_name(std::nullopt, "blob:https://h/123"), "");
  EXPECT_EQ(vmr::download_source_name(std::nullopt, "not a url"), "");
  // The address's segment still goes through the name rules.
  EXPECT_EQ(vmr::safe_download_name(vmr::download_source_name(std::nullopt, "https://h/dir/")), "下载的文件");
}

TEST(DownloadFolder, DownloadsFolderMadeWhenMissingElseTemporaryFolder) {
  TempDir tmp;
  FakeKnownFolders folders;
  // Neither "home" nor the folder inside it exists yet, so the call has to create the parents too.
  folders.set(FakeKnownFolders::Folder::downloads, tmp.path / "home" / "下载");
  folders.set(FakeKnownFolders::Folder::temp, tmp.path / "tmp");
  EXPECT_EQ(vmr::download_folder(folders), tmp.path / "home" / "下载");
  EXPECT_TRUE(fs::is_directory(tmp.path / "home" / "下载"));

  folders.set_error(FakeKnownFolders::Folder::downloads, "HOME is not set");
  EXPECT_EQ(vmr::download_folder(folders), tmp.path / "tmp");

  // A Downloads folder that cannot be made (its parent is a file) falls back as well.
  touch(tmp.path / "file");
  folders.set(FakeKnownFolders::Folder::downloads, tmp.path / "file" / "Downloads");
  EXPECT_EQ(vmr::download_folder(folders), tmp.path / "tmp");
}

TEST(DownloadFolder, XdgUserDirsNameTheDownloadsFolder) {
  TempDir tmp;
  fs::create_directories(tmp.path / "config");
  std::ofstream(tmp.path / "config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/下载\"\n";
  const std::string home = (tmp.path / "home").string(), config = (tmp.path / "config").string();
  // The lookup function replaces the real environment, so the result does not depend on the
  // machine. It answers for two variables, and the "$HOME" in the written file resolves to the
  // first.
  vmr::platform::LinuxKnownFolders folders([&](const std::string& name) -> std::optional<std::string> {
    if (name == "HOME") return home;
    if (name == "XDG_CONFIG_HOME") return config;
    return std::nullopt;
  });
  EXPECT_EQ(vmr::download_folder(folders), tmp.path / "home" / "下载");
}

struct PathCase {
  const char* what;
  std::vector<std::string> present;  // names present before; a trailing "/" makes a folder
  std::string name;
  std::string want;
};

class DownloadPath : public ::testing::TestWithParam<PathCase> {};

TEST_P(DownloadPath, FirstFreeName) {
  const auto& c = GetParam();
  // Each case starts with an empty folder, so only the names it lists are taken.
  TempDir tmp;
  for (const auto& p : c.present) {
    if (p.ends_with("/")) fs::create_directory(tmp.path / p.substr(0, p.size() - 1));
    else touch(tmp.path / p);
  }
  auto chosen = vmr::choose_download_path(tmp.path, c.name);
  // Stops here on an error, since the lines below dereference the result.
  ASSERT_TRUE(chosen) << chosen.error().text();
  EXPECT_EQ(chosen->path, tmp.path / c.want) << c.what;
  // False means that the path was only picked and nothing was made there, which the next check
  // confirms on disk.
  EXPECT_FALSE(chosen->created);
  EXPECT_FALSE(fs::exists(chosen->path)) << "the chosen path is free";
}

// The number goes before the last dot, so "x.tar.gz" becomes "x.tar (1).gz". A dot in first place
// does not count as that split, and numbers are tried upwards from 1, which is why a gap is filled
// first.
INSTANTIATE_TEST_SUITE_P(
    Table, DownloadPath,
    ::testing::Values(
        PathCase{"free", {}, "a.txt", "a.txt"},
        PathCase{"taken once", {"a.txt"}, "a.txt", "a (1).txt"},
        PathCase{"taken twice", {"a.txt", "a (1).txt"}, "a.txt", "a (2).txt"},
        PathCase{"a gap is used", {"a.txt", "a (2).txt"}, "a.txt", "a (1).txt"},
        PathCase{"several dots split at the last", {"x.tar.gz"}, "x.tar.gz", "x.tar (1).gz"},
        PathCase{"no dot: only the number", {"README"}, "README", "README (1)"},
        PathCase{"leading dot is not an extension", {".env"}, ".env", ".env (1)"},
        PathCase{"a folder of that name counts as taken", {"a.txt/"}, "a.txt", "a (1).txt"},
        PathCase{"trailing dot: empty extension text", {"a."}, "a.", "a (1)."}),
    [](const ::testing::TestParamInfo<PathCase>& info) { return "case" + std::to_string(info.index); });

TEST(DownloadPathTaken, ALinkCountsAsTakenEvenWhenItPointsNowhere) {
  TempDir tmp;
  // The link's target does not exist. fs::exists follows links and would report the name as free,
  // so the choice has to look at the link itself.
  fs::create_symlink(tmp.path / "nowhere", tmp.path / "a.txt");
  auto chosen = vmr::choose_download_path(tmp.path, "a.txt");
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->path, tmp.path / "a (1).txt");
}

TEST(DownloadPathTaken, AllNumberedNamesTakenCreatesAFreshFileAndOverwritesNothing) {
  TempDir tmp;
  touch(tmp.path / "a.txt", "keep-0");
  // Each file holds its own number, without spaces because the check below reads a single word. An
  // overwritten or swapped file would show the wrong text.
  for (int n = 1; n <= 999; ++n) touch(tmp.path / ("a (" + std::to_string(n) + ").txt"), "keep-" + std::to_string(n));
  // With 1000 taken as well, creating the fresh file must step over an existing one and go on to
  // 1001.
  touch(tmp.path / "a (1000).txt", "keep-1000");

  auto chosen = vmr::choose_download_path(tmp.path, "a.txt");
  ASSERT_TRUE(chosen) << chosen.error().text();
  EXPECT_TRUE(chosen->created);
  EXPECT_EQ(chosen->path, tmp.path / "a (1001).txt");
  EXPECT_TRUE(fs::is_regular_file(chosen->path));
  EXPECT_EQ(fs::file_size(chosen->path), 0u);

  // Every file that was there is untouched.
  for (int n = 0; n <= 1000; ++n) {
    const fs::path p = tmp.path / (n == 0 ? std::string("a.txt") : "a (" + std::to_string(n) + ").txt");
    std::ifstream in(p);
    std::string body;
    in >> body;
    EXPECT_EQ(body, "keep-" + std::to_string(n)) << p;
  }
}

TEST(DownloadPathTaken, AFolderThatCannotBeWrittenIsAnErrorNotAnOverwrite) {
  // Root ignores the permission bits, so the file would be created and the expected error would
  // not occur.
  if (geteuid() == 0) GTEST_SKIP() << "root writes into any folder";
  TempDir tmp;
  touch(tmp.path / "a.txt");
  for (int n = 1; n <= 999; ++n) touch(tmp.path / ("a (" + std::to_string(n) + ").txt"));
  // Read and execute still let names be looked up, so all 999 are found taken. Only creating the
  // next file fails.
  fs::permissions(tmp.path, fs::perms::owner_read | fs::perms::owner_exec);
  auto chosen = vmr::choose_download_path(tmp.path, "a.txt");
  ASSERT_FALSE(chosen);
  // The error names the file that could not be created, the first number after 999.
  EXPECT_NE(chosen.error().text().find("a (1000).txt"), std::string::npos) << chosen.error().text();
}

}  // namespace
