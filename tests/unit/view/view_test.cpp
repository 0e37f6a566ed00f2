// The main window's view state: its JSON form, emit_view, load_local_page and shell_view.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "commands/guards.hpp"
#include "support/windows_test_support.hpp"

using namespace vmr;
using namespace vmr::testing;

// The dumped text is compared, so key order matters. A phase carries only its own fields, but
// signed_out keeps its message key even when there is no message, as null. The waiting case uses
// 18446744073709551615, the largest unsigned 64-bit value, to show that expires_in is not turned
// into a negative or rounded number.
TEST(ShellViewJson, EveryPhaseInKeyOrder) {
  struct Case {
    ShellView view;
    const char* json;
  } cases[] = {
      {ShellView::loading(), R"({"phase":"loading"})"},
      {ShellView::offline(), R"({"phase":"offline"})"},
      {ShellView::signed_out(), R"({"phase":"signed_out","message":null})"},
      {ShellView::signed_out("会话已过期，请重新登录"), R"({"phase":"signed_out","message":"会话已过期，请重新登录"})"},
      {ShellView::starting(), R"({"phase":"starting"})"},
      {ShellView::waiting("ABCD-1234", "https://console.example.test/device?code=ABCD-1234", 18446744073709551615u),
       R"({"phase":"waiting","display_code":"ABCD-1234","verification_uri":"https://console.example.test/device?code=ABCD-1234","expires_in":18446744073709551615})"},
      {ShellView::cancelled("登录已取消"), R"({"phase":"cancelled","message":"登录已取消"})"},
      {ShellView::finishing(), R"({"phase":"finishing"})"},
      {ShellView::signed_in(), R"({"phase":"signed_in"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(view_json(c.view).dump(), c.json) << c.json;
}

TEST(EmitView, ReplacesTheViewAndTellsOnlyTheMainWindow) {
  ShellFixture s({.hidden = false});
  // The second window must exist and listen to the same event, or its empty script list further
  // down would prove nothing.
  show_local_window_now(s.app, std::nullopt);
  ASSERT_TRUE(s.listen("main", kShellPage, "shell://view"));
  s.listen("local", kLocalPage, "shell://view");  // listening elsewhere does not matter
  // The view before anything has been emitted.
  EXPECT_EQ(current_view(*s.shell), ShellView::loading());

  emit_view(*s.app, ShellView::waiting("WXYZ", "https://console.example.test/a", 600));
  EXPECT_EQ(current_view(*s.shell), ShellView::waiting("WXYZ", "https://console.example.test/a", 600));
  emit_view(*s.app, ShellView::signed_out());
  // The same view again sends the event again.
  emit_view(*s.app, ShellView::signed_out());
  EXPECT_EQ(current_view(*s.shell), ShellView::signed_out());

  std::vector<std::string> scripts, local_scripts;
  s.with_window("main", [&](auto& st) { scripts = st.scripts; });
  s.with_window("local", [&](auto& st) { local_scripts = st.scripts; });
  // One script for each emit_view call: waiting, signed_out, and signed_out repeated.
  ASSERT_EQ(scripts.size(), 3u);
  EXPECT_THAT(scripts[0], ::testing::HasSubstr(R"("shell://view",{"phase":"waiting","display_code":"WXYZ")"));
  EXPECT_THAT(scripts[1], ::testing::HasSubstr(R"("shell://view",{"phase":"signed_out","message":null})"));
  EXPECT_EQ(scripts[1], scripts[2]);
  EXPECT_TRUE(local_scripts.empty());
}

TEST(EmitView, ConcurrentSettersLeaveOneOfTheirViews) {
  ShellFixture s({.hidden = false});
  std::vector<std::thread> threads;
  // The lambda takes t by value, because the loop goes on changing it while earlier threads run.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      // Each thread has its own setter, so what they share is the view behind it.
      ViewSetter set(s.app);
      for (int i = 0; i < 200; ++i) set(ShellView::cancelled("t" + std::to_string(t)));
    });
  // All 800 sets are finished before the view is read.
  for (auto& th : threads) th.join();
  ShellView v = current_view(*s.shell);
  EXPECT_EQ(v.phase, ShellView::Phase::Cancelled);
  // Which thread writes last is not fixed, so any of the four tags is accepted. A mixed or damaged
  // message would not match.
  EXPECT_THAT(v.message.value_or(""), ::testing::MatchesRegex("t[0-3]"));
}

TEST(EmitView, ViewSetterHoldsTheApplicationUntilDropped) {
  ShellFixture s({.hidden = false});
  // A weak pointer lets the test count the owners without becoming one.
  std::weak_ptr<vfw::App> weak = s.app;
  auto setter = std::make_unique<ViewSetter>(s.app);
  (*setter)(ShellView::starting());
  (*setter)(ShellView::finishing());
  EXPECT_EQ(current_view(*s.shell), ShellView::finishing());
  long uses = weak.use_count();
  setter.reset();
  // The count is compared with the earlier one and not with a fixed number, since the fixture
  // holds handles of its own. Exactly one must go with the setter.
  EXPECT_EQ(weak.use_count(), uses - 1);
}

TEST(LoadLocalPage, OnlyWhenTheConsoleIsShown) {
  ShellFixture s({.hidden = false});
  // shell.html is shown: nothing happens, flags unchanged.
  s.shell->local_nav_expected.store(false);
  load_local_page(*s.app);
  EXPECT_FALSE(s.shell->local_nav_expected.load());
  EXPECT_FALSE(s.shell->console_shown.load());
  s.with_window("main", [](auto& st) {
    // The single navigation is the window's first load of shell.html; load_local_page has added
    // none.
    EXPECT_EQ(st.navigations.size(), 1u);
    EXPECT_EQ(st.reloads, 0);
  });

  // The console is shown: the flag is set before the navigation, which then happens.
  auto main = s.app->get_window("main");
  // This moves the window's address to the console, so that the later return to shell.html can be
  // observed.
  s.harness->on_ui([&] { (void)main.navigate(*Url::parse("https://console.example.test/home")); });
  s.shell->console_shown.store(true);
  bool flag_at_navigation = false;
  // The hook runs during the navigation, so it sees the flags as they stand at that moment.
  // Checking them only afterwards could not show that they were set first. Returning true lets the
  // navigation go ahead.
  s.with_window("main", [&](auto& st) {
    st.build.on_navigation = [&](const Url&) {
      flag_at_navigation = s.shell->local_nav_expected.load() && !s.shell->console_shown.load();
      return true;
    };
  });
  load_local_page(*s.app);
  // The navigation may finish after load_local_page returns, so the address is polled.
  ASSERT_TRUE(eventually([&] {
    std::string url;
    s.with_window("main", [&](auto& st) { url = st.url; });
    return url == kShellPage;
  }));
  EXPECT_TRUE(flag_at_navigation);
  // The local page's load start takes the flag back: the expected navigation has happened.
  EXPECT_FALSE(s.shell->local_nav_expected.load());
  EXPECT_FALSE(s.shell->console_shown.load());
}

TEST(LoadLocalPage, MissingMainWindowLeavesTheFlags) {
  // A shell whose main window was never built.
  vfw::Builder builder;
  // The states are managed but no window is created, so load_local_page finds the shell and no
  // main window.
  builder.setup([](vfw::AppHandle a) -> Status {
    a->manage(std::make_shared<AppState>(nullptr, default_settings()));
    a->manage(std::make_shared<Shell>(*Url::parse(kTestConsole), nullptr, nullptr, std::nullopt));
    return {};
  });
  auto context = build_shell_context(kTestConsole);
  ASSERT_TRUE(context);
  auto app = builder.build(std::move(*context), std::make_unique<vfw::headless::HeadlessBackend>(),
                           vfw::headless::make_recording_facilities());
  ASSERT_TRUE(app);
  vfw::headless::HeadlessHarness h(*app);
  h.wait_ready();
  auto shell = (*app)->find_managed_state<Shell>();
  // Puts the flags in the state where load_local_page would act if it had a window. They must stay
  // as they are, because a raised local_nav_expected would wait for a navigation that never comes.
  shell->console_shown.store(true);
  shell->local_nav_expected.store(false);
  load_local_page(**app);
  EXPECT_TRUE(shell->console_shown.load());
  EXPECT_FALSE(shell->local_nav_expected.load());
}

TEST(ShellViewCommand, AnswersTheViewVersionAndConsoleHost) {
  ShellFixture s({.hidden = false});
  // Moves away from the initial loading view, so the answer shows that the command reads the
  // current one.
  emit_view(*s.app, ShellView::signed_out());
  auto r = s.harness->invoke("main", kShellPage, "shell_view", "{}");
  EXPECT_EQ(r.status, 200);
  // The console is reported by host alone, without its scheme.
  EXPECT_EQ(r.body,
            R"({"view":{"phase":"signed_out","message":null},"version":"0.3.6","console_host":"console.example.test"})");
}

TEST(ShellViewCommand, RefusedOutsideTheMainWindowsLocalPage) {
  ShellFixture s({.hidden = false});
  show_local_window_now(s.app, std::nullopt);
  // Through the page bridge: never answered with the view.
  auto from_local = s.harness->invoke("local", kLocalPage, "shell_view", "{}");
  EXPECT_NE(from_local.status, 200);

  // The guard itself looks at the page the web view shows, not at what the call claims.
  auto call = [&](const std::string& label) {
    // Builds the call by hand, without the page bridge, and claims the shell page for whichever
    // label is given. The promise is captured by reference, which holds because get() below blocks
    // until the answer has arrived. That wait belongs on the test's thread, with only the dispatch
    // on the UI thread.
    std::promise<vfw::IpcResponse> done;
    auto fut = done.get_future();
    s.harness->on_ui([&] {
      vfw::Invoke inv(s.app, "shell_view", vfw::Json::object(), vfw::Caller{label, kShellPage, true},
                      [&](vfw::IpcResponse r) { done.set_value(std::move(r)); });
      // The dispatcher enforces the command's guard before its body runs.
      EXPECT_TRUE(dispatch_command(inv));
    });
    return fut.get();
  };
  auto local = call("local");
  // The claimed address is the right one, yet the call is refused because it comes from another
  // window.
  EXPECT_EQ(local.status, 400);
  EXPECT_EQ(local.body, "\"forbidden\"");

  // The main window on the console.
  auto main = s.app->get_window("main");
  s.harness->on_ui([&] { (void)main.navigate(*Url::parse("https://console.example.test/")); });
  auto console = call("main");
  EXPECT_EQ(console.status, 400);
  EXPECT_EQ(console.body, "\"forbidden\"");
  auto bridged = s.harness->invoke("main", "https://console.example.test/", "shell_view", "{}");
  EXPECT_NE(bridged.status, 200);

  // Its address unreadable.
  s.with_window("main", [](auto& st) { st.fail_url = true; });
  // A page that can't be identified is refused, just like a wrong one.
  EXPECT_EQ(call("main").body, "\"forbidden\"");

  // Back on shell.html (the program's own road back from the console): answered.
  s.with_window("main", [](auto& st) { st.fail_url = false; });
  s.harness->on_ui([&] { load_local_page(*s.app); });
  EXPECT_EQ(call("main").status, 200);
}

TEST(ShellPageGuard, LocalOriginOnly) {
  ShellFixture s({.hidden = false});
  auto main = s.app->get_window("main");
  struct Case {
    const char* url;
    bool passes;
  } cases[] = {
      {"vmr-app://localhost/shell.html", true},
      {"vmr-app://localhost/index.html?theme=dark", true},
      {"vmr-app://localhost.evil.test/shell.html", false},
      {"vmr-app://evil.test/shell.html", false},
      {"https://console.example.test/shell.html", false},
      {"http://localhost/shell.html", false},
  };
  for (const auto& c : cases) {
    // The address is written straight into the window's state, so no navigation handler takes part
    // and only the guard's own reading is tested.
    s.with_window("main", [&](auto& st) { st.url = c.url; });
    bool passes = false;
    s.harness->on_ui([&] { passes = check_shell_page_caller(*s.app, main).ok(); });
    EXPECT_EQ(passes, c.passes) << c.url;
  }
}
