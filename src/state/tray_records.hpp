#pragma once
// The tray's records in AppState: its handles and what it shows.
#include <atomic>
#include <cstdint>

#include "common/locked.hpp"
#include "framework/tray.hpp"

namespace vmr {

// What the tray shows: the level and the paused byte (0 no, 1 yes, 2 nothing drawn yet).
struct TrayShownState {
  uint8_t level = 0;
  uint8_t paused = 2;
};

struct TrayHandles {
  vfw::TrayIcon tray_icon;   // id "main"
  vfw::MenuItem pause_item;  // check item "pause"
  vfw::MenuItem sign_out_item;
  Locked<TrayShownState> shown;
  // Icon events that revealed nothing (all but a release of the left button).
  std::atomic<uint32_t> ignored_icon_events{0};
};

}  // namespace vmr
