#pragma once
// The status poller's records in AppState: the event cursor and the duplicate filter.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace vmr {

struct EventCursor {
  std::optional<std::string> core_base;
  int64_t last_id = 0;
};

struct RecentNotifications {
  std::map<std::string, std::chrono::steady_clock::time_point> entries;
  std::chrono::seconds window{600};
};

}  // namespace vmr
