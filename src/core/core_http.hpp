#pragma once
// The one libcurl policy of every request to the core (core_client.cpp, core_image.cpp): no
// signals, never a proxy whatever the environment says, no redirects, http and https only, a
// 30 s connect limit and the request's overall limit, the bearer token as the one credential.
#include <curl/curl.h>

#include <string>
#include <string_view>

#include "platform/curl_handles.hpp"

namespace vmr {

// libcurl's process-wide set-up, done once.
void init_core_curl();

// Visible ASCII, blanks and tabs only: a token or target with line breaks would add headers.
bool is_header_value(std::string_view s);

// Sets the policy on `curl` for a request to `url` with an overall limit of `timeout_secs`. A
// fresh connection, closed after the request, unless `keep`: then the handle's open connection
// to the same endpoint is used again (or one is opened and kept).
void apply_core_policy(CURL* curl, const std::string& url, unsigned timeout_secs, bool keep);

// The header list that carries the bearer token.
platform::CurlHeaders bearer_header(const std::string& token);

}  // namespace vmr
