#pragma once
// The system's random source.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/result.hpp"

namespace vmr::platform {

// `n` bytes from the system random source (getrandom(2) on Linux). The error text names the
// system error.
Result<std::vector<uint8_t>> random_bytes(size_t n);

}  // namespace vmr::platform
