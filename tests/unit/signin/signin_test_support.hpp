#pragma once
// Fakes for the sign-in tests: a scripted sign-in API, and a context over an application
// whose view, browser, main window and core show what the sign-in did and whose sign-in hooks
// record it (the context's clock jumps to each deadline).
#include <deque>
#include <functional>
#include <mutex>
#include <ostream>
#include <vector>

#include "auth/auth_client.hpp"
#include "auth/session_store.hpp"
#include "app/wiring.hpp"
#include "auth/tokens.hpp"
#include "config/app_config.hpp"
#include "framework/headless/headless.hpp"
#include "platform/fake/credential_store.hpp"
#include "signin/login.hpp"
#include "signin/signin_context.hpp"
#include "state/state.hpp"
#include "support/shell_fixture.hpp"
#include "support/test_clocks.hpp"
#include "view/view.hpp"

namespace vmr {

// How a failed check shows a view.
inline void PrintTo(const LoginView& v, std::ostream* os) {
  static const char* const names[] = {"starting", "waiting", "finishing", "signed_out", "cancelled"};
  *os << names[static_cast<int>(v.kind)];
  if (v.message) *os << " \"" << *v.message << "\"";
  if (v.kind == LoginView::Kind::waiting) *os << " " << v.display_code << " " << v.verification_uri << " " << v.expires_in;
}

}  // namespace vmr

namespace vmr::test {

inline Tokens make_tokens(std::string access, std::string refresh, std::optional<std::string> session_id = "sess-1") {
  Tokens t;
  t.access_token = std::move(access);
  t.refresh_token = std::move(refresh);
  t.session_id = std::move(session_id);
  return t;
}

inline StartResponse make_start(uint64_t interval = 2, uint64_t expires_in = 600) {
  StartResponse r;
  r.request_id = "req-1";
  r.display_code = "ABCD-EFGH";
  r.verification_uri = "http://127.0.0.1:47880/device";
  r.verification_uri_complete = "http://127.0.0.1:47880/device?request_id=req-1";
  r.expires_in = expires_in;
  r.interval = interval;
  return r;
}

// A sign-in API whose answers come from queues; an empty poll queue answers "pending".
class ScriptedAuthClient final : public AuthClient {
 public:
  std::deque<AuthResult<StartResponse>> starts;
  std::deque<std::function<AuthResult<PollOutcome>()>> polls;
  std::deque<AuthResult<Tokens>> exchanges;
  std::deque<AuthResult<Tokens>> refreshes;

  std::vector<AuthJson> start_bodies;
  int poll_calls = 0;
  std::vector<std::string> exchanged_codes;
  std::vector<std::string> refreshed_with;

  void poll(AuthResult<PollOutcome> r) {
    polls.push_back([r] { return r; });
  }
  static PollOutcome outcome(PollOutcome::Kind k, std::optional<uint64_t> interval = std::nullopt) {
    PollOutcome o;
    o.kind = k;
    o.interval = interval;
    return o;
  }
  static PollOutcome approved(Tokens t) {
    PollOutcome o;
    o.kind = PollOutcome::Kind::approved;
    o.tokens = std::move(t);
    return o;
  }

  AuthResult<StartResponse> start_pairing(const AuthJson& body) override {
    std::lock_guard lk(mu_);
    start_bodies.push_back(body);
    if (starts.empty()) return make_start();
    auto r = starts.front();
    starts.pop_front();
    return r;
  }
  AuthResult<PollOutcome> poll_pairing(const std::string&, const std::string&) override {
    std::function<AuthResult<PollOutcome>()> next;
    {
      std::lock_guard lk(mu_);
      ++poll_calls;
      if (polls.empty()) return outcome(PollOutcome::Kind::pending);
      next = polls.front();
      polls.pop_front();
    }
    return next();
  }
  AuthResult<Tokens> exchange_code(const std::string&, const std::string& code, const std::string&) override {
    std::lock_guard lk(mu_);
    exchanged_codes.push_back(code);
    if (exchanges.empty()) return fail(AuthError::http(400, std::nullopt, "invalid_grant"));
    auto r = exchanges.front();
    exchanges.pop_front();
    return r;
  }
  AuthResult<Tokens> refresh_session(const std::string& refresh_token) override {
    std::lock_guard lk(mu_);
    refreshed_with.push_back(refresh_token);
    if (refreshes.empty()) return fail(AuthError::transport());
    auto r = refreshes.front();
    refreshes.pop_front();
    return r;
  }
  AuthResult<WebSessionResponse> create_web_session(const std::string&, bool) override {
    return fail(AuthError::transport());
  }
  AuthResult<void> revoke_session(const std::optional<std::string>&, const std::optional<std::string>&) override {
    return {};
  }

 private:
  std::mutex mu_;
};

// An application on the headless backend whose loop never runs: it holds what the sign-in
// reaches through it, its SignInHooks (slots of the test's own) and its ThreadStarter
// (`start`; spawn_thread when none is given).
inline vfw::AppHandle bare_sign_in_app(ThreadStart start = nullptr) {
  auto context = build_shell_context(kBuiltInConsoleUrl);
  if (!context) throw std::runtime_error("build_shell_context: " + context.error().text());
  vfw::Builder builder;
  auto built = builder.build(std::move(*context), std::make_unique<vfw::headless::HeadlessBackend>(),
                             vfw::headless::make_recording_facilities());
  if (!built) throw std::runtime_error("build: " + built.error().text());
  vfw::AppHandle app = *built;
  app->manage(std::make_shared<SignInHooks>());
  app->manage(std::make_shared<ThreadStarter>(ThreadStarter{start ? std::move(start) : ThreadStart(spawn_thread)}));
  return app;
}

// What a sign-in touched that the application does not keep: every view it set, and the
// calls of its application's sign-in hooks.
struct SignInRecord {
  std::mutex mu;
  std::vector<LoginView> views;
  int consoles = 0, offline = 0;
};

// The sign-in's form of a view of the main window.
inline LoginView login_view_of(const ShellView& v) {
  using P = ShellView::Phase;
  switch (v.phase) {
    case P::Starting:
      return LoginView{LoginView::Kind::starting, std::nullopt, {}, {}, 0};
    case P::Waiting:
      return LoginView{LoginView::Kind::waiting, std::nullopt, v.display_code, v.verification_uri, v.expires_in};
    case P::Finishing:
      return LoginView{LoginView::Kind::finishing, std::nullopt, {}, {}, 0};
    case P::Cancelled:
      return LoginView{LoginView::Kind::cancelled, v.message, {}, {}, 0};
    case P::SignedOut:
      return LoginView{LoginView::Kind::signed_out, v.message, {}, {}, 0};
    default:
      throw std::runtime_error(std::string("a view a sign-in never sets: ") + phase_name(v.phase));
  }
}

// The application a sign-in runs for (bare_sign_in_app) with the states it reaches: a Shell
// whose last silent re-authentication is set, an AppState over `link`, view listeners that
// add each view set to `rec`, a recording opener and a main window; its loop runs on a
// harness thread.
class SignInApp {
 public:
  SignInApp(std::shared_ptr<CoreLink> link, std::shared_ptr<SignInRecord> rec) : app(bare_sign_in_app()) {
    shell = std::make_shared<Shell>(*Url::parse(kBuiltInConsoleUrl), nullptr, nullptr, std::nullopt);
    shell->last_silent_reauth.set(std::chrono::steady_clock::now());
    app->manage(shell);
    app->manage(std::make_shared<AppState>(std::move(link), ShellSettings{}));
    auto listeners = std::make_shared<ViewListeners>();
    listeners->changed.add([rec, shell = shell](vfw::App&) {
      const LoginView v = login_view_of(current_view(*shell));
      std::lock_guard lk(rec->mu);
      rec->views.push_back(v);
    });
    app->manage(listeners);
    harness_ = std::make_unique<vfw::headless::HeadlessHarness>(app);
    harness_->wait_ready();
    vfw::WindowBuild main;
    main.label = "main";
    main.page = vfw::PageTarget::local("shell.html");
    main.visible = false;
    if (!app->create_window(std::move(main))) throw std::runtime_error("no main window");
  }

  // The addresses handed to the browser.
  std::vector<std::string> opened() {
    auto opener = std::dynamic_pointer_cast<vfw::headless::RecordingOpener>(app->facilities().impls.opener);
    return opener->opened_so_far();
  }
  // How often the main window was shown, once what was asked of it before has happened.
  int main_shown() {
    int n = 0;
    harness_->on_ui([&] { n = harness_->backend().window("main")->state().show_calls; });
    return n;
  }
  bool reauth_cleared() { return !shell->last_silent_reauth.get(); }

  vfw::AppHandle app;
  std::shared_ptr<Shell> shell;

 private:
  std::unique_ptr<vfw::headless::HeadlessHarness> harness_;
};

struct SignInRig {
  std::shared_ptr<ScriptedAuthClient> client = std::make_shared<ScriptedAuthClient>();
  std::shared_ptr<platform::FakeCredentialStore> credential = std::make_shared<platform::FakeCredentialStore>();
  std::shared_ptr<CredentialSessionStore> store = std::make_shared<CredentialSessionStore>(credential);
  StepClock clock;
  TokenCache tokens{clock};
  LoginCell cell;
  std::shared_ptr<SignInRecord> rec = std::make_shared<SignInRecord>();
  std::optional<std::string> pairing_code = "PAIR-0001";  // none: the core is not reachable
  bool console_answers = true;
  CannedCore core;
  StepClock link_clock;
  std::shared_ptr<CoreLink> link = std::make_shared<CoreLink>(std::filesystem::temp_directory_path(), link_clock);
  SignInApp world{link, rec};
  vfw::AppHandle app = world.app;

  std::shared_ptr<SignInContext> context() {
    auto ctx = std::make_shared<SignInContext>();
    ctx->client = client;
    ctx->store = store;
    ctx->token_cache = &tokens;
    ctx->cell = &cell;
    ctx->console_url = *Url::parse("http://127.0.0.1:47880/");
    ctx->app_version = "0.3.6";
    ctx->clock = &clock;
    ctx->random = [](size_t n) -> Result<std::vector<uint8_t>> { return std::vector<uint8_t>(n, 7); };
    ctx->device = [] { return device_info_from("host", "Debian GNU/Linux 12", "0.3.6", "x64"); };
    core.set("/v1/status", {200, R"({"state":"pairing"})"});
    if (pairing_code) {
      core.set("/v1/pair/start", {200, Json{{"user_code", *pairing_code}}.dump()});
      link->endpoint.set(CoreEndpoint{core.base_url(), ""});
    } else {
      link->endpoint.set(std::nullopt);
    }
    ctx->app = app;
    auto r = rec;
    auto hooks = app->find_managed_state<SignInHooks>();
    hooks->open_console = [r, answer = console_answers](vfw::App&) {
      std::lock_guard lk(r->mu);
      ++r->consoles;
      return answer;
    };
    hooks->fall_back_offline = [r](vfw::App&) {
      std::lock_guard lk(r->mu);
      ++r->offline;
    };
    return ctx;
  }

  // The renew argument of each pairing-code request the core received.
  std::vector<bool> pair_starts() const {
    std::vector<bool> out;
    const auto requests = core.requests();
    const auto bodies = core.bodies();
    for (size_t i = 0; i < requests.size(); ++i)
      if (requests[i] == "POST /v1/pair/start") out.push_back(Json::parse(bodies[i]).at("renew").get<bool>());
    return out;
  }
  std::vector<std::string> opened() { return world.opened(); }
  int main_shown() { return world.main_shown(); }
  // Sets a view the way another sign-in does.
  void set_view(const LoginView& v) { emit_view(*app, shell_view_for(v)); }

  LoginSecrets secrets() const { return {"state-of-this-sign-in", "verifier", "challenge"}; }
};

}  // namespace vmr::test
