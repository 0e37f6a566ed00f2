// Writing a whole file: the text and mode arrive whole, nothing else is left in the folder, a
// failure names the file or folder with the system's reason, and writers at once never meet.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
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
