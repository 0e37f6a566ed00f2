// Exit supervision under the headless backend, with the watchdog in compressed time: a healthy
// quit, a second press, a stuck UI thread, an exit path that hangs, a watchdog that cannot
// start, and the hook run before an update.
#include <gtest/gtest.h>
#include <signal.h>

#include <future>

#include "common/threads.hpp"
#include "platform/child_process.hpp"
#include "exit/exit.hpp"
#include "tray/tray.hpp"
#include "support/core_test_support.hpp"
#include "support/shell_fixture.hpp"
#include "support/test_clocks.hpp"

using namespace vmr;
using vmr::test::TestClock;
using vmr::test::ShellFixture;

namespace {

struct EndCall {
  int code;
  std::string thread;
};

class ExitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    process_values().exit_started.store(false);
    process_values().quit_once.store(false);
    saved_ = exit_env();
    ExitEnv& env = exit_env();
    env.clock = &clock_;
    env.end_process = [this](int code) {
      std::lock_guard lk(mu_);
      ends_.push_back({code, current_thread_name()});
    };
    env.spawn = [this](const std::string& name, std::function<void()> body) -> Status {
      std::lock_guard lk(mu_);
      spawned_.push_back(name);
      if (name == fail_spawn_) return fail_text("Resource temporarily unavailable (os error 11)");
      if (name == stall_spawn_) return {};  // started, but never gets anywhere
      threads_.emplace_back([name, body = std::move(body)] {
        set_current_thread_name(name);
        body();
      });
      return {};
    };
  }
  void TearDown() override {
    std::vector<std::thread> ts;
    {
      std::lock_guard lk(mu_);
      ts.swap(threads_);
    }
    for (auto& t : ts) t.join();
    exit_env() = saved_;
  }

  // The run-event handler as the framework sees it: records the events, runs on_run_event and,
  // for the exit event, "ends the process" as the framework would.
  vfw::RunEventHandler handler() {
    return [this](vfw::AppHandle app, const vfw::RunEvent& ev) {
      {
        std::lock_guard lk(mu_);
        events_.push_back(ev.kind);
      }
      on_run_event(app, ev);
      if (ev.kind == vfw::RunEventKind::Exit) exit_env().end_process(ev.exit_code);
    };
  }

  // A real process standing in for a core that has not given its address yet (it ignores its
  // standard input).
  int give_core_a_child(ShellFixture& rig) {
    rig.core_gone();
    CoreLink& link = *rig.link;
    auto child = platform::ChildProcess::spawn({"/bin/sleep", {"60"}, {}});
    EXPECT_TRUE(child);
    const int pid = (*child)->pid();
    *link.child.lock() = std::move(*child);
    return pid;
  }
  static bool alive(int pid) {
    // A reaped child is gone; a zombie would still answer kill(0) but release() reaps it.
    return ::kill(pid, 0) == 0;
  }

  std::vector<std::string> spawned() {
    std::lock_guard lk(mu_);
    return spawned_;
  }
  std::vector<EndCall> ends() {
    std::lock_guard lk(mu_);
    return ends_;
  }
  size_t requests() {
    std::lock_guard lk(mu_);
    return std::count(events_.begin(), events_.end(), vfw::RunEventKind::ExitRequested);
  }
  void join_spawned() {
    for (;;) {
      std::vector<std::thread> ts;
      {
        std::lock_guard lk(mu_);
        ts.swap(threads_);
      }
      if (ts.empty()) return;
      for (auto& t : ts) t.join();
    }
  }

  TestClock clock_{10.0};  // 200 ms of watchdog time pass in 20 ms
  std::mutex mu_;
  std::vector<std::string> spawned_;
  std::vector<std::thread> threads_;
  std::vector<EndCall> ends_;
  std::vector<vfw::RunEventKind> events_;
  std::string fail_spawn_, stall_spawn_;

 private:
  ExitEnv saved_;
};

size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

const std::string kStuck = "[shell] 点了退出 2 秒还没开始退出（事件循环可能卡住），先请核心停机\n";
const std::string kTimeout = "[shell] 退出超过 15 秒还没完成，结束核心后直接退出\n";

}  // namespace

TEST_F(ExitTest, HealthyQuitRunsTheExitWorkAndTheWatchdogStaysQuiet) {
  ShellFixture rig({.run_handler = handler()});
  const int pid = give_core_a_child(rig);
  testing::internal::CaptureStderr();
  ASSERT_TRUE(rig.tray()->user_choose("quit"));
  EXPECT_EQ(rig.harness->exit_code(), 0);
  EXPECT_TRUE(process_values().exit_started.load());
  EXPECT_TRUE(rig.link->shutting_down.load());
  EXPECT_FALSE(alive(pid)) << "the exit work stopped the core";
  auto e = ends();
  ASSERT_GE(e.size(), 1u);
  EXPECT_EQ(e[0].code, 0);
  // Let the watchdog run its course: with the exit event in, it never starts "exit-shutdown".
  join_spawned();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(spawned(), (std::vector<std::string>{"exit-watchdog"}));
  EXPECT_EQ(occurrences(err, kStuck), 0u) << err;
}

TEST_F(ExitTest, SecondPressStartsNoSecondWatchdogButAsksAgain) {
  ShellFixture rig({.run_handler = handler()});
  rig.harness->on_ui([&] {
    on_tray_menu(rig.app, "quit");
    on_tray_menu(rig.app, "quit");
  });
  EXPECT_EQ(rig.harness->exit_code(), 0);
  EXPECT_EQ(requests(), 2u);
  EXPECT_EQ(spawned(), (std::vector<std::string>{"exit-watchdog"}));
  join_spawned();
}

TEST_F(ExitTest, StuckLoopGetsExitShutdownAfterTwoSeconds) {
  TestClock core_clock(1000.0);
  ShellFixture rig({.clock = &core_clock, .run_handler = handler()});
  const int pid = give_core_a_child(rig);
  std::promise<void> release;
  auto released = release.get_future().share();
  testing::internal::CaptureStderr();
  // The press is handled, then the UI thread hangs.
  rig.app->run_on_ui([&, released] {
    on_tray_menu(rig.app, "quit");
    released.wait();
  });
  ASSERT_TRUE(test::eventually([&] { return !ends().empty(); }, std::chrono::seconds(30)));
  auto e = ends();
  EXPECT_EQ(e[0].code, 0);
  EXPECT_EQ(e[0].thread, "exit-shutdown");
  EXPECT_FALSE(process_values().exit_started.load()) << "exit-shutdown does not set it";
  EXPECT_TRUE(rig.link->shutting_down.load());
  EXPECT_FALSE(alive(pid));
  release.set_value();
  EXPECT_EQ(rig.harness->exit_code(), 0);
  join_spawned();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(occurrences(err, kStuck), 1u) << err;
  EXPECT_EQ(spawned(), (std::vector<std::string>{"exit-watchdog", "exit-shutdown"}));
  // The stuck line came after 2 s of watchdog time: ten 200 ms sleeps before it.
  const auto sleeps = clock_.sleeps();
  ASSERT_GE(sleeps.size(), 10u);
  for (auto d : sleeps) EXPECT_EQ(d, std::chrono::milliseconds(200));
}

TEST_F(ExitTest, HangingExitEndsAfterFifteenSecondsWithTheCoreTerminated) {
  stall_spawn_ = "exit-shutdown";
  ShellFixture rig({.run_handler = handler()});
  const int pid = give_core_a_child(rig);
  std::promise<void> release;
  auto released = release.get_future().share();
  testing::internal::CaptureStderr();
  rig.app->run_on_ui([&, released] {
    on_tray_menu(rig.app, "quit");
    released.wait();
  });
  ASSERT_TRUE(test::eventually([&] { return !ends().empty(); }, std::chrono::seconds(60)));
  auto e = ends();
  EXPECT_EQ(e[0].code, 0);
  EXPECT_EQ(e[0].thread, "exit-watchdog");
  EXPECT_TRUE(rig.link->shutting_down.load());
  EXPECT_FALSE(alive(pid)) << "the watchdog terminated the core";
  EXPECT_FALSE(rig.link->child.lock()->get());
  join_spawned();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(occurrences(err, kStuck), 1u) << err;
  EXPECT_EQ(occurrences(err, kTimeout), 1u) << err;
  EXPECT_LT(err.find(kStuck), err.find(kTimeout));
  // Between 15 and 15.2 s of watchdog time.
  std::chrono::nanoseconds slept{0};
  for (auto d : clock_.sleeps()) slept += d;
  EXPECT_GE(slept, std::chrono::seconds(15));
  EXPECT_LE(slept, std::chrono::milliseconds(15200));
  release.set_value();
  EXPECT_EQ(rig.harness->exit_code(), 0);
}

TEST_F(ExitTest, WatchdogThatCannotStartIsReportedAndTheExitStillHappens) {
  fail_spawn_ = "exit-watchdog";
  ShellFixture rig({.run_handler = handler()});
  testing::internal::CaptureStderr();
  ASSERT_TRUE(rig.tray()->user_choose("quit"));
  EXPECT_EQ(rig.harness->exit_code(), 0);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(occurrences(err, "[shell] 起退出保险线程失败：Resource temporarily unavailable (os error 11)\n"), 1u) << err;
  EXPECT_TRUE(process_values().exit_started.load());
}

TEST_F(ExitTest, BeforeUpdateExitStopsTheCoreAndCleansUp) {
  ShellFixture rig({.hidden = false, .run_handler = handler()});
  const int pid = give_core_a_child(rig);
  std::thread([&] { before_update_exit(rig.app); }).join();  // the update facility's thread
  EXPECT_TRUE(process_values().exit_started.load());
  EXPECT_TRUE(rig.link->shutting_down.load());
  EXPECT_FALSE(alive(pid));
  rig.harness->on_ui([] {});
  EXPECT_TRUE(rig.tray()->state().removed);
  bool visible = true;
  rig.harness->on_ui([&] { visible = rig.harness->backend().window("main")->state().visible; });
  EXPECT_FALSE(visible);
  EXPECT_TRUE(spawned().empty());
  EXPECT_TRUE(ends().empty()) << "the update facility ends the process itself";
}
