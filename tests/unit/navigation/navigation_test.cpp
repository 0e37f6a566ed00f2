// Navigation policies: origin and link tests, the external-link limiter, the hooks of both
// windows and the open_external command, on the headless backend with a recording opener.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "navigation/navigation.hpp"
#include "common/threads.hpp"
#include "support/refused_threads.hpp"
#include "support/windows_test_support.hpp"

using namespace vmr;
using namespace vmr::testing;
using Clock_ = std::chrono::steady_clock;

namespace {

// A bad address records a failure and gives an empty Url, so a table loop can go on to its next
// row.
Url U(const std::string& s) {
  auto u = Url::parse(s);
  EXPECT_TRUE(u) << s;
  return u ? *u : Url();
}

// The cast is not checked at run time, so this relies on the fixture having installed a
// RecordingOpener.
std::vector<std::string> opened(ShellFixture& s) {
  auto opener = std::static_pointer_cast<vfw::headless::RecordingOpener>(s.app->facilities().impls.opener);
  return opener->opened_so_far();
}

// Runs fn with standard error captured; answers what it wrote.
std::string stderr_of(const std::function<void()>& fn) {
  ::testing::internal::CaptureStderr();
  // googletest allows one capture of standard error at a time, so fn must not start another.
  fn();
  return ::testing::internal::GetCapturedStderr();
}

}  // namespace

TEST(SameOrigin, Table) {
  struct Case {
    const char *a, *b;
    bool same;
  } cases[] = {
      {"https://a.example/x", "https://a.example:443/y?q", true},
      {"http://a.example/", "https://a.example/", false},
      {"http://a.example/", "http://a.example:80/", true},
      {"http://a.example:8080/", "http://a.example/", false},
      {"https://A.Example/", "https://a.example/", true},
      {"https://a.example/", "https://b.example/", false},
      {"wss://a.example/", "wss://a.example:443/", true},
      {"ftp://a.example/", "ftp://a.example:21/", true},
      {"mailto:x@a.example", "mailto:y@b.example", true},  // neither has a host or a port
      {"vmr-app://localhost/a", "vmr-app://localhost/b", true},
      {"vmr-app://localhost/a", "vmr-app://other/b", false},
  };
  // A port left out equals the scheme's default, so https without a port matches :443, and host
  // names compare without regard to case. The scheme counts as well: http and https on one host
  // differ.
  for (const auto& c : cases) EXPECT_EQ(same_origin(U(c.a), U(c.b)), c.same) << c.a << " vs " << c.b;
}

TEST(InternalUrl, Table) {
  struct Case {
    const char* url;
    bool internal;
  } cases[] = {
      {"vmr-app://localhost/shell.html", true},
      {"vmr-app://localhost/", true},
      {"http://vmr-app.localhost/index.html", true},
      {"https://vmr-app.localhost:8443/x", true},
      {"vmr-app://elsewhere/shell.html", false},
      {"http://localhost/shell.html", false},
      {"https://console.example.test/", false},
      {"file:///etc/passwd", false},
      {"data:text/html,hi", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_internal_url(U(c.url)), c.internal) << c.url;
}

TEST(TrustedLink, Table) {
  // The size is pinned, so adding or removing a trusted domain also means changing this number.
  ASSERT_EQ(trusted_domains().size(), 28u);
  EXPECT_EQ(trusted_domains().front(), kServiceDomain);
  struct Case {
    const char* url;
    bool trusted;
  } cases[] = {
      {"https://www.xiaohongshu.com/explore/1", true},
      {"https://WWW.Bilibili.COM/video/x", true},
      {"https://b23.tv/abc", true},
      {"https://youtu.be/x", true},
      {"https://console.velmora.cn/dashboard", true},
      {"https://velmora.cn:8443/x#y", true},
      {"http://www.xiaohongshu.com/", false},
      {"https://user@www.douyin.com/", false},
      {"https://:pw@www.douyin.com/", false},
      {"https://notxiaohongshu.com/", false},
      {"https://xiaohongshu.com.evil.test/", false},
      {"https://1.2.3.4/", false},
      {"https://example.com/", false},
      {"mailto:a@velmora.cn", false},
  };
  // A link needs https and a listed domain or a subdomain of one; another port is allowed. A user
  // name or password refuses even a listed host, since text before the "@" can make an address
  // look like a different site.
  for (const auto& c : cases) EXPECT_EQ(is_trusted_link(U(c.url)), c.trusted) << c.url;
  // A match must begin at a dot: "a.b.qq.com" belongs to "qq.com", while "aqq.com" merely ends in
  // the same letters. The relation runs one way, so a parent does not match its subdomain.
  EXPECT_TRUE(host_matches_domain("a.b.qq.com", "qq.com"));
  EXPECT_FALSE(host_matches_domain("aqq.com", "qq.com"));
  EXPECT_FALSE(host_matches_domain("qq.com", "a.qq.com"));
}

// The time is passed in, so the test moves through a second without sleeping.
TEST(ExternalOpenLimit, TwoPerSecondRefusalsNotRecorded) {
  ShellFixture s({.hidden = false});
  const auto t0 = Clock_::now();
  EXPECT_TRUE(allow_external_open(*s.shell, t0));
  EXPECT_TRUE(allow_external_open(*s.shell, t0 + std::chrono::milliseconds(100)));
  EXPECT_FALSE(allow_external_open(*s.shell, t0 + std::chrono::milliseconds(200)));
  EXPECT_FALSE(allow_external_open(*s.shell, t0 + std::chrono::milliseconds(900)));
  // One second after the first, its whole-second age is 1: one left within the second.
  EXPECT_TRUE(allow_external_open(*s.shell, t0 + std::chrono::milliseconds(1000)));
  // The three are the opens at 0, 100 and 1000 ms. Had the refusals at 200 and 900 ms been
  // recorded, they would have been less than a second old at 1000 ms and the last open would have
  // been refused.
  EXPECT_EQ(s.shell->external_opens.get().size(), 3u);
}

TEST(ExternalOpenLimit, TenPerMinuteThenFreedAtSixtySeconds) {
  ShellFixture s({.hidden = false});
  const auto t0 = Clock_::now();
  // Opens fall at 0, 5, and so on up to 45 seconds. The gaps of five seconds keep the
  // two-per-second rule out of play, so what refuses the next one is the limit of ten per minute.
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(allow_external_open(*s.shell, t0 + std::chrono::seconds(5 * i))) << i;
  EXPECT_FALSE(allow_external_open(*s.shell, t0 + std::chrono::seconds(50)));
  // At 59999 ms the first open has a whole-second age of 59 and still counts. One millisecond
  // later its age is 60, which leaves nine.
  EXPECT_FALSE(allow_external_open(*s.shell, t0 + std::chrono::milliseconds(59999)));
  EXPECT_TRUE(allow_external_open(*s.shell, t0 + std::chrono::seconds(60)));
  // An entry later than now (not formable as an age) counts within the second.
  ShellFixture s2({.hidden = false});
  EXPECT_TRUE(allow_external_open(*s2.shell, t0 + std::chrono::seconds(10)));
  EXPECT_TRUE(allow_external_open(*s2.shell, t0 + std::chrono::seconds(10)));
  // Both recorded opens lie ten seconds ahead of the time asked about. They still fill the two
  // places of the current second, so a time that steps back does not lift the limit.
  EXPECT_FALSE(allow_external_open(*s2.shell, t0));
}

// Each row sets the address and whether a local page load is expected, then names the three
// outcomes: loaded in the window, handed to the system opener, or refused with a line on standard
// error. That line gives only the scheme and not the address. A blob address is judged by the
// origin inside it, and an internal address that was not expected is refused even in its http
// form, not opened outside.
TEST(MainNavigation, Table) {
  struct Case {
    const char* url;
    bool local_expected;
    bool allow;
    bool opens;
    const char* line;  // expected stderr, "" for none
  } cases[] = {
      {"https://console.example.test/tasks", false, true, false, ""},
      {"https://console.example.test:443/x", false, true, false, ""},
      {"vmr-app://localhost/shell.html", true, true, false, ""},
      {"vmr-app://localhost/shell.html", false, false, false, "[shell] 拦下了一次跳转：vmr-app\n"},
      {"http://vmr-app.localhost/shell.html", false, false, false, "[shell] 拦下了一次跳转：http\n"},
      {"blob:https://console.example.test/1234", false, true, false, ""},
      {"blob:https://evil.test/1234", false, false, false, "[shell] 拦下了一次跳转：blob\n"},
      {"blob:nonsense", false, false, false, "[shell] 拦下了一次跳转：blob\n"},
      {"https://other.example/page", false, false, true, ""},
      {"http://other.example/page", false, false, true, ""},
      {"mailto:someone@example.com", false, false, true, ""},
      {"about:blank", false, true, false, ""},
      {"about:srcdoc", false, true, false, ""},
      {"about:config", false, false, false, "[shell] 拦下了一次跳转：about\n"},
      {"file:///etc/passwd", false, false, false, "[shell] 拦下了一次跳转：file\n"},
      {"data:text/html,hi", false, false, false, "[shell] 拦下了一次跳转：data\n"},
      {"javascript:alert(1)", false, false, false, "[shell] 拦下了一次跳转：javascript\n"},
      {"weixin://dl/x", false, false, false, "[shell] 拦下了一次跳转：weixin\n"},
  };
  for (const auto& c : cases) {
    // A new fixture for each row keeps the limiter's record and the flag from carrying over.
    // Several rows open a link, and with a shared record the third within a second would be
    // dropped.
    ShellFixture s({.hidden = false});
    s.shell->local_nav_expected.store(c.local_expected);
    bool allowed = false;
    std::string err = stderr_of([&] { allowed = allow_navigation(s.app, U(c.url)); });
    EXPECT_EQ(allowed, c.allow) << c.url;
    EXPECT_EQ(err, c.line) << c.url;
    // The expected address goes through the same parser, so the comparison is not upset by the way
    // an address is normalised.
    EXPECT_EQ(opened(s), c.opens ? std::vector<std::string>{U(c.url).to_string()} : std::vector<std::string>{})
        << c.url;
  }
}

TEST(MainNavigation, ThirdLinkWithinASecondIsDroppedSilently) {
  ShellFixture s({.hidden = false});
  std::string err = stderr_of([&] {
    // All three answer false, because a link that goes outside never loads in the window. Whether
    // it was opened shows only in the opener's record.
    for (const char* u : {"https://a.example/", "https://b.example/", "https://c.example/"})
      EXPECT_FALSE(allow_navigation(s.app, U(u)));
  });
  EXPECT_EQ(err, "");
  EXPECT_THAT(opened(s), ::testing::ElementsAre("https://a.example/", "https://b.example/"));
}

// The local window is stricter than the main one in two ways: a mailto link is refused instead of
// opened, and the console's address goes outside instead of loading here. Refusals leave no line
// on standard error.
TEST(LocalNavigation, OwnPagesLoadWebLinksGoOutOthersRefusedSilently) {
  ShellFixture s({.hidden = false});
  std::string err = stderr_of([&] {
    EXPECT_TRUE(local_window_navigation(s.app, U("vmr-app://localhost/index.html#/jobs")));
    EXPECT_FALSE(local_window_navigation(s.app, U("https://help.example/")));
    EXPECT_FALSE(local_window_navigation(s.app, U("mailto:a@example.com")));
    EXPECT_FALSE(local_window_navigation(s.app, U("https://console.example.test/")));
    EXPECT_FALSE(local_window_navigation(s.app, U("file:///tmp/x")));
  });
  EXPECT_EQ(err, "");
  EXPECT_THAT(opened(s), ::testing::ElementsAre("https://help.example/", "https://console.example.test/"));
}

// The tests above call the policy directly. This one takes the hook from the window that was
// really built, so it fails if the window is created without it.
TEST(LocalNavigation, TheLocalWindowUsesTheHook) {
  ShellFixture s({.hidden = false});
  show_local_window_now(s.app, std::nullopt);
  ASSERT_TRUE(s.window("local"));
  vfw::WindowBuild build;
  // The build is copied out, so the hook is called after with_window has returned and not from
  // inside it.
  s.with_window("local", [&](auto& st) { build = st.build; });
  ASSERT_TRUE(build.on_navigation);
  EXPECT_TRUE(build.on_navigation(U("vmr-app://localhost/index.html")));
  EXPECT_FALSE(build.on_navigation(U("https://x.example/")));
  EXPECT_THAT(opened(s), ::testing::ElementsAre("https://x.example/"));
}

// Four requests for a new window give one navigation in the main window, one link opened outside
// and two refusals.
TEST(NewWindow, ConsoleLoadsInMainOthersOutNeverASecondWindow) {
  ShellFixture s({.hidden = false});
  handle_new_window(s.app, U("https://console.example.test/contents/1"));
  handle_new_window(s.app, U("https://elsewhere.example/"));
  handle_new_window(s.app, U("data:text/html,x"));
  handle_new_window(s.app, U("javascript:alert(1)"));
  // The console address is polled for, because the main window may record the navigation only
  // after handle_new_window has returned.
  ASSERT_TRUE(eventually([&] {
    bool loaded = false;
    s.with_window("main", [&](auto& st) {
      for (auto& n : st.navigations) loaded = loaded || n == "https://console.example.test/contents/1";
    });
    return loaded;
  }));
  EXPECT_THAT(opened(s), ::testing::ElementsAre("https://elsewhere.example/"));
  EXPECT_FALSE(s.window("local"));
}

TEST(PageLoad, StartedSetsFlagsAndLoginFinishedStartsOneAttempt) {
  ShellFixture s({.hidden = false});
  // The sign-in hook lives in the application's managed state, so replacing it here lets the test
  // count attempts without signing in.
  auto hooks = s.app->find_managed_state<NavigationHooks>();
  ASSERT_TRUE(hooks);
  std::promise<std::string> started;
  std::atomic<int> attempts{0};
  hooks->try_auto_login = [&](vfw::AppHandle) {
    // Only the first attempt fills the promise. Setting it twice would throw, whereas a surplus
    // attempt should show up in the count below.
    if (attempts.fetch_add(1) == 0) started.set_value(current_thread_name());
  };
  vfw::Window main = s.app->get_window("main");

  // Whichever page commits, no local load is expected any more: a console page that commits
  // first has replaced the start-up load of the local page.
  on_main_page_load(s.app, main, U("https://console.example.test/dashboard"), vfw::PageLoadEvent::Started);
  EXPECT_TRUE(s.shell->console_shown.load());
  EXPECT_FALSE(s.shell->local_nav_expected.load());
  // Set again so that the local page, too, is shown to clear it. Otherwise the flag would still be
  // false from the console page.
  s.shell->local_nav_expected.store(true);
  on_main_page_load(s.app, main, U("vmr-app://localhost/shell.html"), vfw::PageLoadEvent::Started);
  EXPECT_FALSE(s.shell->console_shown.load());
  EXPECT_FALSE(s.shell->local_nav_expected.load());

  // Paths that do not begin with "/login" start nothing; "/login/sso" does.
  on_main_page_load(s.app, main, U("https://console.example.test/dashboard"), vfw::PageLoadEvent::Finished);
  on_main_page_load(s.app, main, U("https://console.example.test/logi"), vfw::PageLoadEvent::Finished);
  on_main_page_load(s.app, main, U("https://other.example/login"), vfw::PageLoadEvent::Finished);
  // The rows before it each miss one condition: "/dashboard" and "/logi" lack the path prefix, and
  // other.example has the path but not the console's origin.
  on_main_page_load(s.app, main, U("https://console.example.test/login/sso"), vfw::PageLoadEvent::Finished);
  // Taking the future after the attempt may already have run is fine, because the promise keeps
  // its value.
  auto fut = started.get_future();
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(attempts.load(), 1);
}

TEST(PageLoad, AnAutomaticSignInThreadThatCannotStartIsReportedAndDropped) {
  auto refused = std::make_shared<std::atomic<int>>(0);
  // The fixture's thread starter refuses threads named "auto-login" and counts the refusals in a
  // shared counter, so the failure can be produced at will.
  ShellFixture s({.hidden = false, .start_thread = test::refuse_threads_named("auto-login", refused)});
  std::atomic<int> attempts{0};
  s.app->find_managed_state<NavigationHooks>()->try_auto_login = [&](vfw::AppHandle) { ++attempts; };
  vfw::Window main = s.app->get_window("main");
  ::testing::internal::CaptureStderr();
  on_main_page_load(s.app, main, U("https://console.example.test/login"), vfw::PageLoadEvent::Finished);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, ::testing::HasSubstr("[shell] 起线程失败（auto-login）：Resource temporarily unavailable"));
  // Exactly one refusal means that the start was not tried again.
  EXPECT_EQ(refused->load(), 1);
  // The failure was told at once, on the calling thread: the attempt never ran.
  EXPECT_EQ(attempts.load(), 0);
}

TEST(OpenExternal, TrustedHttpsOnlyAndNoRateLimit) {
  ShellFixture s({.hidden = false});
  const std::string console_page = "https://console.example.test/dashboard";
  // The window's recorded address is set to the page that the calls below name as their sender.
  s.with_window("main", [&](auto& st) { st.url = console_page; });
  struct Case {
    const char* url;
    bool result;
  } cases[] = {
      {"https://www.douyin.com/video/1", true},
      {"https://weibo.com/u/1", true},
      {"https://x.com/a", true},
      {"http://velmora.cn/", false},
      {"https://evil.example/", false},
      {"not a url", false},
  };
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    auto r = s.harness->invoke("main", console_page, "open_external", vfw::Json{{"url", c.url}}.dump());
    // A refused link is an ordinary answer, status 200 with the body "false", even for text that
    // is no address at all. A status other than 200 would mean that the command itself had failed.
    ASSERT_EQ(r.status, 200) << c.url << " " << r.body;
    EXPECT_EQ(r.body, c.result ? "true" : "false") << c.url;
    // Kept in call order, because the final comparison checks the order of the opens as well as
    // their addresses.
    if (c.result) expected.push_back(U(c.url).to_string());
  }
  EXPECT_EQ(opened(s), expected);  // three opens within a second: no rate limit here
}
