/*
 * Maps the sign-in client's agent and request onto the platform HTTP client and its answer back to
 * an HttpReply. http_send builds a policy from the agent and a call from the request, sends it,
 * and sorts the ending into a reply or an error text. It holds no state between calls.
 */
#include "auth/http_agent.hpp"

#include "platform/http_client.hpp"

namespace vmr {

HttpAgent make_sign_in_agent(const std::string& version) {
  HttpAgent a;
  a.connect_timeout = std::chrono::seconds(10);
  a.total_timeout = std::chrono::seconds(20);
  a.follow_redirects = false;
  a.use_proxy = false;
  a.user_agent = "Velmora/" + version + " VelmoraDesktop/" + version;
  return a;
}

Result<HttpReply> http_send(const HttpAgent& agent, const HttpRequest& req) {
  platform::HttpPolicy policy;
  policy.connect_timeout = agent.connect_timeout;
  policy.total_timeout = agent.total_timeout;
  // libcurl's own limit on a followed chain (none of the agent's own).
  policy.max_redirects = agent.follow_redirects ? -1 : 0;
  policy.use_proxy = agent.use_proxy;
  policy.user_agent = agent.user_agent;
  policy.max_body = req.max_body;
  platform::HttpCall call;
  call.method = req.method;
  call.url = req.url;
  // A name that occurs twice in the multimap is sent as two header lines.
  for (const auto& [name, value] : req.headers) call.headers.push_back(name + ": " + value);
  // Content-Type goes out only with a body, and an empty string still counts as one.
  if (req.body) {
    call.headers.push_back("Content-Type: " + req.content_type);
    call.body = req.body;
  }
  auto answer = platform::send_http(policy, call);
  HttpReply reply;
  if (answer.end == platform::HttpAnswer::End::body_too_large) {
    // The status line and headers arrived; only the body was too long to keep.
    reply.body_too_large = true;
  } else if (!answer.complete()) {
    // Failing here drops any partial answer, so a reply always has a complete body or
    // body_too_large set with an empty body.
    return fail_text(answer.error);
  } else {
    reply.body = std::move(answer.body);
  }
  reply.status = answer.status;
  reply.headers = std::move(answer.headers);
  return reply;
}

}  // namespace vmr
