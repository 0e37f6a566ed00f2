// Console routes, deep links and the shortcut on the headless backend.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "routes/routes.hpp"
#include "common/threads.hpp"
#include "support/windows_test_support.hpp"

using namespace vmr;
using namespace vmr::testing;

namespace {

std::string id_of(size_t n) { return std::string(n, 'a'); }

// Records what open_route and the deep links ask of the other areas.
struct RecordedHooks {
  std::mutex mu;
  std::vector<std::optional<std::string>> local_shows;
  int main_shows = 0, wakes = 0;
  std::vector<std::pair<std::string, std::optional<std::string>>> callbacks;
  std::condition_variable cv;
  int events = 0;

  void install(ShellFixture& s) {
    auto h = s.app->find_managed_state<RouteHooks>();
    ASSERT_TRUE(h);
    h->show_local_window = [this](vfw::AppHandle, std::optional<std::string> r) { note([&] { local_shows.push_back(r); }); };
    h->show_main_window = [this](vfw::App&) { note([&] { ++main_shows; }); };
    h->wake_shell = [this](vfw::App&) { note([&] { ++wakes; }); };
    h->deliver_auth_callback = [this](vfw::AppHandle, std::string st, std::optional<std::string> code) {
      note([&] { callbacks.emplace_back(st, code); });
    };
  }
  void note(const std::function<void()>& fn) {
    std::lock_guard lk(mu);
    fn();
    ++events;
    cv.notify_all();
  }
  bool wait_events(int n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(5), [&] { return events >= n; });
  }
};

}  // namespace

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
  RecordedHooks rec;
  rec.install(s);
  open_route(s.app, "/tasks/../../etc");
  open_route(s.app, "/nope");
  EXPECT_FALSE(s.shell->pending_console_route.get());
  std::lock_guard lk(rec.mu);
  EXPECT_EQ(rec.events, 0);
}

TEST(OpenRoute, OfflineStoresShowsLocalAndWakes) {
  ShellFixture s({.hidden = false});
  RecordedHooks rec;
  rec.install(s);
  s.shell->offline.store(true);
  open_route(s.app, "/tasks?x=1");
  EXPECT_EQ(s.shell->pending_console_route.get(), "/tasks?x=1");
  std::lock_guard lk(rec.mu);
  EXPECT_EQ(rec.local_shows, (std::vector<std::optional<std::string>>{std::nullopt}));
  EXPECT_EQ(rec.wakes, 1);
  EXPECT_EQ(rec.main_shows, 0);
}

TEST(OpenRoute, ShownAndSignedInNavigatesAtOnce) {
  ShellFixture s({.hidden = false});
  RecordedHooks rec;
  rec.install(s);
  s.shell->console_shown.store(true);
  s.shell->view.set(ShellView::signed_in());
  s.shell->pending_console_route.set("/calendar");
  open_route(s.app, "/contents/new");
  EXPECT_EQ(s.shell->pending_console_route.get(), "/calendar");
  ASSERT_TRUE(eventually([&] {
    bool found = false;
    s.with_window("main", [&](auto& st) {
      for (auto& n : st.navigations) found = found || n == "https://console.example.test/contents/new";
    });
    return found;
  }));
  std::lock_guard lk(rec.mu);
  EXPECT_EQ(rec.main_shows, 1);
}

TEST(OpenRoute, OtherwiseKeptForTheConsoleAndMainShown) {
  for (bool shown : {false, true}) {
    ShellFixture s({.hidden = false});
    RecordedHooks rec;
    rec.install(s);
    s.shell->console_shown.store(shown);
    s.shell->view.set(ShellView::signed_out());
    open_route(s.app, "/review");
    EXPECT_EQ(s.shell->pending_console_route.get(), "/review");
    std::lock_guard lk(rec.mu);
    EXPECT_EQ(rec.main_shows, 1);
    s.with_window("main", [](auto& st) {
      for (auto& n : st.navigations) EXPECT_EQ(n.find("review"), std::string::npos) << n;
    });
  }
}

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
    ShellFixture s({.hidden = false});
    RecordedHooks rec;
    rec.install(s);
    handle_deep_link(s.app, c.link);
    EXPECT_EQ(s.shell->pending_console_route.get(), c.pending) << c.link;
    std::lock_guard lk(rec.mu);
    if (c.local) EXPECT_EQ(rec.local_shows, (std::vector<std::optional<std::string>>{c.local})) << c.link;
    else EXPECT_TRUE(rec.local_shows.empty()) << c.link;
    if (c.cb) EXPECT_EQ(rec.callbacks, (std::vector<std::pair<std::string, std::optional<std::string>>>{*c.cb})) << c.link;
    else EXPECT_TRUE(rec.callbacks.empty()) << c.link;
  }
}

TEST(DeepLinkEvent, ArrayOfLinksHandledInOrderOnTheDeepLinkThread) {
  ShellFixture s({.hidden = false});
  RecordedHooks rec;
  rec.install(s);
  std::mutex mu;
  std::vector<std::string> threads;
  auto h = s.app->find_managed_state<RouteHooks>();
  h->show_local_window = [&](vfw::AppHandle, std::optional<std::string> r) {
    {
      std::lock_guard lk(mu);
      threads.push_back(current_thread_name());
    }
    rec.note([&] { rec.local_shows.push_back(r); });
  };
  // From the UI thread, as the facility raises it.
  s.harness->on_ui([&] {
    on_deep_link_event(s.app, R"(["velmora://accounts/a1","velmora://accounts/a2"])");
  });
  ASSERT_TRUE(rec.wait_events(2));
  std::lock_guard lk(rec.mu);
  EXPECT_EQ(rec.local_shows, (std::vector<std::optional<std::string>>{"/accounts/a1", "/accounts/a2"}));
  std::lock_guard lk2(mu);
  EXPECT_THAT(threads, ::testing::Each(std::string("deep-link")));
}

TEST(DeepLinkEvent, PayloadsThatAreNotArraysOfUrlsAreDropped) {
  ShellFixture s({.hidden = false});
  RecordedHooks rec;
  rec.install(s);
  for (const char* payload : {"", "{}", "\"velmora://accounts/a\"", R"(["velmora://accounts/a", 5])",
                              R"(["velmora://accounts/a", "no url"])", "[", R"(["velmora://accounts/a")"}) {
    on_deep_link_event(s.app, payload);
  }
  // A valid event afterwards is handled: the earlier ones left nothing behind.
  on_deep_link_event(s.app, R"(["velmora://accounts/last"])");
  ASSERT_TRUE(rec.wait_events(1));
  std::lock_guard lk(rec.mu);
  EXPECT_EQ(rec.local_shows, (std::vector<std::optional<std::string>>{"/accounts/last"}));
}

// Set-up registered the shortcut already; the tests below register it themselves.
static void forget_shortcuts(vfw::headless::RecordingShortcut& sc) {
  std::lock_guard lk(sc.mu);
  sc.registered.clear();
}

TEST(Shortcut, PressOpensNewContentOnItsThreadReleaseDoesNothing) {
  ShellFixture s({.hidden = false});
  RecordedHooks rec;
  rec.install(s);
  auto sc = std::static_pointer_cast<vfw::headless::RecordingShortcut>(s.app->facilities().impls.global_shortcut);
  forget_shortcuts(*sc);
  ASSERT_TRUE(register_shortcut(s.app));
  std::function<void()> press;
  {
    std::lock_guard lk(sc->mu);
    ASSERT_EQ(sc->registered.count(kNewContentShortcut), 1u);
    press = sc->registered[kNewContentShortcut];
  }
  on_shortcut(s.app, /*pressed=*/false);
  s.harness->on_ui(press);
  ASSERT_TRUE(rec.wait_events(1));
  EXPECT_EQ(s.shell->pending_console_route.get(), "/contents/new");
  std::lock_guard lk(rec.mu);
  EXPECT_EQ(rec.main_shows, 1);
}

TEST(Shortcut, RegistrationFailureIsReported) {
  ShellFixture s({.hidden = false});
  auto sc = std::static_pointer_cast<vfw::headless::RecordingShortcut>(s.app->facilities().impls.global_shortcut);
  forget_shortcuts(*sc);
  sc->fail = true;
  EXPECT_FALSE(register_shortcut(s.app));
}
