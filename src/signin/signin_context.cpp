#include "signin/signin_context.hpp"

#include "auth/auth_client.hpp"
#include "core/core_link.hpp"
#include "framework/facilities.hpp"
#include "navigation/navigation.hpp"
#include "platform/random.hpp"
#include "state/state.hpp"
#include "view/view.hpp"
#include "windows/windows.hpp"

namespace vmr {

ShellView shell_view_for(const LoginView& v) {
  switch (v.kind) {
    case LoginView::Kind::starting:
      return ShellView::starting();
    case LoginView::Kind::waiting:
      return ShellView::waiting(v.display_code, v.verification_uri, v.expires_in);
    case LoginView::Kind::finishing:
      return ShellView::finishing();
    case LoginView::Kind::cancelled:
      return ShellView::cancelled(v.message.value_or(""));
    case LoginView::Kind::signed_out:
      break;
  }
  return ShellView::signed_out(v.message);
}

std::shared_ptr<const SignInContext> sign_in_context(vfw::App& app) {
  auto state = app.find_managed_state<AppState>();
  auto shell = app.find_managed_state<Shell>();
  if (!state || !shell) return nullptr;
  std::weak_ptr<vfw::App> weak = app.weak_from_this();
  auto ctx = std::make_shared<SignInContext>();
  ctx->client = shell->auth_client;
  ctx->store = shell->session_store;
  ctx->token_cache = &shell->token_cache;
  ctx->cell = &shell->login;
  ctx->owner = shell;
  ctx->console_url = shell->console_url;
  ctx->app_version = app.context().package.version;
  ctx->random = [](size_t n) { return platform::random_bytes(n); };
  ctx->device = [version = ctx->app_version] { return device_info(version); };
  ctx->app = weak;
  ctx->set_view = [weak](const LoginView& v) {
    if (auto a = weak.lock()) emit_view(*a, shell_view_for(v));
  };
  ctx->view_is_starting_or_waiting = [shell] {
    const auto phase = current_view(*shell).phase;
    return phase == ShellView::Phase::Starting || phase == ShellView::Phase::Waiting;
  };
  ctx->pair_start = [link = state->core_link](bool renew) -> std::optional<std::string> {
    if (!link) return std::nullopt;
    return core_pair_start(*link, link->clock(), renew);
  };
  ctx->open_in_browser = [weak](const std::string& url) {
    if (auto a = weak.lock()) open_in_browser(*a, url);
  };
  ctx->show_main_window = [weak] {
    if (auto a = weak.lock()) show_main_window(*a);
  };
  ctx->clear_last_silent_reauth = [shell] { shell->last_silent_reauth.set(std::nullopt); };
  return ctx;
}

void start_sign_in(const vfw::AppHandle& app) {
  auto ctx = sign_in_context(*app);
  if (ctx && ctx->client && ctx->store) start_login(ctx);
}

void deliver_sign_in_callback(vfw::App& app, std::string state, std::optional<std::string> code) {
  auto ctx = sign_in_context(app);
  if (!ctx) return;
  deliver_auth_callback(*ctx, code ? AuthCallback::with_code(std::move(*code), std::move(state))
                                   : AuthCallback::refusal(std::move(state)));
}

}  // namespace vmr
