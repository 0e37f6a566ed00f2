#pragma once
// The one HTTP policy of every request to the core (core_client.cpp, core_image.cpp): never a
// proxy whatever the environment says, no redirects, a 30 s connect limit and the request's
// overall limit, the bearer token as the one credential.
#include <string>
#include <string_view>

#include "platform/http_client.hpp"

namespace vmr {

// Visible ASCII, blanks and tabs only: a token or target with line breaks would add headers.
bool is_header_value(std::string_view s);

// The policy of a request with an overall limit of `timeout_secs`, whose body may be up to
// `max_body` bytes (0: no limit). A fresh connection, closed after the request.
platform::HttpPolicy core_policy(unsigned timeout_secs, uint64_t max_body);

// The header line that carries the bearer token.
std::string bearer_header(const std::string& token);

}  // namespace vmr
