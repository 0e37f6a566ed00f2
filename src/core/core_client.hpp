#pragma once
// Talking to the core over HTTP, the guarded core_call proxy, and stopping the core.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "core/core_link.hpp"
#include "platform/env.hpp"

namespace vmr {

struct CoreCallError {
  enum class Kind { unavailable, bad_response, status, too_large };
  Kind kind = Kind::unavailable;
  uint16_t code = 0;  // status: the HTTP status
  Json body;          // status: the core's error body, or null
  uint64_t max = 0;   // too_large: the byte limit

  static CoreCallError unavailable() { return {Kind::unavailable, 0, nullptr, 0}; }
  static CoreCallError bad_response() { return {Kind::bad_response, 0, nullptr, 0}; }
  static CoreCallError status(uint16_t code, Json body) { return {Kind::status, code, std::move(body), 0}; }
  static CoreCallError too_large(uint64_t max) { return {Kind::too_large, 0, nullptr, max}; }

  // {"kind": "..."} plus "code" and "body" for status, "max" for too_large.
  Json to_json() const;
  bool operator==(const CoreCallError&) const = default;
};

const char* core_call_error_kind_name(CoreCallError::Kind kind);

using CoreResult = Result<Json, CoreCallError>;

// Largest success body read from the core (10 MiB).
inline constexpr size_t kCoreReplyLimit = 10 * 1024 * 1024;

// One HTTP exchange with the core on a connection of its own: `method` and `path` (starting
// with "/", appended to the endpoint's base URL) with the bearer token, an optional JSON body,
// and an overall time-out of `timeout_secs` (connect time-out 30 s, no proxy). Blocking.
// null for 204 or a blank body; unavailable without an endpoint, on a transport failure or
// an unreadable success body (over 10 MiB, not UTF-8); bad_response for a success body that
// is not JSON; status for 400 and above.
CoreResult core_request(const CoreLink& link, std::string_view method, std::string_view path,
                        const std::optional<Json>& body, unsigned timeout_secs);

// Overall time-out of core_call for `path`: 200 s when it contains "/recheck" or
// "/self-test", 120 s for "/diagnostics", else 15 s.
unsigned core_call_timeout(std::string_view path);

// The work of the command core_call: refuses (bad_response, nothing sent) a caller other
// than the window labelled "local" and a path that does not start with "/v1/" or that climbs
// out of it with "." or ".." segments; otherwise core_request with the path's time-out. A
// null body counts as none. Blocking: run it on the blocking pool.
CoreResult core_call_checked(const CoreLink& link, std::string_view caller_window_label, std::string_view method,
                             std::string_view path, const std::optional<Json>& body);

// True when no core process is held or it has ended within `seconds` (on the link's clock).
bool wait_core_exit(CoreLink& link, unsigned seconds);

// Closes the core's standard input, then terminates, waits for and releases its process.
void release_core_process(CoreLink& link);

// The stop sequence at exit: sets shutting_down; with an external core (VMR_CORE_URL set)
// nothing else; otherwise asks the core to stop ("/v1/shutdown", again after 5 s if it still
// runs), closes its standard input, waits up to 3 s and terminates it.
void shutdown_core(CoreLink& link, const platform::EnvLookup& env = platform::process_env());

}  // namespace vmr
