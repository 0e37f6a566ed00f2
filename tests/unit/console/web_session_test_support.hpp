#pragma once
// A scripted sign-in API for the console's web-session tests.
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "auth/auth_client.hpp"

namespace vmr::testing {

// A sign-in API whose /web-session and /refresh answers come from queues; every request is
// recorded with the token or refresh token it carried.
class WebSessionApi final : public AuthClient {
 public:
  // Guards the queues and records while requests come from other threads.
  std::mutex mu;
  std::deque<AuthResult<WebSessionResponse>> web_sessions;
  std::deque<AuthResult<Tokens>> refreshes;
  std::vector<std::pair<std::string, bool>> web_session_calls;  // token, ticket
  std::vector<std::string> refresh_calls;

  AuthResult<StartResponse> start_pairing(const AuthJson&) override { return fail(AuthError::transport()); }
  AuthResult<PollOutcome> poll_pairing(const std::string&, const std::string&) override {
    return fail(AuthError::transport());
  }
  AuthResult<Tokens> exchange_code(const std::string&, const std::string&, const std::string&) override {
    return fail(AuthError::transport());
  }
  AuthResult<Tokens> refresh_session(const std::string& refresh_token) override {
    std::lock_guard lk(mu);
    refresh_calls.push_back(refresh_token);
    if (refreshes.empty()) return fail(AuthError::transport());
    auto r = refreshes.front();
    refreshes.pop_front();
    return r;
  }
  AuthResult<WebSessionResponse> create_web_session(const std::string& token, bool ticket) override {
    std::lock_guard lk(mu);
    web_session_calls.emplace_back(token, ticket);
    if (web_sessions.empty()) return fail(AuthError::transport());
    auto r = web_sessions.front();
    web_sessions.pop_front();
    return r;
  }
  AuthResult<void> revoke_session(const std::optional<std::string>&, const std::optional<std::string>&) override {
    return {};
  }
};

}  // namespace vmr::testing
