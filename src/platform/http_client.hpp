#pragma once
// The program's one HTTP client (libcurl underneath; no other file includes libcurl). A caller
// states its policy once (time-outs, stall limit, redirects, proxy, user agent, largest body)
// and sends each request with `send_http`, which answers an `HttpAnswer`. The body is collected
// in memory, or handed piece by piece to the caller's sink as it arrives.
// Every request: no signals, http and https only, TLS as libcurl's defaults set it up, and a
// connection of its own, opened for it and closed at its end (no connection serves two calls).
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vmr::platform {

// The client's process-wide set-up (TLS library included), done once whoever asks first.
// send_http does it itself; a caller may do it earlier on a thread of its choosing.
void init_http();

struct HttpPolicy {
  std::chrono::milliseconds connect_timeout{0};  // 0: libcurl's default
  std::chrono::milliseconds total_timeout{0};    // the whole request (libcurl's); 0: none
  // The whole request too, checked as the transfer goes (at least once a second) and answered
  // as out_of_time, so that a caller can tell it from the other limits; 0: none.
  std::chrono::milliseconds deadline{0};
  // A transfer that moves no byte for this long ends (as a failure); 0: no such limit.
  std::chrono::seconds stall_limit{0};
  // Redirects followed, at most this many (-1: up to libcurl's own limit); 0: a redirect is
  // answered as it is.
  long max_redirects = 0;
  // A followed redirect from an https address stays on https (otherwise http and https).
  bool redirects_keep_https = false;
  // Within the request too, no connection serves twice: each followed redirect opens a new one.
  // Without it, the hops of one redirect chain may share a connection (closed with the request).
  bool fresh_connection = false;
  // The proxy settings of the environment (http_proxy, https_proxy, no_proxy ...) are followed;
  // false: never a proxy, whatever the environment says.
  bool use_proxy = false;
  std::string user_agent;  // empty: no User-Agent header
  // Largest body in bytes (0: no limit): a longer one ends the transfer (body_too_large).
  uint64_t max_body = 0;
  // A body whose declared length (Content-Length) is over max_body is refused before it is read.
  bool refuse_declared_over_max = false;
  // libcurl ignores Content-Length: the body is read until the connection ends or the sink
  // stops it (a caller that reads the declared length itself).
  bool ignore_content_length = false;
  // Compressed replies are asked for and decoded (the body and its limit count decoded bytes).
  bool accept_compressed = false;
};

struct HttpCall {
  std::string method = "GET";  // sent as given; "HEAD" reads no reply body and sends no body
  std::string url;
  // Header lines as sent: "Name: value"; "Name:" removes a header libcurl would add.
  std::vector<std::string> headers;
  std::optional<std::string> body;  // sent as is with its length; none: no body
};

using HttpHeaders = std::multimap<std::string, std::string>;  // names lower-cased, values trimmed

// One response head: at its end the caller may stop the transfer (false).
struct HttpHead {
  long status = 0;
  const HttpHeaders* headers = nullptr;
};

// Where the reply goes. Without on_body the body is collected into HttpAnswer::body.
struct HttpSink {
  // Called at the end of every response head (interim 1xx ones included).
  std::function<bool(const HttpHead&)> on_head;
  // Each piece of the body as it arrives, after the max_body check; false stops the transfer.
  std::function<bool(std::string_view)> on_body;
};

struct HttpAnswer {
  enum class End {
    complete,        // the reply arrived whole
    failed,          // no whole reply: connection, TLS, time-out, stall, redirect limit ...
    out_of_time,     // the policy's deadline passed
    body_too_large,  // the body passed max_body
    stopped,         // the sink stopped the transfer
  };
  End end = End::failed;
  long status = 0;      // of the last response head; 0 when none arrived
  HttpHeaders headers;  // of the last response head
  std::string body;     // collected when the sink takes none
  std::string error;    // libcurl's text for a failure
  bool complete() const { return end == End::complete; }
};

// Sends one request with the policy and answers how it ended. Blocking.
HttpAnswer send_http(const HttpPolicy& policy, const HttpCall& call, const HttpSink& sink = {});

}  // namespace vmr::platform
