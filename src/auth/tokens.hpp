#pragma once
// The access token in memory and getting a new one from the stored session.
//
// Lock order: the refresh lock first, then the cache's lock or the session store's lock;
// the cache's lock and the session store's lock are never held together.
#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "auth/auth_client.hpp"
#include "auth/session_store.hpp"
#include "common/clock.hpp"

namespace vmr {

// An access token counts as valid for this long after it was obtained.
inline constexpr std::chrono::seconds kAccessTokenLifetime{3300};

class TokenCache {
 public:
  explicit TokenCache(Clock& clock = real_clock()) : clock_(&clock) {}

  // Stores `token` as obtained now.
  void store(std::string token);
  // Drops the token.
  void clear();
  // The token while its age in whole seconds is at most 3299.
  std::optional<std::string> valid_token() const;

  Clock& clock() const { return *clock_; }

 private:
  Clock* clock_;
  mutable std::mutex mu_;  // guards token_
  std::optional<std::pair<std::string, Clock::TimePoint>> token_;
};

// Lets one refresh run at a time; guards no data.
using RefreshLock = std::mutex;

struct RefreshError {
  enum class Kind { signed_out, unavailable };
  Kind kind = Kind::unavailable;
  bool operator==(const RefreshError&) const = default;
};

std::optional<std::string> cached_access_token(const TokenCache& cache);

// A fresh access token. `stale` is the token the caller has just seen refused; without one
// any valid cached token answers the call.
Result<std::string, RefreshError> refresh_tokens(TokenCache& cache, RefreshLock& refresh_lock,
                                                 const std::optional<std::string>& stale, SessionStore& store,
                                                 AuthClient& client);

// Drops the access token and deletes the stored session.
void forget_tokens(TokenCache& cache, SessionStore& store);

}  // namespace vmr
