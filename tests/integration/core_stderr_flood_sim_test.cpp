// A core that floods its standard error: core-stderr.log stays within its limit during the
// run, the core is never held up by its full pipe, and the next start empties the file.
#include <gtest/gtest.h>

#include "integration/core_sim_support.hpp"

using namespace vmr;
using vmr::test::eventually;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

class CoreStderrFlood : public test::CoreSimTest {
 protected:
  // Bytes the simulated core has written to its standard error so far (its own count).
  unsigned long long flooded() const {
    const auto notes = log_with_prefix("STDERR-FLOOD ");
    return notes.empty() ? 0 : std::stoull(notes.back().substr(13));
  }
};

}  // namespace

TEST_F(CoreStderrFlood, TheLogStaysWithinItsLimitWhileTheCoreFloodsIt) {
  const fs::path log = tmp_.path() / "data" / "logs" / "core-stderr.log";
  set_env("VMR_SIM_STDERR_FLOOD", "1");
  testing::internal::CaptureStderr();
  start();
  ASSERT_TRUE(wait_ready());
  // Three times the limit has gone through the pipe.
  ASSERT_TRUE(eventually([&] { return flooded() >= 3 * kCoreStderrLogLimit; }, 60s)) << flooded();
  EXPECT_GT(fs::file_size(log), kCoreStderrLogLimit);
  EXPECT_LE(fs::file_size(log), kCoreStderrLogLimit + kCoreStderrChunkBytes);
  // The core keeps working and keeps flooding: its pipe is still drained.
  auto r = core_call_checked(*link_, "local", "GET", "/v1/status", std::nullopt);
  EXPECT_TRUE(r.ok()) << r.error().to_json().dump();
  const unsigned long long so_far = flooded();
  ASSERT_TRUE(eventually([&] { return flooded() >= so_far + 2 * kCoreStderrLogLimit; }, 60s));
  EXPECT_LE(fs::file_size(log), kCoreStderrLogLimit + kCoreStderrChunkBytes);
  stop();
  const auto lines = test::core_lines(testing::internal::GetCapturedStderr());
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "[core] core-stderr.log 本次已写入超过 5242880 字节，不再写入，下次启动时清空"), 1)
      << ::testing::PrintToString(lines);
  EXPECT_LE(fs::file_size(log), kCoreStderrLogLimit + kCoreStderrChunkBytes);

  // The next start finds the file over the limit and begins it afresh.
  set_env("VMR_SIM_STDERR_FLOOD", std::nullopt);
  start();
  ASSERT_TRUE(wait_ready());
  stop();
  ASSERT_TRUE(eventually([&] { return test::read_file(log).find("shutdown asked") != std::string::npos; }));
  EXPECT_LT(fs::file_size(log), 100000u);
  EXPECT_EQ(test::read_file(log).rfind("[vmr-core] listening on", 0), 0u);
}
