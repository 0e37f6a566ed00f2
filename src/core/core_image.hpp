#pragma once
// Reading one image of a reference fetch from the core: raw bytes with a size limit of their
// own, on a request of its own (not through core_request, whose replies are JSON text).
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/core_client.hpp"
#include "core/core_link.hpp"

namespace vmr {

// The largest image accepted: 25 MiB; an image of exactly this size is returned.
inline constexpr size_t kReferenceImageLimit = 26214400;

// The value of a Content-Length header when it is, trimmed of blanks and tabs, an optional "+"
// followed by decimal digits only; a value too large to hold saturates. Nothing otherwise.
std::optional<unsigned long long> parse_content_length(std::string_view value);

// GET `path` (appended to the core's base URL) with the bearer token and an overall time-out
// of `timeout_secs`, on a fresh connection. Success: the body's bytes exactly as received.
// Failures: unavailable (no endpoint, transport failure or time-out, a broken read);
// status (400 and above, with the body parsed as JSON or null); too_large with `limit` when a
// success reply declares a Content-Length above `limit` (its body is then not read) or sends
// more than `limit` bytes (at most `limit` + 1 are read).
Result<std::string, CoreCallError> fetch_reference_image(const CoreLink& link, std::string_view path,
                                                         unsigned timeout_secs = 15,
                                                         size_t limit = kReferenceImageLimit);

}  // namespace vmr
