#pragma once
// The console probe: one HEAD request on the console address with a client of its own.
#include <chrono>
#include <string>

namespace vmr {

struct ProbeLimits {
  std::chrono::milliseconds connect{6000};
  std::chrono::milliseconds total{10000};
  long max_redirects = 5;
};

struct ProbeResult {
  bool reachable = false;
  long status = 0;    // the last status received; 0 when no reply arrived
  std::string error;  // the transport error when no reply arrived
};

// "Velmora/<version> VelmoraDesktop/<version>".
std::string probe_user_agent(const std::string& version);

// HEAD on `url` with a new client (no connection is reused), no proxy, redirects followed up
// to the limit. Reachable when a reply below 500 arrives; no reply (connection, TLS, time-out,
// too many redirects) or 500 and above is a failure.
ProbeResult probe_console(const std::string& url, const std::string& user_agent, const ProbeLimits& limits = {});

}  // namespace vmr
