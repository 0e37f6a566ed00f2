#pragma once
// The console web session: asking the sign-in API for one (with one refresh-and-retry), the
// cookie it hands back in the form the web view stores, and the rate limit shared by the
// silent re-authentication and the automatic sign-in.
#include <chrono>
#include <optional>
#include <string>

#include "auth/auth_client.hpp"
#include "auth/session_store.hpp"
#include "auth/tokens.hpp"
#include "common/locked.hpp"
#include "common/result.hpp"
#include "common/url.hpp"
#include "framework/window.hpp"

namespace vmr {

inline constexpr const char* kDefaultConsoleRoute = "/dashboard";

inline constexpr const char* kSessionExpiredMessage = "登录已过期，请重新登录";
inline constexpr const char* kTenantSuspendedMessage = "你的团队已停用，请联系管理员";
inline constexpr const char* kConsoleForbiddenMessage = "没有权限打开Velmora";
inline constexpr const char* kAutoLoginRefusedMessage = "没能自动登录，请重新登录";

// The silent re-authentication runs at most once per 10 s, the automatic sign-in at most once
// per 120 s; both count whole seconds since the one shared stamp.
inline constexpr std::chrono::seconds kSilentReauthGap{10};
inline constexpr std::chrono::seconds kAutoLoginGap{120};

// Why no console web session came about.
struct SessionError {
  enum class Kind { signed_out, unavailable, refused };
  Kind kind = Kind::unavailable;
  std::string message;  // refused: the text for the signed-out view

  static SessionError signed_out() { return {Kind::signed_out, {}}; }
  static SessionError unavailable() { return {Kind::unavailable, {}}; }
  static SessionError refused(std::string m) { return {Kind::refused, std::move(m)}; }
  bool operator==(const SessionError&) const = default;
};

enum class WebSessionDelivery { cookie, ticket };

// A web session from the sign-in API with the cached access token (refreshed first when there
// is none). A 401 is answered with one refresh naming the refused token and one more request;
// "session_revoked" or a second 401 forget the session; 403 is a refusal with its text.
Result<WebSessionResponse, SessionError> request_web_session(TokenCache& cache, RefreshLock& refresh_lock,
                                                             AuthClient& client, SessionStore& store,
                                                             WebSessionDelivery delivery);

// The web view's cookie for the service's cookie description `cookie` and the console at
// `console_url`: the described domain (without a leading ".") or the console's host; Secure
// only over https; SameSite Strict only for "Strict" or "strict", else Lax; an expiry
// `max_age` seconds after `now` when given (clamped to the range the web view can store),
// else a session cookie.
vfw::Cookie console_cookie(const CookieSpec& cookie, const Url& console_url, std::chrono::system_clock::time_point now);

// The console route that a visible re-authentication brings the user back to: the address's
// path with "?" and its query when it has one; nothing for an address off the console origin,
// the console's root without a query, or its sign-in pages ("/login...").
std::optional<std::string> route_to_resume(const Url& address, const Url& console_url);

// Stamps `last` with `now` unless fewer than `gap` whole seconds have passed since the stamp
// there; true when it stamped. The check and the stamp happen under one hold of the lock.
bool stamp_unless_recent(Locked<std::optional<std::chrono::steady_clock::time_point>>& last,
                         std::chrono::steady_clock::time_point now, std::chrono::seconds gap);

}  // namespace vmr
