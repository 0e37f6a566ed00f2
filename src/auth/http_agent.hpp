#pragma once
// Settings of a blocking HTTP client (the program's HTTP client, platform/http_client.hpp,
// underneath): one agent is shared by every call of the sign-in client.
#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "common/result.hpp"

namespace vmr {

struct HttpAgent {
  std::chrono::seconds connect_timeout{10};
  std::chrono::seconds total_timeout{20};
  bool follow_redirects = false;
  bool use_proxy = false;  // no proxy is configured and none is taken from the environment
  std::string user_agent;
};

// The sign-in client's agent: 10 s connect, 20 s overall, no redirects, no proxy.
HttpAgent make_sign_in_agent(const std::string& version);

struct HttpReply {
  long status = 0;
  std::string body;
  std::multimap<std::string, std::string> headers;  // names lower-cased
  bool body_too_large = false;  // the body passed the request's max_body and was not read
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::optional<std::string> body;
  std::string content_type = "application/json";
  std::multimap<std::string, std::string> headers;
  size_t max_body = 0;  // 0: no limit; otherwise a longer body stops the transfer
};

// Performs one request with the agent's settings. Fails on transport errors only; any HTTP
// status is a reply.
Result<HttpReply> http_send(const HttpAgent& agent, const HttpRequest& req);

}  // namespace vmr
