/*
 * Turns one HEAD request into a yes-or-no answer on whether the console is up, with the status or
 * transport error kept beside it.
 */
#include "console/probe.hpp"

#include "platform/http_client.hpp"

namespace vmr {

std::string probe_user_agent(const std::string& version) {
  return "Velmora/" + version + " VelmoraDesktop/" + version;
}

ProbeResult probe_console(const std::string& url, const std::string& user_agent, const ProbeLimits& limits) {
  platform::HttpPolicy policy;
  policy.connect_timeout = limits.connect;
  policy.total_timeout = limits.total;
  policy.max_redirects = limits.max_redirects;
  policy.fresh_connection = true;
  policy.use_proxy = false;
  policy.user_agent = user_agent;
  platform::HttpCall call;
  call.method = "HEAD";
  call.url = url;
  ProbeResult out;
  const auto answer = platform::send_http(policy, call);
  if (!answer.complete()) {
    out.error = answer.error;
    return out;
  }
  out.status = answer.status;
  // A 401 or 404 still proves that a server answered, so it counts as reachable; a 502 does not.
  out.reachable = out.status > 0 && out.status < 500;
  return out;
}

}  // namespace vmr
