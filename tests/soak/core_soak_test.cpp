// A thousand starts of a core that crashes soon after each start: the supervisor keeps
// restarting it, and afterwards this process holds no more descriptors, threads or child
// processes than before.
#include <gtest/gtest.h>

#include "support/core_test_support.hpp"
#include "support/test_clocks.hpp"

using namespace vmr;
using vmr::test::TestClock;
using namespace std::chrono_literals;

TEST(CoreSoak, AThousandCrashesAndRestartsLeaveNothingBehind) {
  constexpr uint32_t kCycles = 1000;
  const std::string sim = VMR_BUILD_DIR "/sim/vmr-core";
  ASSERT_TRUE(std::filesystem::exists(sim)) << "build the simulator first (target vmr-core)";
  test::ScopedEnv bin("VMR_CORE_BIN", sim);
  test::ScopedEnv url("VMR_CORE_URL", std::nullopt);
  test::ScopedEnv exit_after("VMR_SIM_EXIT_AFTER_MS", "30");
  test::ScopedEnv signal("VMR_SIM_KILL_SIGNAL", "KILL");
  test::ScopedEnv stderr_bytes("VMR_SIM_STDERR_BYTES", "2000");
  test::TempDir tmp;

  const size_t fds_before = test::count_open_fds();
  const size_t threads_before = test::count_threads_before_test();
  const auto children_before = test::count_children();

  // Compressed time: back-off sleeps and the 500 ms watch pass in microseconds.
  TestClock clock(10000, 1ms);
  auto link = std::make_shared<CoreLink>(tmp.path() / "logs", clock);
  std::atomic<uint32_t> ready{0};
  link->set_state_listener([&](const CoreState& s) {
    if (s.phase == CorePhase::ready) ++ready;
  });
  CoreSupervisorOptions opts;
  opts.app_version = "0.3.6";

  testing::internal::CaptureStderr();
  {
    test::SupervisorRun run(link, opts);
    ASSERT_TRUE(test::eventually([&] { return link->restarts.load() >= kCycles; }, 800s))
        << link->restarts.load() << " restarts";
  }
  const std::string err = testing::internal::GetCapturedStderr();

  // The supervisor has ended: "stopped" when the stop found a core, or still "restarting" when
  // it came during a back-off wait (the supervisor then ends without a further state).
  const CorePhase final_phase = core_state_snapshot(*link).phase;
  EXPECT_TRUE(final_phase == CorePhase::stopped || final_phase == CorePhase::restarting)
      << static_cast<int>(final_phase);
  // Most starts got as far as the ready line before the crash.
  EXPECT_GT(ready.load(), kCycles / 2);
  EXPECT_NE(err.find("[core] 进程退出：signal: 9 (SIGKILL)"), std::string::npos);
  EXPECT_NE(err.find("[core] 第 1000 次重启，"), std::string::npos);
  // The log was kept below its limit by emptying it at a start.
  EXPECT_LE(std::filesystem::file_size(tmp.path() / "logs" / "core-stderr.log"), kCoreStderrLogLimit + 100000);

  // Reader threads end with their core's pipes; give the last ones a moment.
  EXPECT_TRUE(test::eventually([&] { return test::count_threads() == threads_before; }, 30s))
      << test::count_threads() << " threads, " << threads_before << " before";
  EXPECT_TRUE(test::eventually([&] { return test::count_open_fds() == fds_before; }, 30s))
      << test::count_open_fds() << " descriptors, " << fds_before << " before";
  const auto children_after = test::count_children();
  EXPECT_EQ(children_after.total, children_before.total);
  EXPECT_EQ(children_after.zombies, children_before.zombies);
}
