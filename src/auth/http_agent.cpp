#include "auth/http_agent.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

#include "platform/curl_handles.hpp"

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

namespace {
using platform::append_header;
using platform::CurlEasy;
using platform::CurlHeaders;

struct BodySink {
  std::string* body;
  size_t max;
  bool over = false;
};
size_t on_body(char* p, size_t sz, size_t n, void* ud) {
  auto* sink = static_cast<BodySink*>(ud);
  if (sink->max != 0 && sink->body->size() + sz * n > sink->max) {
    sink->over = true;
    return 0;  // stops the transfer
  }
  sink->body->append(p, sz * n);
  return sz * n;
}
size_t on_header(char* p, size_t sz, size_t n, void* ud) {
  auto* h = static_cast<std::multimap<std::string, std::string>*>(ud);
  std::string line(p, sz * n);
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), ::tolower);
    std::string value = line.substr(colon + 1);
    auto b = value.find_first_not_of(" \t");
    auto e = value.find_last_not_of(" \t\r\n");
    value = b == std::string::npos ? "" : value.substr(b, e - b + 1);
    h->emplace(std::move(name), std::move(value));
  }
  return sz * n;
}
}  // namespace

Result<HttpReply> http_send(const HttpAgent& agent, const HttpRequest& req) {
  const CurlEasy curl(curl_easy_init());
  if (!curl) return fail_text("curl init failed");
  HttpReply reply;
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(agent.connect_timeout.count() * 1000));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(agent.total_timeout.count() * 1000));
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, agent.follow_redirects ? 1L : 0L);
  if (!agent.use_proxy) curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_USERAGENT, agent.user_agent.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  BodySink sink{&reply.body, req.max_body};
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &reply.headers);
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  if (req.method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  CurlHeaders hdrs;
  for (auto& [k, v] : req.headers) append_header(hdrs, (k + ": " + v).c_str());
  if (req.body) {
    append_header(hdrs, ("Content-Type: " + req.content_type).c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
  }
  if (hdrs) curl_easy_setopt(c, CURLOPT_HTTPHEADER, hdrs.get());
  CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_WRITE_ERROR && sink.over) {
    // The status line and headers arrived; only the body was too long to keep.
    reply.body.clear();
    reply.body_too_large = true;
  } else if (rc != CURLE_OK) {
    return fail_text(curl_easy_strerror(rc));
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
  return reply;
}

}  // namespace vmr
