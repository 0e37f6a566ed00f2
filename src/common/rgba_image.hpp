#pragma once
// An image as 8-bit RGBA pixels.
#include <cstdint>
#include <vector>

namespace vmr {

// An RGBA image (8 bits per channel, rows top to bottom).
struct RgbaImage {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> rgba;
};

}  // namespace vmr
