#pragma once
// Facts about this process that the system keeps.
#include <chrono>
#include <optional>
#include <vector>

namespace vmr::platform {

// When this process started (wall clock, to about a second), or nothing when the system does
// not say. Rounded down, so that anything made by this process is never older than it.
std::optional<std::chrono::system_clock::time_point> process_start_time();

// Numeric fields `first` .. `first + count - 1` of /proc/self/stat (numbered as the kernel's
// documentation numbers them, from 3 on), or nothing when the file cannot be read that far.
std::optional<std::vector<unsigned long long>> self_stat_numbers(int first, int count);

}  // namespace vmr::platform
