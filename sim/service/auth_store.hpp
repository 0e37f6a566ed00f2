// The web service's sign-in side: device sign-in requests (with PKCE), sessions and their
// tokens, console web sessions and entry tickets, and the pairing codes of cores.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/sim_util.hpp"

namespace sim::service {

using TimePoint = std::chrono::steady_clock::time_point;

// One answer of the sign-in API: a status and a JSON body; optional Retry-After.
struct ApiReply {
  int status = 200;
  json body;
  std::optional<long long> retry_after;
};

ApiReply api_error(int status, const std::string& code, const std::string& message);

struct AuthConfig {
  long long interval = 2;          // seconds between polls, as told to the desktop
  long long expires_in = 600;      // lifetime of a sign-in request
  long long access_ttl = 3600;     // lifetime of an access token
  long long web_session_ttl = 43200;
  std::optional<long long> auto_approve_ms;  // approve every request this long after /start
  bool accept_any_pairing_code = false;
  bool tenant_suspended = false;
  bool entry_only = false;
  int max_wrong_codes = 5;
};

class AuthStore {
 public:
  explicit AuthStore(AuthConfig cfg) : cfg_(cfg) {}

  // The six operations of the desktop sign-in API. base is the origin the caller used
  // (for example "http://127.0.0.1:31880"), without a trailing "/".
  ApiReply start(const json& body, const std::string& base);
  ApiReply poll(const json& body);
  ApiReply token(const json& body);
  ApiReply refresh(const json& body);
  ApiReply web_session(const std::string& bearer, const json& body, const std::string& base);
  ApiReply revoke(const std::string& bearer, const json& body);

  // Approval page and admin decisions. An empty request id picks the newest pending request.
  struct Decision {
    bool ok = false;
    std::string error;  // when !ok
    std::string request_id, state, code, callback_url;
  };
  Decision approve(const std::string& request_id);
  Decision deny(const std::string& request_id, const std::string& reason);
  Decision expire(const std::string& request_id);
  // Checks the code a person typed on the approval page; approves on a match, counts a miss.
  // Returns the decision (approved, or not ok with error "wrong_code"/"too_many_attempts").
  Decision confirm_code(const std::string& request_id, const std::string& typed);
  bool slow_down(const std::string& request_id, std::optional<long long> interval, int count);

  struct RequestView {
    std::string request_id, display_code, status, hostname;
    int wrong_attempts_left = 0;
  };
  std::optional<RequestView> view_request(const std::string& request_id);
  std::optional<RequestView> find_by_display_code(const std::string& code);

  // Console side.
  // The session behind a console cookie value, or nullopt.
  std::optional<json> console_user(const std::string& cookie_value);
  // Exchanges an entry ticket for a console cookie value (one use).
  std::optional<std::string> redeem_ticket(const std::string& ticket);
  void end_console_session(const std::string& cookie_value);

  // Sessions (admin).
  int revoke_sessions(const std::string& session_id);  // empty: all; returns how many
  int expire_access_tokens();
  void set_tenant_suspended(bool s);
  // A signed-in session made without a device sign-in: its tokens, as /token gives them.
  json create_session();
  // While on, /web-session answers with an entry address whatever delivery was asked for.
  void set_entry_only(bool on);

  // Pairing codes of cores.
  ApiReply register_pairing(const json& body);
  ApiReply pairing_status(const std::string& code);
  bool approve_pairing_code(const std::string& code, const std::string& by);  // from the console
  void add_pairing(const std::string& code, const std::string& state);

  json dump_state();
  void reset();

 private:
  struct Request {
    std::string id, display_code, state, challenge, pairing_code;
    json client;
    std::string status = "pending";  // pending approved denied too_many_attempts expired consumed
    TimePoint created, expires;
    int wrong = 0;
    std::string grant_code;
    int slow_down_left = 0;
    std::optional<long long> slow_down_interval;
  };
  struct Session {
    std::string id, refresh_token;
    bool revoked = false;
    json user, tenant;
  };
  struct Access {
    std::string session_id;
    TimePoint expires;
  };
  struct WebSession {
    std::string session_id;
    TimePoint expires;
  };
  struct Pairing {
    std::string state = "pending";
    std::string device_name;
    TimePoint expires;
  };

  void tick(TimePoint now);
  Request* find(const std::string& id);
  Request* newest_pending();
  json issue_tokens(const std::string& session_id, TimePoint now, bool paired);
  std::string new_session(TimePoint now);
  Decision decide(Request& r, const std::string& status, const std::string& reason);
  static std::string normalize_code(const std::string& code);
  static std::string callback_url(const Request& r);

  AuthConfig cfg_;
  std::mutex mu_;
  std::map<std::string, Request> requests_;
  std::vector<std::string> order_;  // request ids, oldest first
  std::map<std::string, Session> sessions_;
  std::map<std::string, Access> access_;
  std::map<std::string, std::string> refresh_;  // refresh token -> session id
  std::map<std::string, WebSession> web_sessions_;
  std::map<std::string, WebSession> tickets_;
  std::map<std::string, Pairing> pairings_;
};

}  // namespace sim::service
