#pragma once
// The desktop sign-in API client and the credential store of the session.
#include <memory>
#include <optional>
#include <string>

#include "auth/http_agent.hpp"

namespace vmr {

class AuthClient {
 public:
  AuthClient(std::string sign_in_base, HttpAgent agent) : base_(std::move(sign_in_base)), agent_(std::move(agent)) {}
  const std::string& base() const { return base_; }
  const HttpAgent& agent() const { return agent_; }

 private:
  std::string base_;
  HttpAgent agent_;
};

// The stored session (refresh token and session id) in the system's credential store.
class SessionStore {
 public:
  virtual ~SessionStore() = default;
  // True when a session is stored. The store of this build keeps no session yet.
  virtual bool has_session() const { return false; }
};

}  // namespace vmr
