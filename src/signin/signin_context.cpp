/*
 * Ties the sign-in to the running application: it maps sign-in views to shell views and builds the
 * context from the managed states. Each start or callback builds a fresh context, and these share
 * the login cell of the Shell, which is how a callback finds the session that an earlier call
 * placed.
 */
#include "signin/signin_context.hpp"

#include "auth/auth_client.hpp"
#include "framework/facilities.hpp"
#include "platform/random.hpp"
#include "state/state.hpp"
#include "view/view.hpp"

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
  // These are plain pointers into the Shell; owner holds the Shell so that they stay valid on the
  // sign-in thread.
  ctx->token_cache = &shell->token_cache;
  ctx->cell = &shell->login;
  ctx->owner = shell;
  ctx->console_url = shell->console_url;
  ctx->app_version = app.context().package.version;
  ctx->random = [](size_t n) { return platform::random_bytes(n); };
  ctx->device = [version = ctx->app_version] { return device_info(version); };
  // Held weakly, so a sign-in that is still waiting does not keep the application alive.
  ctx->app = weak;
  return ctx;
}

void start_sign_in(const vfw::AppHandle& app) {
  auto ctx = sign_in_context(*app);
  // A context can exist with a null client or store, and the sign-in thread uses both without
  // testing them.
  if (ctx && ctx->client && ctx->store) start_login(ctx);
}

void deliver_sign_in_callback(vfw::App& app, std::string state, std::optional<std::string> code) {
  auto ctx = sign_in_context(app);
  if (!ctx) return;
  deliver_auth_callback(*ctx, code ? AuthCallback::with_code(std::move(*code), std::move(state))
                                   : AuthCallback::refusal(std::move(state)));
}

}  // namespace vmr
