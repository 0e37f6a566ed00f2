#pragma once
// The console monitor: the thread "console-monitor" probes the console address for the whole
// run, decides the main window's first view, falls back to the local pages when the console
// goes away and comes back when it answers again. Its wait is cut short by the wake channel.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "commands/command.hpp"
#include "common/clock.hpp"
#include "common/wake_channel.hpp"
#include "framework/app.hpp"

namespace vmr {

inline constexpr std::chrono::seconds kOnlineProbeWait{30};
inline constexpr std::chrono::seconds kFirstOfflineWait{3};
inline constexpr std::chrono::seconds kLongestOfflineWait{30};
inline constexpr uint32_t kFailuresForFallback = 2;

inline constexpr const char* kOfflineLine = "打不开Velmora，切到「这台电脑」窗口，后台重试";
inline constexpr const char* kRecoveredLine = "Velmora恢复，回到主窗口";

struct MonitorOptions {
  // One probe: true when the console answered. Empty: HEAD on Shell's console address.
  std::function<bool()> probe;
  Clock* clock = &real_clock();
  // The loop ends before its next probe once this is true (tests); the program never stops it.
  const std::atomic<bool>* stop = nullptr;
};

// The next offline wait after `wait`: twice it, at most 30 s.
std::chrono::seconds next_offline_wait(std::chrono::seconds wait);

// Sends "shell://connectivity" {"offline": offline} to the window "local" only.
void emit_connectivity(vfw::App& app, bool offline);

// Switches the main window to its offline view once (the first caller wins); a visible main
// window gives way to the local window. Any thread but the UI thread.
void fall_back_offline(vfw::App& app);

// Undoes the fallback after the console answered and the main window's outcome is settled.
void recover_from_offline(vfw::App& app);

// The monitor loop on the receiving side of the wake channel.
void run_console_monitor(vfw::AppHandle app, std::shared_ptr<WakeChannel> wake, MonitorOptions options);

// Set-up: a new wake channel whose sender goes into Shell, and the thread "console-monitor"
// running the loop with `options` (its own stop flag is never set).
Status spawn_console_monitor(vfw::AppHandle app, MonitorOptions options = {});

// The console area's commands: connectivity, retry_connect.
std::vector<CommandEntry> console_commands();

}  // namespace vmr
