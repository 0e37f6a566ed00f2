/*
 * Caches the access token with the time it was obtained and renews it from the stored session.
 * refresh_tokens first looks for a usable cached token, then loads the session, asks the client
 * for new tokens, saves the new session and caches the new access token. Callers share one cache,
 * one store and one refresh lock.
 */
#include "auth/tokens.hpp"

#include "common/diag.hpp"

namespace vmr {

void TokenCache::store(std::string token) {
  const auto now = clock_->now();
  std::lock_guard lk(mu_);
  token_ = std::make_pair(std::move(token), now);
}

void TokenCache::clear() {
  std::lock_guard lk(mu_);
  token_.reset();
}

std::optional<std::string> TokenCache::valid_token() const {
  const auto now = clock_->now();
  std::lock_guard lk(mu_);
  if (!token_) return std::nullopt;
  // The cast drops fractions, so a token aged 3299.9 seconds still counts as 3299 and is valid; at
  // 3300 it is not.
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - token_->second);
  if (age.count() > kAccessTokenLifetime.count() - 1) return std::nullopt;  // an old token stays
  return token_->first;
}

std::optional<std::string> cached_access_token(const TokenCache& cache) { return cache.valid_token(); }

Result<std::string, RefreshError> refresh_tokens(TokenCache& cache, RefreshLock& refresh_lock,
                                                 const std::optional<std::string>& stale, SessionStore& store,
                                                 AuthClient& client) {
  std::lock_guard hold(refresh_lock);
  // Checked after the lock is taken, because another caller may have refreshed meanwhile. If two
  // callers both saw token A refused, the first fetches B, and the second finds B differs from A
  // and returns it without a request.
  if (auto cached = cached_access_token(cache); cached && (!stale || *cached != *stale)) return *cached;
  auto session = store.load_session();
  if (!session) return fail(RefreshError{RefreshError::Kind::signed_out});
  auto tokens = client.refresh_session(session->refresh_token);
  if (!tokens) {
    // Only a 401 ends the session. Transport failures, other statuses and unreadable replies,
    // which count as 502, keep it for a later try.
    if (tokens.error().is_http(401)) {
      forget_tokens(cache, store);
      return fail(RefreshError{RefreshError::Kind::signed_out});
    }
    return fail(RefreshError{RefreshError::Kind::unavailable});
  }
  // The reply's refresh token replaces the one just used; the old session id is carried over when
  // the reply has none.
  StoredSession next{tokens->refresh_token, tokens->session_id ? tokens->session_id : session->session_id};
  // A failed save is only logged, and the caller still gets the new access token.
  if (auto st = store.save_session(next); !st) auth_log("钥匙串写入失败");
  cache.store(tokens->access_token);
  return tokens->access_token;
}

void forget_tokens(TokenCache& cache, SessionStore& store) {
  cache.clear();
  store.delete_session();
}

}  // namespace vmr
