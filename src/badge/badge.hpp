#pragma once
// The taskbar badge: a red disc with a white number drawn over the main window's icon, set by
// the console through `set_badge` and cleared by sign-out.
#include <cstdint>
#include <string>
#include <vector>

#include "commands/command.hpp"
#include "common/result.hpp"
#include "common/rgba_image.hpp"
#include "framework/app.hpp"

namespace vmr {

inline constexpr uint32_t kBadgeSize = 32;
inline constexpr const char* kBadgeFailed = "没能设置角标";

// The 32 x 32 RGBA badge image of a count of 1 or more: the disc, then "1".."9" at scale 4 or
// "9+" at scale 3 for counts above 9.
RgbaImage draw_badge(uint64_t count);

// Sets the badge of the main window (0 removes it) and publishes the count to the launcher.
// No main window: success, nothing changes.
Result<void, std::string> apply_badge(vfw::App& app, uint64_t count);

// The desktop entry whose launcher carries the count: the application identifier's entry.
std::string badge_desktop_id(const vfw::App& app);

// `set_badge`.
std::vector<CommandEntry> badge_commands();

}  // namespace vmr
