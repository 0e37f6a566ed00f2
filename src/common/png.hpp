#pragma once
// PNG decoding (libpng underneath).
#include <span>

#include "common/result.hpp"
#include "common/rgba_image.hpp"

namespace vmr {

// Decodes a PNG of any stored form into 8-bit RGBA pixels; images wider or taller than 4096
// pixels are refused.
Result<RgbaImage> decode_png_rgba(std::span<const unsigned char> png);

}  // namespace vmr
