#pragma once
// The settings record of shell.json and the main window's saved geometry.
#include <optional>
#include <string>

namespace vmr {

struct WindowGeometry {
  double x = 0, y = 0, width = 0, height = 0;
  bool maximized = false;
  bool operator==(const WindowGeometry&) const = default;
};

struct ShellSettings {
  bool autostart = true;
  std::string update_channel = "stable";
  std::optional<WindowGeometry> main_window;
  bool operator==(const ShellSettings&) const = default;
};

inline ShellSettings default_settings() { return ShellSettings{}; }

}  // namespace vmr
