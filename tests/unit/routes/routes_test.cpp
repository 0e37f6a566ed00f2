// Console routes, deep links and the shortcut on the headless backend.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "routes/routes.hpp"
#include "common/threads.hpp"
#include "support/windows_test_support.hpp"

using namespace vmr;
using namespace vmr::testing;

namespace {

// Builds ids of an exact length, to test both sides of a limit: 64 and 65 for path ids, 512 and
// 513 for the sign-in state.
std::string id_of(size_t n) { return std::string(n, 'a'); }

// What open_route and the deep links did to the other areas: the windows they showed (the
// local window with the route it was given), the console monitor's wake channel, and the
// sign-in callbacks handed on (with the thread that handed each).
struct Observed {
  ShellFixture& s;
  int main_shows_before = 0;
  unsigned wakes_before = 0;
  // Guards the two lists below: the hook fills them on whichever thread delivers a callback, while
  // the test reads them from its own.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, std::optional<std::string>>> callbacks;
  std::vector<std::string> callback_threads;

  // Takes the starting counts and replaces the sign-in hook, so it has to be built before the
  // action under test. Shows and wakes caused by the fixture's own set-up are then left out of the
  // results.
  explicit Observed(ShellFixture& f) : s(f) {
    main_shows_before = main_show_calls();
    wakes_before = s.shell->wake.get()->pending();
    auto h = s.app->find_managed_state<RouteHooks>();
    EXPECT_TRUE(h);
    // Records the call instead of carrying out a sign-in. The thread name is read here because the
    // hook runs on the caller's thread.
    h->deliver_auth_callback = [this](vfw::AppHandle, std::string st, std::optional<std::string> code) {
      std::lock_guard lk(mu);
      callbacks.emplace_back(st, code);
      callback_threads.push_back(current_thread_name());
      cv.notify_all();
    };
  }
  int main_show_calls() { return s.window_state("main").show_calls; }
  // Shows of the main window since the start (after the window work queued so far ran).
  int main_shows() { return main_show_calls() - main_shows_before; }
  // The subtraction is unsigned: if the pending count fell below its starting value, the result
  // would wrap to a huge number and not to a negative one.
  unsigned wakes() { return s.shell->wake.get()->pending() - wakes_before; }
  // Whether the local window was shown, and the route it was given.
  bool local_shown() {
    // The window may not have been created yet, which counts as not shown, so its state is looked
    // up after this check.
    if (!s.window("local")) return false;
    return s.window_state("local").show_calls > 0;
  }
  std::optional<std::string> local_route() { return s.state->pending_local_route.get(); }
  bool wait_callbacks(size_t n) {
    std::unique_lock lk(mu);
    // The predicate is tested before sleeping, so callbacks that came before the wait still count.
    // The result is false if fewer than n arrived within five seconds.
    return cv.wait_for(lk, std::chrono::seconds(5), [&] { return callbacks.size() >= n; });
  }
};

}  // namespace

// The path must match a known route exactly, case included, and an id in it may have at most 64
// characters. A query may have at most 256, counted without the question mark, from a narrow ASCII
// set that leaves out "+", "#" and a second "?". An empty query is dropped with its mark:
// "/dashboard?" becomes "/dashboard".
TEST(SanitizeRoute, Table) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {"/tasks", "/tasks"},
      {"/dashboard", "/dashboard"},
      {"/tasks/Ab-9_z", "/tasks/Ab-9_z"},
      {"/tasks/", std::nullopt},
      {"//tasks", std::nullopt},
      {"tasks", std::nullopt},
      {"/", std::nullopt},
      {"", std::nullopt},
      {"/tasks/1/edit", std::nullopt},
      {"/tasks/" + id_of(64), "/tasks/" + id_of(64)},
      {"/tasks/" + id_of(65), std::nullopt},
      {"/contents/new", "/contents/new"},
      {"/contents/x1", "/contents/x1"},
      {"/settings/sensitive-words", "/settings/sensitive-words"},
      {"/settings/other", std::nullopt},
      {"/accounts/abc", std::nullopt},
      {"/review/1", std::nullopt},
      {"/tasks/..", std::nullopt},
      {"/tasks/a b", std::nullopt},
      {"/Tasks", std::nullopt},
      {"/dashboard?", "/dashboard"},
      {"/dashboard?" + std::string(256, 'q'), "/dashboard?" + std::string(256, 'q')},
      {"/dashboard?" + std::string(257, 'q'), std::nullopt},
      {"/tasks?status=failed&page=2.5%20", "/tasks?status=failed&page=2.5%20"},
      {"/tasks?a b", std::nullopt},
      {"/tasks?a#b", std::nullopt},
      {"/tasks?a+b", std::nullopt},
      {"/tasks?a?b", std::nullopt},
      {"/tasks?\xc3\xa9", std::nullopt},
      {"/tasks/\xc3\xa9", std::nullopt},
      {"/bogus?x=1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_route(c.in), c.out) << c.in;
}

TEST(ConsoleUrlForRoute, ResolvesAgainstTheConsole) {
  struct Case {
    const char *console, *route, *url;
  } cases[] = {
      {"https://console.example.test/", "/dashboard", "https://console.example.test/dashboard"},
      {"https://console.example.test", "/tasks/7?x=1", "https://console.example.test/tasks/7?x=1"},
      {"http://127.0.0.1:47880", "/contents/new", "http://127.0.0.1:47880/contents/new"},
      {"https://h.example/app/index", "/settings/logs", "https://h.example/app/settings/logs"},
  };
  for (const auto& c : cases) {
    Shell shell(*Url::parse(c.console), nullptr, nullptr, std::nullopt);
    EXPECT_EQ(console_url_for_route(shell, c.route).to_string(), c.url) << c.console << " " << c.route;
  }
}

TEST(OpenRoute, RefusedRouteDoesNothing) {
  ShellFixture s({.hidden = false});
  Observed seen(s);
  open_route(s.app, "/tasks/../../etc");
  open_route(s.app, "/nope");
  // A refused route must leave no trace: nothing stored for later, neither window shown and no
  // wake sent.
  EXPECT_FALSE(s.shell->pending_console_route.get());
  EXPECT_EQ(seen.main_shows(), 0);
  EXPECT_FALSE(seen.local_shown());
  EXPECT_EQ(seen.wakes(), 0u);
}

TEST(OpenRoute, OfflineStoresShowsLocalAndWakes) {
  ShellFixture s({.hidden = false});
  Observed seen(s);
  s.shell->offline.store(true);
  open_route(s.app, "/tasks?x=1");
  EXPECT_EQ(s.shell->pending_console_route.get(), "/tasks?x=1");
  EXPECT_TRUE(seen.local_shown());
  // The local window opens without a route of its own; the requested one waits in
  // pending_console_route for the console.
  EXPECT_EQ(seen.local_route(), std::nullopt);
  EXPECT_EQ(seen.wakes(), 1u);
  EXPECT_EQ(seen.main_shows(), 0);
}

TEST(OpenRoute, ShownAndSignedInNavigatesAtOnce) {
  ShellFixture s({.hidden = false});
  Observed seen(s);
  s.shell->console_shown.store(true);
  s.shell->view.set(ShellView::signed_in());
  // An older waiting route is planted to show that the direct path neither overwrites nor clears
  // it.
  s.shell->pending_console_route.set("/calendar");
  open_route(s.app, "/contents/new");
  EXPECT_EQ(s.shell->pending_console_route.get(), "/calendar");
  // The navigation may happen after open_route returns, so the test polls. It searches the whole
  // list because the window can have other navigations recorded too.
  ASSERT_TRUE(eventually([&] {
    bool found = false;
    s.with_window("main", [&](auto& st) {
      for (auto& n : st.navigations) found = found || n == "https://console.example.test/contents/new";
    });
    return found;
  }));
  EXPECT_EQ(seen.main_shows(), 1);
}

TEST(OpenRoute, OtherwiseKeptForTheConsoleAndMainShown) {
  // Both rounds are signed out, so a console that is already on screen is not enough to navigate
  // at once: the route has to wait for the sign-in.
  for (bool shown : {false, true}) {
    ShellFixture s({.hidden = false});
    Observed seen(s);
    s.shell->console_shown.store(shown);
    s.shell->view.set(ShellView::signed_out());
    open_route(s.app, "/review");
    EXPECT_EQ(s.shell->pending_console_route.get(), "/review");
    // Reading the count first lets queued window work run, so a navigation wrongly queued by
    // open_route would be visible to the loop below.
    EXPECT_EQ(seen.main_shows(), 1);
    s.with_window("main", [](auto& st) {
      for (auto& n : st.navigations) EXPECT_EQ(n.find("review"), std::string::npos) << n;
    });
  }
}

// An empty expectation means the link has no effect of that kind. Values are percent-decoded and
// then checked: "%2Ftasks%3Fa%3D1" becomes "/tasks?a=1" and passes as a route, while the state
// "a%2Bb" becomes "a+b" and is refused. A callback needs a state plus a code or an error; when an
// error is present, even an empty one, the code is withheld.
TEST(DeepLink, Table) {
  struct Case {
    std::string link;
    std::optional<std::string> local;                                      // local window route
    std::optional<std::string> pending;                                    // console route kept
    std::optional<std::pair<std::string, std::optional<std::string>>> cb;  // auth callback
  } cases[] = {
      {"velmora://accounts/acc_1", "/accounts/acc_1", {}, {}},
      {"velmora://accounts//acc_1//", "/accounts/acc_1", {}, {}},
      {"velmora://accounts/a%20b", {}, {}, {}},
      {"velmora://accounts/" + id_of(65), {}, {}, {}},
      {"velmora://Accounts/acc_1", {}, {}, {}},
      {"velmora://ACCOUNTS/acc_1", {}, {}, {}},
      {"velmora://%61ccounts/acc_1", {}, {}, {}},
      {"velmora://%6Fpen?path=%2Ftasks", {}, {}, {}},
      {"velmora://accounts/a/b", {}, {}, {}},
      {"velmora://open?path=%2Ftasks", {}, "/tasks", {}},
      {"velmora://open/?path=/tasks/9", {}, "/tasks/9", {}},
      {"velmora://open?path=%2Ftasks%3Fa%3D1", {}, "/tasks?a=1", {}},
      {"velmora://open?path=/tasks/../x", {}, {}, {}},
      {"velmora://open?path=/tasks+x", {}, {}, {}},
      {"velmora://open/x?path=/tasks", {}, {}, {}},
      {"velmora://open?other=/tasks", {}, {}, {}},
      {"velmora://open?path=%FF%FE", {}, {}, {}},
      {"velmora://auth/callback?state=s1&code=c-1.~_", {}, {}, std::make_pair("s1", std::optional<std::string>("c-1.~_"))},
      {"velmora://auth/callback/?state=s1&error=denied&code=c", {}, {}, std::make_pair("s1", std::nullopt)},
      {"velmora://auth/callback?state=s1&error=", {}, {}, std::make_pair("s1", std::nullopt)},
      {"velmora://auth/callback?state=" + id_of(512) + "&code=c", {}, {}, std::make_pair(id_of(512), std::optional<std::string>("c"))},
      {"velmora://auth/callback?state=" + id_of(513) + "&code=c", {}, {}, {}},
      {"velmora://auth/callback?state=a%2Bb&code=c", {}, {}, {}},
      {"velmora://auth/callback?state=s1", {}, {}, {}},
      {"velmora://auth/callback?code=c", {}, {}, {}},
      {"velmora://auth/other?state=s&code=c", {}, {}, {}},
      {"velmora://elsewhere/x", {}, {}, {}},
      {"other://open?path=/tasks", {}, {}, {}},
      {"velmora:open?path=/tasks", {}, {}, {}},
      {"not a link", {}, {}, {}},
  };
  for (const auto& c : cases) {
    // Each link gets a fresh fixture, so a route or window left by one case cannot satisfy or
    // spoil the next.
    ShellFixture s({.hidden = false});
    Observed seen(s);
    // Called directly and not through the event, so the effects can be checked right after it
    // returns, without polling.
    handle_deep_link(s.app, c.link);
    EXPECT_EQ(s.shell->pending_console_route.get(), c.pending) << c.link;
    EXPECT_EQ(seen.local_shown(), c.local.has_value()) << c.link;
    EXPECT_EQ(seen.local_route(), c.local) << c.link;
    std::lock_guard lk(seen.mu);
    // The whole list is compared, so a callback delivered twice fails as well as a wrong one.
    if (c.cb) EXPECT_EQ(seen.callbacks, (std::vector<std::pair<std::string, std::optional<std::string>>>{*c.cb})) << c.link;
    else EXPECT_TRUE(seen.callbacks.empty()) << c.link;
  }
}

TEST(DeepLinkEvent, ArrayOfLinksHandledInOrderOnTheDeepLinkThread) {
  ShellFixture s({.hidden = false});
  Observed seen(s);
  // From the UI thread, as the facility raises it.
  s.harness->on_ui([&] {
    on_deep_link_event(s.app, R"(["velmora://auth/callback?state=a1&code=c","velmora://accounts/a2",)"
                              R"("velmora://auth/callback?state=a3&code=c"])");
  });
  // Two callbacks are enough to wait for: the accounts link in the middle produces none, and the
  // second callback comes from the last link.
  ASSERT_TRUE(seen.wait_callbacks(2));
  {
    std::lock_guard lk(seen.mu);
    EXPECT_EQ(seen.callbacks, (std::vector<std::pair<std::string, std::optional<std::string>>>{{"a1", "c"}, {"a3", "c"}}));
    EXPECT_THAT(seen.callback_threads, ::testing::Each(std::string("deep-link")));
  }
  // The link between them was handled before the last one.
  EXPECT_EQ(seen.local_route(), "/accounts/a2");
}

TEST(DeepLinkEvent, HostsAreJudgedAsWritten) {
  ShellFixture s({.hidden = false});
  Observed seen(s);
  // One thread handles the links in order: once the last has acted, the others were judged.
  on_deep_link_event(s.app, R"(["velmora://ACCOUNTS/a1","velmora://%61ccounts/a2","velmora://%6Fpen?path=%2Ftasks",)"
                            R"("velmora://accounts/a3"])");
  // Waits for both effects, since the route can be stored before the window is shown.
  ASSERT_TRUE(eventually([&] { return seen.local_route() == "/accounts/a3" && seen.local_shown(); }));
  // An empty turn on the UI thread lets window work queued earlier finish before the shows are
  // counted.
  s.harness->on_ui([] {});
  // Exactly one show, from the last link. Had an upper-case or percent-encoded host been
  // normalised to "accounts", there would be more.
  EXPECT_EQ(s.window_state("local").show_calls, 1);
  EXPECT_EQ(seen.main_shows(), 0);
  EXPECT_EQ(s.shell->pending_console_route.get(), std::nullopt);
}

TEST(DeepLinkEvent, PayloadsThatAreNotArraysOfUrlsAreDropped) {
  ShellFixture s({.hidden = false});
  Observed seen(s);
  // One bad element drops the whole array: the valid link beside the 5, or beside "no url", must
  // not be handled either. A bare string holding a valid link is refused because it is not an
  // array.
  for (const char* payload :
       {"", "{}", "\"velmora://auth/callback?state=a&code=c\"", R"(["velmora://auth/callback?state=a&code=c", 5])",
        R"(["velmora://auth/callback?state=a&code=c", "no url"])", "[", R"(["velmora://auth/callback?state=a&code=c")"}) {
    on_deep_link_event(s.app, payload);
  }
  // A valid event afterwards is handled: the earlier ones left nothing behind.
  on_deep_link_event(s.app, R"(["velmora://auth/callback?state=last&code=c"])");
  ASSERT_TRUE(seen.wait_callbacks(1));
  std::lock_guard lk(seen.mu);
  // Links are handled in order, so a callback from an earlier payload would stand before "last" in
  // this list and fail the comparison.
  EXPECT_EQ(seen.callbacks, (std::vector<std::pair<std::string, std::optional<std::string>>>{{"last", "c"}}));
}

// Set-up registered the shortcut already; the tests below register it themselves.
static void forget_shortcuts(vfw::headless::RecordingShortcut& sc) {
  // The map is shared with the facility, so it is cleared under its lock. Without this, the entry
  // from set-up would satisfy the check for a new registration.
  std::lock_guard lk(sc.mu);
  sc.registered.clear();
}

TEST(Shortcut, PressOpensNewContentOnItsThreadReleaseDoesNothing) {
  ShellFixture s({.hidden = false});
  Observed seen(s);
  auto sc = std::static_pointer_cast<vfw::headless::RecordingShortcut>(s.app->facilities().impls.global_shortcut);
  forget_shortcuts(*sc);
  ASSERT_TRUE(register_shortcut(s.app));
  std::function<void()> press;
  {
    std::lock_guard lk(sc->mu);
    ASSERT_EQ(sc->registered.count(kNewContentShortcut), 1u);
    // The handler is copied out and run after the lock is released, so it cannot block on this
    // mutex if it reaches back into the facility.
    press = sc->registered[kNewContentShortcut];
  }
  on_shortcut(s.app, /*pressed=*/false);
  EXPECT_EQ(seen.main_shows(), 0);
  s.harness->on_ui(press);
  // The press hands its work to another thread, so the show is polled for. The release before it
  // was already checked to show nothing.
  ASSERT_TRUE(eventually([&] { return seen.main_shows() == 1; }));
  EXPECT_EQ(s.shell->pending_console_route.get(), "/contents/new");
}

TEST(Shortcut, RegistrationFailureIsReported) {
  ShellFixture s({.hidden = false});
  auto sc = std::static_pointer_cast<vfw::headless::RecordingShortcut>(s.app->facilities().impls.global_shortcut);
  forget_shortcuts(*sc);
  // Set after the fixture is built, so set-up's own registration goes through and just the one
  // below fails.
  sc->fail = true;
  EXPECT_FALSE(register_shortcut(s.app));
}
