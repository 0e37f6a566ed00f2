/*
 * Sends each sign-in operation as a JSON POST and turns the reply into a typed record or an
 * AuthError. A call goes through post_auth, which builds the request and hands the reply to
 * read_auth_reply, and then through as_record, which applies the reader for that operation.
 * revoke_session skips as_record because it has no record to return. The calls share only the base
 * address and the agent, and post_auth changes neither.
 */
#include "auth/auth_client.hpp"

namespace vmr {

namespace {

// Gives JSON null for a body that was too large or does not parse. On a success status that null
// is passed on as a value, and the record reader then refuses it because it is not an object.
AuthJson parse_body(const HttpReply& reply) {
  if (reply.body_too_large) return nullptr;
  AuthJson v = AuthJson::parse(reply.body, nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) return nullptr;
  return v;
}

template <class T>
AuthResult<T> as_record(const AuthResult<AuthJson>& reply, std::optional<T> (*reader)(const AuthJson&)) {
  if (!reply) return fail(reply.error());
  auto rec = reader(*reply);
  if (!rec) return fail(AuthError::bad_response());
  return std::move(*rec);
}

}  // namespace

AuthResult<AuthJson> read_auth_reply(const HttpReply& reply) {
  if (reply.status < 400) return parse_body(reply);
  // Clamped because a plain cast would wrap: 65936 would turn into 400, while here it becomes
  // 65535.
  const uint16_t status = reply.status > 0xFFFF ? 0xFFFF : static_cast<uint16_t>(reply.status);
  std::optional<uint64_t> retry;
  if (auto it = reply.headers.find("retry-after"); it != reply.headers.end()) retry = parse_retry_after(it->second);
  std::optional<std::string> code;
  AuthJson body = parse_body(reply);
  // An error body that is unreadable or not an object only leaves the code unset; the status and
  // retry time are still reported.
  if (body.is_object()) {
    auto c = body.find("code");
    if (c != body.end() && c->is_string()) code = c->get<std::string>();
  }
  return fail(AuthError::http(status, retry, std::move(code)));
}

AuthResult<AuthJson> HttpAuthClient::post_auth(const std::string& path, const std::optional<std::string>& bearer,
                                               const AuthJson& body) const {
  HttpRequest req;
  req.method = "POST";
  req.url = base_ + path;
  req.body = body.dump();
  req.content_type = "application/json";
  req.max_body = kAuthReplyLimit;
  if (bearer) req.headers.emplace("Authorization", "Bearer " + *bearer);
  auto reply = http_send(agent_, req);
  if (!reply) return fail(AuthError::transport());
  return read_auth_reply(*reply);
}

AuthResult<StartResponse> HttpAuthClient::start_pairing(const AuthJson& body) {
  return as_record<StartResponse>(post_auth("/start", std::nullopt, body), read_start_response);
}

AuthResult<PollOutcome> HttpAuthClient::poll_pairing(const std::string& request_id, const std::string& code_verifier) {
  AuthJson body = {{"code_verifier", code_verifier}, {"request_id", request_id}};
  return as_record<PollOutcome>(post_auth("/poll", std::nullopt, body), read_poll_outcome);
}

AuthResult<Tokens> HttpAuthClient::exchange_code(const std::string& request_id, const std::string& code,
                                                 const std::string& code_verifier) {
  AuthJson body = {{"code", code}, {"code_verifier", code_verifier}, {"request_id", request_id}};
  return as_record<Tokens>(post_auth("/token", std::nullopt, body), read_tokens);
}

AuthResult<Tokens> HttpAuthClient::refresh_session(const std::string& refresh_token) {
  AuthJson body = {{"refresh_token", refresh_token}};
  return as_record<Tokens>(post_auth("/refresh", std::nullopt, body), read_tokens);
}

AuthResult<WebSessionResponse> HttpAuthClient::create_web_session(const std::string& access_token, bool ticket) {
  AuthJson body = {{"delivery", ticket ? "ticket" : "cookie"}};
  return as_record<WebSessionResponse>(post_auth("/web-session", access_token, body), read_web_session);
}

AuthResult<void> HttpAuthClient::revoke_session(const std::optional<std::string>& access_token,
                                                const std::optional<std::string>& refresh_token) {
  // Starts as an object because a default JSON value would be sent as null; without a refresh
  // token the body is {}.
  AuthJson body = AuthJson::object();
  if (refresh_token) body["refresh_token"] = *refresh_token;
  auto reply = post_auth("/revoke", access_token, body);
  // Only the failure matters here, so a success reply with an unreadable body still counts as
  // revoked.
  if (!reply) return fail(reply.error());
  return {};
}

}  // namespace vmr
