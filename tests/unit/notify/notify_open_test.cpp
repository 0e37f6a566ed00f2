// Notification-open: where a notification's route goes (console page event, pending route,
// main window), the toast click and delivery when the main window gains focus.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "notify/notify.hpp"
#include "notify/notify_open.hpp"
#include "support/windows_test_support.hpp"

using namespace vmr;
using namespace vmr::testing;

namespace {

// Keeps just the scripts that carry the notification-open event, so anything else the window was
// given does not disturb the counts. The result is a copy in the window's order, which lets tests
// index it. It is also empty if with_window never runs the callback.
std::vector<std::string> main_scripts(ShellFixture& s) {
  std::vector<std::string> out;
  s.with_window("main", [&](auto& st) {
    for (const auto& script : st.scripts)
      if (script.find(kNotificationOpenEvent) != std::string::npos) out.push_back(script);
  });
  return out;
}

// Starts from false, so a window whose callback is not run counts as not visible.
bool main_visible(ShellFixture& s) {
  bool v = false;
  s.with_window("main", [&](auto& st) { v = st.visible; });
  return v;
}

// Sets both conditions for sending the event straight to the page: the console is shown and the
// view is signed in. With either one missing, the route becomes pending instead, as the case table
// of the local-page test shows.
void console_on_screen(ShellFixture& s) {
  s.shell->console_shown = true;
  s.shell->view.set(ShellView::signed_in());
}

// The last notification lives in process-wide values, so it outlasts a ShellFixture and would leak
// from one test into the next. Tests declare this guard before the fixture: destruction runs in
// reverse order, so the second clearing comes after the fixture is gone.
struct Clean {
  Clean() { process_values().last_notification.set(std::nullopt); }
  ~Clean() { process_values().last_notification.set(std::nullopt); }
};

}  // namespace

TEST(NotificationOpenScript, CarriesTheEventAndTheRouteAsJsonLiterals) {
  struct Case {
    std::optional<std::string> route;
    std::string literal;
  };
  // The third expected literal comes from the JSON encoder itself. The test therefore demands the
  // encoder's output for quotes, the closing tag and U+2028, without fixing how each one is
  // escaped.
  const std::vector<Case> cases = {
      {"/tasks/42", "\"/tasks/42\""},
      {std::nullopt, "null"},
      // A route that tries to end the string and the script stays one JSON string.
      {"/x\");alert(1);//</script>\u2028", vfw::Json("/x\");alert(1);//</script>\u2028").dump()},
  };
  for (const auto& c : cases) {
    auto script = notification_open_script(c.route);
    EXPECT_THAT(script, ::testing::HasSubstr("var n=\"velmora:notification-open\";")) << script;
    // The match includes "var r=" and the closing semicolon, so the literal must be the whole
    // value. A missing route has to give var r=null; and not the quoted text "null".
    EXPECT_THAT(script, ::testing::HasSubstr("var r=" + c.literal + ";")) << script;
    EXPECT_THAT(script, ::testing::HasSubstr("cancelable:true"));
    EXPECT_THAT(script, ::testing::HasSubstr("detail:{route:r}"));
    EXPECT_THAT(script, ::testing::HasSubstr("window.location.assign(r)"));
  }
}

TEST(OpenNotificationTarget, OfflineKeepsTheRoutePendingAndShowsNothing) {
  ShellFixture s;
  s.shell->offline = true;
  // The console is shown and signed in here, so being offline is the one thing that can hold back
  // the event and the window.
  s.shell->console_shown = true;
  s.shell->view.set(ShellView::signed_in());
  // An earlier route is put in place to show that a new one replaces it: /old must give way to
  // /tasks/7.
  s.shell->pending_console_route.set(std::string("/old"));
  open_notification_target(s.app, std::string("/tasks/7"));
  EXPECT_EQ(s.shell->pending_console_route.with([](auto& r) { return r; }), std::optional<std::string>("/tasks/7"));
  EXPECT_FALSE(main_visible(s));
  EXPECT_TRUE(main_scripts(s).empty());

  // Without a route the earlier pending route stays.
  open_notification_target(s.app, std::nullopt);
  EXPECT_EQ(s.shell->pending_console_route.with([](auto& r) { return r; }), std::optional<std::string>("/tasks/7"));
}

TEST(OpenNotificationTarget, ConsoleOnScreenGetsTheEventAndTheWindowComesForward) {
  ShellFixture s;
  console_on_screen(s);
  open_notification_target(s.app, std::string("/tasks/9"));
  auto scripts = main_scripts(s);
  // Stops the test here if the count is wrong, because the next line indexes the list.
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_EQ(scripts[0], notification_open_script(std::string("/tasks/9")));
  EXPECT_TRUE(main_visible(s));
  // A route handed to the page must not stay pending as well, or it could be opened a second time.
  EXPECT_FALSE(s.shell->pending_console_route.with([](auto& r) { return r.has_value(); }));
}

TEST(OpenNotificationTarget, LocalPageOrNotSignedInMakesThePendingRouteAndShowsMain) {
  struct Case {
    bool console_shown;
    ShellView view;
  };
  // Three of the four combinations of the two conditions. The fourth, shown and signed in, is the
  // one where the page gets the event.
  const std::vector<Case> cases = {
      {false, ShellView::signed_in()},
      {true, ShellView::signed_out()},
      {false, ShellView::signed_out()},
  };
  for (const auto& c : cases) {
    // A new fixture for each case, so that a pending route or a visible window from the case
    // before cannot satisfy the checks.
    ShellFixture s;
    s.shell->console_shown = c.console_shown;
    s.shell->view.set(c.view);
    open_notification_target(s.app, std::string("/contents/new"));
    EXPECT_EQ(s.shell->pending_console_route.with([](auto& r) { return r; }),
              std::optional<std::string>("/contents/new"));
    EXPECT_TRUE(main_visible(s));
    EXPECT_TRUE(main_scripts(s).empty());
  }
}

TEST(NotificationClick, EmptiesTheRecordAndOpensItsOwnRouteOnTheClickThread) {
  Clean clean;
  ShellFixture s;
  // The record names /other while the click action below is built with /tasks/3. Seeing /tasks/3
  // pending proves that the route comes from the action and not from the record.
  process_values().last_notification.set(
      LastNotification{LastNotification::Kind::Routed, std::string("/other"), std::chrono::steady_clock::now()});
  auto click = notification_click_action(s.app, std::string("/tasks/3"));
  click();
  // Checked without waiting: the record must already be empty when click() returns. The route and
  // the window may follow later, so those checks poll.
  EXPECT_FALSE(process_values().last_notification.with([](auto& r) { return r.has_value(); }));
  ASSERT_TRUE(eventually([&] {
    return s.shell->pending_console_route.with([](auto& r) { return r == std::optional<std::string>("/tasks/3"); });
  }));
  EXPECT_TRUE(eventually([&] { return main_visible(s); }));
}

TEST(NotificationFocus, ARecentRoutedRecordIsDeliveredOnce) {
  Clean clean;
  ShellFixture s;
  console_on_screen(s);
  // A routed record may have no route. The kind alone makes it deliverable, and the script then
  // carries null.
  process_values().last_notification.set(
      LastNotification{LastNotification::Kind::Routed, std::nullopt, std::chrono::steady_clock::now()});
  s.fire("main", vfw::WindowEventKind::Focused);
  ASSERT_TRUE(eventually([&] { return main_scripts(s).size() == 1; }));
  EXPECT_EQ(main_scripts(s)[0], notification_open_script(std::nullopt));
  EXPECT_FALSE(process_values().last_notification.with([](auto& r) { return r.has_value(); }));

  // A second focus finds the record empty; a routed record shown after it is delivered again,
  // so the count of scripts tells whether the second focus delivered anything.
  s.fire("main", vfw::WindowEventKind::Focused);
  process_values().last_notification.set(
      LastNotification{LastNotification::Kind::Routed, std::string("/tasks/1"), std::chrono::steady_clock::now()});
  s.fire("main", vfw::WindowEventKind::Focused);
  // Waits for at least two and then requires exactly two, so a surplus script shows up as a wrong
  // count and not as a timeout.
  ASSERT_TRUE(eventually([&] { return main_scripts(s).size() >= 2; }));
  auto scripts = main_scripts(s);
  ASSERT_EQ(scripts.size(), 2u);
  EXPECT_EQ(scripts[1], notification_open_script(std::string("/tasks/1")));
}

TEST(NotificationFocus, PlainOrStaleRecordsDeliverNothingAndAreTakenOut) {
  Clean clean;
  // Taken once before the loop. Time spent on earlier cases can only make the stale record older,
  // never bring it back within the limit.
  const auto now = std::chrono::steady_clock::now();
  struct Case {
    const char* name;
    LastNotification record;
  };
  // Each record has one reason to be refused: the first is fresh but plain, the second is routed
  // but 121 seconds old.
  const std::vector<Case> cases = {
      {"plain after routed", {LastNotification::Kind::Plain, std::nullopt, now}},
      {"routed 121 s old", {LastNotification::Kind::Routed, std::string("/tasks/5"), now - std::chrono::seconds(121)}},
  };
  for (const auto& c : cases) {
    ShellFixture s;
    console_on_screen(s);
    process_values().last_notification.set(c.record);
    s.fire("main", vfw::WindowEventKind::Focused);
    // Refused records are taken out too, and by the time fire returns. Otherwise a later focus
    // would meet them again.
    EXPECT_FALSE(process_values().last_notification.with([](auto& r) { return r.has_value(); })) << c.name;
    // A fresh routed record proves the focus handling has run: only its script may appear.
    process_values().last_notification.set(
        LastNotification{LastNotification::Kind::Routed, std::string("/mark"), std::chrono::steady_clock::now()});
    s.fire("main", vfw::WindowEventKind::Focused);
    ASSERT_TRUE(eventually([&] { return !main_scripts(s).empty(); })) << c.name;
    auto scripts = main_scripts(s);
    // Had the refused record been delivered, its script would stand beside the /mark script and
    // the count would be two.
    ASSERT_EQ(scripts.size(), 1u) << c.name;
    EXPECT_EQ(scripts[0], notification_open_script(std::string("/mark"))) << c.name;
  }
}

TEST(ToastIdentity, BuildTreeSendsNoDesktopEntryInstalledSendsTheIdentifier) {
  TempDir build, installed;
  // The cache file beside the program is what marks a build tree. The program file itself is never
  // created in either folder, so the answer depends on the folder's contents.
  write_file(build.path / "CMakeCache.txt", "# cache\n");
  EXPECT_EQ(toast_desktop_entry(build.path / "velmora-helper", "com.velmora.helper"), std::nullopt);
  EXPECT_EQ(toast_desktop_entry(installed.path / "velmora-helper", "com.velmora.helper"),
            std::optional<std::string>("com.velmora.helper"));
}

TEST(ToastIdentity, SetUpHandsTheNotifierTheSenderOfEveryToast) {
  ShellFixture s({.hidden = false});
  // The expected value is worked out for the running test program, so the test holds whether or
  // not a cache file lies beside it. No desktop entry reaches the sender as an empty string.
  const auto expected = toast_desktop_entry(std::filesystem::read_symlink("/proc/self/exe"), s.app->identifier());
  // The sender is read under the notifier's own mutex, which stays held until the test ends.
  std::lock_guard lk(s.notifier->mu);
  EXPECT_EQ(s.notifier->sender.desktop_entry, expected.value_or(""));
  EXPECT_EQ(s.notifier->sender.default_action_label, "打开");
}
