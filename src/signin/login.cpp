/*
 * Carries a device sign-in from the first request to the stored session. start_login puts a
 * LoginSession in the shared cell and starts a thread on run_login. That thread goes through
 * sign_in_steps, which asks the core for a pairing code, registers the request, opens the approval
 * page, then loops between waiting for a callback and polling. Other callers reach the running
 * sign-in through the cell: deliver_auth_callback sends into its channel and cancel_login raises
 * its flag. When the steps end, run_login releases the cell, then saves the tokens or sets the
 * view that fits the error.
 */
#include "signin/login.hpp"

#include <algorithm>

#include "common/diag.hpp"
#include "core/core_client.hpp"
#include "core/core_link.hpp"
#include "framework/app.hpp"
#include "navigation/navigation.hpp"
#include "platform/device.hpp"
#include "platform/digest.hpp"
#include "platform/utf8.hpp"
#include "signin/signin_context.hpp"
#include "state/state.hpp"
#include "view/view.hpp"
#include "windows/windows.hpp"

namespace vmr {

// ---- errors and views ----

std::optional<std::string> login_error_message(const LoginError& e) {
  switch (e.kind) {
    case LoginError::Kind::cancelled:
      return std::nullopt;
    case LoginError::Kind::denied:
      return "已在浏览器里拒绝登录";
    case LoginError::Kind::too_many_attempts:
      return "核对码多次输错，这次登录已取消";
    case LoginError::Kind::expired:
      return "登录请求已过期，请重新登录";
    case LoginError::Kind::network:
      return "连不上Velmora，请检查网络后重试";
    case LoginError::Kind::rate_limited:
      return "操作太频繁，请稍后再试";
    case LoginError::Kind::message:
      return e.text;
  }
  return std::nullopt;
}

// The order of the tests matters: 429 is also below 500 and must be caught before the general
// text. So 404 gives the fixed message, while 503 is reported like a lost connection.
LoginError classify_login_http_error(const AuthError& e) {
  if (e.kind == AuthError::Kind::transport) return {LoginError::Kind::network, {}};
  if (e.status == 429) return {LoginError::Kind::rate_limited, {}};
  if (e.status < 500) return {LoginError::Kind::message, "登录没有完成，请重新登录"};
  return {LoginError::Kind::network, {}};
}

// A cancelled sign-in carries no message, and gives no view once the page has moved on, so a late
// cancellation does not overwrite what is shown. Too many attempts has a view kind of its own; the
// other errors land on signed_out with their text.
std::optional<LoginView> view_after_error(const LoginError& e, bool view_is_starting_or_waiting) {
  LoginView v;
  switch (e.kind) {
    case LoginError::Kind::cancelled:
      if (!view_is_starting_or_waiting) return std::nullopt;
      v.kind = LoginView::Kind::signed_out;
      return v;
    case LoginError::Kind::too_many_attempts:
      v.kind = LoginView::Kind::cancelled;
      v.message = login_error_message(e);
      return v;
    default:
      v.kind = LoginView::Kind::signed_out;
      v.message = login_error_message(e);
      return v;
  }
}

// ---- the computer and the request ----

namespace {

// Trimmed of white space at both ends, then cut to its first 64 characters.
std::string trim_cut(std::string_view s) {
  s = platform::trim_unicode_space(s);
  size_t chars = 0, i = 0;
  for (; i < s.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted, so the stop comes
    // at the first byte of the 65th character and no character is cut in half. With 70 three-byte
    // characters, i ends at 192.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    if (chars == 64) break;
    ++chars;
  }
  return std::string(s.substr(0, i));
}

}  // namespace

DeviceInfo device_info_from(const std::optional<std::string>& host, const std::optional<std::string>& os_release,
                            const std::string& app_version, const std::string& arch) {
  DeviceInfo d;
  // Invalid UTF-8 is treated like an unreadable value, since these strings end up in a JSON body.
  d.hostname = trim_cut(host && platform::is_valid_utf8(*host) ? *host : "Linux");
  d.os = "linux";
  d.os_version = trim_cut(os_release && platform::is_valid_utf8(*os_release) ? *os_release : "Linux");
  // A name made of white space alone passes the test above and is empty only after the trim, so
  // the default is applied a second time.
  if (d.hostname.empty()) d.hostname = "Linux";
  if (d.os_version.empty()) d.os_version = "Linux";
  d.app_version = app_version;
  d.arch = arch;
  return d;
}

DeviceInfo device_info(const std::string& app_version) {
  return device_info_from(platform::host_name(), platform::os_release_name(), app_version, platform::machine_arch());
}

AuthJson pairing_request_body(const std::string& state, const std::string& challenge, const DeviceInfo& device,
                              const std::optional<std::string>& pairing_code) {
  // JSON objects here keep their members sorted by name, byte for byte.
  AuthJson client = AuthJson::object();
  client["app_version"] = device.app_version;
  client["arch"] = device.arch;
  client["hostname"] = device.hostname;
  client["os"] = device.os;
  client["os_version"] = device.os_version;
  AuthJson body = AuthJson::object();
  body["client"] = std::move(client);
  body["code_challenge"] = challenge;
  body["code_challenge_method"] = "S256";
  // Without a code the member is left out rather than sent as null.
  if (pairing_code) body["pairing_code"] = *pairing_code;
  body["state"] = state;
  return body;
}

std::optional<LoginSecrets> make_login_secrets(const RandomSource& random) {
  auto state = random(24);
  if (!state) return std::nullopt;
  auto verifier = random(32);
  if (!verifier) return std::nullopt;
  LoginSecrets s;
  s.state = platform::base64url_nopad(*state);
  s.code_verifier = platform::base64url_nopad(*verifier);
  // The hash covers the 43 characters of the encoded verifier, not its 32 raw bytes, because the
  // verifier is later presented in that text form and S256 is defined over it.
  auto digest = platform::sha256(s.code_verifier);
  s.code_challenge = platform::base64url_nopad(digest);
  return s;
}

std::optional<std::string> core_pair_start(const CoreLink& link, Clock& clock, bool renew) {
  for (int check = 0; check < 20; ++check) {
    if (core_endpoint(link)) break;
    // No sleep follows the last check, so the sleeps add up to at most 19 × 500 ms = 9.5 s. With
    // no address by then, the status request is still tried, and a failure there gives none.
    if (check < 19) clock.sleep_for(std::chrono::milliseconds(500));
  }
  auto status = core_request(link, "GET", "/v1/status", std::nullopt, 4);
  if (!status || !status->is_object()) return std::nullopt;
  auto st = status->find("state");
  if (st == status->end() || !st->is_string()) return std::nullopt;
  const std::string state = st->get<std::string>();
  // A core in another state is not asked for a code; sign_in_steps then sends its request without
  // one.
  if (state != "pairing" && state != "revoked" && state != "unpaired") return std::nullopt;
  auto started = core_request(link, "POST", "/v1/pair/start", Json{{"renew", renew}}, 15);
  if (!started || !started->is_object()) return std::nullopt;
  auto code = started->find("user_code");
  if (code == started->end() || !code->is_string()) return std::nullopt;
  return code->get<std::string>();
}

// ---- the sign-in ----

namespace {

using Seconds = std::chrono::seconds;

// Very large values from the service are kept within what the clock can add.
constexpr uint64_t kLongestWait = 366ull * 24 * 3600;

uint64_t clamp_u64(uint64_t v, uint64_t lo, uint64_t hi) { return std::min(std::max(v, lo), hi); }

Result<Tokens, LoginError> end_with(AuthError e) { return fail(classify_login_http_error(e)); }
Result<Tokens, LoginError> end_with(LoginError::Kind k) { return fail(LoginError{k, {}}); }

// The sign-in's calls into the application it runs for; nothing once the application is gone.
void set_view(const SignInContext& ctx, const LoginView& v) {
  if (auto app = ctx.app.lock()) emit_view(*app, shell_view_for(v));
}

bool view_is_starting_or_waiting(const SignInContext& ctx) {
  auto app = ctx.app.lock();
  auto shell = app ? app->find_managed_state<Shell>() : nullptr;
  if (!shell) return false;
  const auto phase = current_view(*shell).phase;
  return phase == ShellView::Phase::Starting || phase == ShellView::Phase::Waiting;
}

// Also none when the application or its core link is gone, which sign_in_steps treats like a core
// that gave no code.
std::optional<std::string> pair_start(const SignInContext& ctx, bool renew) {
  auto app = ctx.app.lock();
  auto state = app ? app->find_managed_state<AppState>() : nullptr;
  if (!state || !state->core_link) return std::nullopt;
  return core_pair_start(*state->core_link, state->core_link->clock(), renew);
}

void open_in_browser_for(const SignInContext& ctx, const std::string& url) {
  if (auto app = ctx.app.lock()) open_in_browser(*app, url);
}

void show_main_window_for(const SignInContext& ctx) {
  if (auto app = ctx.app.lock()) show_main_window(*app);
}

void clear_last_silent_reauth(const SignInContext& ctx) {
  auto app = ctx.app.lock();
  if (auto shell = app ? app->find_managed_state<Shell>() : nullptr) shell->last_silent_reauth.set(std::nullopt);
}

// Blocks the sign-in thread until there are tokens or an error. It touches neither the cell nor
// the stores; run_login does that with the result.
Result<Tokens, LoginError> sign_in_steps(const SignInContext& ctx, const LoginSecrets& secrets, LoginSession& session) {
  Clock& clock = *ctx.clock;
  const DeviceInfo device = ctx.device();
  set_view(ctx, LoginView{LoginView::Kind::starting, std::nullopt, {}, {}, 0});

  auto code = pair_start(ctx, false);
  auto started = ctx.client->start_pairing(pairing_request_body(secrets.state, secrets.code_challenge, device, code));
  // Matches an HTTP answer with this one error code. A transport failure or another refusal is not
  // retried and ends the sign-in below.
  auto not_found = [](const AuthResult<StartResponse>& r) {
    return !r && r.error().kind == AuthError::Kind::http && r.error().code == std::optional<std::string>("pairing_not_found");
  };
  if (not_found(started)) {
    // The code was not recognised: a renewed one is tried first, then a request without a code.
    // The same state and challenge go out each time, so the secrets match whichever request is
    // accepted.
    code = pair_start(ctx, true);
    started = ctx.client->start_pairing(pairing_request_body(secrets.state, secrets.code_challenge, device, code));
    if (not_found(started)) {
      started = ctx.client->start_pairing(
          pairing_request_body(secrets.state, secrets.code_challenge, device, std::nullopt));
    }
  }
  if (!started) return end_with(started.error());
  // The calls above can block for a while, so a cancellation is honoured here before a browser
  // page opens.
  if (session.cancel.load()) return end_with(LoginError::Kind::cancelled);

  const StartResponse& req = *started;
  open_verification_page(ctx, session, req.verification_uri_complete);
  const LoginView waiting{LoginView::Kind::waiting, std::nullopt, req.display_code, req.verification_uri_complete,
                          req.expires_in};
  set_view(ctx, waiting);

  // The lower bound leaves 10 s even for an expires_in of 0; the upper one keeps the sum within
  // the clock's range.
  const auto deadline = clock.now() + Seconds(clamp_u64(req.expires_in, 10, kLongestWait));
  // An interval of 0 becomes 1 s, so the loop cannot spin, and 90 becomes 30.
  uint64_t period = clamp_u64(req.interval, 1, 30);
  unsigned failures = 0;
  if (session.cancel.load()) return end_with(LoginError::Kind::cancelled);

  for (;;) {
    if (clock.now() >= deadline) return end_with(LoginError::Kind::expired);
    // This wait doubles as the pause between polls: a callback ends it early, a timeout leads to a
    // poll. The deadline is tested at the top of the loop, so a round begun before it is still
    // finished.
    auto cb = session.channel->receive_until(clock, clock.now() + Seconds(period));
    if (cb) {
      // A round that received a callback does not poll, whether the state matches or not.
      if (cb->state == secrets.state) {
        if (cb->kind == AuthCallback::Kind::refusal) return end_with(LoginError::Kind::denied);
        set_view(ctx, LoginView{LoginView::Kind::finishing, std::nullopt, {}, {}, 0});
        auto tokens = ctx.client->exchange_code(req.request_id, cb->code, secrets.code_verifier);
        if (tokens) return std::move(*tokens);
        // A 400 refuses just this code, and an approval may still arrive by polling; other errors
        // end the sign-in.
        if (!tokens.error().is_http(400)) return end_with(tokens.error());
        // The code was refused: the sign-in waits on, so the page shows its code (and 取消)
        // again instead of staying on "finishing".
        if (!session.cancel.load()) set_view(ctx, waiting);
      }
      // A callback of another sign-in is ignored.
    } else {
      // cancel_login sets the flag without sending anything into the channel, so it is noticed
      // once the wait is over.
      if (session.cancel.load()) return end_with(LoginError::Kind::cancelled);
      auto polled = ctx.client->poll_pairing(req.request_id, secrets.code_verifier);
      if (polled) {
        using K = PollOutcome::Kind;
        switch (polled->kind) {
          case K::pending:
            // A pending answer shows that the service is reachable and restarts the failure count.
            failures = 0;
            break;
          case K::slow_down:
            // The interval named by the service wins, kept within 1 to 30 s; without one the
            // period grows by 2, for example from 5 to 7.
            period = polled->interval ? clamp_u64(*polled->interval, 1, 30) : std::min(period + 2, kLongestWait);
            break;
          case K::approved:
            set_view(ctx, LoginView{LoginView::Kind::finishing, std::nullopt, {}, {}, 0});
            // The tokens are taken without a test, so an approved outcome must carry them.
            return std::move(*polled->tokens);
          case K::denied:
            return end_with(LoginError::Kind::denied);
          case K::too_many_attempts:
            return end_with(LoginError::Kind::too_many_attempts);
          case K::expired:
            return end_with(LoginError::Kind::expired);
        }
      } else {
        const AuthError& e = polled.error();
        if (e.kind == AuthError::Kind::transport || (e.status >= 500 && e.status <= 599)) {
          // The first three failures since the last pending answer keep the pace; from the fourth
          // on the period doubles, up to 15. Starting at 5 s, the fourth gives 10 and the fifth
          // 15.
          if (++failures > 3) period = std::min<uint64_t>(period * 2, 15);
        } else if (e.status == 429) {
          // The new period holds for the following rounds too: a retry_after of 1 becomes 2, 300
          // becomes 60, and none gives 10.
          period = e.retry_after ? clamp_u64(*e.retry_after, 2, 60) : 10;
        } else {
          return end_with(e);
        }
      }
    }
    // Covers rounds ended by a callback, which skip the test before the poll, and a flag raised
    // while a request was running.
    if (session.cancel.load()) return end_with(LoginError::Kind::cancelled);
  }
}

}  // namespace

void open_verification_page(const SignInContext& ctx, LoginSession& session, const std::string& address) {
  session.remember_address(address);
  auto url = Url::parse(address);
  if (!url) return;
  // When nothing is opened the sign-in still goes on: sign_in_steps puts the address in the
  // waiting view either way.
  if (is_trusted_link(*url) || same_origin(*url, ctx.console_url)) open_in_browser_for(ctx, url->to_string());
}

Result<Tokens, LoginError> run_login(std::shared_ptr<const SignInContext> ctx, LoginSecrets secrets,
                                     std::shared_ptr<LoginSession> session) {
  auto outcome = sign_in_steps(*ctx, secrets, *session);

  // A sign-in that was cancelled and replaced by a new one leaves the view to the new one.
  const bool replaced = ctx->cell->with([&](std::shared_ptr<LoginSession>& held) {
    // After a cancellation the cell is empty or holds a newer session, so it is cleared only while
    // it still holds this one. An empty cell counts as not replaced, and the view for the error
    // may then be set.
    if (held == session) held.reset();
    return held != nullptr;
  });

  if (outcome) {
    const Tokens& t = *outcome;
    // The access token enters the memory cache only after the session is saved. A failed save is
    // logged, and the steps below run all the same.
    if (auto st = ctx->store->save_session(StoredSession{t.refresh_token, t.session_id}); !st) {
      auth_log("钥匙串写入失败：" + st.error());
    } else {
      ctx->token_cache->store(t.access_token);
    }
    clear_last_silent_reauth(*ctx);
    if (auto app = ctx->app.lock()) {
      const SignInHooks& hooks = hooks_of<SignInHooks>(*app);
      // A false from open_console means the window's content is not settled, so the offline
      // fallback takes over before the window is shown.
      if (!hooks.open_console(*app)) hooks.fall_back_offline(*app);
    }
    show_main_window_for(*ctx);
  } else if (replaced) {
    // its view rule would hide the new sign-in's code behind the signed-out view
  } else if (auto view = view_after_error(outcome.error(), view_is_starting_or_waiting(*ctx))) {
    // cancel_login sets signed_out itself, so a cancelled sign-in gets here only if the view still
    // says starting or waiting, as when this thread set it after the cancellation.
    set_view(*ctx, *view);
  }
  return outcome;
}

void start_login(std::shared_ptr<const SignInContext> ctx) {
  const bool running = ctx->cell->with([&](std::shared_ptr<LoginSession>& held) {
    if (!held) return false;
    // No address is remembered until the service has answered. A second start before that opens
    // nothing but still counts as running.
    if (auto address = held->remembered_address()) open_in_browser_for(*ctx, *address);
    return true;
  });
  if (running) return;

  auto secrets = make_login_secrets(ctx->random);
  if (!secrets) fatal_stop("系统随机数不可用", "getrandom");

  auto app = ctx->app.lock();
  // Tested before the session is placed; otherwise the cell would keep a session that no thread
  // serves.
  if (!app) return;
  auto session = std::make_shared<LoginSession>();
  // Another call may have started a sign-in meanwhile: the first one stays.
  const bool placed = ctx->cell->with([&](std::shared_ptr<LoginSession>& held) {
    if (held) return false;
    held = session;
    return true;
  });
  if (!placed) return;
  // The thread owns its captures: ctx, through its owner, keeps the cell and token cache alive
  // after this call has returned.
  const bool started = start_thread_or_report(thread_start_of(*app), "sign-in", [ctx, s = std::move(*secrets), session]() mutable {
    (void)run_login(std::move(ctx), std::move(s), std::move(session));
  });
  // Nothing runs this sign-in: the next start may begin another.
  if (!started) ctx->cell->with([&](std::shared_ptr<LoginSession>& held) {
    // A cancel and another start may have come in between, so the cell is emptied only of this
    // session.
    if (held == session) held.reset();
  });
}

void deliver_auth_callback(const SignInContext& ctx, AuthCallback cb) {
  auto session = ctx.cell->get();
  if (!session) {
    auth_log("没有进行中的登录，忽略回调");
    return;
  }
  // The state is not compared here; the loop in sign_in_steps does that on receipt. The main
  // window therefore comes forward for a callback of another sign-in too.
  session->channel->send(std::move(cb));
  show_main_window_for(ctx);
}

void cancel_login(const SignInContext& ctx) {
  // Taking the session out frees the cell at once, so a new sign-in can start while the old thread
  // is still in its wait. The view is set even when nothing was running.
  if (auto session = ctx.cell->take()) session->cancel.store(true);
  set_view(ctx, LoginView{LoginView::Kind::signed_out, std::nullopt, {}, {}, 0});
}

}  // namespace vmr
