// Console hosting on the headless backend: open_console's outcomes (cookie then route, entry
// address, signed out, refused, unavailable with the route kept), the interactive and silent
// re-authentications and the automatic sign-in's limit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "console/console.hpp"
#include "platform/fake/credential_store.hpp"
#include "unit/console/web_session_test_support.hpp"
#include "support/windows_test_support.hpp"

using namespace vmr;
using namespace vmr::testing;

namespace {

constexpr const char* kConsole = "http://127.0.0.1:47880/";
// The stored session holds a refresh token and a session id but no access token; the rig puts that
// one into the token cache separately.
constexpr const char* kStored = R"({"refresh_token":"rt-0","session_id":"sess-1"})";

WebSessionResponse cookie_session() {
  CookieSpec spec;
  spec.name = "vmr_console";
  spec.value = "cws-1";
  spec.same_site = "strict";
  spec.max_age = 600;
  WebSessionResponse r;
  r.cookie = spec;
  return r;
}

// Sets enter_url and leaves the cookie empty, the counterpart of cookie_session: the console is
// entered by loading an address instead of by writing a cookie.
WebSessionResponse entry_session(std::string url) {
  WebSessionResponse r;
  r.enter_url = std::move(url);
  return r;
}

// Without a code the failure carries the status alone, which lets the tests tell a plain 401 or
// 403 from one that names its reason.
AuthResult<WebSessionResponse> http_failure(uint16_t status, std::optional<std::string> code = std::nullopt) {
  return fail(AuthError::http(status, std::nullopt, std::move(code)));
}

// The console area over the real view and window areas, with a scripted sign-in API and a
// session store on an in-memory credential.
struct ConsoleRig {
  // Declared first, so it is in place before the application is built and goes away after all the
  // other members.
  RoamingFolder roaming;
  std::shared_ptr<WebSessionApi> api = std::make_shared<WebSessionApi>();
  std::shared_ptr<platform::FakeCredentialStore> credential = std::make_shared<platform::FakeCredentialStore>();
  std::shared_ptr<CredentialSessionStore> store = std::make_shared<CredentialSessionStore>(credential);
  vfw::AppHandle app;
  std::unique_ptr<vfw::headless::HeadlessHarness> harness;
  std::shared_ptr<Shell> shell;
  // Counted by the start_login hook; atomic, so the test can read it whichever thread the hook ran
  // on.
  std::atomic<int> logins{0};

  // With stored set to false the credential stays without a secret, which is how a test gets an
  // application that has no session.
  explicit ConsoleRig(bool stored = true) {
    if (stored) credential->secret = kStored;
    vfw::Builder builder;
    // The areas are connected and both states are managed before the main window is created. A
    // failure to connect or to create the window is handed back as the result of the setup.
    builder.setup([this](vfw::AppHandle a) -> Status {
      if (auto st = connect_areas(a); !st) return st;
      const ShellSettings loaded = default_settings();
      a->manage(std::make_shared<AppState>(nullptr, loaded));
      // The shell gets the rig's own api and store, so answers scripted later and changes to the
      // session are seen on both sides. The console address is the one the context is built with
      // below.
      auto sh = std::make_shared<Shell>(*Url::parse(kConsole), api, store, loaded.main_window);
      a->manage(sh);
      vfw::WindowBuild main;
      main.label = "main";
      main.page = vfw::PageTarget::local("shell.html");
      main.visible = true;
      auto w = a->create_window(std::move(main));
      if (!w) return fail(w.error());
      return {};
    });
    builder.invoke_handler(dispatch_command);
    auto context = build_shell_context(kConsole);
    EXPECT_TRUE(context);
    auto built = builder.build(std::move(*context), std::make_unique<vfw::headless::HeadlessBackend>(),
                               vfw::headless::make_recording_facilities());
    EXPECT_TRUE(built);
    app = *built;
    harness = std::make_unique<vfw::headless::HeadlessHarness>(app);
    // The shell is created inside the setup callback, so it is looked up only once the harness
    // reports that the application is ready.
    harness->wait_ready();
    shell = app->find_managed_state<Shell>();
    shell->token_cache.store("at-0");
    // Replaces the real sign-in with a counter, so a test can tell that one was started without
    // running it.
    app->find_managed_state<ConsoleHooks>()->start_login = [this](vfw::AppHandle) { ++logins; };
  }
  // Ends the harness before the other members are destroyed, because the login hook points back
  // into this rig and the application shares its api and store.
  ~ConsoleRig() { harness.reset(); }

  // Replaces whatever is left of an earlier script. The lock is the api's own, which also guards
  // the record of calls.
  void answer(std::vector<AuthResult<WebSessionResponse>> answers) {
    std::lock_guard lk(api->mu);
    api->web_sessions.assign(answers.begin(), answers.end());
  }
  // Copies the window state on the UI thread and returns a snapshot, so later changes show only in
  // a new call. It needs a running loop; a test that has ended the loop reads the state directly.
  vfw::headless::HeadlessWindowState main() {
    vfw::headless::HeadlessWindowState copy;
    auto w = harness->backend().window("main");
    harness->on_ui([&] { copy = w->state(); });
    return copy;
  }
  // Gives one entry for each web session request, in order: true where a ticket was asked for,
  // false where a cookie would do. Its size is also the number of requests made.
  std::vector<bool> tickets_asked() {
    std::lock_guard lk(api->mu);
    std::vector<bool> out;
    for (auto& [token, ticket] : api->web_session_calls) out.push_back(ticket);
    return out;
  }
  ShellView view() { return current_view(*shell); }
};

}  // namespace

// The cookie's domain is the host without the port, and it is not marked secure because the
// console address is plain http. The query of the pending route survives into the loaded address.
TEST(OpenConsole, CookieGoesInBeforeThePendingRouteLoads) {
  ConsoleRig rig;
  rig.answer({cookie_session()});
  rig.shell->pending_console_route.set("/tasks?status=failed");
  EXPECT_TRUE(open_console(*rig.app));
  auto main = rig.main();
  ASSERT_EQ(main.cookies.size(), 1u);
  const vfw::Cookie& c = main.cookies[0];
  EXPECT_EQ(c.name, "vmr_console");
  EXPECT_EQ(c.value, "cws-1");
  EXPECT_EQ(c.domain, "127.0.0.1");
  EXPECT_FALSE(c.secure);
  EXPECT_EQ(c.same_site, vfw::Cookie::SameSite::Strict);
  ASSERT_FALSE(main.navigations.empty());
  EXPECT_EQ(main.navigations.back(), "http://127.0.0.1:47880/tasks?status=failed");
  EXPECT_EQ(rig.view(), ShellView::signed_in());
  // A route that has been opened is used up; left in place, it would be opened again at the next
  // entry.
  EXPECT_FALSE(rig.shell->pending_console_route.get().has_value());
  EXPECT_EQ(rig.tickets_asked(), std::vector<bool>{false});
}

TEST(OpenConsole, WithoutARouteTheDashboardLoads) {
  ConsoleRig rig;
  rig.answer({cookie_session()});
  EXPECT_TRUE(open_console(*rig.app));
  EXPECT_EQ(rig.main().navigations.back(), "http://127.0.0.1:47880/dashboard");
}

// The address from the service wins over the pending route: /tasks is set, yet the window loads
// /enter?ticket=t1 unchanged and no cookie is written.
TEST(OpenConsole, EntryAddressOnTheConsoleOriginIsLoadedAsItIs) {
  ConsoleRig rig;
  rig.answer({entry_session("http://127.0.0.1:47880/enter?ticket=t1")});
  rig.shell->pending_console_route.set("/tasks");
  EXPECT_TRUE(open_console(*rig.app));
  auto main = rig.main();
  EXPECT_EQ(main.navigations.back(), "http://127.0.0.1:47880/enter?ticket=t1");
  EXPECT_TRUE(main.cookies.empty());
  EXPECT_EQ(rig.view(), ShellView::signed_in());
}

TEST(OpenConsole, ForeignOrBrokenEntryAddressIsUnavailableAndKeepsTheRoute) {
  // The first three differ from the console origin in one part each, the scheme, the port (47881
  // instead of 47880) and the host. The last two are text that does not parse as an address and
  // one with a scheme that has no host.
  for (const char* entry : {"https://127.0.0.1:47880/enter?ticket=t", "http://127.0.0.1:47881/enter",
                            "http://evil.example/enter?ticket=t", "not a url", "javascript:alert(1)"}) {
    SCOPED_TRACE(entry);
    ConsoleRig rig;
    rig.answer({entry_session(entry)});
    rig.shell->pending_console_route.set("/tasks");
    // Building the rig may already have loaded a page, so the test compares counts instead of
    // expecting no navigation.
    const size_t before = rig.main().navigations.size();
    EXPECT_FALSE(open_console(*rig.app));
    EXPECT_EQ(rig.main().navigations.size(), before) << "the main window does not move";
    EXPECT_EQ(rig.shell->pending_console_route.get(), std::optional<std::string>("/tasks"));
    EXPECT_EQ(rig.view(), ShellView::finishing());
  }
}

// The loop is ended on purpose, so that writing the cookie fails and enter_console has to ask
// again, this time for a ticket. A second answer that is not an entry address ends in unavailable.
TEST(EnterConsole, ACookieTheEndedLoopCannotTakeGoesTheTicketRoad) {
  struct Case {
    const char* name;
    AuthResult<WebSessionResponse> ticket_answer;
    bool entered;
  } cases[] = {
      // The entry address cannot be handed over either; that navigation's failure is ignored.
      {"entry address", entry_session("http://127.0.0.1:47880/enter?ticket=t1"), true},
      {"a cookie again: not asked for a third time", cookie_session(), false},
      {"no ticket", http_failure(503), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConsoleRig rig;
    rig.answer({c.ticket_answer});
    // Has to be read before the exit, because main() runs its copy on the UI loop.
    const size_t navigations_before = rig.main().navigations.size();
    rig.app->request_exit(0);
    ASSERT_EQ(rig.harness->exit_code(), 0);

    ::testing::internal::CaptureStderr();
    // The first cookie is passed in directly and costs no request. The scripted answer is thus the
    // one to the ticket request, and the record holds a single true.
    auto entered = enter_console(*rig.app, cookie_session(), std::string("/tasks"));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, ::testing::HasSubstr(std::string("[shell] 写 Cookie 失败，改用进入票据：") + vfw::kLoopEndedText));
    EXPECT_EQ(rig.tickets_asked(), std::vector<bool>{true});
    // Having an entry address counts as entered even though the ended loop cannot load it.
    EXPECT_EQ(static_cast<bool>(entered), c.entered);
    if (!entered) {
      EXPECT_EQ(entered.error().kind, SessionError::Kind::unavailable);
    }
    // The loop has ended: nothing reached the window (read directly, no loop runs it).
    const auto& main = rig.harness->backend().window("main")->state();
    EXPECT_TRUE(main.cookies.empty());
    EXPECT_EQ(main.navigations.size(), navigations_before);
  }
}

// Here settled is the result of open_console. It is true for the signed-out outcomes as well,
// since those leave nothing to retry, and false only where the service gave no usable answer.
TEST(OpenConsole, OutcomesOfTheServiceAnswer) {
  struct Case {
    const char* name;
    std::vector<AuthResult<WebSessionResponse>> answers;
    bool settled;
    ShellView view;
    bool session_kept;
    bool cookie_kept;
  };
  // Only the two expired cases drop the stored session and the console cookie. A suspended team or
  // a plain 403 shows the signed-out view but keeps both. The unreachable case scripts no answer
  // at all.
  const std::vector<Case> cases = {
      {"revoked", {http_failure(401, "session_revoked")}, true, ShellView::signed_out("登录已过期，请重新登录"), false,
       false},
      {"401 twice", {http_failure(401), http_failure(401)}, true, ShellView::signed_out("登录已过期，请重新登录"),
       false, false},
      {"suspended", {http_failure(403, "tenant_suspended")}, true,
       ShellView::signed_out("你的团队已停用，请联系管理员"), true, true},
      {"forbidden", {http_failure(403)}, true, ShellView::signed_out("没有权限打开Velmora"), true, true},
      {"unreachable", {}, false, ShellView::finishing(), true, true},
      {"server error", {http_failure(503)}, false, ShellView::finishing(), true, true},
  };
  Tokens fresh;
  fresh.access_token = "at-1";
  fresh.refresh_token = "rt-1";
  // One renewed pair of tokens is ready in every case, so in "401 twice" a refresh between the two
  // requests can succeed and the second 401 decides the outcome.
  const std::vector<AuthResult<Tokens>> renewed = {fresh};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConsoleRig rig;
    {
      std::lock_guard lk(rig.api->mu);
      rig.api->refreshes.assign(renewed.begin(), renewed.end());
    }
    rig.answer(c.answers);
    // A console cookie from an earlier entry.
    auto main = rig.app->get_window("main");
    // Planted before the call, so the cookie check can tell a sign-out that clears cookies from an
    // outcome that leaves them alone.
    vfw::Cookie old;
    old.name = "vmr_console";
    old.value = "old";
    old.domain = "127.0.0.1";
    ASSERT_TRUE(main.set_cookie(old));
    rig.shell->pending_console_route.set("/tasks");
    EXPECT_EQ(open_console(*rig.app), c.settled);
    EXPECT_EQ(rig.view(), c.view);
    EXPECT_EQ(rig.store->load_session().has_value(), c.session_kept);
    EXPECT_EQ(!rig.main().cookies.empty(), c.cookie_kept);
    EXPECT_EQ(rig.shell->pending_console_route.get().has_value(), !c.settled) << "the route is kept only when unavailable";
  }
}

// With nothing stored the call still returns true, as being signed out is a settled state. The
// view carries no message, unlike the one for an expired session.
TEST(OpenConsole, NoStoredSessionShowsSignedOutWithoutARequest) {
  ConsoleRig rig(false);
  EXPECT_TRUE(open_console(*rig.app));
  EXPECT_EQ(rig.view(), ShellView::signed_out());
  EXPECT_TRUE(rig.tickets_asked().empty());
}

TEST(ConsoleReauth, InteractiveKeepsTheConsolePageAndStartsASignIn) {
  // The kept route is the path with its query, so /tasks/t1?tab=log comes back whole. The login
  // page and the bare root give no route, as returning there after signing in would lead nowhere
  // useful.
  const std::vector<std::pair<const char*, std::optional<std::string>>> cases = {
      {"http://127.0.0.1:47880/tasks/t1?tab=log", "/tasks/t1?tab=log"},
      {"http://127.0.0.1:47880/login?next=%2F", std::nullopt},
      {"http://127.0.0.1:47880/", std::nullopt},
  };
  for (const auto& [address, want] : cases) {
    SCOPED_TRACE(address);
    ConsoleRig rig;
    ASSERT_TRUE(rig.app->get_window("main").navigate(*Url::parse(address)));
    // The route is taken from where the window is, so the navigation must have arrived before the
    // call.
    ASSERT_TRUE(eventually([&] { return rig.main().url == address; }));
    reauth_interactive(rig.app);
    EXPECT_EQ(rig.shell->pending_console_route.get(), want);
    EXPECT_EQ(rig.view(), ShellView::starting());
    EXPECT_EQ(rig.logins.load(), 1);
  }
}

TEST(ConsoleReauth, SilentRenewsTheCookieWithoutNavigatingAndNotTwiceWithin10s) {
  ConsoleRig rig;
  // A second answer is scripted although it must stay unused: the refusal below then comes from
  // the time limit and not from a lack of answers.
  rig.answer({cookie_session(), cookie_session()});
  const size_t before = rig.main().navigations.size();
  EXPECT_TRUE(reauth_silent(rig.app));
  EXPECT_EQ(rig.main().cookies.size(), 1u);
  EXPECT_EQ(rig.main().navigations.size(), before);
  // Follows the first call at once, well inside the limit. The refusal comes before any request,
  // which is why the record below still holds one entry.
  auto again = reauth_silent(rig.app);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "too_frequent");
  EXPECT_EQ(rig.tickets_asked().size(), 1u);
}

// The error is a plain text: a fixed word for a lost session or an unavailable console, and the
// message for the user when access is denied. An entry address on a foreign origin counts as
// unavailable, like a 500.
TEST(ConsoleReauth, SilentResultTexts) {
  const std::vector<std::pair<std::vector<AuthResult<WebSessionResponse>>, std::string>> cases = {
      {{http_failure(401, "session_revoked")}, "signed_out"},
      {{http_failure(403, "tenant_suspended")}, "你的团队已停用，请联系管理员"},
      {{http_failure(500)}, "unavailable"},
      {{entry_session("http://elsewhere.example/enter")}, "unavailable"},
  };
  for (const auto& [answers, want] : cases) {
    SCOPED_TRACE(want);
    // A new rig for each case, since a second silent attempt on the same one would be answered
    // with too_frequent.
    ConsoleRig rig;
    rig.answer(answers);
    auto r = reauth_silent(rig.app);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), want);
  }
}

// The silent renewal succeeds, yet it counts against the automatic sign-in that follows. The user
// then gets a signed-out view with a message, which stops a console that keeps rejecting its
// cookie from looping.
TEST(ConsoleReauth, AutomaticSignInWithin120sOfASilentOneIsRefused) {
  ConsoleRig rig;
  rig.answer({cookie_session(), cookie_session()});
  EXPECT_TRUE(reauth_silent(rig.app));
  try_auto_login(rig.app);
  EXPECT_EQ(rig.view(), ShellView::signed_out("没能自动登录，请重新登录"));
  EXPECT_EQ(rig.tickets_asked().size(), 1u) << "no web session asked for";
}

// The first automatic sign-in enters the console and starts the limit itself, so the second one
// right after it is refused even though the first succeeded.
TEST(ConsoleReauth, AutomaticSignInEntersTheConsoleOnce) {
  ConsoleRig rig;
  rig.answer({cookie_session()});
  try_auto_login(rig.app);
  EXPECT_EQ(rig.view(), ShellView::signed_in());
  try_auto_login(rig.app);
  EXPECT_EQ(rig.view(), ShellView::signed_out("没能自动登录，请重新登录"));
}
