#include "platform/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include "common/handle.hpp"

namespace vmr::platform {

namespace {

using CurlEasy = Handle<CURL, curl_easy_cleanup>;
using CurlHeaders = Handle<curl_slist, curl_slist_free_all>;

// Adds one header line; when the list cannot grow it stays as it was.
void append_header(CurlHeaders& list, const char* line) {
  if (curl_slist* grown = curl_slist_append(list.get(), line)) {
    (void)list.release();
    list.reset(grown);
  }
}

// One transfer's state, reached from libcurl's callbacks.
struct Transfer {
  CURL* curl = nullptr;
  const HttpPolicy* policy = nullptr;
  const HttpSink* sink = nullptr;
  HttpAnswer* answer = nullptr;
  uint64_t received = 0;
  bool too_large = false;
  bool stopped = false;
  std::chrono::steady_clock::time_point deadline;
  bool out_of_time = false;
};

std::string trimmed(std::string_view v) {
  const auto b = v.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  const auto e = v.find_last_not_of(" \t\r\n");
  return std::string(v.substr(b, e - b + 1));
}

size_t on_header(char* p, size_t sz, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  const size_t len = sz * n;
  const std::string_view line(p, len);
  if (line.rfind("HTTP/", 0) == 0) {  // a new response head (after an interim or redirect one)
    t->answer->headers.clear();
    return len;
  }
  if (line == "\r\n" || line == "\n") {  // the end of a head
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    t->answer->status = status;
    if (t->sink->on_head && !t->sink->on_head(HttpHead{status, &t->answer->headers})) {
      t->stopped = true;
      return 0;
    }
    return len;
  }
  if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string name(line.substr(0, colon));
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    t->answer->headers.emplace(std::move(name), trimmed(line.substr(colon + 1)));
  }
  return len;
}

size_t on_body(char* p, size_t sz, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  const size_t len = sz * n;
  const uint64_t max = t->policy->max_body;
  if (max != 0 && t->received + len > max) {
    t->too_large = true;
    return 0;  // ends the transfer with a write error
  }
  t->received += len;
  if (t->sink->on_body) {
    if (!t->sink->on_body(std::string_view(p, len))) {
      t->stopped = true;
      return 0;
    }
    return len;
  }
  t->answer->body.append(p, len);
  return len;
}

// Ends the transfer once the policy's deadline has passed (libcurl calls it at least once a
// second).
int on_progress(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(ud);
  if (std::chrono::steady_clock::now() < t->deadline) return 0;
  t->out_of_time = true;
  return 1;
}

// Every option of a request, on a new handle.
void apply(CURL* c, const HttpPolicy& policy, const HttpCall& call, const CurlHeaders& headers, Transfer& t) {
  curl_easy_setopt(c, CURLOPT_URL, call.url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  if (policy.connect_timeout.count() > 0)
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(policy.connect_timeout.count()));
  if (policy.total_timeout.count() > 0)
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(policy.total_timeout.count()));
  if (policy.deadline.count() > 0) {
    t.deadline = std::chrono::steady_clock::now() + policy.deadline;
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  }
  if (policy.stall_limit.count() > 0) {
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(policy.stall_limit.count()));
  }
  if (policy.max_redirects != 0) {
    const bool https = call.url.rfind("https://", 0) == 0;
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    if (policy.max_redirects > 0) curl_easy_setopt(c, CURLOPT_MAXREDIRS, policy.max_redirects);
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, policy.redirects_keep_https && https ? "https" : "http,https");
  } else {
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  }
  curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, policy.fresh_connection ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, policy.fresh_connection ? 1L : 0L);
  if (!policy.use_proxy) curl_easy_setopt(c, CURLOPT_PROXY, "");
  if (!policy.user_agent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, policy.user_agent.c_str());
  if (policy.max_body != 0 && policy.refuse_declared_over_max)
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(policy.max_body));
  if (policy.ignore_content_length) curl_easy_setopt(c, CURLOPT_IGNORE_CONTENT_LENGTH, 1L);
  if (policy.accept_compressed) curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");

  // The method goes out as the call gives it, with its body or without one. A HEAD is libcurl's
  // own request: it reads no reply body and carries no body. Otherwise libcurl would send GET
  // without a body and POST with one, so the call's method replaces the request line's unless
  // it is a GET without a body.
  if (call.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    if (call.body) {
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body->size()));
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, call.body->data());
    }
    if (call.body || call.method != "GET") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  }
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
}

}  // namespace

void init_http() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

HttpAnswer send_http(const HttpPolicy& policy, const HttpCall& call, const HttpSink& sink) {
  init_http();
  HttpAnswer answer;
  // A handle of this request's own: its connections close with it, at the end of the request.
  CurlEasy own(curl_easy_init());
  CURL* c = own.get();
  if (!c) {
    answer.error = "curl init failed";
    return answer;
  }
  CurlHeaders headers;
  for (const auto& line : call.headers) append_header(headers, line.c_str());
  Transfer t;
  t.curl = c;
  t.policy = &policy;
  t.sink = &sink;
  t.answer = &answer;
  apply(c, policy, call, headers, t);

  const CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  answer.status = status;
  if (t.out_of_time) {
    answer.end = HttpAnswer::End::out_of_time;
  } else if (rc == CURLE_OK) {
    answer.end = HttpAnswer::End::complete;
  } else if (t.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
    answer.end = HttpAnswer::End::body_too_large;
  } else if (t.stopped) {
    answer.end = HttpAnswer::End::stopped;
  } else {
    answer.end = HttpAnswer::End::failed;
  }
  if (rc != CURLE_OK) answer.error = curl_easy_strerror(rc);
  return answer;
}

}  // namespace vmr::platform
