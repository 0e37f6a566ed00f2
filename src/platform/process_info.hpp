#pragma once
// Facts about this process that the system keeps.
#include <chrono>
#include <optional>

namespace vmr::platform {

// When this process started (wall clock, to about a second), or nothing when the system does
// not say. Rounded down, so that anything made by this process is never older than it.
std::optional<std::chrono::system_clock::time_point> process_start_time();

}  // namespace vmr::platform
