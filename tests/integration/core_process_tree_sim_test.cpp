// The core's process tree: whatever the core started goes when the core goes, and the reader
// threads of its pipes end with it even when a process that left its group holds the pipes.
// A core that crashes again and again, each time leaving such a process behind, keeps this
// process's threads, descriptors and child processes flat.
#include <signal.h>

#include <gtest/gtest.h>

#include "integration/core_sim_support.hpp"
#include "support/test_clocks.hpp"

using namespace vmr;
using vmr::test::TestClock;
using vmr::test::eventually;
using namespace std::chrono_literals;

namespace {

class CoreProcessTree : public test::CoreSimTest {
 protected:
  void TearDown() override {
    test::CoreSimTest::TearDown();
    // Holders that left the core's group are out of the supervisor's reach by design.
    for (int pid : escaped_) ::kill(pid, SIGKILL);
  }

  // The pipe holders the simulated cores started, with their mode.
  std::vector<std::pair<int, std::string>> holders() const {
    std::vector<std::pair<int, std::string>> out;
    for (const auto& l : log_with_prefix("HOLDER ")) {
      std::istringstream in(l.substr(7));
      int pid = 0;
      std::string mode;
      in >> pid >> mode;
      out.emplace_back(pid, mode);
    }
    return out;
  }

  std::vector<int> escaped_;
};

// True when the process no longer runs (gone, or a zombie that its new parent has not reaped).
bool process_gone(int pid) {
  const std::string stat = test::read_file("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return true;
  return stat[close + 2] == 'Z' || stat[close + 2] == 'X';
}

}  // namespace

TEST_F(CoreProcessTree, ACrashLoopThatLeavesPipeHoldersBehindKeepsEverythingFlat) {
  constexpr size_t kCycles = 8;
  for (const char* mode : {"group", "session"}) {
    SCOPED_TRACE(mode);
    set_env("VMR_SIM_PIPE_HOLDER", mode);
    set_env("VMR_SIM_EXIT_AFTER_MS", "300");
    set_env("VMR_SIM_KILL_SIGNAL", "KILL");
    const size_t threads_before = test::count_threads_before_test();
    const size_t fds_before = test::count_open_fds();
    const size_t holders_before = holders().size();

    TestClock& clock = new_clock(20);  // back-off waits pass quickly; the crashes are real
    testing::internal::CaptureStderr();
    start(clock);
    // With a core running, what one start takes: the supervisor, the core's readers and pipes.
    ASSERT_TRUE(wait_ready(3));
    const size_t threads_running = test::count_threads();
    const size_t fds_running = test::count_open_fds();
    ASSERT_TRUE(recorder_->wait_for(CorePhase::ready, kCycles, 60s));
    // Five more crashes later, nothing has piled up.
    EXPECT_TRUE(eventually([&] { return test::count_threads() <= threads_running; }))
        << test::count_threads() << " threads, " << threads_running << " after three starts";
    EXPECT_TRUE(eventually([&] { return test::count_open_fds() <= fds_running; }))
        << test::count_open_fds() << " descriptors, " << fds_running << " after three starts";
    stop();
    const auto lines = test::core_lines(testing::internal::GetCapturedStderr());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "[core] 进程退出：signal: 9 (SIGKILL)");

    // Every core left a holder; the readers did not wait for any of them.
    const auto all = holders();
    ASSERT_GE(all.size() - holders_before, kCycles);
    EXPECT_TRUE(eventually([&] { return test::count_threads() == threads_before; }))
        << test::count_threads() << " threads, " << threads_before << " before";
    EXPECT_TRUE(eventually([&] { return test::count_open_fds() == fds_before; }))
        << test::count_open_fds() << " descriptors, " << fds_before << " before";
    for (size_t i = holders_before; i < all.size(); ++i) {
      const auto& [pid, holder_mode] = all[i];
      EXPECT_EQ(holder_mode, mode);
      if (holder_mode == "group") {
        // Ended with its core's process group.
        EXPECT_TRUE(eventually([pid = pid] { return process_gone(pid); })) << "holder " << pid << " outlived its core";
      } else {
        // It left the group, so it still runs; only the readers had to let go of it.
        EXPECT_FALSE(process_gone(pid)) << "holder " << pid;
        escaped_.push_back(pid);
      }
    }
    set_env("VMR_SIM_PIPE_HOLDER", std::nullopt);
  }
}

TEST_F(CoreProcessTree, TheCoresGroupEndsAtEveryKindOfEnd) {
  // exit: the core ends by itself; shutdown: the stop sequence; restart: the core is taken
  // away (as after failed status polls) and started again.
  for (const char* how : {"exit", "shutdown", "restart"}) {
    SCOPED_TRACE(how);
    set_env("VMR_SIM_PIPE_HOLDER", "group");
    set_env("VMR_SIM_EXIT_AFTER_MS", std::string(how) == "exit" ? std::optional<std::string>("400") : std::nullopt);
    const size_t holders_before = holders().size();
    TestClock& clock = new_clock(20);
    testing::internal::CaptureStderr();
    start(clock);
    ASSERT_TRUE(wait_ready());
    ASSERT_EQ(holders().size(), holders_before + 1);
    const int holder = holders().back().first;
    ASSERT_FALSE(process_gone(holder));
    const std::string h(how);
    if (h == "exit") {
      ASSERT_TRUE(recorder_->wait_for(CorePhase::restarting, 1));
    } else if (h == "restart") {
      release_core_process(*link_);
      ASSERT_TRUE(recorder_->wait_for(CorePhase::ready, 2));
    } else {
      stop();
    }
    EXPECT_TRUE(eventually([&] { return process_gone(holder); })) << "holder " << holder << " outlived its core";
    stop();
    (void)testing::internal::GetCapturedStderr();
  }
}
