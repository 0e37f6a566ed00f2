// The console bridge's commands on the headless backend: desktop_info's summary of the core,
// notify's checks and limits, reauth's mapping, open_local's route rule.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bridge/bridge.hpp"
#include "core/core_link.hpp"
#include "signin/login.hpp"
#include "support/windows_test_support.hpp"

using namespace vmr;
using namespace vmr::testing;
using Json = vfw::Json;

namespace {

// Used both as the address the web view shows and as the page a call claims to come from; the
// guard tests vary the two separately.
constexpr const char* kConsolePage = "https://console.example.test/dashboard";

// A shell whose main window shows the console page, not focused, with a fresh notify limiter.
struct ConsoleShell : ShellFixture {
  ConsoleShell() : ShellFixture() {
    with_window("main", [](auto& st) { st.url = kConsolePage; });
    // These values belong to the process, not to the shell, so they outlast a test. Without the
    // reset, notifications of earlier tests would use up the limit of six.
    process_values().notify_limiter.set({});
    process_values().last_notification.set(std::nullopt);
  }
  vfw::IpcResponse call(const std::string& cmd, const Json& args = Json::object()) {
    return harness->invoke("main", kConsolePage, cmd, args.dump());
  }
  std::vector<vfw::Notification> toasts() {
    // The cast holds only while the headless recording notifier is installed, so this must not be
    // called after a test has removed it. The list is copied under the lock because toasts can
    // arrive while a test is polling.
    auto n = std::static_pointer_cast<vfw::headless::RecordingNotifier>(app->facilities().impls.notifier);
    std::lock_guard lk(n->mu);
    return n->shown;
  }
};

std::string error_code(const vfw::IpcResponse& r) {
  // Parsing without exceptions lets a body that is not JSON through as a non-object. Such a body,
  // or one with no code, comes back in angle brackets, so a success shows as <null> in a failed
  // comparison.
  auto j = Json::parse(r.body, nullptr, false);
  return j.is_object() && j.contains("code") ? j["code"].get<std::string>() : "<" + r.body + ">";
}

}  // namespace

TEST(DesktopInfo, LocalSummaryTable) {
  CoreState ready{CorePhase::ready, 0, std::nullopt};
  CoreState restarting{CorePhase::restarting, 1, std::nullopt};
  const Json not_ready = {{"ready", false},   {"state", nullptr},       {"state_label", nullptr}, {"paired", false},
                          {"device_name", nullptr}, {"waiting_for_you", 0}, {"attention", 0},       {"inflight", 0}};
  // A core that is not ready yields the defaults even when a status came along. Lists are reported
  // by length, so {1, 2} becomes 2. Values of the wrong type, a negative or a fractional count
  // fall back to their defaults. An empty state still counts as paired, while a missing one,
  // pairing, revoked and unpaired do not.
  struct Case {
    CoreState core;
    std::optional<Json> status;
    Json expect;  // members that differ from not_ready
  } cases[] = {
      {ready, std::nullopt, {}},
      {restarting, Json{{"state", "online"}}, {}},
      {ready, Json{{"state", "online"}, {"state_label", "在线"}, {"device", {{"name", "PC"}}},
                   {"waiting_for_you", {1, 2}}, {"attention", {1}}, {"inflight", 3}},
       {{"ready", true}, {"state", "online"}, {"state_label", "在线"}, {"paired", true}, {"device_name", "PC"},
        {"waiting_for_you", 2}, {"attention", 1}, {"inflight", 3}}},
      {ready, Json{{"state", ""}}, {{"ready", true}, {"state", ""}, {"paired", true}}},
      {ready, Json{{"state", "pairing"}}, {{"ready", true}, {"state", "pairing"}}},
      {ready, Json{{"state", "revoked"}}, {{"ready", true}, {"state", "revoked"}}},
      {ready, Json{{"state", "unpaired"}}, {{"ready", true}, {"state", "unpaired"}}},
      {ready, Json::object(), {{"ready", true}}},
      {ready, Json{{"state", 5}, {"inflight", -1}}, {{"ready", true}}},
      {ready, Json{{"inflight", 2.5}, {"waiting_for_you", {{"a", 1}}}, {"device", "PC"}}, {{"ready", true}}},
  };
  for (const auto& c : cases) {
    Json expect = not_ready;
    // Assigning to an existing key keeps its place, so the expected text has the member order of
    // not_ready whatever order a case lists.
    for (auto& [k, v] : c.expect.items()) expect[k] = v;
    Json got = local_summary(c.core, c.status);
    // Ordered JSON: equal only with the members in the table's order.
    EXPECT_EQ(got.dump(), expect.dump()) << (c.status ? c.status->dump() : "no status");
  }
}

TEST(DesktopInfo, MembersInOrderThroughTheConsole) {
  ConsoleShell s;
  auto hooks = s.app->find_managed_state<BridgeHooks>();
  // Fixed device values make the beginning of the reply predictable on whatever computer runs the
  // test.
  hooks->device_info = [] { return DeviceDescription{"12", "box", "x64"}; };
  auto r = s.call("desktop_info");
  ASSERT_EQ(r.status, 200) << r.body;
  // The text keeps the members in the order written.
  EXPECT_THAT(r.body, ::testing::StartsWith(
                          R"({"bridge_version":1,"commands":["desktop_info","open_external","reauth","set_badge",)"
                          R"("notify","open_local","sign_out","reference_fetch","reference_fetch_status",)"
                          R"("reference_fetch_image","reference_fetch_cancel","account_login",)"
                          R"("account_login_status","account_login_cancel"],"features":["notify_open"],)"
                          R"("app_version":")" + std::string(kVersion) + R"(","version":")" + kVersion +
                          R"(","os":"linux","os_version":"12","hostname":"box","arch":"x64","local":{"ready":false,)"));
  // From the local page in the main window: refused by the guard.
  s.with_window("main", [](auto& st) { st.url = kShellPage; });
  auto local = s.harness->invoke("main", kShellPage, "desktop_info", "{}");
  EXPECT_EQ(error_code(local), "forbidden");
}

TEST(DesktopInfo, DeviceMembersAreTheSignInDescriptionOfThisComputer) {
  ConsoleShell s;
  auto r = s.call("desktop_info");
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = Json::parse(r.body);
  const DeviceInfo d = device_info(kVersion);
  EXPECT_EQ(j["os_version"], d.os_version);
  EXPECT_EQ(j["hostname"], d.hostname);
  EXPECT_EQ(j["arch"], d.arch);
  // Without this, two empty names would satisfy the comparison above.
  EXPECT_FALSE(d.hostname.empty());
}

TEST(Notify, TitleAndTextChecks) {
  EXPECT_EQ(notify_title("info"), "Velmora");
  EXPECT_EQ(notify_title("failed"), "需要处理");
  EXPECT_EQ(notify_title("waiting"), "等你操作");
  // Kinds are matched exactly, including case; an unknown one has no title, which callers treat as
  // a refusal.
  EXPECT_FALSE(notify_title("Info"));
  EXPECT_FALSE(notify_title(""));
  // The limit counts characters, not bytes: 200 three-byte characters pass at 600 bytes, while 201
  // letters are refused rather than cut. Control characters are dropped, and a text with nothing
  // left, or one that is not UTF-8, is refused. The ideographic space U+3000 is trimmed like an
  // ordinary blank.
  struct Case {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {"  hello  ", "hello"},
      {"\x07", std::nullopt},
      {" \t\n\u3000", std::nullopt},
      {"a\x01" "b\x7f" "c", "abc"},
      {"\x07 x", " x"},  // trimming first: the blank behind a control character stays
      {std::string(200, 'x'), std::string(200, 'x')},
      {std::string(201, 'x'), std::nullopt},
      {[] { std::string s; for (int i = 0; i < 200; ++i) s += "\xe4\xbd\xa0"; return s; }(), [] { std::string s; for (int i = 0; i < 200; ++i) s += "\xe4\xbd\xa0"; return s; }()},
      {"\xff", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_notify_text(c.in), c.out) << c.in;
}

TEST(Notify, GlobalLimitSixPerMinute) {
  process_values().notify_limiter.set({});
  // The time is passed in, so a minute can go by without waiting.
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(allow_notify(t0 + std::chrono::seconds(i))) << i;
  // At 59 seconds the first entry still counts and six are held. At 60 seconds it has just
  // expired, which frees one place.
  EXPECT_FALSE(allow_notify(t0 + std::chrono::seconds(59)));
  EXPECT_TRUE(allow_notify(t0 + std::chrono::seconds(60)));
}

TEST(Notify, GlobalLimitDropsOnlyFromTheFrontUpToTheFirstYoungEntry) {
  // An entry stamped after now (a clock that went back) stays young and shields the old ones
  // behind it, so the queue is still full.
  const auto t0 = std::chrono::steady_clock::now();
  // The queue holds six entries: one at +100 in front of five at +0 to +4. At +90 those five are
  // 86 to 90 seconds old, yet they are not reached.
  std::vector<Clock::TimePoint> queue{t0 + std::chrono::seconds(100)};
  for (int i = 0; i < 5; ++i) queue.push_back(t0 + std::chrono::seconds(i));
  process_values().notify_limiter.set(queue);
  EXPECT_FALSE(allow_notify(t0 + std::chrono::seconds(90)));
  EXPECT_EQ(process_values().notify_limiter.with([](auto& q) { return q.size(); }), size_t(6));
  // Once the front entry is old as well, the whole run of old entries goes and one is added.
  EXPECT_TRUE(allow_notify(t0 + std::chrono::seconds(160)));
  EXPECT_EQ(process_values().notify_limiter.with([](auto& q) { return q.size(); }), size_t(1));
}

TEST(Notify, ShowsRecordsAndRefusesRepeats) {
  ConsoleShell s;
  // The blanks around the text are removed before the repeat key is formed, so the later call
  // without them counts as the same notification.
  auto r = s.call("notify", {{"kind", "failure"}, {"text", " 发布失败 "}, {"route", "/tasks/7"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "null");
  // The command answers before the toast is necessarily shown, hence the polling.
  ASSERT_TRUE(eventually([&] { return s.toasts().size() == 1; }));
  EXPECT_EQ(s.toasts()[0].title, "需要处理");
  EXPECT_EQ(s.toasts()[0].body, "发布失败");
  auto last = process_values().last_notification.get();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->route, "/tasks/7");

  // The same kind and text again: refused; another kind with that text is another key.
  EXPECT_EQ(error_code(s.call("notify", {{"kind", "failure"}, {"text", "发布失败"}})), "rate_limited");
  // This kind has the same title as "failure", so the toasts look alike, but the repeat check goes
  // by kind and not by title.
  r = s.call("notify", {{"kind", "failed"}, {"text", "发布失败"}, {"route", "/tasks/../x"}});
  EXPECT_EQ(r.body, "null");
  ASSERT_TRUE(eventually([&] { return s.toasts().size() == 2; }));
  last = process_values().last_notification.get();
  ASSERT_TRUE(last);
  EXPECT_FALSE(last->route);  // an unacceptable route is dropped without error
  // Still a routed record: the next focus of the main window brings the console forward.
  EXPECT_EQ(last->kind, LastNotification::Kind::Routed);
}

TEST(Notify, RouteIsTrimmedBeforeItIsSanitised) {
  struct Case {
    std::string route;
    std::optional<std::string> kept;
  } cases[] = {
      {" /tasks/abc ", "/tasks/abc"},
      {"\t/tasks/abc\n", "/tasks/abc"},
      {"\u3000/dashboard?a=1\u3000", "/dashboard?a=1"},
      {"/tasks/ abc", std::nullopt},
      {"  ", std::nullopt},
  };
  // A number in the text makes each case a new notification, so the refusal of repeats cannot
  // interfere with the route checks.
  int n = 0;
  for (const auto& c : cases) {
    ConsoleShell s;
    auto r = s.call("notify", {{"kind", "info"}, {"text", "t" + std::to_string(++n)}, {"route", c.route}});
    ASSERT_EQ(r.status, 200) << r.body;
    auto last = process_values().last_notification.get();
    ASSERT_TRUE(last) << c.route;
    EXPECT_EQ(last->route, c.kept) << c.route;
  }
}

TEST(Notify, ClickOnTheToastOpensItsRoute) {
  ConsoleShell s;
  auto r = s.call("notify", {{"kind", "waiting"}, {"text", "请确认发布"}, {"route", "/tasks/9"}});
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_TRUE(eventually([&] { return s.toasts().size() == 1; }));
  auto toast = s.toasts()[0];
  ASSERT_TRUE(toast.on_click);
  ASSERT_TRUE(process_values().last_notification.get());
  // The console is not on screen signed in: the route waits and the main window comes forward.
  s.harness->on_ui([&] { toast.on_click(); });
  // The click uses up the record, so a later focus of the main window has nothing left to act on.
  EXPECT_FALSE(process_values().last_notification.get());
  ASSERT_TRUE(eventually([&] { return s.shell->pending_console_route.get() == std::optional<std::string>("/tasks/9"); }));
  ASSERT_TRUE(eventually([&] {
    bool shown = false;
    s.with_window("main", [&](auto& st) { shown = st.show_calls >= 1; });
    return shown;
  }));
}

TEST(Notify, SeventhWithinAMinuteIsRefusedAndItsKeyStaysRecorded) {
  ConsoleShell s;
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(s.call("notify", {{"kind", "info"}, {"text", "n" + std::to_string(i)}}).body, "null") << i;
  EXPECT_EQ(error_code(s.call("notify", {{"kind", "info"}, {"text", "seventh"}})), "rate_limited");
  // Once the global limit frees up, the seventh's key still refuses it.
  process_values().notify_limiter.set({});
  // The limiter was just emptied, so this refusal can come from the recorded key alone. The
  // "eighth" call then succeeds and confirms that the limit is free.
  EXPECT_EQ(error_code(s.call("notify", {{"kind", "info"}, {"text", "seventh"}})), "rate_limited");
  EXPECT_EQ(s.call("notify", {{"kind", "info"}, {"text", "eighth"}}).body, "null");
}

TEST(Notify, ArgumentOrderAndChecks) {
  ConsoleShell s;
  // Decoding first (a missing argument is the framework's refusal), then the guard, then checks.
  auto missing = s.call("notify", {{"kind", "info"}});
  EXPECT_NE(missing.status, 200);
  EXPECT_THAT(missing.body, ::testing::HasSubstr("text"));
  EXPECT_EQ(error_code(s.call("notify", {{"kind", "Info"}, {"text", "x"}})), "invalid");
  EXPECT_EQ(error_code(s.call("notify", {{"kind", "info"}, {"text", "\x07"}})), "invalid");
  s.with_window("main", [](auto& st) { st.url = kShellPage; });
  // The kind is wrong here too, but the answer is forbidden and not invalid, which shows that the
  // guard runs before the checks.
  EXPECT_EQ(error_code(s.harness->invoke("main", kShellPage, "notify", R"({"kind":"Info","text":"x"})")), "forbidden");
  EXPECT_TRUE(s.toasts().empty());
}

TEST(Notify, FocusedVisibleMainWindowSuppressesWithoutRecording) {
  ConsoleShell s;
  s.with_window("main", [](auto& st) { st.visible = true; st.focused = true; });
  // The call reports success although no toast appears. Because nothing is recorded, the identical
  // call below is not taken for a repeat once the window loses focus.
  EXPECT_EQ(s.call("notify", {{"kind", "review"}, {"text", "待审"}}).body, "null");
  s.with_window("main", [](auto& st) { st.focused = false; });
  EXPECT_EQ(s.call("notify", {{"kind", "review"}, {"text", "待审"}}).body, "null");
  ASSERT_TRUE(eventually([&] { return s.toasts().size() == 1; }));
  EXPECT_EQ(s.toasts()[0].title, "待审核");
}

TEST(Notify, ToastThatCannotStartIsUnavailable) {
  ConsoleShell s;
  s.app->facilities().impls.notifier = nullptr;
  EXPECT_EQ(error_code(s.call("notify", {{"kind", "login"}, {"text", "x"}})), "unavailable");
}

TEST(Reauth, RoadsAndMapping) {
  ConsoleShell s;
  auto hooks = s.app->find_managed_state<BridgeHooks>();
  // Atomic because the hook is expected to run on a pool thread while the test reads the values
  // from its own.
  std::atomic<int> interactive{0};
  std::atomic<bool> on_pool{false};
  hooks->reauth_interactive = [&](vfw::AppHandle a) {
    on_pool = a->runtime().on_blocking_pool();
    ++interactive;
  };
  std::string silent_result;
  // The hook reads silent_result by reference, so the table below steers it: empty means success,
  // "throw" raises an exception, and other text is returned as the error.
  hooks->reauth_silent = [&](vfw::AppHandle) -> Result<void, std::string> {
    if (silent_result.empty()) return {};
    if (silent_result == "throw") throw std::runtime_error("x");
    return fail(silent_result);
  };
  auto r = s.call("reauth", {{"interactive", true}});
  EXPECT_EQ(r.body, "true");
  EXPECT_EQ(interactive.load(), 1);
  EXPECT_TRUE(on_pool.load());
  // A missing, null or false "interactive" takes the silent road. Two errors have codes of their
  // own; an unknown error text and an exception both become unavailable, so the original text does
  // not reach the page.
  struct Case {
    std::string silent;
    Json args;
    std::string expect;
  } cases[] = {
      {"", Json::object(), "true"},
      {"", {{"interactive", nullptr}}, "true"},
      {"", {{"interactive", false}}, "true"},
      {"signed_out", Json::object(), R"({"code":"signed_out"})"},
      {"too_frequent", Json::object(), R"({"code":"rate_limited"})"},
      {"服务暂时不可用", Json::object(), R"({"code":"unavailable"})"},
      {"throw", Json::object(), R"({"code":"unavailable"})"},
  };
  for (const auto& c : cases) {
    silent_result = c.silent;
    EXPECT_EQ(s.call("reauth", c.args).body, c.expect) << c.silent;
  }
  // Still the one call from before the table: none of the silent cases, failed ones included, fell
  // back to the interactive road.
  EXPECT_EQ(interactive.load(), 1);
}

TEST(OpenLocal, NormalizingTable) {
  // Slashes at the ends and doubled ones are ignored, but case is not. An account id may have up
  // to 64 characters, so 65 are refused. Whatever does not fit, such as a query, a further level
  // or an unknown name, becomes "/" instead of an error.
  struct Case {
    std::optional<std::string> in;
    std::string out;
  } cases[] = {
      {std::nullopt, "/"},
      {"", "/"},
      {"/", "/"},
      {"jobs", "/jobs"},
      {"//jobs", "/jobs"},
      {"/logs/", "/logs"},
      {"accounts/", "/accounts"},
      {"accounts/acc-1_x", "/accounts/acc-1_x"},
      {"/accounts//acc1", "/accounts/acc1"},
      {"Jobs", "/"},
      {"settings/x", "/"},
      {"jobs?x=1", "/"},
      {"accounts/a b", "/"},
      {"accounts/" + std::string(64, 'a'), "/accounts/" + std::string(64, 'a')},
      {"accounts/" + std::string(65, 'a'), "/"},
      {"accounts/a/b", "/"},
      {"../etc", "/"},
      {"tasks", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_local_route(c.in), c.out) << c.in.value_or("<none>");
}

TEST(OpenLocal, EitherGuardShowsTheLocalWindowAtTheRoute) {
  ConsoleShell s;
  auto r = s.call("open_local", {{"route", "accounts/a1"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "null");
  // The route is left as pending state for the local window to pick up, already in its normalised
  // form.
  EXPECT_EQ(s.state->pending_local_route.get(), "/accounts/a1");
  ASSERT_TRUE(s.window("local"));
  s.with_window("main", [](auto& st) { st.url = kShellPage; });
  r = s.harness->invoke("main", kShellPage, "open_local", "{}");
  EXPECT_EQ(r.body, "null");
  // The guard goes by what the web view shows and not by the page the call names.
  s.with_window("main", [](auto& st) { st.url = "https://evil.example/"; });
  // The call claims the console, but the web view shows another site.
  EXPECT_EQ(error_code(s.harness->invoke("main", kConsolePage, "open_local", "{}")), "forbidden");
}

TEST(Guards, CallerMatrix) {
  // Callers: the window, the address its web view shows, the origin the call claims.
  struct Caller {
    const char* name;
    const char* label;
    const char* view_url;
    const char* page_url;
  } callers[] = {
      {"main on the console", "main", kConsolePage, kConsolePage},
      {"main on the local page", "main", kShellPage, kShellPage},
      {"local window", "local", kLocalPage, kLocalPage},
      {"main on a foreign page claiming the console", "main", "https://evil.example/", kConsolePage},
  };
  struct Command {
    const char* name;
    const char* args;
    // Expected per caller: "ok", "forbidden" (the CommandError), "forbidden-text", or "refused"
    // (any refusal before the command runs).
    std::array<const char*, 4> expect;
  } commands[] = {
      {"desktop_info", "{}", {"ok", "forbidden", "refused", "forbidden"}},
      {"notify", R"({"kind":"info","text":"matrix"})", {"ok", "forbidden", "refused", "forbidden"}},
      {"reauth", "{}", {"ok", "forbidden", "refused", "forbidden"}},
      {"open_external", R"({"url":"https://example.com/"})", {"ok", "forbidden", "refused", "forbidden"}},
      {"open_local", "{}", {"ok", "ok", "refused", "forbidden"}},
      {"shell_view", "{}", {"refused", "ok", "refused", "refused"}},
  };
  // Each caller gets a fresh shell, which also empties the notification limiter. The commands then
  // run in table order on that one shell.
  for (size_t ci = 0; ci < std::size(callers); ++ci) {
    const auto& c = callers[ci];
    ConsoleShell s;
    // A stub that succeeds at once makes "ok" for reauth depend on the guard alone, without a real
    // sign-in.
    s.app->find_managed_state<BridgeHooks>()->reauth_silent = [](vfw::AppHandle) -> Result<void, std::string> {
      return {};
    };
    // The local window does not exist from the start, so it has to be opened before its address
    // can be set.
    if (std::string(c.label) == "local") show_local_window_now(s.app, std::nullopt);
    s.with_window(c.label, [&](auto& st) { st.url = c.view_url; });
    for (const auto& cmd : commands) {
      auto r = s.harness->invoke(c.label, c.page_url, cmd.name, cmd.args);
      const std::string want = cmd.expect[ci];
      const std::string where = std::string(c.name) + " / " + cmd.name + ": " + r.body;
      if (want == "ok") {
        EXPECT_EQ(r.status, 200) << where;
      } else if (want == "forbidden") {
        EXPECT_NE(r.status, 200) << where;
        // The exact body tells the command's own refusal from an earlier one by the dispatcher,
        // for which the last branch accepts any failing status.
        EXPECT_EQ(r.body, R"({"code":"forbidden"})") << where;
      } else {
        EXPECT_NE(r.status, 200) << where;
      }
    }
  }
}
