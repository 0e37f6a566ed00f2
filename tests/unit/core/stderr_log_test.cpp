// core-stderr.log: appended to up to 5 MiB, emptied at a start above that, and a log that
// cannot be written never blocks the core's standard error.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "core/core_supervisor.hpp"
#include "support/core_test_support.hpp"

using namespace vmr;
namespace fs = std::filesystem;

namespace {

// Feeds `data` through a pipe into copy_core_stderr.
void copy_through_pipe(const fs::path& log, const std::string& data) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  std::thread copier(copy_core_stderr, log, platform::PipeHandle(fds[0]));
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fds[1], data.data() + off, data.size() - off);
    ASSERT_GT(n, 0);
    off += static_cast<size_t>(n);
  }
  ::close(fds[1]);
  copier.join();
}

}  // namespace

TEST(CoreStderrLog, FiveMebibytesIsAppendedToOneByteMoreIsEmptied) {
  test::TempDir dir;
  const fs::path log = dir.path() / "core-stderr.log";
  struct Case {
    std::optional<uint64_t> existing;  // size of the file before the start; nothing: no file
    uint64_t expect_size;
    bool keeps_old;
  } cases[] = {
      {std::nullopt, 6, false},
      {0, 6, false},
      {100, 106, true},
      {kCoreStderrLogLimit - 1, kCoreStderrLogLimit + 5, true},
      {kCoreStderrLogLimit, kCoreStderrLogLimit + 6, true},
      {kCoreStderrLogLimit + 1, 6, false},
      {8 * 1024 * 1024, 6, false},
  };
  ASSERT_EQ(kCoreStderrLogLimit, 5242880u);
  for (const auto& c : cases) {
    fs::remove(log);
    if (c.existing) test::write_file(log, std::string(*c.existing, 'o'));
    copy_through_pipe(log, "fresh\n");
    EXPECT_EQ(fs::file_size(log), c.expect_size) << (c.existing ? *c.existing : 0);
    const std::string content = test::read_file(log);
    EXPECT_EQ(content.substr(content.size() - 6), "fresh\n");
    if (c.keeps_old) {
      EXPECT_EQ(content[0], 'o');
    }
  }
}

TEST(CoreStderrLog, CopiesEverythingInOrder) {
  test::TempDir dir;
  const fs::path log = dir.path() / "core-stderr.log";
  std::string data;
  for (int i = 0; i < 20000; ++i) data += "line " + std::to_string(i) + "\n";
  copy_through_pipe(log, data);
  EXPECT_EQ(test::read_file(log), data);
}

TEST(CoreStderrLog, AnUnwritableLogStillDrainsThePipe) {
  test::TempDir dir;
  // The log's folder does not exist, and in the second case the "file" is a folder.
  copy_through_pipe(dir.path() / "missing" / "core-stderr.log", std::string(4 * 1024 * 1024, 'e'));
  fs::create_directories(dir.path() / "is-a-dir");
  copy_through_pipe(dir.path() / "is-a-dir", std::string(1024 * 1024, 'e'));
  EXPECT_FALSE(fs::exists(dir.path() / "missing"));
  EXPECT_TRUE(fs::is_directory(dir.path() / "is-a-dir"));
}

TEST(CoreStderrLog, ARunWritesNoMoreThanTheLimitAndTheNextStartEmptiesTheFile) {
  test::TempDir dir;
  const fs::path log = dir.path() / "core-stderr.log";
  std::string flood;
  for (int i = 0; flood.size() < 3 * kCoreStderrLogLimit; ++i) flood += "flood " + std::to_string(i) + "\n";
  struct Case {
    const char* name;
    uint64_t existing;
  } cases[] = {{"empty log", 0}, {"half full", kCoreStderrLogLimit / 2}, {"exactly full", kCoreStderrLogLimit}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(log);
    if (c.existing) test::write_file(log, std::string(c.existing, 'o'));
    testing::internal::CaptureStderr();
    copy_through_pipe(log, flood);  // returns only once the whole flood has been read
    const std::string err = testing::internal::GetCapturedStderr();
    const uint64_t size = fs::file_size(log);
    // This run wrote just past the limit, after what the file held.
    EXPECT_GT(size, c.existing + kCoreStderrLogLimit);
    EXPECT_LE(size, c.existing + kCoreStderrLogLimit + kCoreStderrChunkBytes);
    const std::string content = test::read_file(log);
    // The old text stays, then the flood from its start on, cut at a chunk's end.
    EXPECT_EQ(content.substr(0, c.existing), std::string(c.existing, 'o'));
    EXPECT_EQ(content.substr(c.existing), flood.substr(0, size - c.existing));
    EXPECT_EQ(test::core_lines(err), (std::vector<std::string>{"[core] core-stderr.log 本次已写入超过 5242880 字节，不再写入，下次启动时清空"}));
  }
  // The next start finds the file over the limit and begins afresh.
  copy_through_pipe(log, "next run\n");
  EXPECT_EQ(test::read_file(log), "next run\n");
}
