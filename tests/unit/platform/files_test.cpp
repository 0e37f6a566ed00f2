// Writing a whole file: the text and mode arrive whole, nothing else is left in the folder, a
// failure names the file or folder with the system's reason, and writers at once never meet.
// A file reached through links is written at the links' final target and the links stay.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <optional>
#include <thread>

#include "platform/files.hpp"
#include "support/windows_test_support.hpp"

using namespace vmr;
using namespace vmr::testing;

namespace {

std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Every entry under `root`, by its path below `root`: a link as "-> <its text>", a folder as
// "/", a file as its text.
std::map<std::string, std::string> tree_of(const std::filesystem::path& root) {
  std::map<std::string, std::string> out;
  for (auto& e : std::filesystem::recursive_directory_iterator(root)) {
    const std::string name = e.path().lexically_relative(root).string();
    if (e.is_symlink())
      out[name] = "-> " + std::filesystem::read_symlink(e.path()).string();
    else if (e.is_directory())
      out[name] = "/";
    else
      out[name] = read_file(e.path());
  }
  return out;
}

}  // namespace

TEST(WriteFileAtomically, ReplacesTheFileWithTheWholeTextAndTheMode) {
  TempDir dir;
  const auto file = dir.path / "entry.desktop";
  write_file(file, "old text that is longer than the new one");
  ::chmod(file.c_str(), 0600);
  ASSERT_TRUE(platform::write_file_atomically(file, "new", 0644));
  EXPECT_EQ(read_file(file), "new");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(names_in(dir.path), std::vector<std::string>{"entry.desktop"});

  ASSERT_TRUE(platform::write_file_atomically(file, "", 0600));
  EXPECT_EQ(read_file(file), "");
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(WriteFileAtomically, FailuresKeepTheReasonAndLeaveNothingBehind) {
  TempDir dir;
  // No such folder: the folder is named.
  const auto missing = dir.path / "absent" / "shell.json";
  const Status no_folder = platform::write_file_atomically(missing, "x", 0644);
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error().text().rfind((dir.path / "absent").string() + ": ", 0), 0u) << no_folder.error().text();
  EXPECT_NE(no_folder.error().text().find("os error"), std::string::npos) << no_folder.error().text();

  // The rename fails (a folder with something in it holds the name): the file is named, the
  // folder is left as it was and the new file is gone.
  const auto taken = dir.path / "shell.json";
  std::filesystem::create_directories(taken / "inside");
  const Status no_rename = platform::write_file_atomically(taken, "x", 0644);
  ASSERT_FALSE(no_rename);
  EXPECT_EQ(no_rename.error().text().rfind(taken.string() + ": ", 0), 0u) << no_rename.error().text();
  EXPECT_TRUE(std::filesystem::is_directory(taken / "inside"));
  EXPECT_EQ(names_in(dir.path), std::vector<std::string>{"shell.json"});
}

TEST(WriteFileAtomically, WritersAtOnceEachWriteAWholeFile) {
  TempDir dir;
  const auto file = dir.path / "shell.json";
  const std::string a(200 * 1024, 'a'), b(300 * 1024, 'b');
  std::atomic<int> failures{0};
  auto writer = [&](const std::string& text) {
    for (int i = 0; i < 40; ++i)
      if (!platform::write_file_atomically(file, text, 0644)) ++failures;
  };
  std::thread t1(writer, a), t2(writer, b);
  t1.join();
  t2.join();
  EXPECT_EQ(failures.load(), 0);
  const std::string now = read_file(file);
  EXPECT_TRUE(now == a || now == b) << now.size();
  EXPECT_EQ(names_in(dir.path), std::vector<std::string>{"shell.json"});
}

// The file written is the last target of the chain of links that starts at the given path; a
// relative link is read from its own folder. Every link is kept as it was, the target gets the
// whole text and the mode, and nothing else appears in any folder. A link whose target does
// not exist creates it when its folder exists; otherwise, as for a loop of links, the error
// names the given path and nothing changes.
TEST(WriteFileAtomically, WritesTheFinalTargetOfLinksAndKeepsTheLinks) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // path below the root, text
    std::vector<std::pair<std::string, std::string>> links;  // path below the root, link text ("@" = the root)
    std::string written;                                     // the path handed to the writer
    std::optional<std::string> target;                       // the file that gets the text; none: an error
    std::string reason;                                      // for an error: part of its text
  };
  const std::vector<Case> cases = {
      {"a plain file", {{"conf/shell.json", "old"}}, {}, "conf/shell.json", "conf/shell.json", ""},
      {"an absolute link",
       {{"dots/velmora.json", "old"}},
       {{"conf/shell.json", "@/dots/velmora.json"}},
       "conf/shell.json",
       "dots/velmora.json",
       ""},
      {"a relative link",
       {{"dots/velmora.json", "old"}},
       {{"conf/shell.json", "../dots/velmora.json"}},
       "conf/shell.json",
       "dots/velmora.json",
       ""},
      {"a chain of links, each read from its own folder",
       {{"dots/real/velmora.json", "old"}},
       {{"conf/shell.json", "@/dots/current.json"},
        {"dots/current.json", "real/latest.json"},
        {"dots/real/latest.json", "velmora.json"}},
       "conf/shell.json",
       "dots/real/velmora.json",
       ""},
      {"a link whose target is not there yet",
       {{"dots/other.json", "x"}},
       {{"conf/shell.json", "../dots/velmora.json"}},
       "conf/shell.json",
       "dots/velmora.json",
       ""},
      {"a link into a folder that does not exist",
       {{"conf/kept.json", "x"}},
       {{"conf/shell.json", "../gone/velmora.json"}},
       "conf/shell.json",
       std::nullopt,
       "No such file or directory"},
      {"a loop of links",
       {{"conf/kept.json", "x"}},
       {{"conf/shell.json", "a.json"}, {"conf/a.json", "shell.json"}},
       "conf/shell.json",
       std::nullopt,
       "Too many levels of symbolic links"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (const auto& [path, text] : c.files) {
      std::filesystem::create_directories((dir.path / path).parent_path());
      write_file(dir.path / path, text);
      ::chmod((dir.path / path).c_str(), 0644);
    }
    for (const auto& [path, text] : c.links) {
      std::filesystem::create_directories((dir.path / path).parent_path());
      const std::string to = text.rfind("@", 0) == 0 ? dir.path.string() + text.substr(1) : text;
      std::filesystem::create_symlink(to, dir.path / path);
    }
    const auto before = tree_of(dir.path);

    const Status st = platform::write_file_atomically(dir.path / c.written, "new", 0600);

    auto expected = before;
    if (c.target) {
      ASSERT_TRUE(st) << st.error().text();
      expected[*c.target] = "new";
      struct stat info {};
      ASSERT_EQ(::lstat((dir.path / *c.target).c_str(), &info), 0);
      EXPECT_TRUE(S_ISREG(info.st_mode));
      EXPECT_EQ(info.st_mode & 0777, 0600u);
    } else {
      ASSERT_FALSE(st);
      const std::string text = st.error().text();
      EXPECT_EQ(text.rfind((dir.path / c.written).string(), 0), 0u) << text;
      EXPECT_NE(text.find(c.reason), std::string::npos) << text;
    }
    EXPECT_EQ(tree_of(dir.path), expected);
  }
}
