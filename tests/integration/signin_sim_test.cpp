// Device sign-in against the web-service simulator and the core simulator as real processes:
// the real sign-in client over HTTP, the core's pairing code, approval through the
// simulator's admin endpoint, the stored session and its refresh after a restart.
#include <gtest/gtest.h>

#include <thread>

#include "auth/auth_client.hpp"
#include "core/core_client.hpp"
#include "integration/core_sim_support.hpp"
#include "integration/service_sim_support.hpp"
#include "platform/random.hpp"
#include "unit/signin/signin_test_support.hpp"

using namespace vmr;
using vmr::test::eventually;
using namespace std::chrono_literals;

namespace {

class SignInSim : public test::CoreSimTest {
 protected:
  void start_all(std::vector<std::string> service_args = {}) {
    ASSERT_TRUE(service_.start(std::move(service_args)));
    set_env("VMR_API_BASE", service_.origin());
    set_env("VMR_SIM_UNPAIRED", "1");
    start();
    ASSERT_TRUE(wait_ready());
    world_ = std::make_unique<test::SignInApp>(link_, rec_);
    client_ = std::make_shared<HttpAuthClient>(service_.origin() + "/api/v1/desktop-auth", make_sign_in_agent("0.3.6"));
    store_ = std::make_shared<CredentialSessionStore>(credential_);
  }

  std::shared_ptr<SignInContext> context() {
    auto ctx = std::make_shared<SignInContext>();
    ctx->client = client_;
    ctx->store = store_;
    ctx->token_cache = &tokens_;
    ctx->cell = &cell_;
    ctx->console_url = *Url::parse(service_.origin() + "/");
    ctx->app_version = "0.3.6";
    ctx->random = platform_random;
    ctx->device = [] { return device_info("0.3.6"); };
    ctx->app = world_->app;
    auto r = rec_;
    auto hooks = world_->app->find_managed_state<SignInHooks>();
    hooks->open_console = [r](vfw::App&) {
      std::lock_guard lk(r->mu);
      ++r->consoles;
      return true;
    };
    hooks->fall_back_offline = [](vfw::App&) {};
    return ctx;
  }

  static Result<std::vector<uint8_t>> platform_random(size_t n);

  // A sign-in running on a thread of its own; its result arrives in `outcome`.
  struct Running {
    std::shared_ptr<LoginSession> session;
    std::string state;
    std::thread thread;
    std::mutex mu;  // guards outcome
    std::unique_ptr<Result<Tokens, LoginError>> outcome;

    // Cuts the sign-in's current wait short (a callback of another sign-in, which it ignores),
    // so that it checks its cancel flag now rather than after its poll period.
    void wake() {
      if (session) session->channel->send(AuthCallback::refusal("not-this-sign-in"));
    }
  };

  // Starts a sign-in the way start_login does: in the login cell, on a thread of its own.
  void run_sign_in(Running& r) {
    auto ctx = context();
    auto secrets = make_login_secrets(ctx->random);
    ASSERT_TRUE(secrets);
    r.state = secrets->state;
    r.session = std::make_shared<LoginSession>();
    cell_.with([&](auto& held) { held = r.session; });
    r.thread = std::thread([&r, ctx, s = *secrets] {
      auto out = run_login(ctx, s, r.session);
      std::lock_guard lk(r.mu);
      r.outcome = std::make_unique<Result<Tokens, LoginError>>(std::move(out));
    });
  }
  void run_sign_in() { run_sign_in(first_); }

  Result<Tokens, LoginError> finish(Running& r) {
    r.thread.join();
    std::lock_guard lk(r.mu);
    return std::move(*r.outcome);
  }
  Result<Tokens, LoginError> finish() { return finish(first_); }

  bool wait_view(LoginView::Kind kind) {
    return eventually([&] {
      std::lock_guard lk(rec_->mu);
      return !rec_->views.empty() && rec_->views.back().kind == kind;
    });
  }
  LoginView last_view() {
    std::lock_guard lk(rec_->mu);
    return rec_->views.back();
  }

  std::string core_state() {
    auto s = core_request(*link_, "GET", "/v1/status", std::nullopt, 4);
    if (!s || !s->is_object() || !s->contains("state")) return "?";
    return (*s)["state"].get<std::string>();
  }

  void TearDown() override {
    for (Running* r : {&first_, &second_}) {
      if (!r->thread.joinable()) continue;
      if (r->session) r->session->cancel = true;
      r->wake();
      r->thread.join();
    }
    service_.stop();
    CoreSimTest::TearDown();
  }

  test::ServiceSim service_;
  std::shared_ptr<platform::FakeCredentialStore> credential_ = std::make_shared<platform::FakeCredentialStore>();
  std::shared_ptr<HttpAuthClient> client_;
  std::shared_ptr<CredentialSessionStore> store_;
  TokenCache tokens_;
  LoginCell cell_;
  std::shared_ptr<test::SignInRecord> rec_ = std::make_shared<test::SignInRecord>();
  std::unique_ptr<test::SignInApp> world_;  // the application the sign-ins run for, over the core
  Running first_, second_;
};

Result<std::vector<uint8_t>> SignInSim::platform_random(size_t n) { return platform::random_bytes(n); }

TEST_F(SignInSim, ApprovalStoresTheSessionAndPairsTheCore) {
  start_all();
  ASSERT_EQ(core_state(), "unpaired");
  // The core registers its code with the service in the background; the sign-in asks the
  // core again and gets the same code, which the service knows by then.
  auto pairing = core_request(*link_, "POST", "/v1/pair/start", Json{{"renew", false}}, 15);
  ASSERT_TRUE(pairing && pairing->contains("user_code"));
  const std::string user_code = (*pairing)["user_code"].get<std::string>();
  ASSERT_TRUE(eventually([&] {
    HttpRequest req;
    req.url = service_.origin() + "/api/v1/device-pairing/" + user_code;
    auto r = http_send(make_sign_in_agent("test"), req);
    return r && r->status == 200;
  }));
  run_sign_in();
  ASSERT_TRUE(wait_view(LoginView::Kind::waiting));
  const LoginView waiting = last_view();
  EXPECT_EQ(waiting.display_code.size(), 9u) << waiting.display_code;
  EXPECT_EQ(waiting.verification_uri.rfind(service_.origin() + "/device?request_id=", 0), 0u) << waiting.verification_uri;
  EXPECT_EQ(world_->opened(), std::vector<std::string>{waiting.verification_uri}) << "the approval page went to the opener";
  // The service received the S256 challenge, our state and the core's pairing code.
  auto start = service_.last_request_body("/api/v1/desktop-auth/start");
  ASSERT_TRUE(start.is_object()) << start;
  EXPECT_EQ(start["code_challenge_method"], "S256");
  EXPECT_EQ(start["code_challenge"].get<std::string>().size(), 43u);
  EXPECT_EQ(start["state"], first_.state);
  ASSERT_TRUE(start.contains("pairing_code")) << start;
  auto pair = core_request(*link_, "GET", "/v1/pair", std::nullopt, 4);
  ASSERT_TRUE(pair);
  EXPECT_EQ(start["pairing_code"], (*pair)["user_code"]);
  EXPECT_EQ(start["client"]["os"], "linux");

  ASSERT_TRUE(service_.admin("/__admin/auth/approve", AuthJson::object()).is_object());
  auto out = finish();
  ASSERT_TRUE(out) << "sign-in failed";
  EXPECT_EQ(last_view().kind, LoginView::Kind::finishing);
  auto stored = parse_stored_session(credential_->secret.value_or(""));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->refresh_token, out->refresh_token);
  EXPECT_EQ(cached_access_token(tokens_), out->access_token);
  EXPECT_TRUE(eventually([&] { return core_state() != "unpaired" && core_state() != "pairing"; }, 15s))
      << core_state();

  // A restart: a new store over the same credential finds the session, and a refresh
  // rotates the stored refresh token.
  CredentialSessionStore restarted(credential_);
  TokenCache fresh_cache;
  RefreshLock lock;
  auto access = refresh_tokens(fresh_cache, lock, std::nullopt, restarted, *client_);
  ASSERT_TRUE(access);
  EXPECT_NE(*access, out->access_token);
  auto rotated = parse_stored_session(credential_->secret.value_or(""));
  ASSERT_TRUE(rotated);
  EXPECT_NE(rotated->refresh_token, out->refresh_token);
  EXPECT_EQ(rotated->session_id, stored->session_id);
  // The old refresh token is spent.
  auto old = client_->refresh_session(out->refresh_token);
  ASSERT_FALSE(old);
  EXPECT_TRUE(old.error().is_http(401));
}

TEST_F(SignInSim, EndingsThroughTheAdminEndpoint) {
  struct Case {
    const char* name;
    const char* path;
    AuthJson body;
    LoginError::Kind want;
    LoginView::Kind view;
    const char* text;
  };
  const Case cases[] = {
      {"denied", "/__admin/auth/deny", {{"reason", "user"}}, LoginError::Kind::denied, LoginView::Kind::signed_out,
       "已在浏览器里拒绝登录"},
      {"too many attempts", "/__admin/auth/deny", {{"reason", "too_many_attempts"}},
       LoginError::Kind::too_many_attempts, LoginView::Kind::cancelled, "核对码多次输错，这次登录已取消"},
      {"expired", "/__admin/auth/expire", AuthJson::object(), LoginError::Kind::expired, LoginView::Kind::signed_out,
       "登录请求已过期，请重新登录"},
  };
  start_all();
  for (const auto& c : cases) {
    rec_->views.clear();
    run_sign_in();
    ASSERT_TRUE(wait_view(LoginView::Kind::waiting)) << c.name;
    ASSERT_TRUE(service_.admin(c.path, c.body).is_object()) << c.name;
    auto out = finish();
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(out.error().kind, c.want) << c.name;
    EXPECT_EQ(last_view().kind, c.view) << c.name;
    EXPECT_EQ(last_view().message, c.text) << c.name;
    EXPECT_FALSE(credential_->secret) << c.name;
  }
}

TEST_F(SignInSim, CancelEndsTheSignIn) {
  start_all();
  run_sign_in();
  ASSERT_TRUE(wait_view(LoginView::Kind::waiting));
  cancel_login(*context());
  auto out = finish();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, LoginError::Kind::cancelled);
  EXPECT_EQ(last_view(), (LoginView{LoginView::Kind::signed_out, std::nullopt, {}, {}, 0}));
  EXPECT_FALSE(cell_.get());
}

TEST_F(SignInSim, CallbackWithOurStateFinishesThroughTheCode) {
  // Polls 30 s apart: the callback arrives long before the first poll.
  start_all({"--auth-interval", "30"});
  run_sign_in();
  ASSERT_TRUE(wait_view(LoginView::Kind::waiting));
  auto approved = service_.admin("/__admin/auth/approve", AuthJson::object());
  ASSERT_TRUE(approved.contains("code")) << approved;
  auto ctx = context();
  deliver_auth_callback(*ctx, AuthCallback::with_code(approved["code"].get<std::string>(), "someone-elses-state"));
  deliver_auth_callback(*ctx, AuthCallback::with_code(approved["code"].get<std::string>(), first_.state));
  auto out = finish();
  ASSERT_TRUE(out);
  EXPECT_EQ(service_.count_requests("/api/v1/desktop-auth/token"), 1u) << "the foreign callback was ignored";
  EXPECT_EQ(service_.count_requests("/api/v1/desktop-auth/poll"), 0u);
  EXPECT_TRUE(credential_->secret.has_value());
}

TEST_F(SignInSim, ANewSignInStartedRightAfterACancelKeepsItsCode) {
  // Polls 30 s apart: the cancelled sign-in notices its cancel only at the end of its wait,
  // well after the new one shows its code.
  start_all({"--auth-interval", "30"});
  run_sign_in(first_);
  ASSERT_TRUE(wait_view(LoginView::Kind::waiting));
  const LoginView first_code = last_view();
  cancel_login(*context());
  ASSERT_EQ(last_view().kind, LoginView::Kind::signed_out);

  run_sign_in(second_);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(rec_->mu);
    return rec_->views.back().kind == LoginView::Kind::waiting && rec_->views.back() != first_code;
  })) << "the new sign-in shows its own code";
  const LoginView second_code = last_view();

  first_.wake();
  auto out = finish(first_);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, LoginError::Kind::cancelled);
  EXPECT_EQ(last_view(), second_code) << "the cancelled sign-in leaves the new one's code in view";
  EXPECT_EQ(cell_.get(), second_.session);

  // The new sign-in goes on: its approval signs in.
  auto approved = service_.admin("/__admin/auth/approve", AuthJson{{"display_code", second_code.display_code}});
  ASSERT_TRUE(approved.contains("code")) << approved;
  deliver_auth_callback(*context(), AuthCallback::with_code(approved["code"].get<std::string>(), second_.state));
  auto second = finish(second_);
  ASSERT_TRUE(second) << "the new sign-in failed";
  EXPECT_TRUE(credential_->secret.has_value());
}

TEST_F(SignInSim, ARefusedCodeShowsTheSignInsCodeAgain) {
  // Polls 30 s apart: the callbacks decide, not a poll.
  start_all({"--auth-interval", "30"});
  run_sign_in();
  ASSERT_TRUE(wait_view(LoginView::Kind::waiting));
  const LoginView waiting = last_view();
  auto ctx = context();

  // A callback with this sign-in's state but a code the service does not know: /token
  // answers 400, the sign-in waits on and the page shows its code again.
  deliver_auth_callback(*ctx, AuthCallback::with_code("not-the-code", first_.state));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(rec_->mu);
    const auto& v = rec_->views;
    return v.size() >= 2 && v[v.size() - 2].kind == LoginView::Kind::finishing && v.back().kind == LoginView::Kind::waiting;
  })) << "the view went from finishing back to waiting";
  EXPECT_EQ(last_view(), waiting);
  EXPECT_EQ(service_.count_requests("/api/v1/desktop-auth/token"), 1u);

  // The right code still signs in.
  auto approved = service_.admin("/__admin/auth/approve", AuthJson::object());
  ASSERT_TRUE(approved.contains("code")) << approved;
  deliver_auth_callback(*ctx, AuthCallback::with_code(approved["code"].get<std::string>(), first_.state));
  auto out = finish();
  ASSERT_TRUE(out) << "sign-in failed";
  EXPECT_EQ(last_view().kind, LoginView::Kind::finishing);
  EXPECT_TRUE(credential_->secret.has_value());
}

}  // namespace
