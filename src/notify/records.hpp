#pragma once
// The desktop notifications' record among the process-wide values: the last notification shown.
#include <chrono>
#include <optional>
#include <string>

namespace vmr {

struct LastNotification {
  enum class Kind { Plain, Routed } kind = Kind::Plain;
  std::optional<std::string> route;
  std::chrono::steady_clock::time_point shown_at;  // monotonic
};

}  // namespace vmr
