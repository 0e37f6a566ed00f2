/*
 * Runs a simulated sign-in service in memory: a client starts a request with a PKCE challenge,
 * someone decides it, and the client exchanges its verifier for a session with tokens. From
 * start() the request sits in requests_ until decide() settles it, and then either poll() or
 * token() consumes it and creates the session. Access tokens, refresh tokens, tickets and console
 * cookies all lead back to a session id, so setting that session's revoked flag cuts them off
 * together. Pairings live beside the requests and follow a linked request's outcome. Shared state
 * is guarded by mu_, which the internal helpers expect to be held already, and request and pairing
 * deadlines take effect only when tick() runs.
 */
#include "auth_store.hpp"

#include <algorithm>
#include <cctype>

namespace sim::service {

using namespace std::chrono;
using SteadyClock = std::chrono::steady_clock;

namespace {

// A missing key, a value of another type and a body that is not an object all give nullopt, so
// callers need one check. An empty string still counts as present, and callers that can't accept
// one must test for it.
std::optional<std::string> text_member(const json& body, const char* key) {
  if (!body.is_object()) return std::nullopt;
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Each random byte picks one of the 28 letters by remainder: byte 0 gives 'B', 27 gives '9' and 28
// gives 'B' again. The hyphen goes in before the fifth letter, so the result has nine characters,
// such as "BCDF-2345".
std::string display_code() {
  static const char* alphabet = "BCDFGHJKLMNPQRSTVWXZ23456789";  // no vowels, no look-alikes
  std::string raw = random_bytes(8);
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (i == 4) out.push_back('-');
    out.push_back(alphabet[static_cast<unsigned char>(raw[i]) % 28]);
  }
  return out;
}

// Reads the wall clock, because clients need a calendar time. The deadlines that are enforced use
// the steady clock, so a change of system time does not move them.
std::string iso_in(long long secs) { return iso_time(Clock::now() + seconds(secs)); }

// The computer's name from the /start body's client object (any other type counts as none).
std::string client_hostname(const json& client) {
  if (client.is_object() && client.contains("hostname") && client["hostname"].is_string()) {
    return client["hostname"].get<std::string>();
  }
  return "";
}

}  // namespace

ApiReply api_error(int status, const std::string& code, const std::string& message) {
  return ApiReply{status, {{"code", code}, {"message", message}}, std::nullopt};
}

// Turns "bcdf-2345" into "BCDF2345". The pairings_ keys are stored in this form, so every lookup
// there has to pass through it too. Input with no letters or digits becomes an empty string.
std::string AuthStore::normalize_code(const std::string& code) {
  std::string out;
  for (char c : code) {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    }
  }
  return out;
}

// Any status other than "approved" yields the access_denied form. decide() must therefore set the
// status and the grant code before it calls this.
std::string AuthStore::callback_url(const Request& r) {
  std::string url = "velmora://auth/callback?state=" + url_encode(r.state);
  if (r.status == "approved") return url + "&code=" + url_encode(r.grant_code);
  return url + "&error=access_denied";
}

// Applies the changes that time has brought about, with mu_ held. Callers run it before they read
// a status, since nothing else moves a lapsed request or pairing to "expired".
void AuthStore::tick(TimePoint now) {
  for (auto& [id, r] : requests_) {
    // Auto-approval needs a deadline that is still ahead. With approval after 2 s and expiry after
    // 600 s, a first tick at 700 s expires the request instead of approving it.
    if (r.status == "pending" && cfg_.auto_approve_ms &&
        r.created + milliseconds(*cfg_.auto_approve_ms) <= now && now < r.expires) {
      decide(r, "approved", "");
    }
    if (r.status == "pending" && r.expires <= now) r.status = "expired";
  }
  // Runs after the requests, so an auto-approval in this same tick can still settle a linked
  // pairing whose own deadline has just passed. An expired request leaves its pairing alone until
  // that pairing's own deadline.
  for (auto& [code, p] : pairings_) {
    if (p.state == "pending" && p.expires <= now) p.state = "expired";
  }
}

// The pointer refers to the stored request itself, so use it only while mu_ is held. Null means
// the id is unknown.
AuthStore::Request* AuthStore::find(const std::string& id) {
  auto it = requests_.find(id);
  return it == requests_.end() ? nullptr : &it->second;
}

// order_ holds ids in the order of creation, so walking it backwards meets the latest request
// first. Decided and expired ones are passed over.
AuthStore::Request* AuthStore::newest_pending() {
  for (auto it = order_.rbegin(); it != order_.rend(); ++it) {
    Request* r = find(*it);
    if (r && r->status == "pending") return r;
  }
  return nullptr;
}

// Checks the whole body before taking the lock, so a malformed request changes nothing. Only the
// pairing code needs shared state and is looked up afterwards.
ApiReply AuthStore::start(const json& body, const std::string& base) {
  if (!body.is_object()) return api_error(400, "invalid_request", "body must be a JSON object");
  auto challenge = text_member(body, "code_challenge");
  auto method = text_member(body, "code_challenge_method");
  auto state = text_member(body, "state");
  if (!challenge || !method || !state || state->empty()) {
    return api_error(400, "invalid_request",
                     "code_challenge, code_challenge_method and state are required texts");
  }
  if (*method != "S256") return api_error(400, "invalid_request", "only S256 is supported");
  // SHA-256 gives 256 bits, and at 6 bits per character that takes 43 characters without padding.
  // This checks the alphabet; the length is tested just below.
  const bool b64url = std::all_of(challenge->begin(), challenge->end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
  });
  if (challenge->size() != 43 || !b64url) {
    // A S256 challenge is 43 characters of the URL-safe Base64 alphabet.
    return api_error(400, "invalid_request", "code_challenge is not a S256 challenge");
  }
  if (!body.contains("client") || !body["client"].is_object()) {
    return api_error(400, "invalid_request", "client must be an object");
  }
  // Absent and null both mean a sign-in without pairing. A code that was sent stays set even if it
  // normalizes to an empty string, so it goes through the lookup instead of being ignored.
  std::optional<std::string> pairing;
  if (body.contains("pairing_code") && !body["pairing_code"].is_null()) {
    if (!body["pairing_code"].is_string()) {
      return api_error(400, "invalid_request", "pairing_code must be a text");
    }
    pairing = normalize_code(body["pairing_code"].get<std::string>());
  }
  std::lock_guard lk(mu_);
  const TimePoint now = SteadyClock::now();
  tick(now);
  if (pairing) {
    auto it = pairings_.find(*pairing);
    // tick() has already run, so a pairing past its deadline reads "expired" here and is not
    // usable.
    bool usable = it != pairings_.end() && it->second.state == "pending";
    if (!usable && cfg_.accept_any_pairing_code && !pairing->empty()) {
      // Replaces any entry under this code, even a decided one, with a fresh pending pairing. The
      // device name stays empty so that decide() can fill it from the client's hostname.
      pairings_[*pairing] = Pairing{"pending", "", now + seconds(cfg_.expires_in)};
      usable = true;
    }
    if (!usable) return api_error(404, "pairing_not_found", "no pairing matches this code");
  }
  Request r;
  r.id = random_token(16);
  r.display_code = display_code();
  r.state = *state;
  r.challenge = *challenge;
  // An empty pairing_code marks a request without pairing. decide() and the "paired" member of the
  // token reply both depend on that.
  r.pairing_code = pairing.value_or("");
  r.client = body["client"];
  r.created = now;
  r.expires = now + seconds(cfg_.expires_in);
  // The map and order_ must be filled together: the newest-first searches and dump_state() find
  // requests only through order_.
  requests_[r.id] = r;
  order_.push_back(r.id);
  return ApiReply{200,
                  {{"request_id", r.id},
                   {"display_code", r.display_code},
                   {"verification_uri", base + "/device"},
                   {"verification_uri_complete", base + "/device?request_id=" + url_encode(r.id)},
                   {"expires_in", cfg_.expires_in},
                   {"interval", cfg_.interval}},
                  std::nullopt};
}

// Creates a session for the fixed demo user and team, with mu_ held. The refresh token is stored
// in the session and as a key in refresh_, and refresh() needs the two to agree.
std::string AuthStore::new_session(TimePoint) {
  Session s;
  s.id = "ses_" + random_token(12);
  s.refresh_token = "vrt_" + random_token(32);
  s.user = {{"id", "usr_1024"}, {"name", "林晓"}, {"display_name", "林晓"}, {"username", "linxiao"}};
  s.tenant = {{"id", "team_7f3a21"}, {"name", "星河传媒"}};
  refresh_[s.refresh_token] = s.id;
  sessions_[s.id] = s;
  return s.id;
}

// Adds one more access token to the session; earlier ones keep working until their own deadlines.
// The session must exist, because operator[] would otherwise create an empty one. The refresh
// token is reported as it stands, so a rotation has to come before this call.
json AuthStore::issue_tokens(const std::string& session_id, TimePoint now, bool paired) {
  Session& s = sessions_[session_id];
  std::string access = "vat_" + random_token(32);
  access_[access] = Access{session_id, now + seconds(cfg_.access_ttl)};
  return {{"access_token", access},
          {"access_expires_at", iso_in(cfg_.access_ttl)},
          {"refresh_token", s.refresh_token},
          {"session_id", s.id},
          {"user", s.user},
          {"tenant", s.tenant},
          {"paired", paired}};
}

// The verifier must hash to the challenge given to start(), which ties the poll to the client that
// began the sign-in. The status is revealed only after that match. Waiting, denied and expired are
// normal answers with HTTP 200, not errors.
ApiReply AuthStore::poll(const json& body) {
  auto id = text_member(body, "request_id");
  auto verifier = text_member(body, "code_verifier");
  if (!id || !verifier) {
    return api_error(400, "invalid_request", "request_id and code_verifier are required texts");
  }
  if (!is_pkce_verifier(*verifier)) {
    return api_error(400, "invalid_request", "code_verifier is not a PKCE verifier");
  }
  std::lock_guard lk(mu_);
  const TimePoint now = SteadyClock::now();
  tick(now);
  Request* r = find(*id);
  if (!r) return api_error(404, "request_not_found", "no sign-in request with this id");
  if (pkce_challenge(*verifier) != r->challenge) {
    return api_error(400, "invalid_grant", "code_verifier does not match the challenge");
  }
  // Each poll uses up one slow_down answer, and only while the request is pending. With a count of
  // 2, two polls get "slow_down" and the third gets "pending"; a decision in between is reported
  // at once.
  if (r->status == "pending" && r->slow_down_left > 0) {
    --r->slow_down_left;
    json j = {{"status", "slow_down"}};
    if (r->slow_down_interval) j["interval"] = *r->slow_down_interval;
    return ApiReply{200, j, std::nullopt};
  }
  if (r->status == "pending") return ApiReply{200, {{"status", "pending"}}, std::nullopt};
  if (r->status == "expired") return ApiReply{200, {{"status", "expired"}}, std::nullopt};
  if (r->status == "denied") {
    return ApiReply{200, {{"status", "denied"}, {"reason", "user"}}, std::nullopt};
  }
  // Kept apart from "denied" internally, but clients see a denial with its own reason.
  if (r->status == "too_many_attempts") {
    return ApiReply{200, {{"status", "denied"}, {"reason", "too_many_attempts"}}, std::nullopt};
  }
  if (r->status == "approved") {
    // Marked before the tokens are made and under the same lock, so one approval yields one
    // session, whether poll() or token() gets there first.
    r->status = "consumed";
    std::string sid = new_session(now);
    return ApiReply{200,
                    {{"status", "approved"}, {"tokens", issue_tokens(sid, now, !r->pairing_code.empty())}},
                    std::nullopt};
  }
  // Reached by a request that is already "consumed", since the other statuses were answered above.
  return api_error(400, "invalid_grant", "this sign-in request has already been used");
}

// Exchanges the code from the callback URL, as the alternative to polling. Every mismatch is a 400
// invalid_grant, including an unknown request, for which poll() answers 404.
ApiReply AuthStore::token(const json& body) {
  auto id = text_member(body, "request_id");
  auto code = text_member(body, "code");
  auto verifier = text_member(body, "code_verifier");
  if (!id || !code || !verifier) {
    return api_error(400, "invalid_request", "request_id, code and code_verifier are required texts");
  }
  std::lock_guard lk(mu_);
  const TimePoint now = SteadyClock::now();
  tick(now);
  Request* r = find(*id);
  if (!r) return api_error(400, "invalid_grant", "unknown sign-in request");
  if (!is_pkce_verifier(*verifier) || pkce_challenge(*verifier) != r->challenge) {
    return api_error(400, "invalid_grant", "code_verifier does not match the challenge");
  }
  // Denied, expired and already consumed requests all fail on the status, and the message does not
  // say which case applied.
  if (r->status != "approved" || r->grant_code.empty() || *code != r->grant_code) {
    return api_error(400, "invalid_grant", "the code cannot be used");
  }
  r->status = "consumed";
  std::string sid = new_session(now);
  return ApiReply{200, issue_tokens(sid, now, !r->pairing_code.empty()), std::nullopt};
}

ApiReply AuthStore::refresh(const json& body) {
  auto rt = text_member(body, "refresh_token");
  if (!rt) return api_error(400, "invalid_request", "refresh_token is a required text");
  std::lock_guard lk(mu_);
  const TimePoint now = SteadyClock::now();
  auto it = refresh_.find(*rt);
  if (it == refresh_.end()) return api_error(401, "invalid_grant", "refresh token not valid");
  Session& s = sessions_[it->second];
  // The token must also be the session's current one, not merely a key in refresh_. A revoked
  // session keeps its entry there, so the flag has to be tested as well.
  if (s.revoked || s.refresh_token != *rt) {
    return api_error(401, "invalid_grant", "refresh token not valid");
  }
  // Rotation: the old refresh token stops working.
  refresh_.erase(it);
  // The new token is stored in both places before issue_tokens() runs, because that call reads it
  // from the session for the reply. Access tokens issued earlier are left in place.
  s.refresh_token = "vrt_" + random_token(32);
  refresh_[s.refresh_token] = s.id;
  return ApiReply{200, issue_tokens(s.id, now, false), std::nullopt};
}

// Trades an access token for a console login, delivered either as a cookie description or as a
// link with a ticket. A body without "delivery" asks for the cookie.
ApiReply AuthStore::web_session(const std::string& bearer, const json& body, const std::string& base) {
  std::string delivery = "cookie";
  if (body.is_object() && body.contains("delivery")) {
    if (!body["delivery"].is_string() ||
        (body["delivery"] != "cookie" && body["delivery"] != "ticket")) {
      return api_error(400, "invalid_request", "delivery must be \"cookie\" or \"ticket\"");
    }
    delivery = body["delivery"];
  }
  std::lock_guard lk(mu_);
  const TimePoint now = SteadyClock::now();
  auto it = access_.find(bearer);
  // The deadline is tested before the session, so an expired token gives "unauthorized" even if
  // its session was revoked. "session_revoked" is reported for a token that would still be in
  // time.
  if (bearer.empty() || it == access_.end() || it->second.expires <= now) {
    return api_error(401, "unauthorized", "access token not valid");
  }
  Session& s = sessions_[it->second.session_id];
  if (s.revoked) return api_error(401, "session_revoked", "this session has ended");
  if (cfg_.tenant_suspended) return api_error(403, "tenant_suspended", "the team is suspended");
  WebSession ws{s.id, now + seconds(cfg_.web_session_ttl)};
  // entry_only forces the ticket even when the client asked for a cookie.
  if (delivery == "ticket" || cfg_.entry_only) {
    std::string ticket = "tkt_" + random_token(24);
    // The ticket gets its own 60-second deadline. The full console lifetime starts only when
    // redeem_ticket() exchanges it.
    tickets_[ticket] = WebSession{s.id, now + seconds(60)};
    return ApiReply{200, {{"enter_url", base + "/enter?ticket=" + url_encode(ticket)}}, std::nullopt};
  }
  std::string value = "cws_" + random_token(24);
  web_sessions_[value] = ws;
  return ApiReply{200,
                  {{"cookie",
                    {{"name", "vmr_console"},
                     {"value", value},
                     {"path", "/"},
                     {"http_only", true},
                     {"secure", true},
                     {"same_site", "Lax"},
                     {"max_age", cfg_.web_session_ttl}}},
                   {"dashboard_url", base + "/dashboard"}},
                  std::nullopt};
}

// Looks for the session by access token first and tries the refresh token only if that finds none.
// Access token deadlines are not tested here, so a client can still sign out with an expired one.
ApiReply AuthStore::revoke(const std::string& bearer, const json& body) {
  std::lock_guard lk(mu_);
  std::string sid;
  if (!bearer.empty()) {
    auto it = access_.find(bearer);
    if (it != access_.end()) sid = it->second.session_id;
  }
  if (sid.empty()) {
    if (auto rt = text_member(body, "refresh_token")) {
      auto it = refresh_.find(*rt);
      if (it != refresh_.end()) sid = it->second;
    }
  }
  bool revoked = false;
  if (!sid.empty()) {
    Session& s = sessions_[sid];
    // True only for the call that ends the session; repeating it answers false. The session record
    // stays, because the other methods read its flag to turn its tokens away.
    revoked = !s.revoked;
    s.revoked = true;
  }
  // Unknown tokens are not an error: the session is gone either way.
  return ApiReply{200, {{"revoked", revoked}}, std::nullopt};
}

// The common path for approvals and denials. The caller holds mu_ and has checked that the request
// is pending. It settles the request, then any linked pairing, and returns what the caller needs
// to send the user back to the app.
AuthStore::Decision AuthStore::decide(Request& r, const std::string& status, const std::string&) {
  r.status = status;
  if (status == "approved") {
    r.grant_code = "vgc_" + random_token(24);
  }
  if (!r.pairing_code.empty()) {
    auto it = pairings_.find(r.pairing_code);
    // A pairing that was decided or expired on its own keeps that state; the request is still
    // settled.
    if (it != pairings_.end() && it->second.state == "pending") {
      if (status == "approved") it->second.state = "approved";
      else if (status == "denied" || status == "too_many_attempts") it->second.state = "denied";
      // A name given at registration wins; the client's hostname only fills a gap.
      if (it->second.device_name.empty()) it->second.device_name = client_hostname(r.client);
    }
  }
  Decision d;
  d.ok = true;
  d.request_id = r.id;
  d.state = status;
  d.code = r.grant_code;
  // Comes last because the URL is built from the status and grant code set above.
  d.callback_url = callback_url(r);
  return d;
}

// An empty id picks the newest pending request. Since tick() runs first, a request past its
// deadline is refused with "not_pending:expired".
AuthStore::Decision AuthStore::approve(const std::string& request_id) {
  std::lock_guard lk(mu_);
  tick(SteadyClock::now());
  Request* r = request_id.empty() ? newest_pending() : find(request_id);
  if (!r) return Decision{false, "request_not_found", "", "", "", ""};
  if (r->status != "pending") return Decision{false, "not_pending:" + r->status, r->id, "", "", ""};
  return decide(*r, "approved", "");
}

AuthStore::Decision AuthStore::deny(const std::string& request_id, const std::string& reason) {
  std::lock_guard lk(mu_);
  tick(SteadyClock::now());
  Request* r = request_id.empty() ? newest_pending() : find(request_id);
  if (!r) return Decision{false, "request_not_found", "", "", "", ""};
  if (r->status != "pending") return Decision{false, "not_pending:" + r->status, r->id, "", "", ""};
  // Only the exact reason "too_many_attempts" is kept as a status; any other text becomes a plain
  // "denied".
  return decide(*r, reason == "too_many_attempts" ? "too_many_attempts" : "denied", reason);
}

AuthStore::Decision AuthStore::expire(const std::string& request_id) {
  std::lock_guard lk(mu_);
  tick(SteadyClock::now());
  Request* r = request_id.empty() ? newest_pending() : find(request_id);
  if (!r) return Decision{false, "request_not_found", "", "", "", ""};
  if (r->status != "pending") return Decision{false, "not_pending:" + r->status, r->id, "", "", ""};
  // Set directly instead of through decide(), so there is no callback URL and a linked pairing
  // stays as it was.
  r->status = "expired";
  return Decision{true, "", r->id, "expired", "", ""};
}

// Requires an explicit id, with no fallback to the newest request, because wrong guesses are
// counted per request. Case and hyphens in the typed code don't matter.
AuthStore::Decision AuthStore::confirm_code(const std::string& request_id, const std::string& typed) {
  std::lock_guard lk(mu_);
  tick(SteadyClock::now());
  Request* r = find(request_id);
  if (!r) return Decision{false, "request_not_found", "", "", "", ""};
  if (r->status != "pending") return Decision{false, "not_pending:" + r->status, r->id, "", "", ""};
  if (normalize_code(typed) == normalize_code(r->display_code)) return decide(*r, "approved", "");
  // The count rises before the comparison. With a limit of 3, the first two wrong codes return
  // "wrong_code" and the third closes the request.
  if (++r->wrong >= cfg_.max_wrong_codes) {
    Decision d = decide(*r, "too_many_attempts", "too_many_attempts");
    // decide() reports success for having settled the request, but the typed code was still wrong.
    // The callback URL stays in the result, so the caller can still send the user back with the
    // denial.
    d.ok = false;
    d.error = "too_many_attempts";
    return d;
  }
  return Decision{false, "wrong_code", r->id, "pending", "", ""};
}

// Arms the slow_down answers that poll() gives. A count below 1 is raised to 1, and without an
// interval the reply leaves that member out. On a request that is no longer pending it has no
// effect.
bool AuthStore::slow_down(const std::string& request_id, std::optional<long long> interval, int count) {
  std::lock_guard lk(mu_);
  Request* r = request_id.empty() ? newest_pending() : find(request_id);
  if (!r) return false;
  r->slow_down_left = std::max(1, count);
  r->slow_down_interval = interval;
  return true;
}

// Returns a request in whatever status it has, unlike the lookup by display code. The last member
// is the number of tries left: a limit of 5 with 2 wrong codes gives 3.
std::optional<AuthStore::RequestView> AuthStore::view_request(const std::string& request_id) {
  std::lock_guard lk(mu_);
  tick(SteadyClock::now());
  Request* r = find(request_id);
  if (!r) return std::nullopt;
  return RequestView{r->id, r->display_code, r->status, client_hostname(r->client),
                     cfg_.max_wrong_codes - r->wrong};
}

// Matches pending requests only, so an old code stops being found once its request is settled. If
// two pending requests shared a code, the newer one would win.
std::optional<AuthStore::RequestView> AuthStore::find_by_display_code(const std::string& code) {
  std::lock_guard lk(mu_);
  tick(SteadyClock::now());
  const std::string want = normalize_code(code);
  for (auto it = order_.rbegin(); it != order_.rend(); ++it) {
    Request* r = find(*it);
    if (r && r->status == "pending" && normalize_code(r->display_code) == want) {
      return RequestView{r->id, r->display_code, r->status,
                         client_hostname(r->client), cfg_.max_wrong_codes - r->wrong};
    }
  }
  return std::nullopt;
}

// Checks the session's flag on every call, so a revocation ends console access at once, before the
// cookie's own deadline.
std::optional<json> AuthStore::console_user(const std::string& cookie_value) {
  std::lock_guard lk(mu_);
  auto it = web_sessions_.find(cookie_value);
  if (it == web_sessions_.end() || it->second.expires <= SteadyClock::now()) return std::nullopt;
  const Session& s = sessions_[it->second.session_id];
  if (s.revoked) return std::nullopt;
  return json{{"user", s.user}, {"tenant", s.tenant}, {"session_id", s.id}};
}

std::optional<std::string> AuthStore::redeem_ticket(const std::string& ticket) {
  std::lock_guard lk(mu_);
  auto it = tickets_.find(ticket);
  if (it == tickets_.end()) return std::nullopt;
  // Copied because erasing invalidates the iterator. The ticket is removed before its deadline is
  // checked, so a failed attempt uses it up too.
  WebSession t = it->second;
  tickets_.erase(it);  // one use
  const TimePoint now = SteadyClock::now();
  if (t.expires <= now || sessions_[t.session_id].revoked) return std::nullopt;
  std::string value = "cws_" + random_token(24);
  web_sessions_[value] = WebSession{t.session_id, now + seconds(cfg_.web_session_ttl)};
  return value;
}

// Ends this one cookie only. The session behind it, its tokens and its other cookies keep working.
void AuthStore::end_console_session(const std::string& cookie_value) {
  std::lock_guard lk(mu_);
  web_sessions_.erase(cookie_value);
}

// An empty id means every session. The result counts only those that were still active, so a
// second call returns 0.
int AuthStore::revoke_sessions(const std::string& session_id) {
  std::lock_guard lk(mu_);
  int n = 0;
  for (auto& [id, s] : sessions_) {
    if ((session_id.empty() || id == session_id) && !s.revoked) {
      s.revoked = true;
      ++n;
    }
  }
  return n;
}

// Refresh tokens are untouched, so clients can recover through refresh(). The count includes
// tokens past their deadline that were still stored.
int AuthStore::expire_access_tokens() {
  std::lock_guard lk(mu_);
  int n = static_cast<int>(access_.size());
  access_.clear();
  return n;
}

void AuthStore::set_tenant_suspended(bool s) {
  std::lock_guard lk(mu_);
  cfg_.tenant_suspended = s;
}

// Skips the request and decision steps and gives a session with tokens straight away.
json AuthStore::create_session() {
  std::lock_guard lk(mu_);
  const TimePoint now = SteadyClock::now();
  std::string sid = new_session(now);
  return issue_tokens(sid, now, false);
}

void AuthStore::set_entry_only(bool on) {
  std::lock_guard lk(mu_);
  cfg_.entry_only = on;
}

// Registering the same code again replaces the earlier pairing, including its state and deadline.
ApiReply AuthStore::register_pairing(const json& body) {
  auto code = text_member(body, "user_code");
  if (!code || normalize_code(*code).empty()) {
    return api_error(400, "invalid_request", "user_code is a required text");
  }
  long long ttl = 600;
  // Out-of-range lifetimes are clamped, not rejected: 0 becomes 1 second and 100000 becomes 86400.
  // A missing or non-integer value keeps 600. The member access is valid because text_member()
  // found user_code, which proves the body is an object.
  if (body.contains("expires_in") && body["expires_in"].is_number_integer()) {
    ttl = std::clamp<long long>(body["expires_in"].get<long long>(), 1, 86400);
  }
  std::lock_guard lk(mu_);
  Pairing p;
  p.device_name = text_member(body, "device_name").value_or("");
  p.expires = SteadyClock::now() + seconds(ttl);
  pairings_[normalize_code(*code)] = p;
  return ApiReply{200, {{"user_code", normalize_code(*code)}, {"state", "pending"}}, std::nullopt};
}

ApiReply AuthStore::pairing_status(const std::string& code) {
  std::lock_guard lk(mu_);
  tick(SteadyClock::now());
  auto it = pairings_.find(normalize_code(code));
  if (it == pairings_.end()) return api_error(404, "pairing_not_found", "no pairing with this code");
  json j = {{"user_code", it->first}, {"state", it->second.state}};
  if (it->second.state == "approved") {
    j["team"] = {{"id", "team_7f3a21"}, {"name", "星河传媒"}};
    // The device id is made from a hash of the normalized code, so repeated queries for one
    // pairing return the same 12 hex digits without storing them.
    j["device"] = {{"id", "dev_" + hex_encode(sha256(it->first)).substr(0, 12)},
                   {"name", it->second.device_name.empty() ? "这台电脑" : it->second.device_name}};
  }
  return ApiReply{200, j, std::nullopt};
}

// Approves the pairing alone; a sign-in request that carries this code stays pending. False covers
// both an unknown code and one that is no longer pending.
bool AuthStore::approve_pairing_code(const std::string& code, const std::string&) {
  std::lock_guard lk(mu_);
  tick(SteadyClock::now());
  auto it = pairings_.find(normalize_code(code));
  if (it == pairings_.end() || it->second.state != "pending") return false;
  it->second.state = "approved";
  return true;
}

// Places a pairing directly in the given state, replacing any with the same code. The deadline
// matters only for "pending", since tick() leaves other states alone.
void AuthStore::add_pairing(const std::string& code, const std::string& state) {
  std::lock_guard lk(mu_);
  Pairing p;
  p.state = state.empty() ? "pending" : state;
  p.expires = SteadyClock::now() + seconds(cfg_.expires_in);
  pairings_[normalize_code(code)] = p;
}

json AuthStore::dump_state() {
  std::lock_guard lk(mu_);
  tick(SteadyClock::now());
  json reqs = json::array();
  for (const auto& id : order_) {
    // operator[] adds nothing here, because start() fills order_ and requests_ together and
    // reset() clears them together.
    const Request& r = requests_[id];
    reqs.push_back({{"request_id", r.id},
                    {"display_code", r.display_code},
                    {"status", r.status},
                    {"state", r.state},
                    {"pairing_code", r.pairing_code.empty() ? json(nullptr) : json(r.pairing_code)},
                    {"client", r.client},
                    {"wrong_attempts", r.wrong}});
  }
  json sess = json::array();
  for (const auto& [id, s] : sessions_) {
    sess.push_back({{"session_id", id}, {"revoked", s.revoked}});
  }
  json pairs = json::array();
  for (const auto& [code, p] : pairings_) {
    pairs.push_back({{"user_code", code}, {"state", p.state}, {"device_name", p.device_name}});
  }
  return {{"requests", reqs},
          {"sessions", sess},
          {"pairings", pairs},
          {"access_tokens", access_.size()},
          {"web_sessions", web_sessions_.size()},
          {"tenant_suspended", cfg_.tenant_suspended}};
}

// Clears every table under one lock, so no token outlives its session. Of the settings, only the
// two switches that can be changed at run time go back to off; the rest of cfg_ is kept.
void AuthStore::reset() {
  std::lock_guard lk(mu_);
  requests_.clear();
  order_.clear();
  sessions_.clear();
  access_.clear();
  refresh_.clear();
  web_sessions_.clear();
  tickets_.clear();
  pairings_.clear();
  cfg_.tenant_suspended = false;
  cfg_.entry_only = false;
}

}  // namespace sim::service
