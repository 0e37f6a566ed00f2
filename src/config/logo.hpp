#pragma once
// The program's logo, embedded: the tray draws its status onto it and windows take it as their
// default icon.
#include <span>

namespace vmr {

// The logo as a 64 x 64 PNG, 8-bit RGBA.
std::span<const unsigned char> logo_png();

}  // namespace vmr
