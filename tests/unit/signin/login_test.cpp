// The sign-in flow in compressed time: replies of the sign-in API → outcome, views and the
// waits between polls.
#include <gtest/gtest.h>

#include "navigation/navigation.hpp"
#include "unit/signin/signin_test_support.hpp"

namespace vmr {
namespace {

using test::ScriptedAuthClient;
using K = PollOutcome::Kind;
using VK = LoginView::Kind;

// Keeps the order in which the views were set, so a test can compare the sequence without spelling
// out messages, codes and addresses.
std::vector<VK> kinds(const std::vector<LoginView>& views) {
  std::vector<VK> out;
  for (const auto& v : views) out.push_back(v.kind);
  return out;
}

// No start reply is queued, so make_start answers with interval 2 and 600 seconds; the first poll
// says pending and the second brings the tokens. run_login returns only when the sign-in has
// ended, so the checks can read the rig straight after it.
TEST(LoginFlow, ApprovedByPollingStoresTheSession) {
  test::SignInRig rig;
  rig.client->poll(ScriptedAuthClient::outcome(K::pending));
  rig.client->poll(ScriptedAuthClient::approved(test::make_tokens("acc-1", "ref-1", "sess-1")));
  auto ctx = rig.context();
  auto session = std::make_shared<LoginSession>();
  rig.cell.with([&](auto& held) { held = session; });
  auto out = run_login(ctx, rig.secrets(), session);
  ASSERT_TRUE(out);
  EXPECT_EQ(kinds(rig.rec->views), (std::vector<VK>{VK::starting, VK::waiting, VK::finishing}));
  const LoginView& waiting = rig.rec->views[1];
  EXPECT_EQ(waiting.display_code, "ABCD-EFGH");
  EXPECT_EQ(waiting.verification_uri, "http://127.0.0.1:47880/device?request_id=req-1");
  EXPECT_EQ(waiting.expires_in, 600u);
  // The browser gets verification_uri_complete, which carries the request id, not the bare
  // verification_uri that make_start also fills in.
  EXPECT_EQ(rig.opened(), std::vector<std::string>{"http://127.0.0.1:47880/device?request_id=req-1"});
  EXPECT_EQ(rig.credential->secret, R"({"refresh_token":"ref-1","session_id":"sess-1"})");
  EXPECT_EQ(cached_access_token(rig.tokens), "acc-1");
  EXPECT_EQ(rig.rec->consoles, 1);
  EXPECT_EQ(rig.main_shown(), 1);
  // SignInApp sets last_silent_reauth when it is built, so finding it empty shows that the
  // successful sign-in reset it.
  EXPECT_TRUE(rig.world.reauth_cleared());
  EXPECT_FALSE(rig.cell.get()) << "the cell is emptied";
  // A wait comes before each poll, the first included: two polls at interval 2 give two waits of
  // 2.
  EXPECT_EQ(rig.clock.full_waits(), (std::vector<long>{2, 2}));
  // The request carried the core's pairing code and the S256 challenge.
  ASSERT_EQ(rig.client->start_bodies.size(), 1u);
  EXPECT_EQ(rig.client->start_bodies[0].dump(),
            R"({"client":{"app_version":"0.3.6","arch":"x64","hostname":"host","os":"linux","os_version":"Debian GNU/Linux 12"},)"
            R"("code_challenge":"challenge","code_challenge_method":"S256","pairing_code":"PAIR-0001","state":"state-of-this-sign-in"})");
}

// A case scripts the one reply that ends the sign-in. Where that is a poll reply, starts stays
// empty and /start succeeds by default; the other cases queue a failed start instead.
TEST(LoginFlow, EndingsAndTheirViews) {
  struct Case {
    const char* name;
    std::function<void(ScriptedAuthClient&)> script;
    LoginError want;
    LoginView view;
  };
  auto signed_out = [](std::optional<std::string> m) { return LoginView{VK::signed_out, std::move(m), {}, {}, 0}; };
  // An unreadable start reply ends as network, like an unreachable service. The refused poll (400)
  // and the forbidden start (403) share one general message, so the server's own codes do not
  // reach the view. Too many attempts is the one case whose last view is cancelled instead of
  // signed_out.
  const Case cases[] = {
      {"denied", [](auto& c) { c.poll(ScriptedAuthClient::outcome(K::denied)); },
       {LoginError::Kind::denied, {}}, signed_out("已在浏览器里拒绝登录")},
      {"too many attempts", [](auto& c) { c.poll(ScriptedAuthClient::outcome(K::too_many_attempts)); },
       {LoginError::Kind::too_many_attempts, {}}, LoginView{VK::cancelled, "核对码多次输错，这次登录已取消", {}, {}, 0}},
      {"expired", [](auto& c) { c.poll(ScriptedAuthClient::outcome(K::expired)); },
       {LoginError::Kind::expired, {}}, signed_out("登录请求已过期，请重新登录")},
      {"poll refused", [](auto& c) { c.poll(fail(AuthError::http(400, std::nullopt, "invalid_grant"))); },
       {LoginError::Kind::message, "登录没有完成，请重新登录"}, signed_out("登录没有完成，请重新登录")},
      {"start unreachable", [](auto& c) { c.starts.push_back(fail(AuthError::transport())); },
       {LoginError::Kind::network, {}}, signed_out("连不上Velmora，请检查网络后重试")},
      {"start rate limited", [](auto& c) { c.starts.push_back(fail(AuthError::http(429, 5))); },
       {LoginError::Kind::rate_limited, {}}, signed_out("操作太频繁，请稍后再试")},
      {"start unreadable", [](auto& c) { c.starts.push_back(fail(AuthError::bad_response())); },
       {LoginError::Kind::network, {}}, signed_out("连不上Velmora，请检查网络后重试")},
      {"start forbidden", [](auto& c) { c.starts.push_back(fail(AuthError::http(403, std::nullopt, "nope"))); },
       {LoginError::Kind::message, "登录没有完成，请重新登录"}, signed_out("登录没有完成，请重新登录")},
  };
  for (const auto& c : cases) {
    test::SignInRig rig;
    c.script(*rig.client);
    auto out = run_login(rig.context(), rig.secrets(), std::make_shared<LoginSession>());
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(out.error(), c.want) << c.name;
    ASSERT_FALSE(rig.rec->views.empty());
    EXPECT_EQ(rig.rec->views.back(), c.view) << c.name;
    EXPECT_FALSE(rig.credential->secret) << c.name << ": nothing stored";
    EXPECT_FALSE(cached_access_token(rig.tokens)) << c.name;
    EXPECT_EQ(rig.rec->consoles, 0) << c.name;
  }
}

// The waits between polls for a scripted run that ends with `expired`.
std::vector<long> waits_for(uint64_t interval, const std::vector<AuthResult<PollOutcome>>& replies,
                            uint64_t expires_in = 600) {
  // A reply costs one wait and the closing expired reply one more, so a single pending gives two
  // waits. expires_in has to exceed their sum, or the deadline would end the run before the script
  // does.
  test::SignInRig rig;
  rig.client->starts.push_back(test::make_start(interval, expires_in));
  for (const auto& r : replies) rig.client->poll(r);
  rig.client->poll(ScriptedAuthClient::outcome(K::expired));
  (void)run_login(rig.context(), rig.secrets(), std::make_shared<LoginSession>());
  return rig.clock.full_waits();
}

TEST(LoginFlow, PollPeriods) {
  auto pending = ScriptedAuthClient::outcome(K::pending);
  auto slow = ScriptedAuthClient::outcome(K::slow_down);
  auto no_reply = AuthResult<PollOutcome>(fail(AuthError::transport()));
  auto e503 = AuthResult<PollOutcome>(fail(AuthError::http(503)));
  auto r429 = [](std::optional<uint64_t> ra) { return AuthResult<PollOutcome>(fail(AuthError::http(429, ra))); };
  struct Case {
    const char* name;
    uint64_t interval;
    std::vector<AuthResult<PollOutcome>> replies;
    std::vector<long> waits;
  };
  // The period is held within 1 to 30 seconds, whether it comes from /start or from a slow_down:
  // 45 becomes 30 and 0 becomes 1. At interval 5 three failures change nothing, the fourth makes
  // the next wait 10 and the fifth makes it 15, not 20. A pending in between keeps the 10, but
  // four new failures are needed before the wait grows again. A 429 gives 10 without Retry-After;
  // with it, 1 is raised to 2 and 120 is cut to 60.
  const Case cases[] = {
      {"interval 0 polls every second", 0, {pending}, {1, 1}},
      {"interval 45 every 30 s", 45, {pending}, {30, 30}},
      {"slow_down without interval adds 2 s", 2, {slow, slow, slow}, {2, 4, 6, 8}},
      {"slow_down with an interval", 2, {ScriptedAuthClient::outcome(K::slow_down, 45), ScriptedAuthClient::outcome(K::slow_down, 0)}, {2, 30, 1}},
      {"failures double after the third", 5, {no_reply, no_reply, no_reply, no_reply, e503}, {5, 5, 5, 5, 10, 15}},
      {"pending resets the count, not the period", 5,
       {no_reply, no_reply, no_reply, no_reply, pending, no_reply, no_reply, no_reply, no_reply},
       {5, 5, 5, 5, 10, 10, 10, 10, 10, 15}},
      {"429 without Retry-After", 2, {r429(std::nullopt)}, {2, 10}},
      {"429 Retry-After 1", 5, {r429(1)}, {5, 2}},
      {"429 Retry-After 120", 5, {r429(120)}, {5, 60}},
  };
  for (const auto& c : cases) EXPECT_EQ(waits_for(c.interval, c.replies), c.waits) << c.name;
}

// No expired reply is scripted and the empty poll queue keeps answering pending, so the end comes
// from the deadline alone. expires_in 0 is raised to ten seconds, into which five waits of 2 fit.
TEST(LoginFlow, DeadlineIsAtLeastTenSeconds) {
  test::SignInRig rig;
  rig.client->starts.push_back(test::make_start(2, 0));
  auto out = run_login(rig.context(), rig.secrets(), std::make_shared<LoginSession>());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, LoginError::Kind::expired);
  EXPECT_EQ(rig.clock.full_waits(), (std::vector<long>{2, 2, 2, 2, 2}));
  EXPECT_EQ(rig.client->poll_calls, 5);
}

// The first attempt takes the core's current code, the second asks the core to renew it and the
// third goes without a code. That third start gets the default reply, and the denied poll ends the
// run.
TEST(LoginFlow, PairingNotFoundIsTriedThreeTimes) {
  test::SignInRig rig;
  rig.client->starts.push_back(fail(AuthError::http(404, std::nullopt, "pairing_not_found")));
  rig.client->starts.push_back(fail(AuthError::http(404, std::nullopt, "pairing_not_found")));
  rig.client->poll(ScriptedAuthClient::outcome(K::denied));
  (void)run_login(rig.context(), rig.secrets(), std::make_shared<LoginSession>());
  // These are the renew flags sent to the core: two for three starts, because the last attempt
  // does not ask the core.
  EXPECT_EQ(rig.pair_starts(), (std::vector<bool>{false, true}));
  ASSERT_EQ(rig.client->start_bodies.size(), 3u);
  EXPECT_TRUE(rig.client->start_bodies[0].contains("pairing_code"));
  EXPECT_TRUE(rig.client->start_bodies[1].contains("pairing_code"));
  EXPECT_FALSE(rig.client->start_bodies[2].contains("pairing_code"));
}

TEST(LoginFlow, NoCoreCodeMeansNoPairingCode) {
  test::SignInRig rig;
  // Has to be set before context(), which reads it to decide whether the link gets the core's
  // endpoint.
  rig.pairing_code = std::nullopt;
  rig.client->poll(ScriptedAuthClient::outcome(K::denied));
  (void)run_login(rig.context(), rig.secrets(), std::make_shared<LoginSession>());
  ASSERT_EQ(rig.client->start_bodies.size(), 1u);
  EXPECT_FALSE(rig.client->start_bodies[0].contains("pairing_code"));
}

// The callbacks are delivered from inside the poll replies, so they arrive at a fixed point while
// run_login is busy. Only a callback with the state of the running sign-in may affect its outcome.
TEST(LoginFlow, CallbacksByState) {
  test::SignInRig rig;
  auto ctx = rig.context();
  auto session = std::make_shared<LoginSession>();
  // deliver_auth_callback gets only the context, so it finds the running sign-in through the cell;
  // with an empty cell the callbacks would be dropped.
  rig.cell.with([&](auto& held) { held = session; });
  // During the first poll a foreign callback and a code whose exchange is refused with 400
  // arrive; during the second, the right code.
  rig.client->polls.push_back([&] {
    deliver_auth_callback(*ctx, AuthCallback::with_code("c-foreign", "an-earlier-sign-in"));
    deliver_auth_callback(*ctx, AuthCallback::with_code("c-bad", "state-of-this-sign-in"));
    return AuthResult<PollOutcome>(ScriptedAuthClient::outcome(K::pending));
  });
  rig.client->polls.push_back([&] {
    // If its state were not compared, this refusal would end the sign-in as denied before the good
    // code is used.
    deliver_auth_callback(*ctx, AuthCallback::refusal("an-earlier-sign-in"));
    deliver_auth_callback(*ctx, AuthCallback::with_code("c-good", "state-of-this-sign-in"));
    return AuthResult<PollOutcome>(ScriptedAuthClient::outcome(K::pending));
  });
  // Exchange replies are handed out in order: the 400 answers c-bad and the tokens answer c-good.
  // Exchanging c-foreign as well would shift them.
  rig.client->exchanges.push_back(fail(AuthError::http(400, std::nullopt, "invalid_grant")));
  rig.client->exchanges.push_back(test::make_tokens("acc-cb", "ref-cb"));
  auto out = run_login(ctx, rig.secrets(), session);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->access_token, "acc-cb");
  EXPECT_EQ(rig.client->exchanged_codes, (std::vector<std::string>{"c-bad", "c-good"}));
  EXPECT_EQ(rig.client->poll_calls, 2) << "the 400 exchange went back to waiting and polling";
  // The refused code's "finishing" gives way to the waiting view with its code again.
  EXPECT_EQ(kinds(rig.rec->views), (std::vector<VK>{VK::starting, VK::waiting, VK::finishing, VK::waiting, VK::finishing}));
  EXPECT_EQ(rig.rec->views[3], rig.rec->views[1]);
  // The 4 includes the two callbacks with a foreign state, so the window is shown whether or not
  // the state matches.
  EXPECT_EQ(rig.main_shown(), 4 + 1) << "each delivered callback shows the main window, then success";
  EXPECT_EQ(cached_access_token(rig.tokens), "acc-cb");
}

// The poll that carries the callback answers pending, so denied can only come from the refusal.
TEST(LoginFlow, RefusalWithOurStateIsDenied) {
  test::SignInRig rig;
  auto ctx = rig.context();
  auto session = std::make_shared<LoginSession>();
  rig.cell.with([&](auto& held) { held = session; });
  rig.client->polls.push_back([&] {
    deliver_auth_callback(*ctx, AuthCallback::refusal("state-of-this-sign-in"));
    return AuthResult<PollOutcome>(ScriptedAuthClient::outcome(K::pending));
  });
  auto out = run_login(ctx, rig.secrets(), session);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, LoginError::Kind::denied);
}

TEST(LoginFlow, CallbackWithoutSignInIsReportedAndDropped) {
  test::SignInRig rig;
  auto ctx = rig.context();
  testing::internal::CaptureStderr();
  deliver_auth_callback(*ctx, AuthCallback::with_code("c", "s"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[auth] 没有进行中的登录，忽略回调\n");
  EXPECT_EQ(rig.main_shown(), 0);
}

// The cancel comes while run_login is inside its first poll. The pending reply would normally lead
// to another wait and poll; a poll count of 1 shows that the cancel is noticed first.
TEST(LoginFlow, CancelDuringAPollEndsTheSignIn) {
  for (bool view_moved_on : {false, true}) {
    test::SignInRig rig;
    auto ctx = rig.context();
    auto session = std::make_shared<LoginSession>();
    rig.cell.with([&](auto& held) { held = session; });
    rig.client->polls.push_back([&] {
      cancel_login(*ctx);
      // Has to follow cancel_login, which itself sets signed_out and would otherwise cover the
      // finishing view.
      if (view_moved_on) rig.set_view(LoginView{VK::finishing, std::nullopt, {}, {}, 0});
      return AuthResult<PollOutcome>(ScriptedAuthClient::outcome(K::pending));
    });
    auto out = run_login(ctx, rig.secrets(), session);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind, LoginError::Kind::cancelled);
    EXPECT_EQ(rig.client->poll_calls, 1);
    // auth_cancel itself set signed_out; the thread adds one only while the view is still
    // starting or waiting (here it was already signed_out, or finishing).
    EXPECT_EQ(rig.rec->views.back().kind, view_moved_on ? VK::finishing : VK::signed_out);
    EXPECT_FALSE(rig.cell.get());
  }
}

// run_login may empty the cell only while its own session is in it. Clearing it regardless would
// put the new sign-in out of reach of callbacks and of cancel_login.
TEST(LoginFlow, CancelledAndReplacedSignInLeavesTheNewOneInTheSlot) {
  test::SignInRig rig;
  auto ctx = rig.context();
  auto old_session = std::make_shared<LoginSession>();
  auto new_session = std::make_shared<LoginSession>();
  rig.cell.with([&](auto& held) { held = new_session; });
  old_session->cancel = true;
  auto out = run_login(ctx, rig.secrets(), old_session);
  ASSERT_FALSE(out);
  EXPECT_EQ(rig.cell.get(), new_session);
}

TEST(LoginFlow, CancelledSignInLeavesTheViewOfTheOneThatReplacedIt) {
  // While the old sign-in waits for its poll, the user cancels it and starts a new one,
  // which shows its own code; then the old one notices the cancel.
  test::SignInRig rig;
  auto ctx = rig.context();
  auto old_session = std::make_shared<LoginSession>();
  auto new_session = std::make_shared<LoginSession>();
  rig.cell.with([&](auto& held) { held = old_session; });
  // Code and request id differ from those of make_start, so this view can be told apart from the
  // old sign-in's own waiting view.
  const LoginView new_waiting{VK::waiting, std::nullopt, "WXYZ-2345", "http://127.0.0.1:47880/device?request_id=req-2", 600};
  // The cancel empties the cell, the new session goes in, then its views follow. When the reply
  // returns the view is waiting again, so its kind alone cannot tell run_login whose view it is.
  rig.client->polls.push_back([&] {
    cancel_login(*ctx);
    rig.cell.with([&](auto& held) { held = new_session; });
    rig.set_view(LoginView{VK::starting, std::nullopt, {}, {}, 0});
    rig.set_view(new_waiting);
    return AuthResult<PollOutcome>(ScriptedAuthClient::outcome(K::pending));
  });
  auto out = run_login(ctx, rig.secrets(), old_session);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, LoginError::Kind::cancelled);
  EXPECT_EQ(rig.rec->views.back(), new_waiting) << "the new sign-in's code stays in view";
  EXPECT_EQ(rig.cell.get(), new_session);
}

TEST(LoginFlow, FailedSaveKeepsNoTokenButOpensTheConsole) {
  test::SignInRig rig;
  rig.credential->write_failure = "集合已锁定";
  // context() copies this into the open_console hook, so it has to be set before that call.
  rig.console_answers = false;
  // Both token texts contain "secret", so the one search of standard error below covers them both.
  rig.client->poll(ScriptedAuthClient::approved(test::make_tokens("secret-access", "secret-refresh")));
  testing::internal::CaptureStderr();
  auto out = run_login(rig.context(), rig.secrets(), std::make_shared<LoginSession>());
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(out);
  EXPECT_EQ(err, "[auth] 钥匙串写入失败：集合已锁定\n");
  EXPECT_EQ(err.find("secret"), std::string::npos) << "no token on standard error";
  // A failed save leaves the access token out of the cache, although run_login still reports
  // success.
  EXPECT_FALSE(cached_access_token(rig.tokens));
  EXPECT_EQ(rig.store->load_session(), (StoredSession{"secret-refresh", "sess-1"})) << "kept in memory";
  EXPECT_EQ(rig.rec->consoles, 1);
  EXPECT_EQ(rig.rec->offline, 1) << "the console answered false";
  EXPECT_EQ(rig.main_shown(), 1);
}

// A session in the cell means a sign-in is in progress, so start_login begins no second one and
// only opens the address that session remembers, if there is one.
TEST(LoginFlow, StartLoginTwiceReopensTheRememberedAddress) {
  test::SignInRig rig;
  auto ctx = rig.context();
  auto session = std::make_shared<LoginSession>();
  rig.cell.with([&](auto& held) { held = session; });
  start_login(ctx);  // before /start answered: nothing
  EXPECT_TRUE(rig.opened().empty());
  session->remember_address("http://127.0.0.1:47880/device?request_id=req-9");
  start_login(ctx);
  EXPECT_EQ(rig.opened(), std::vector<std::string>{"http://127.0.0.1:47880/device?request_id=req-9"});
  EXPECT_EQ(rig.cell.get(), session);
  EXPECT_TRUE(rig.client->start_bodies.empty()) << "no second sign-in";
}

// open_verification_page remembers the address in any case but hands it to the browser only after
// a check. The http address with the host and port of the rig's console_url passes; another host
// and a text that is no URL do not.
TEST(LoginFlow, VerificationPageOpensOnlyWhenTrusted) {
  test::SignInRig rig;
  auto ctx = rig.context();
  LoginSession session;
  open_verification_page(*ctx, session, "https://evil.example/device");
  EXPECT_TRUE(rig.opened().empty());
  EXPECT_EQ(session.remembered_address(), "https://evil.example/device");
  open_verification_page(*ctx, session, "not a url");
  EXPECT_EQ(session.remembered_address(), "not a url");
  open_verification_page(*ctx, session, "http://127.0.0.1:47880/device?x=1");
  // A link navigation trusts: https on the service's domain.
  const std::string trusted = "https://" + trusted_domains().front() + "/device";
  open_verification_page(*ctx, session, trusted);
  EXPECT_EQ(rig.opened(), (std::vector<std::string>{"http://127.0.0.1:47880/device?x=1", trusted}));
}

// The random source is passed in, so the test can feed known bytes and count the draws. 32 bytes
// become 43 characters of unpadded base64url (256 bits / 6, rounded up), which holds for the
// verifier and for the SHA-256 digest behind the challenge.
TEST(LoginSecrets, FormOfTheRandomValues) {
  int calls = 0;
  auto s = make_login_secrets([&](size_t n) -> Result<std::vector<uint8_t>> {
    ++calls;
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(0xF0 + i);
    return v;
  });
  ASSERT_TRUE(s);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(s->state.size(), 32u);
  EXPECT_EQ(s->code_verifier.size(), 43u);
  EXPECT_EQ(s->code_challenge.size(), 43u);
  // The alphabet has no '+', '/' or '=', so the values can go into a URL unescaped.
  for (const std::string* t : {&s->state, &s->code_verifier, &s->code_challenge}) {
    EXPECT_EQ(t->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos) << *t;
  }
  EXPECT_FALSE(make_login_secrets([](size_t) -> Result<std::vector<uint8_t>> { return fail_text("EIO"); }));
}

TEST(LoginSecrets, ChallengeIsTheRfc7636Example) {
  // RFC 7636 appendix B: this verifier has this S256 challenge.
  const std::vector<uint8_t> bytes = {116, 24, 223, 180, 151, 153, 224, 37, 79, 250, 96, 125, 216, 173, 187, 186,
                                      22, 212, 37, 77, 105, 214, 191, 240, 91, 88, 5, 88, 83, 132, 141, 121};
  int call = 0;
  auto s = make_login_secrets([&](size_t n) -> Result<std::vector<uint8_t>> {
    // The second draw feeds the verifier. Swapping the draws in make_login_secrets would build it
    // from the zeros and fail here.
    return ++call == 2 ? bytes : std::vector<uint8_t>(n, 0);
  });
  ASSERT_TRUE(s);
  EXPECT_EQ(s->code_verifier, "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
  EXPECT_EQ(s->code_challenge, "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(DeviceInfo, TrimmedCutAndDefaulted) {
  const std::string long_name(80, 'h');
  // Trimming comes before cutting: a cut to 64 first would count the two leading spaces and leave
  // only 62 letters.
  auto d = device_info_from("  " + long_name + "\n", std::nullopt, "1.2.3", "arm64");
  EXPECT_EQ(d.hostname, std::string(64, 'h'));
  EXPECT_EQ(d.os, "linux");
  EXPECT_EQ(d.os_version, "Linux");
  EXPECT_EQ(d.app_version, "1.2.3");
  EXPECT_EQ(d.arch, "arm64");
  auto unset = device_info_from(std::nullopt, std::string(70, 'v'), "1", "x64");
  EXPECT_EQ(unset.hostname, "Linux");
  EXPECT_EQ(unset.os_version, std::string(64, 'v'));
  // Characters, not bytes: 70 Chinese characters are cut to 64 of them.
  std::string wide;
  for (int i = 0; i < 70; ++i) wide += "星";
  // The character takes 3 bytes in UTF-8, so 64 of them make 192 bytes. A cut at 64 bytes would
  // fall inside the 22nd character (21 × 3 = 63).
  EXPECT_EQ(device_info_from(wide, "x", "1", "x64").hostname.size(), 64u * 3);
}

}  // namespace
}  // namespace vmr
