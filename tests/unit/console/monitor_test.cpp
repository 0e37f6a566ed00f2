// The console monitor: first-cycle rule, failures in a row, online and offline waits, the wake
// channel, the offline fallback and the recovery, and the commands connectivity and
// retry_connect. Probes are scripted; waits run on a clock that records them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "console/console.hpp"
#include "console/monitor.hpp"
#include "console/probe.hpp"
#include "support/test_clocks.hpp"
#include "support/windows_test_support.hpp"

using namespace vmr;
using namespace vmr::testing;
using vmr::test::StepClock;
using namespace std::chrono_literals;

namespace {

// Runs the monitor over a script of probe outcomes and stops it after the last one.
struct ScriptedMonitor {
  // One entry for each probe, so the length also sets how many cycles run. It must not be empty:
  // the stop flag is raised by the last entry, and a probe without an entry throws.
  std::vector<bool> outcomes;
  // Called during probe i (0-based), before it answers.
  std::function<void(size_t)> during_probe;
  // Records each wait with its length and whether a wake ended it, so the tests check the schedule
  // without living through it.
  StepClock clock;
  // The offline flag as each probe finds it, taken before during_probe runs. It shows the effect
  // of the outcomes before that probe, not of its own.
  std::vector<bool> offline_at_probe;

  // Blocks until the monitor has returned, so the flags and windows can be checked right after it.
  // The locals captured by reference stay valid for the same reason.
  void run(ShellFixture& s) {
    std::atomic<bool> stop{false};
    auto wake = std::make_shared<WakeChannel>();
    // The same channel goes to the shell and to the monitor, so a wake sent through the shell
    // reaches this run.
    s.shell->wake.set(wake);
    size_t next = 0;
    MonitorOptions options;
    options.clock = &clock;
    options.stop = &stop;
    options.probe = [&] {
      const size_t i = next++;
      offline_at_probe.push_back(s.shell->offline.load());
      if (during_probe) during_probe(i);
      // Raised before the last outcome is returned. The monitor still acts on that outcome but
      // does not wait after it, so n outcomes give n - 1 waits.
      if (next == outcomes.size()) stop.store(true);
      return outcomes.at(i);
    };
    std::thread t([&] { run_console_monitor(s.app, wake, options); });
    t.join();
  }
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// Views set through the view area, in order.
struct ViewLog {
  std::shared_ptr<std::vector<ShellView>> seen = std::make_shared<std::vector<ShellView>>();
  explicit ViewLog(ShellFixture& s) {
    auto listeners = s.app->find_managed_state<ViewListeners>();
    EXPECT_TRUE(listeners);
    auto shell = s.shell;
    auto mu = std::make_shared<std::mutex>();
    listeners->changed.add([seen = seen, shell, mu](vfw::App&) {
      std::lock_guard lk(*mu);
      // Reads the view in force at the moment of the notification, since the callback is given
      // only the application.
      seen->push_back(current_view(*shell));
    });
  }
};

// A window that does not exist counts as not visible, so a false result alone does not show that
// the window is there.
bool visible(ShellFixture& s, const std::string& label) {
  if (!s.window(label)) return false;
  bool v = false;
  s.with_window(label, [&](auto& st) { v = st.visible; });
  return v;
}

// Counts the scripts that contain the text, each at most once however often the text occurs in it.
// A missing window gives 0.
size_t scripts_with(ShellFixture& s, const std::string& label, const std::string& part) {
  if (!s.window(label)) return 0;
  size_t n = 0;
  s.with_window(label, [&](auto& st) {
    for (const auto& sc : st.scripts) n += sc.find(part) != std::string::npos;
  });
  return n;
}

}  // namespace

// Seven failures leave six waits: 3 s doubles to 6, 12 and 24, the next doubling to 48 is cut to
// 30, and there it stays. The failure count keeps rising after the fallback.
TEST(ConsoleMonitor, OfflineWaitsDoubleUpToThirtySeconds) {
  ShellFixture s;
  ScriptedMonitor m;
  m.outcomes = {false, false, false, false, false, false, false};
  m.run(s);
  EXPECT_THAT(m.clock.lengths(), ::testing::ElementsAre(3s, 6s, 12s, 24s, 30s, 30s));
  EXPECT_TRUE(s.shell->offline.load());
  EXPECT_EQ(s.shell->probe_failures.load(), 7u);
}

// Three reachable probes give two waits of 30 s. A view logged a second time would mean that a
// later cycle had opened the console again and pulled the user away from the current page.
TEST(ConsoleMonitor, OnlineProbesWaitThirtySecondsAndOpenTheConsoleOnlyInTheFirstCycle) {
  ShellFixture s({.hidden = false});
  ViewLog views(s);
  ScriptedMonitor m;
  m.outcomes = {true, true, true};
  m.run(s);
  EXPECT_THAT(m.clock.lengths(), ::testing::ElementsAre(30s, 30s));
  EXPECT_FALSE(s.shell->offline.load());
  // No stored session: the first cycle settles the signed-out view, once.
  ASSERT_EQ(views.seen->size(), 1u);
  EXPECT_EQ(views.seen->front(), ShellView::signed_out());
  EXPECT_TRUE(visible(s, "main"));
}

TEST(ConsoleMonitor, FirstFailureFallsBackAtOnceAndHandsTheMainWindowToTheLocalWindow) {
  ShellFixture s({.hidden = false});
  ViewLog views(s);
  ::testing::internal::CaptureStderr();
  ScriptedMonitor m;
  // A single failure is enough here because it falls in the first cycle, when no console page is
  // open yet.
  m.outcomes = {false};
  m.run(s);
  const auto err = lines_of(::testing::internal::GetCapturedStderr());
  EXPECT_THAT(err, ::testing::Contains("[shell] 打不开Velmora，切到「这台电脑」窗口，后台重试"));
  EXPECT_TRUE(s.shell->offline.load());
  // Remembers that the fallback hid a main window the user had open, so that the recovery knows to
  // show it again.
  EXPECT_TRUE(s.shell->reshow_main.load());
  ASSERT_EQ(views.seen->size(), 1u);
  EXPECT_EQ(views.seen->front(), ShellView::offline());
  EXPECT_FALSE(visible(s, "main"));
  // Polled rather than checked once, since the local window may appear only after the monitor has
  // returned.
  EXPECT_TRUE(eventually([&] { return visible(s, "local"); }));
}

TEST(ConsoleMonitor, LaterOnlyTwoFailuresInARowFallBack) {
  ShellFixture s;
  ScriptedMonitor m;
  // reachable, fail (1), reachable (reset), fail (1), fail (2: fallback), then one more probe.
  m.outcomes = {true, false, true, false, false, false};
  m.run(s);
  // Probe 4 is the second failure in a row, so probe 5 is the first to find the flag set.
  EXPECT_THAT(m.offline_at_probe, ::testing::ElementsAre(false, false, false, false, false, true));
  // A lone failure while online does not shorten the wait: probes 1 and 3 fail and are still
  // followed by 30 s. Only the fallback after probe 4 starts the offline schedule at 3 s.
  EXPECT_THAT(m.clock.lengths(), ::testing::ElementsAre(30s, 30s, 30s, 30s, 3s));
}

TEST(ConsoleMonitor, RecoveryBringsTheMainWindowBackAndResetsTheBackOff) {
  ShellFixture s({.hidden = false});
  ASSERT_TRUE(s.listen("main", kShellPage, "shell://connectivity"));
  ::testing::internal::CaptureStderr();
  ScriptedMonitor m;
  m.during_probe = [&](size_t i) {
    // Nothing to do in probe 0: the local window comes into being through the fallback that this
    // probe's failure causes.
    if (i == 0) return;
    if (i == 1) {
      // The local window now exists; its page listens for the connectivity event.
      ASSERT_TRUE(eventually([&] { return visible(s, "local"); }));
      ASSERT_TRUE(s.listen("local", kLocalPage, "shell://connectivity"));
    }
  };
  // fail (fallback, 3 s), fail (6 s), reachable (recovery, 30 s), fail, fail (fallback, 3 s), fail.
  m.outcomes = {false, false, true, false, false, false};
  m.run(s);
  const auto err = lines_of(::testing::internal::GetCapturedStderr());
  EXPECT_EQ(std::count(err.begin(), err.end(), "[shell] Velmora恢复，回到主窗口"), 1);
  EXPECT_EQ(std::count(err.begin(), err.end(), "[shell] 打不开Velmora，切到「这台电脑」窗口，后台重试"), 2);
  // The second outage starts again at 3 s. Without the reset it would go on from the 6 s of the
  // first one, with 12 s.
  EXPECT_THAT(m.clock.lengths(), ::testing::ElementsAre(3s, 6s, 30s, 30s, 3s));
  EXPECT_THAT(m.offline_at_probe, ::testing::ElementsAre(false, true, true, false, false, true));
  // Recovery sent offline false to the local window, the second fallback offline true; the
  // main window's page never hears of it.
  EXPECT_EQ(scripts_with(s, "local", "\"offline\":false"), 1u);
  // One and not two, although there were two fallbacks: the first came before the local page was
  // listening.
  EXPECT_EQ(scripts_with(s, "local", "\"offline\":true"), 1u);
  EXPECT_EQ(scripts_with(s, "main", "shell://connectivity"), 0u);
}

// Probe 1 holds its answer back until the local window is visible, so the recovery has a window to
// hide and the last check cannot pass merely because the window was never shown.
TEST(ConsoleMonitor, RecoveryHidesTheLocalWindowAndShowsTheMainWindowItHid) {
  ShellFixture s({.hidden = false});
  ScriptedMonitor m;
  m.during_probe = [&](size_t i) {
    if (i == 1) {
      ASSERT_TRUE(eventually([&] { return visible(s, "local"); }));
    }
  };
  m.outcomes = {false, true};
  m.run(s);
  EXPECT_FALSE(s.shell->offline.load());
  EXPECT_FALSE(s.shell->reshow_main.load());
  EXPECT_TRUE(visible(s, "main"));
  EXPECT_FALSE(visible(s, "local"));
}

TEST(ConsoleMonitor, RecoveryShowsTheMainWindowEvenWhenTheUserClosedTheLocalWindow) {
  ShellFixture s({.hidden = false});
  ScriptedMonitor m;
  m.during_probe = [&](size_t i) {
    if (i != 1) return;
    ASSERT_TRUE(eventually([&] { return visible(s, "local"); }));
    // Hiding stands for the user closing the window. The wait after it makes sure the recovery
    // starts with both windows hidden.
    ASSERT_TRUE(s.app->get_window("local").hide());
    ASSERT_TRUE(eventually([&] { return !visible(s, "local"); }));
  };
  m.outcomes = {false, true};
  m.run(s);
  EXPECT_TRUE(visible(s, "main"));
}

// The fixture's main window starts hidden unless a test asks otherwise. Offline is then handled
// without opening anything, so an application running in the background does not put a window in
// front of the user.
TEST(ConsoleMonitor, FallbackWithAHiddenMainWindowShowsNoWindowNowOrOnRecovery) {
  ShellFixture s;
  ScriptedMonitor m;
  m.outcomes = {false, true};
  m.run(s);
  EXPECT_FALSE(s.shell->reshow_main.load());
  EXPECT_FALSE(s.window("local"));
  EXPECT_FALSE(visible(s, "main"));
}

TEST(ConsoleMonitor, AWakeDuringAProbeEndsTheNextWaitAndKeepsTheBackOff) {
  ShellFixture s;
  ScriptedMonitor m;
  m.during_probe = [&](size_t i) {
    if (i != 3) return;  // the probe before the 24 s wait
    // Sent while the monitor is busy probing, so the wake has to be kept until the next wait
    // begins.
    auto r = s.harness->invoke("local", kLocalPage, "retry_connect", "{}");
    EXPECT_EQ(r.status, 200) << r.body;
  };
  m.outcomes = {false, false, false, false, false, false};
  m.run(s);
  const auto waits = m.clock.waits();
  ASSERT_EQ(waits.size(), 5u);
  EXPECT_THAT(m.clock.lengths(), ::testing::ElementsAre(3s, 6s, 12s, 24s, 30s));
  // Only the wait after probe 3 is cut short. The one after it is still 30 s, so a retry by hand
  // brings the next probe forward but does not restart the schedule.
  for (size_t i = 0; i < waits.size(); ++i) EXPECT_EQ(waits[i].woken, i == 3) << i;
}

// Wakes are counted, not merged into one flag: both arrive during probe 0, the first ends the wait
// after it, the second ends the following wait, and the third wait runs its full length.
TEST(ConsoleMonitor, TwoWakesEndTwoWaits) {
  ShellFixture s;
  ScriptedMonitor m;
  m.during_probe = [&](size_t i) {
    if (i != 0) return;
    wake_shell(*s.app);
    wake_shell(*s.app);
  };
  m.outcomes = {true, true, true, true};
  m.run(s);
  const auto waits = m.clock.waits();
  ASSERT_EQ(waits.size(), 3u);
  EXPECT_TRUE(waits[0].woken);
  EXPECT_TRUE(waits[1].woken);
  EXPECT_FALSE(waits[2].woken);
}

TEST(OfflineFallback, RunsOnceForManyCallers) {
  ShellFixture s({.hidden = false});
  ViewLog views(s);
  // The fallback hides the main window only if it finds it visible, so the window has to be up
  // before the threads start.
  ASSERT_TRUE(eventually([&] { return visible(s, "main"); }));
  ::testing::internal::CaptureStderr();
  std::thread a([&] { fall_back_offline(*s.app); });
  std::thread b([&] { fall_back_offline(*s.app); });
  a.join();
  b.join();
  // The two threads cover callers that arrive together, this call one that arrives when the
  // fallback is already done. All three together may log, change the view and hide the window
  // once.
  fall_back_offline(*s.app);
  const auto err = lines_of(::testing::internal::GetCapturedStderr());
  EXPECT_EQ(std::count(err.begin(), err.end(), "[shell] 打不开Velmora，切到「这台电脑」窗口，后台重试"), 1);
  EXPECT_EQ(views.seen->size(), 1u);
  int hides = 0;
  s.with_window("main", [&](auto& st) { hides = st.hide_calls; });
  EXPECT_EQ(hides, 1);
}

// When the window cannot say whether it is visible, the fallback does not hide it and opens no
// local window. It loads the local shell page into the main window instead, so the user is not
// left with a dead console page.
TEST(OfflineFallback, AFailedVisibilityQuestionLoadsTheLocalPageWithoutAHandOver) {
  ShellFixture s({.hidden = false});
  s.with_window("main", [](auto& st) {
    st.fail_visibility = true;
    st.url = "https://console.example.test/dashboard";
  });
  // Set as if the console were open, so the check below shows that leaving its page clears the
  // flag.
  s.shell->console_shown.store(true);
  std::thread t([&] { fall_back_offline(*s.app); });
  t.join();
  EXPECT_FALSE(s.shell->reshow_main.load());
  EXPECT_FALSE(s.shell->console_shown.load());
  s.with_window("main", [](auto& st) {
    EXPECT_EQ(st.hide_calls, 0);
    ASSERT_FALSE(st.navigations.empty());
    EXPECT_EQ(st.navigations.back(), kShellPage);
  });
  EXPECT_FALSE(s.window("local"));
}

TEST(ConnectivityCommands, ConnectivityAnswersTheFlag) {
  ShellFixture s({.hidden = false});
  // The flag is set directly, without a monitor, and both values are asked for so that a constant
  // answer would fail.
  for (bool offline : {false, true}) {
    s.shell->offline.store(offline);
    auto r = s.harness->invoke("local", kLocalPage, "connectivity", "{}");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(vfw::Json::parse(r.body), (vfw::Json{{"offline", offline}}));
  }
}

TEST(ConnectivityCommands, RetryConnectWakesForTheLocalWindowAndTheShellPageOnly) {
  ShellFixture s({.hidden = false});
  auto wake = std::make_shared<WakeChannel>();
  s.shell->wake.set(wake);
  // The address of the web view and the page named by the caller are separate, because the last
  // case needs them to disagree: the call claims the shell page while the main window is already
  // on the console.
  struct Case {
    const char* label;
    const char* main_url;  // where the main window's web view is
    const char* page;      // the calling page
    bool allowed;
    const char* refusal;
  };
  const Case cases[] = {
      {"local", kShellPage, kLocalPage, true, ""},
      {"main", kShellPage, kShellPage, true, ""},
      // The console has no grant for it.
      {"main", "https://console.example.test/dashboard", "https://console.example.test/dashboard", false,
       "not allowed"},
      // The web view has left the local page: the shell-page guard refuses.
      {"main", "https://console.example.test/dashboard", kShellPage, false, "forbidden"},
  };
  for (const auto& c : cases) {
    // Set for each case, as the window is shared and would otherwise keep the address of the case
    // before.
    s.with_window("main", [&](auto& st) { st.url = c.main_url; });
    // No monitor takes wakes from this channel, so they pile up. The checks compare with the count
    // before the call: one more when allowed, unchanged when refused.
    const unsigned before = wake->pending();
    auto r = s.harness->invoke(c.label, c.page, "retry_connect", "{}");
    if (c.allowed) {
      EXPECT_EQ(r.status, 200) << c.label << " " << r.body;
      EXPECT_EQ(r.body, "null");
      EXPECT_EQ(wake->pending(), before + 1) << c.label;
    } else {
      EXPECT_NE(r.status, 200) << c.label;
      // The text tells the two refusals apart: a missing grant for the calling page, or the guard
      // that looks at where the web view really is.
      EXPECT_NE(r.body.find(c.refusal), std::string::npos) << r.body;
      EXPECT_EQ(wake->pending(), before) << c.label;
    }
  }
}

// On the local page there is no console to reload, so the monitor is woken to probe at once and
// the hidden main window is shown.
TEST(ReloadConsole, OnTheLocalPageWakesTheMonitorAndOnTheConsoleReloads) {
  ShellFixture s;
  auto wake = std::make_shared<WakeChannel>();
  s.shell->wake.set(wake);
  std::thread t1([&] { reload_console(s.app); });
  t1.join();
  EXPECT_EQ(wake->pending(), 1u);
  EXPECT_TRUE(visible(s, "main"));
  s.with_window("main", [](auto& st) {
    EXPECT_EQ(st.reloads, 0);
    // Moves the window to a console page without a navigation. The second call must then reload
    // that page and leave the pending wakes at 1.
    st.url = "https://console.example.test/jobs?x=1";
  });
  std::thread t2([&] { reload_console(s.app); });
  t2.join();
  EXPECT_EQ(wake->pending(), 1u);
  s.with_window("main", [](auto& st) { EXPECT_EQ(st.reloads, 1); });
}

TEST(Probe, UserAgentCarriesTheDesktopToken) {
  EXPECT_EQ(probe_user_agent("0.3.6"), "Velmora/0.3.6 VelmoraDesktop/0.3.6");
}

// The wait doubles until the limit: 3 s gives 6, 24 s would give 48 and is cut to 30, and 30 s
// stays as it is.
TEST(Probe, NextOfflineWait) {
  EXPECT_EQ(next_offline_wait(3s), 6s);
  EXPECT_EQ(next_offline_wait(24s), 30s);
  EXPECT_EQ(next_offline_wait(30s), 30s);
}
