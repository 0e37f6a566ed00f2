/*
 * Obtains a console web session for the signed-in user and holds the helpers around it: building
 * the web view's cookie, choosing the route to return to, and limiting attempts by a shared stamp.
 * An access token comes from the cache or a refresh and goes to the client; a 401 leads through
 * one more refresh and a second request. Failures end as a SessionError, and this code forgets the
 * tokens only on a revoked session or a second 401.
 */
#include "console/web_session.hpp"

#include <algorithm>

namespace vmr {

namespace {

// Only a refresh that reports signed_out ends the sign-in; other refresh failures become
// unavailable.
SessionError from_refresh(const RefreshError& e) {
  return e.kind == RefreshError::Kind::signed_out ? SessionError::signed_out() : SessionError::unavailable();
}

// Latest expiry a cookie gets: the end of the year 9999 (UTC), the store's limit, or the
// latest time the system clock can hold, whichever comes first.
constexpr int64_t kLatestExpiryUnix = std::min<int64_t>(
    253402300799, std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::duration::max()).count());

}  // namespace

Result<WebSessionResponse, SessionError> request_web_session(TokenCache& cache, RefreshLock& refresh_lock,
                                                             AuthClient& client, SessionStore& store,
                                                             WebSessionDelivery delivery) {
  std::string token;
  if (auto cached = cached_access_token(cache)) {
    token = std::move(*cached);
  } else {
    auto fresh = refresh_tokens(cache, refresh_lock, std::nullopt, store, client);
    if (!fresh) return fail(from_refresh(fresh.error()));
    token = std::move(fresh.value());
  }
  const bool ticket = delivery == WebSessionDelivery::ticket;
  // Runs at most twice: the first 401 continues with a new token, and a second one returns.
  for (bool retried = false;; retried = true) {
    auto reply = client.create_web_session(token, ticket);
    if (reply) return std::move(reply.value());
    const AuthError& e = reply.error();
    if (e.kind == AuthError::Kind::transport) return fail(SessionError::unavailable());
    // Tested before the status, so a revoked session reported with a 401 does not start a refresh.
    if (e.code == "session_revoked") {
      forget_tokens(cache, store);
      return fail(SessionError::signed_out());
    }
    if (e.status == 401) {
      if (retried) {
        forget_tokens(cache, store);
        return fail(SessionError::signed_out());
      }
      auto fresh = refresh_tokens(cache, refresh_lock, token, store, client);
      if (!fresh) return fail(from_refresh(fresh.error()));
      token = std::move(fresh.value());
      continue;
    }
    if (e.status == 403) {
      return fail(SessionError::refused(e.code == "tenant_suspended" ? kTenantSuspendedMessage
                                                                      : kConsoleForbiddenMessage));
    }
    return fail(SessionError::unavailable());
  }
}

vfw::Cookie console_cookie(const CookieSpec& spec, const Url& console_url, std::chrono::system_clock::time_point now) {
  vfw::Cookie c;
  c.name = spec.name;
  c.value = spec.value;
  std::string domain = spec.domain.value_or(console_url.host());
  while (!domain.empty() && domain.front() == '.') domain.erase(0, 1);
  c.domain = std::move(domain);
  c.path = spec.path;
  c.http_only = spec.http_only;
  c.secure = spec.secure && console_url.scheme() == "https";
  c.same_site = (spec.same_site == "Strict" || spec.same_site == "strict") ? vfw::Cookie::SameSite::Strict
                                                                            : vfw::Cookie::SameSite::Lax;
  if (spec.max_age) {
    // Added in whole seconds with saturation: an odd max_age gives an expiry in the past (the
    // cookie goes at once) or the latest one the store takes, never an overflow.
    const int64_t now_s = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    const int64_t age = *spec.max_age;
    int64_t at = 0;
    // Compares by subtraction, since now_s + age could itself overflow. With now_s at 1000, an age
    // of 60 gives 1060, while -2000 is below -1000 and gives 0.
    if (age >= 0) at = age > kLatestExpiryUnix - now_s ? kLatestExpiryUnix : now_s + age;
    else at = age < -now_s ? 0 : now_s + age;
    // The upper clamp also protects this conversion from seconds to the clock's own, usually
    // finer, unit.
    c.expires = std::chrono::system_clock::time_point(std::chrono::seconds(at));
  }
  return c;
}

std::optional<std::string> route_to_resume(const Url& address, const Url& console_url) {
  if (!address.has_authority() || !same_origin(address, console_url)) return std::nullopt;
  std::string route = address.path().empty() ? "/" : address.path();
  if (address.query()) route += "?" + *address.query();
  // The query is already appended here, so "/?tab=2" is kept, while "/login?next=1" is dropped by
  // the prefix test.
  if (route == "/" || route.rfind("/login", 0) == 0) return std::nullopt;
  return route;
}

bool stamp_unless_recent(Locked<std::optional<std::chrono::steady_clock::time_point>>& last,
                         std::chrono::steady_clock::time_point now, std::chrono::seconds gap) {
  return last.with([&](std::optional<std::chrono::steady_clock::time_point>& stamp) {
    // The cast drops fractions: with a gap of 10 s, 9.9 s counts as 9 and is refused. A refusal
    // leaves the stamp alone, so repeated attempts do not prolong the wait.
    if (stamp && std::chrono::duration_cast<std::chrono::seconds>(now - *stamp) < gap) return false;
    stamp = now;
    return true;
  });
}

}  // namespace vmr
