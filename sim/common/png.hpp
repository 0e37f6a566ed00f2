// A tiny PNG writer for the simulated reference images (RGB, stored deflate blocks).
#pragma once

#include <cstdint>
#include <string>

namespace sim {

// A width x height RGB picture: a diagonal gradient tinted by seed.
std::string make_png(std::uint32_t width, std::uint32_t height, std::uint32_t seed);

}  // namespace sim
