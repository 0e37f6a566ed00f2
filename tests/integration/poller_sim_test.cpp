// The status poller, the tray and the exit work with the core simulator as the supervisor's
// real child process.
#include <gtest/gtest.h>

#include "core/core_client.hpp"
#include "integration/core_sim_support.hpp"
#include "exit/exit.hpp"
#include "status/status_poller.hpp"
#include "tray/tray.hpp"
#include "support/shell_fixture.hpp"
#include "support/test_clocks.hpp"

using namespace vmr;
using vmr::test::TestClock;
using vmr::test::eventually;
using namespace std::chrono_literals;

namespace {

class PollerSim : public test::CoreSimTest {
 protected:
  void TearDown() override {
    if (poller_.joinable()) {
      stop_poller_ = true;
      poller_.join();
    }
    rig_.reset();  // stops the core the program's supervisor runs
    CoreSimTest::TearDown();
  }

  // The program as set-up builds it, with the simulator as the core its supervisor starts.
  void start_program(Clock& clock, vfw::RunEventHandler handler = nullptr) {
    test::ShellFixture::Options o;
    o.supervised_core = true;
    o.env["VMR_CORE_BIN"] = ::getenv("VMR_CORE_BIN");
    o.clock = &clock;
    o.run_handler = std::move(handler);
    rig_ = std::make_unique<test::ShellFixture>(std::move(o));
    link_ = rig_->link;
  }

  // Waits until the core has been ready `times` times (a restart makes it ready again).
  bool core_ready_times(unsigned times, std::chrono::milliseconds limit = 30s) {
    return eventually(
        [&] { return core_state_snapshot(*link_).phase == CorePhase::ready && link_->restarts.load() + 1 >= times; },
        limit);
  }

  // Starts the program and waits for the core; a local window is open.
  void start_shell(Clock& clock = real_clock(), vfw::RunEventHandler handler = nullptr) {
    set_env("VMR_SIM_TRAY", "green");  // the simulator's own data would make it red
    start_program(clock, std::move(handler));
    ASSERT_TRUE(core_ready_times(1));
    vfw::WindowBuild b;
    b.label = "local";
    b.page = vfw::PageTarget::local("index.html");
    ASSERT_TRUE(rig_->app->create_window(b));
  }

  void start_poller() {
    poller_ = std::thread([this] { run_status_poller(rig_->app, &stop_poller_); });
  }

  // A simulator control call, with the core's own token.
  void sim(const std::string& path, const std::string& body) {
    auto r = core_request(*link_, "POST", path, Json::parse(body), 5);
    ASSERT_TRUE(r.ok()) << path << " " << r.error().to_json().dump();
  }

  std::vector<std::string> shown() { return test::notification_bodies(*rig_->notifier); }

  // Compressed time for tests that need it; it outlives the supervisor, which stops in TearDown.
  // Poll intervals, the ready wait and the restart back-off all run on it, so it must not run
  // so fast that a core's start-up seems to take longer than the ready wait.
  TestClock clock_{10.0};
  std::unique_ptr<test::ShellFixture> rig_;
  std::thread poller_;
  std::atomic<bool> stop_poller_{false};
};

}  // namespace

TEST_F(PollerSim, AsksEveryThreeSeconds) {
  start_shell(clock_);
  // What set-up's own poller asked before it parked.
  const size_t status_before = log_count("GET /v1/status");
  const size_t events_before = log_count("GET /v1/events/recent?limit=50");
  start_poller();
  ASSERT_TRUE(eventually([&] { return log_count("GET /v1/status") >= status_before + 3; }, 60s));
  stop_poller_ = true;
  poller_.join();
  const size_t status = log_count("GET /v1/status") - status_before;
  const size_t events = log_count("GET /v1/events/recent?limit=50") - events_before;
  // The poller asks at once, then after each sleep of 3 s on the link's clock (nothing else
  // sleeps 3 s on it: the supervisor's waits are 100 ms steps and back-off seconds that double).
  size_t sleeps = 0;
  for (auto d : clock_.sleeps()) sleeps += d == 3s;
  EXPECT_GE(sleeps, 2u);
  EXPECT_GE(status, sleeps) << "one poll after each sleep";
  EXPECT_LE(status, sleeps + 1) << "one poll before the first sleep";
  EXPECT_EQ(events, status) << "every answered status poll reads the recent events";
  EXPECT_TRUE(rig_->state->last_status.get().has_value());
  EXPECT_EQ(rig_->tray_state().tooltip, "Velmora · 这台电脑在线");
}

TEST_F(PollerSim, StatusRecoloursTheTrayAndNewEventsNotifyOnce) {
  start_shell();
  poll_status_tick(rig_->app);
  auto st = rig_->tray_state();
  EXPECT_EQ(st.tooltip, "Velmora · 这台电脑在线");
  EXPECT_EQ(st.icon.rgba, render_tray_icon(TrayLevel::green).rgba);
  EXPECT_TRUE(shown().empty()) << "the events the core already had only seed the cursor";

  sim("/__sim/state", R"({"state":"online","tray":"red"})");
  poll_status_tick(rig_->app);
  st = rig_->tray_state();
  EXPECT_EQ(st.tooltip, "Velmora · 需要处理");
  EXPECT_EQ(st.icon.rgba, render_tray_icon(TrayLevel::red).rgba);

  const std::string event =
      R"({"event":"job_finished","notify":true,"platform":"douyin","account_name":"星河","message":"发布完成"})";
  sim("/__sim/event", event);
  poll_status_tick(rig_->app);
  EXPECT_EQ(shown(), (std::vector<std::string>{"抖音 · 星河：发布完成"}));
  sim("/__sim/event", event);  // the same text again, under a new id
  poll_status_tick(rig_->app);
  EXPECT_EQ(shown().size(), 1u);
  sim("/__sim/event", R"({"event":"job_failed","notify":true,"platform":"weibo","message":"发布失败"})");
  sim("/__sim/event", R"({"event":"status","notify":false,"message":"不提醒"})");
  poll_status_tick(rig_->app);
  EXPECT_EQ(shown(), (std::vector<std::string>{"抖音 · 星河：发布完成", "微博：发布失败"}));
}

TEST_F(PollerSim, PauseAndResumeFromTheTray) {
  start_shell();
  auto r = rig_->harness->invoke("local", "vmr-app://localhost/index.html", "event|listen", R"({"event":"core://changed"})");
  ASSERT_EQ(r.status, 200) << r.body;
  poll_status_tick(rig_->app);
  ASSERT_FALSE(rig_->tray_state().items[5].checked);
  auto changed = [&] {
    size_t n = 0;
    rig_->harness->on_ui([&] {
      for (auto& s : rig_->harness->backend().window("local")->state().scripts) n += s.find("core://changed") != std::string::npos;
    });
    return n;
  };

  ASSERT_TRUE(rig_->tray()->user_choose("pause"));
  ASSERT_TRUE(eventually([&] { return changed() == 1; }));
  EXPECT_EQ(log_count("POST /v1/pause"), 1u);
  auto st = rig_->tray_state();
  EXPECT_TRUE(st.items[5].checked);
  EXPECT_EQ(st.tooltip, "Velmora · 已暂停接收任务");
  EXPECT_EQ((*rig_->state->last_status.get())["paused"], true);

  ASSERT_TRUE(rig_->tray()->user_choose("pause"));
  ASSERT_TRUE(eventually([&] { return changed() == 2; }));
  EXPECT_EQ(log_count("POST /v1/resume"), 1u);
  EXPECT_FALSE(rig_->tray_state().items[5].checked);
}

TEST_F(PollerSim, CoreThatStopsAnsweringIsTerminatedAndRestarted) {
  // The core answers the first tick (status and events), then never again.
  set_env("VMR_SIM_HANG_AFTER", "2");
  testing::internal::CaptureStderr();
  start_shell(clock_);
  const int first = core_pid();
  start_poller();
  // Ten unanswered polls of up to 4 s each.
  ASSERT_TRUE(core_ready_times(2, 120s)) << "the supervisor started the core again";
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[core] 没有响应，强制重启\n"), std::string::npos) << err;
  EXPECT_TRUE(eventually([&] { return ::kill(first, 0) != 0; })) << "the old core is gone";
  EXPECT_EQ(log_with_prefix("START ").size(), 2u);
  EXPECT_GE(log_count("GET /v1/status"), 11u);
  EXPECT_EQ(link_->restarts.load(), 1u);
}

TEST_F(PollerSim, AbsentCoreIsNotCountedAsAFailure) {
  set_env("VMR_CORE_BIN", (tmp_.path() / "no-such-core").string());
  testing::internal::CaptureStderr();
  start_program(clock_);
  for (int i = 0; i < 12; ++i) poll_status_tick(rig_->app);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(link_->failed_polls.load(), 0u);
  EXPECT_EQ(err.find("没有响应"), std::string::npos) << err;
  EXPECT_EQ(rig_->tray_state().tooltip, "Velmora · 这台电脑未连接");
}

TEST_F(PollerSim, QuitStopsTheCoreThroughItsShutdownRequest) {
  // No watchdog in this test: the process must not be ended under the test runner.
  ExitEnv saved = exit_env();
  std::vector<std::string> spawned;
  exit_env().spawn = [&](const std::string& name, std::function<void()>) -> Status {
    spawned.push_back(name);
    return {};
  };
  start_shell(real_clock(), on_run_event);
  const int pid = core_pid();
  process_values().exit_started.store(false);
  process_values().quit_once.store(false);
  ASSERT_TRUE(rig_->tray()->user_choose("quit"));
  EXPECT_EQ(rig_->harness->exit_code(), 0);
  exit_env() = saved;
  EXPECT_TRUE(process_values().exit_started.load());
  EXPECT_EQ(spawned, (std::vector<std::string>{"exit-watchdog"}));
  EXPECT_EQ(log_count("POST /v1/shutdown"), 1u);
  EXPECT_EQ(log_count("EXIT 0"), 1u);
  EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) != 0; }));
  EXPECT_TRUE(eventually([&] { return core_state_snapshot(*link_).phase == CorePhase::stopped; }));
}
