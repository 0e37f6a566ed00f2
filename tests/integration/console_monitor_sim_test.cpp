// The console probe and monitor against the web-service simulator as a real process: status
// rules, a hanging console, a redirect loop, console down at start and back, and retry_connect.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "console/monitor.hpp"
#include "console/probe.hpp"
#include "integration/service_sim_support.hpp"
#include "support/test_clocks.hpp"
#include "support/windows_test_support.hpp"

using namespace vmr;
using namespace vmr::test;
using namespace vmr::testing;
using namespace std::chrono_literals;

namespace {

// HEAD requests on the console's root (a probe's redirects elsewhere are not counted).
size_t probes_seen(const ServiceSim& sim) {
  size_t n = 0;
  // The comparison adds 1 or 0 for each logged request; a missing member falls back to "" and so
  // does not match.
  for (const auto& r : sim.requests()) n += r.value("method", "") == "HEAD" && r.value("path", "") == "/";
  return n;
}

// The monitor on its own thread; stopped (and its wait ended) when the run ends.
struct MonitorRun {
  // The monitor thread holds a bare pointer to this flag, so it must live until the destructor has
  // joined the thread.
  std::atomic<bool> stop{false};
  std::shared_ptr<WakeChannel> wake = std::make_shared<WakeChannel>();
  std::thread thread;
  MonitorRun(ShellFixture& s, Clock& clock, std::function<bool()> probe = nullptr) {
    // The channel is registered before the thread starts, so a retry_connect can reach the monitor
    // from its first wait on.
    s.shell->wake.set(wake);
    MonitorOptions options;
    options.clock = &clock;
    options.stop = &stop;
    options.probe = std::move(probe);
    // app, wake and options are copied into the thread since the constructor's locals end with it.
    // The clock is still only pointed to, so tests declare it before the MonitorRun.
    thread = std::thread([app = s.app, wake = wake, options] { run_console_monitor(app, wake, options); });
  }
  ~MonitorRun() {
    // The flag is set before the wake: a monitor woken first could still read false, begin another
    // wait and leave join() hanging.
    stop.store(true);
    wake->send();
    thread.join();
  }
};

bool visible(ShellFixture& s, const std::string& label) {
  // A window that does not exist yet counts as hidden, which lets tests poll for one the monitor
  // has still to open.
  if (!s.window(label)) return false;
  bool v = false;
  s.with_window(label, [&](auto& st) { v = st.visible; });
  return v;
}

// A null request log means that the simulator is not answering, as during its --console-down-ms
// period.
bool admin_answers(const ServiceSim& sim) { return !sim.requests().is_null(); }

}  // namespace

TEST(ConsoleProbeSim, OnlyNoReplyOrFiveHundredAndAboveFail) {
  ServiceSim sim;
  ASSERT_TRUE(sim.start());
  const std::string url = sim.origin() + "/";
  struct Case {
    int status;  // 0: the console's own answer (a redirect to its sign-in page)
    bool reachable;
  };
  for (const Case c : {Case{0, true}, Case{401, true}, Case{404, true}, Case{500, false}, Case{503, false}}) {
    ASSERT_FALSE(sim.admin("/__admin/fault/probe", {{"status", c.status}}).is_null());
    auto r = probe_console(url, probe_user_agent("0.3.6"));
    EXPECT_EQ(r.reachable, c.reachable) << c.status << " " << r.error;
    // Status 0 forces no reply, so there is no number to compare with.
    if (c.status) {
      EXPECT_EQ(r.status, c.status);
    }
  }
}

TEST(ConsoleProbeSim, ARedirectLoopIsAFailureAfterFiveRedirects) {
  ServiceSim sim;
  ASSERT_TRUE(sim.start());
  ASSERT_FALSE(sim.admin("/__admin/fault/probe-redirect-loop", {{"on", true}}).is_null());
  auto r = probe_console(sim.origin() + "/", probe_user_agent("0.3.6"));
  EXPECT_FALSE(r.reachable);
  EXPECT_FALSE(r.error.empty());
  EXPECT_EQ(probes_seen(sim), 6u);  // the request and five redirects
}

TEST(ConsoleProbeSim, AHangingConsoleFailsAtTheOverallLimit) {
  ServiceSim sim;
  ASSERT_TRUE(sim.start());
  // The delay of 20 s lies beyond the 18 s bound below, so a probe that waited for the answer
  // would fail the test.
  ASSERT_FALSE(sim.admin("/__admin/fault/slow", {{"ms", 20000}, {"path", "/"}}).is_null());
  const auto started = std::chrono::steady_clock::now();
  auto r = probe_console(sim.origin() + "/", probe_user_agent("0.3.6"));
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_FALSE(r.reachable);
  EXPECT_EQ(r.status, 0);
  // Ended by the 10 s limit, long before the console would have answered.
  EXPECT_GE(took, 9s);
  EXPECT_LT(took, 18s);
}

TEST(ConsoleMonitorSim, NeverProbesMoreThanOncePerWait) {
  for (const char* fault : {"503", "redirect-loop"}) {
    SCOPED_TRACE(fault);
    ServiceSim sim;
    ASSERT_TRUE(sim.start());
    const bool loop = std::string(fault) == "redirect-loop";
    if (loop) ASSERT_FALSE(sim.admin("/__admin/fault/probe-redirect-loop", {{"on", true}}).is_null());
    else ASSERT_FALSE(sim.admin("/__admin/fault/probe", {{"status", 503}}).is_null());
    ShellFixture s({.console_url = sim.origin() + "/"});
    // Nothing else advances this clock: the monitor runs on the test's own thread, and the waits
    // are only recorded, to be compared below.
    StepClock clock;
    std::atomic<int> probes{0};
    std::atomic<bool> stop{false};
    auto wake = std::make_shared<WakeChannel>();
    s.shell->wake.set(wake);
    MonitorOptions options;
    options.clock = &clock;
    options.stop = &stop;
    const std::string url = sim.origin() + "/";
    options.probe = [&] {
      // The fifth probe asks for the stop from inside the loop; run_console_monitor would
      // otherwise not return to the test.
      if (++probes == 5) stop.store(true);
      return probe_console(url, probe_user_agent("0.3.6")).reachable;
    };
    run_console_monitor(s.app, wake, options);
    EXPECT_TRUE(s.shell->offline.load());
    // Five probes have four waits between them, doubling from 3 s; the stop set in the fifth probe
    // prevents a fifth wait.
    EXPECT_THAT(clock.lengths(), ::testing::ElementsAre(3s, 6s, 12s, 24s));
    // In the loop each probe costs six HEAD requests, the first and five redirects, so five probes
    // make 30; a plain 503 costs one each.
    EXPECT_EQ(probes_seen(sim), loop ? 30u : 5u);
  }
}

TEST(ConsoleMonitorSim, ConsoleDownAtStartFallsBackAndRecoversOnTheBackOff) {
  ServiceSim sim;
  ASSERT_TRUE(sim.start({"--console-down-ms", "1500"}));
  ShellFixture s({.hidden = false, .console_url = sim.origin() + "/"});
  TestClock clock;
  // Declared last so that it is destroyed first: the monitor thread is joined while the fixture
  // and the clock still exist.
  MonitorRun run(s, clock);
  ASSERT_TRUE(eventually([&] { return s.shell->offline.load(); }));
  ASSERT_TRUE(eventually([&] { return visible(s, "local"); }));
  EXPECT_FALSE(visible(s, "main"));
  EXPECT_EQ(current_view(*s.shell), ShellView::offline());
  // The console comes back; the monitor sits in its first offline wait.
  for (int i = 0; i < 100 && !admin_answers(sim); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(admin_answers(sim));
  // The probe that failed at start never reached the console, so the count begins at 0 and the 1
  // below is the recovery probe alone.
  EXPECT_EQ(probes_seen(sim), 0u);
  // The clock may move only once the monitor is waiting; time advanced earlier would not count
  // towards that wait.
  ASSERT_TRUE(eventually([&] { return clock.waiters() == 1; }));
  // 3 s is the first step of the back-off, just enough to end this wait and bring on one probe.
  clock.advance(3s);
  ASSERT_TRUE(eventually([&] { return !s.shell->offline.load(); }));
  EXPECT_TRUE(eventually([&] { return visible(s, "main") && !visible(s, "local"); }));
  EXPECT_EQ(current_view(*s.shell), ShellView::signed_out());  // no stored session
  EXPECT_EQ(probes_seen(sim), 1u);
}

TEST(ConsoleMonitorSim, RetryConnectCutsTheOfflineWaitShort) {
  ServiceSim sim;
  ASSERT_TRUE(sim.start({"--console-down-ms", "1000"}));
  ShellFixture s({.hidden = false, .console_url = sim.origin() + "/"});
  TestClock clock;  // its time stands still: only a wake can end a wait
  MonitorRun run(s, clock);
  ASSERT_TRUE(eventually([&] { return s.shell->offline.load(); }));
  ASSERT_TRUE(eventually([&] { return visible(s, "local"); }));
  for (int i = 0; i < 100 && !admin_answers(sim); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(admin_answers(sim));
  // The monitor must be in its offline wait first, so that the command is seen to cut a wait
  // short.
  ASSERT_TRUE(eventually([&] { return clock.waiters() == 1; }));
  // The call comes from the local window's page, the one on show while the console is offline.
  auto r = s.harness->invoke("local", kLocalPage, "retry_connect", "{}");
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_TRUE(eventually([&] { return !s.shell->offline.load(); }));
  EXPECT_TRUE(eventually([&] { return visible(s, "main"); }));
  // One wake leads to one probe, and as that succeeds no further one follows.
  EXPECT_EQ(probes_seen(sim), 1u);
}
