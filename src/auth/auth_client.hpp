#pragma once
// The desktop sign-in API client. Every operation is one JSON POST through post_auth on the
// shared HTTP agent; callers see only the records and AuthError.
#include <memory>
#include <optional>
#include <string>

#include "auth/auth_records.hpp"
#include "auth/http_agent.hpp"
#include "auth/session_store.hpp"
#include "common/result.hpp"

namespace vmr {

template <class T>
using AuthResult = Result<T, AuthError>;

// Largest reply body read from the sign-in API (10 MiB).
inline constexpr size_t kAuthReplyLimit = 10 * 1024 * 1024;

// The six operations of the sign-in API. Implementations keep no mutable state and may be
// called from any thread at once; every call blocks until its reply is read.
class AuthClient {
 public:
  virtual ~AuthClient() = default;
  virtual AuthResult<StartResponse> start_pairing(const AuthJson& body) = 0;
  virtual AuthResult<PollOutcome> poll_pairing(const std::string& request_id, const std::string& code_verifier) = 0;
  virtual AuthResult<Tokens> exchange_code(const std::string& request_id, const std::string& code,
                                           const std::string& code_verifier) = 0;
  virtual AuthResult<Tokens> refresh_session(const std::string& refresh_token) = 0;
  virtual AuthResult<WebSessionResponse> create_web_session(const std::string& access_token, bool ticket) = 0;
  virtual AuthResult<void> revoke_session(const std::optional<std::string>& access_token,
                                          const std::optional<std::string>& refresh_token) = 0;
};

// The client over HTTP: `sign_in_base` is the console origin + "api/v1/desktop-auth".
class HttpAuthClient final : public AuthClient {
 public:
  HttpAuthClient(std::string sign_in_base, HttpAgent agent) : base_(std::move(sign_in_base)), agent_(std::move(agent)) {}
  const std::string& base() const { return base_; }
  const HttpAgent& agent() const { return agent_; }

  // POST base+path with `body` as JSON and, when given, "Authorization: Bearer <token>".
  // A status below 400 is success (its body as JSON, null when unreadable); 400 and above is
  // an HTTP failure with the status, Retry-After and the body's "code"; no reply is a
  // transport failure.
  AuthResult<AuthJson> post_auth(const std::string& path, const std::optional<std::string>& bearer,
                                 const AuthJson& body) const;

  AuthResult<StartResponse> start_pairing(const AuthJson& body) override;
  AuthResult<PollOutcome> poll_pairing(const std::string& request_id, const std::string& code_verifier) override;
  AuthResult<Tokens> exchange_code(const std::string& request_id, const std::string& code,
                                   const std::string& code_verifier) override;
  AuthResult<Tokens> refresh_session(const std::string& refresh_token) override;
  AuthResult<WebSessionResponse> create_web_session(const std::string& access_token, bool ticket) override;
  AuthResult<void> revoke_session(const std::optional<std::string>& access_token,
                                  const std::optional<std::string>& refresh_token) override;

 private:
  std::string base_;
  HttpAgent agent_;
};

// Reads an HTTP reply the way post_auth does (kept apart so the rules are tested on their own).
AuthResult<AuthJson> read_auth_reply(const HttpReply& reply);

}  // namespace vmr
