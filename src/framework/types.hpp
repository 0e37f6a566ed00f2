#pragma once
// Basic value types of the desktop framework.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "common/rgba_image.hpp"
#include "common/url.hpp"

namespace vfw {

using Json = nlohmann::ordered_json;
using vmr::Error;
using vmr::Result;
using vmr::Status;
using vmr::Url;

struct PhysicalPosition {
  int32_t x = 0, y = 0;
};
struct PhysicalSize {
  uint32_t width = 0, height = 0;
};
struct LogicalPosition {
  double x = 0, y = 0;
};
struct LogicalSize {
  double width = 0, height = 0;
};

// A part of a monitor: where windows may go, without the panels and docks of the desktop.
struct WorkArea {
  PhysicalPosition position;
  PhysicalSize size;
};

struct Monitor {
  std::string name;
  PhysicalPosition position;
  PhysicalSize size;
  double scale_factor = 1.0;
  std::optional<WorkArea> work_area = std::nullopt;  // none: the desktop does not say; the whole monitor counts
};

using vmr::RgbaImage;

}  // namespace vfw
