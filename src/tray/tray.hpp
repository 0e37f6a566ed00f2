#pragma once
// The tray icon and its menu: a coloured status dot and tooltip that follow the core, and the
// menu that opens the console and the local window, pauses the core, signs out and quits.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "common/slots.hpp"
#include "core/core_link.hpp"
#include "framework/app.hpp"
#include "framework/tray.hpp"
#include "state/state.hpp"
#include "state/tray_records.hpp"

namespace vmr {

enum class TrayLevel : uint8_t { green = 0, grey = 1, yellow = 2, red = 3 };

// What the tray's menu asks of the areas beside it; filled by `fill_area_hooks` in
// app/wiring.cpp.
struct TrayHooks {
  static constexpr const char* kName = "TrayHooks";
  Slot<void(vfw::AppHandle)> reload_console{"reload_console"};  // off the UI thread
  Slot<void(vfw::AppHandle)> poll_now{"poll_now"};              // after a pause or resume
  Slot<void(vfw::AppHandle)> sign_out{"sign_out"};              // on a thread of its own
  Slot<void(vfw::AppHandle)> quit{"quit"};                      // UI thread
};

struct TrayStatus {
  TrayLevel level = TrayLevel::grey;
  bool paused = false;
  bool operator==(const TrayStatus&) const = default;
};

// The rule behind tray_level: grey and not paused unless the core is ready with a stored status.
TrayStatus tray_status_of(CorePhase phase, const std::optional<Json>& status);
// The level and paused flag from AppState's last status and the core state.
TrayStatus tray_level(const AppState& state);

// Dot colours (opaque RGB) and tooltips.
std::array<uint8_t, 3> tray_dot_colour(TrayLevel level);
std::string tray_tooltip(TrayLevel level, bool paused);

// Fades the image (grey level) and draws the status dot onto it.
vfw::RgbaImage paint_tray_icon(vfw::RgbaImage base, TrayLevel level);
// The logo with the level's dot (an empty image if the logo cannot be decoded).
vfw::RgbaImage render_tray_icon(TrayLevel level);

// The tray as built at set-up: id "main", grey icon and tooltip, the nine-entry menu.
vfw::TrayBuild tray_build();
// Set-up: builds the tray, stores its handles in AppState and brings the sign-out item in line.
Status set_up_tray(const vfw::AppHandle& app);

// Redraws icon, tooltip and check mark when level or paused changed. Any thread.
void refresh_tray(vfw::App& app);
// Enables "sign_out" exactly when a session is stored.
void sync_sign_out_item(vfw::App& app);
// The check item "pause" (empty before set-up stored the tray).
vfw::MenuItem pause_menu_item(vfw::App& app);

// The handlers (UI thread).
void on_tray_menu(vfw::AppHandle app, const std::string& id);
void on_tray_icon(vfw::AppHandle app, const vfw::TrayIconEvent& event);
// Body of the pause worker: POST "/v1/resume" or "/v1/pause", then a poll and "core://changed".
void toggle_pause(vfw::AppHandle app);

// Tooltip texts.
inline constexpr const char* kTooltipOnline = "Velmora · 这台电脑在线";
inline constexpr const char* kTooltipPaused = "Velmora · 已暂停接收任务";
inline constexpr const char* kTooltipOffline = "Velmora · 这台电脑未连接";
inline constexpr const char* kTooltipWaiting = "Velmora · 等你操作";
inline constexpr const char* kTooltipAttention = "Velmora · 需要处理";

}  // namespace vmr
