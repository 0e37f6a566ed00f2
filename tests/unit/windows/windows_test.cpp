// Reveal rules: bringing the main and local windows to the front, the local window's pending
// route and the "navigate" event, and the console monitor's wake-up.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "common/threads.hpp"
#include "support/windows_test_support.hpp"

using namespace vmr;
using namespace vmr::testing;

namespace {

bool any_script_has(ShellFixture& s, const std::string& label, const std::vector<std::string>& parts) {
  bool found = false;
  s.with_window(label, [&](auto& st) {
    for (const auto& script : st.scripts) {
      bool all = true;
      for (const auto& p : parts) all = all && script.find(p) != std::string::npos;
      found = found || all;
    }
  });
  return found;
}

bool local_visible(ShellFixture& s) {
  if (!s.window("local")) return false;
  bool v = false;
  s.with_window("local", [&](auto& st) { v = st.visible && st.focused; });
  return v;
}

}  // namespace

TEST(Reveal, WhileOfflineShowsTheLocalWindowAndWakesTheMonitor) {
  ShellFixture s;
  auto wake = std::make_shared<WakeChannel>();
  s.shell->wake.set(wake);
  s.shell->offline.store(true);
  int main_shows = 0;
  s.with_window("main", [&](auto& st) { main_shows = st.show_calls; });

  reveal_app(s.app, "tray-open");

  EXPECT_TRUE(wake->wait_for(std::chrono::seconds(5)));
  ASSERT_TRUE(eventually([&] { return local_visible(s); }));
  s.with_window("local", [](auto& st) {
    EXPECT_EQ(st.url, kLocalPage);
    EXPECT_EQ(st.build.title, "Velmora · 这台电脑");
    EXPECT_EQ(st.build.inner_size.width, 980);
    EXPECT_EQ(st.build.inner_size.height, 660);
    ASSERT_TRUE(st.build.min_inner_size);
    EXPECT_EQ(st.build.min_inner_size->width, 820);
    EXPECT_EQ(st.build.min_inner_size->height, 560);
    EXPECT_FALSE(st.build.position);  // centred
    EXPECT_FALSE(st.build.visible);   // shown right after it was built
  });
  s.with_window("main", [&](auto& st) {
    EXPECT_EQ(st.show_calls, main_shows);
    EXPECT_FALSE(st.visible);
  });
}

TEST(Reveal, OnlineShowsTheMainWindow) {
  ShellFixture s;
  s.with_window("main", [](auto& st) { st.minimized = true; });
  reveal_app(s.app, "second-instance");
  ASSERT_TRUE(eventually([&] {
    bool v = false;
    s.with_window("main", [&](auto& st) { v = st.visible && st.focused && !st.minimized; });
    return v;
  }));
  EXPECT_FALSE(s.window("local"));
}

TEST(Reveal, ShowMainWindowRunsEveryStepEvenWhenOneFails) {
  ShellFixture s;
  s.with_window("main", [](auto& st) {
    st.minimized = true;
    st.fail_show = true;
  });
  show_main_window(*s.app);
  ASSERT_TRUE(eventually([&] {
    bool done = false;
    s.with_window("main", [&](auto& st) { done = st.focus_calls >= 1; });
    return done;
  }));
  s.with_window("main", [](auto& st) {
    EXPECT_EQ(st.unminimize_calls, 1);
    EXPECT_EQ(st.show_calls, 1);
    EXPECT_EQ(st.focus_calls, 1);
    EXPECT_FALSE(st.minimized);
  });
}

namespace {

// Runs in a process of its own (see below); the exit code tells what held.
int reveal_from_the_ui_thread() {
  // Threads named "second-instance" cannot start.
  ShellFixture s({.start_thread = [](const std::string& name, std::function<void()> body) -> Status {
    if (name == "second-instance") return fail_text("Resource temporarily unavailable (os error 11)");
    return spawn_thread(name, std::move(body));
  }});
  std::thread::id loop;
  s.harness->on_ui([&] {
    loop = std::this_thread::get_id();
    set_ui_thread_id(loop);
  });
  if (ui_thread_id() != loop) return 2;
  // The show is not done inline: it cannot happen before the UI thread is free again.
  int shows_during_call = -1;
  s.with_window("main", [&](auto& st) {
    int before = st.show_calls;
    reveal_app(s.app, "tray-click");
    shows_during_call = st.show_calls - before;
  });
  bool shown = eventually([&] {
    bool v = false;
    s.with_window("main", [&](auto& st) { v = st.visible; });
    return v;
  });
  // The hand-off thread carries the source label: when a thread of that name cannot start,
  // the line names it and nothing is shown.
  s.with_window("main", [](auto& st) { st.visible = false; });
  int shows_before = 0, shows_after = 0;
  s.with_window("main", [&](auto& st) { shows_before = st.show_calls; });
  s.harness->on_ui([&] { reveal_app(s.app, "second-instance"); });
  // The failed start is told at once (the line the caller checks); anything the call left for
  // the UI thread has run after one more turn there.
  s.harness->on_ui([] {});
  s.with_window("main", [&](auto& st) { shows_after = st.show_calls; });
  std::fprintf(stderr, "inline=%d shown=%d dropped=%d\n", shows_during_call, shown ? 1 : 0,
               shows_after == shows_before ? 1 : 0);
  return shows_during_call == 0 && shown && shows_after == shows_before ? 0 : 1;
}

}  // namespace

// The UI thread's identity is set once per process, so this runs in a process of its own
// where the test's event loop thread is the UI thread.
TEST(RevealDeathTest, FromTheUiThreadItReturnsAtOnceAndANamedThreadShowsTheWindow) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(reveal_from_the_ui_thread()), ::testing::ExitedWithCode(0),
              "\\[shell\\] 起线程失败（second-instance）：");
}

TEST(LocalWindow, AccountRouteBeforeTheWindowExistsIsTakenOnceAtStart) {
  ShellFixture s({.hidden = false});
  ASSERT_FALSE(s.window("local"));
  show_local_window(s.app, std::string("/accounts/acc-42"));
  ASSERT_TRUE(eventually([&] { return local_visible(s); }));
  // The "navigate" event went out before the page existed: nobody received it.
  s.with_window("local", [](auto& st) { EXPECT_TRUE(st.scripts.empty()); });
  // The page starts and takes the route; a second take answers null.
  auto first = s.harness->invoke("local", kLocalPage, "take_pending_route", "{}");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "\"/accounts/acc-42\"");
  auto second = s.harness->invoke("local", kLocalPage, "take_pending_route", "{}");
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.body, "null");
}

TEST(LocalWindow, OpenWindowWithAListeningPageReceivesNavigate) {
  ShellFixture s({.hidden = false});
  show_local_window(s.app, std::nullopt);
  ASSERT_TRUE(eventually([&] { return local_visible(s); }));
  ASSERT_TRUE(s.listen("local", kLocalPage, "navigate"));
  s.with_window("local", [](auto& st) { st.visible = false; });

  show_local_window(s.app, std::string("/jobs"));
  ASSERT_TRUE(eventually([&] { return any_script_has(s, "local", {"\"navigate\"", "\"/jobs\""}); }));
  EXPECT_TRUE(eventually([&] { return local_visible(s); }));
  // The main window's page hears nothing of it.
  EXPECT_FALSE(any_script_has(s, "main", {"\"navigate\""}));
  // The page clears the slot after navigating.
  EXPECT_EQ(s.harness->invoke("local", kLocalPage, "take_pending_route", "{}").body, "\"/jobs\"");
  EXPECT_EQ(s.harness->invoke("local", kLocalPage, "take_pending_route", "{}").body, "null");
}

TEST(LocalWindow, NoRouteLeavesAnEarlierPendingRoute) {
  ShellFixture s({.hidden = false});
  show_local_window_now(s.app, std::string("/jobs"));
  show_local_window_now(s.app, std::nullopt);
  EXPECT_EQ(s.state->pending_local_route.get(), std::optional<std::string>("/jobs"));
  show_local_window_now(s.app, std::string("/"));
  EXPECT_EQ(s.state->pending_local_route.get(), std::optional<std::string>("/"));
}

TEST(LocalWindow, IsBuiltOnceEvenWhenFirstCallsRace) {
  ShellFixture s({.hidden = false});
  std::promise<void> go;
  std::shared_future<void> start = go.get_future().share();
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      start.wait();
      show_local_window_now(s.app, std::nullopt);
    });
  go.set_value();
  for (auto& t : threads) t.join();
  ASSERT_TRUE(eventually([&] {
    bool all = false;
    s.with_window("local", [&](auto& st) { all = st.show_calls == 8; });
    return all;
  }));
  int locals = 0;
  for (auto& w : s.app->windows()) locals += w.label() == "local";
  EXPECT_EQ(locals, 1);
}

TEST(LocalWindow, AdmitsOnlyItsOwnLocalPages) {
  ShellFixture s({.hidden = false});
  show_local_window_now(s.app, std::nullopt);
  auto w = s.app->get_window("local");
  ASSERT_TRUE(w);
  s.harness->on_ui([&] {
    (void)w.navigate(*Url::parse("https://console.example.test/"));
    (void)w.navigate(*Url::parse("http://localhost/index.html"));
    (void)w.navigate(*Url::parse("vmr-app://localhost/index.html#/jobs"));
  });
  s.with_window("local", [](auto& st) {
    EXPECT_THAT(st.navigations, ::testing::ElementsAre(kLocalPage, "vmr-app://localhost/index.html#/jobs"));
  });
}

TEST(WakeShell, SendsOneWakeWhenTheMonitorListens) {
  ShellFixture s({.hidden = false});
  s.shell->wake.set(nullptr);
  wake_shell(*s.app);  // no sender yet: nothing happens
  auto wake = std::make_shared<WakeChannel>();
  s.shell->wake.set(wake);
  EXPECT_FALSE(wake->wait_for(std::chrono::milliseconds(1)));
  wake_shell(*s.app);
  EXPECT_TRUE(wake->wait_for(std::chrono::seconds(1)));
  EXPECT_FALSE(wake->wait_for(std::chrono::milliseconds(1)));
}
