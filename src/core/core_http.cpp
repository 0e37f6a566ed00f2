#include "core/core_http.hpp"

#include <algorithm>
#include <mutex>

namespace vmr {

namespace {
constexpr long kConnectTimeoutSecs = 30;
}  // namespace

void init_core_curl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool is_header_value(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return c == '\t' || (c >= 0x20 && c < 0x7F); });
}

void apply_core_policy(CURL* curl, const std::string& url, unsigned timeout_secs, bool keep) {
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROXY, "");  // never a proxy, whatever the environment says
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, keep ? 0L : 1L);
  curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, keep ? 0L : 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSecs);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(timeout_secs));
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
}

platform::CurlHeaders bearer_header(const std::string& token) {
  platform::CurlHeaders headers;
  const std::string line = "Authorization: Bearer " + token;
  platform::append_header(headers, line.c_str());
  return headers;
}

}  // namespace vmr
