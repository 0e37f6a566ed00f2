/*
 * Builds what requests to the core share: the connection policy, the bearer header line and the
 * check on header values.
 */
#include "core/core_http.hpp"

#include <algorithm>

namespace vmr {

namespace {
constexpr std::chrono::seconds kConnectTimeout{30};
}  // namespace

bool is_header_value(std::string_view s) {
  // Taking unsigned char makes bytes from 0x80 up compare as large values and fail; an empty
  // string passes.
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return c == '\t' || (c >= 0x20 && c < 0x7F); });
}

platform::HttpPolicy core_policy(unsigned timeout_secs, uint64_t max_body) {
  platform::HttpPolicy p;
  p.connect_timeout = kConnectTimeout;
  p.total_timeout = std::chrono::seconds(timeout_secs);
  p.max_redirects = 0;
  p.fresh_connection = true;
  p.use_proxy = false;  // never a proxy, whatever the environment says
  p.max_body = max_body;
  return p;
}

std::string bearer_header(const std::string& token) { return "Authorization: Bearer " + token; }

}  // namespace vmr
