#pragma once
// The desktop notifications' records among the process-wide values: the last notification
// shown and the console notifications' limiter.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace vmr {

struct LastNotification {
  enum class Kind { Plain, Routed } kind = Kind::Plain;
  std::optional<std::string> route;
  std::chrono::steady_clock::time_point shown_at;  // monotonic
};

// The times of the console's notify calls accepted within the last 60 s, oldest first, never
// more than 6 (the global limit on console notifications).
using NotifyLimiter = std::vector<std::chrono::steady_clock::time_point>;

}  // namespace vmr
