#pragma once
// Log-on start: the check made at every start (the entry is written again when the setting is
// on, the entry has gone missing and the user has not switched it off), the `set_autostart`
// logic and `ShellInfo`.
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "framework/facilities.hpp"
#include "platform/autostart_entries.hpp"

namespace vmr {

// The entry's name: the product name (file "Velmora.desktop").
inline constexpr const char* kLogOnEntryName = "Velmora";

inline constexpr const char* kLogOnRestored = "开机启动：设置是开的，系统里缺了启动项，已补上";
inline constexpr const char* kLogOnCheckFailed = "开机启动：核对失败（{}），下次启动再试";
inline constexpr const char* kSetAutostartFailed = "没能修改开机启动设置";

using LogLine = std::function<void(std::string_view)>;

// Run at set-up when the loaded setting `autostart` is on. Prints at most one line through
// `log` (the "[shell] " diagnostics by default) and never fails: the next start checks again.
void reconcile_log_on_start(const platform::AutostartEntries& entries, vfw::Autostart& facility,
                            const std::string& entry_name, const LogLine& log = {});

// `set_autostart`: `store_setting` sets and saves the setting (under the settings lock, a failed
// save not reported); then the facility enables or disables the entry. Answers whether the entry
// is enabled now (`enabled` itself when that query fails), or kSetAutostartFailed. A missing
// facility counts as a failure to change the entry.
Result<bool, std::string> set_autostart(bool enabled, const std::function<void(bool)>& store_setting,
                                        vfw::Autostart* facility);

struct ShellInfo {
  std::string version;
  std::string os;
  bool autostart = false;
  std::string update_channel;
};

// `os` is "linux" on this platform; `autostart` is the facility's answer, false when it fails
// or there is no facility.
ShellInfo make_shell_info(std::string version, vfw::Autostart* facility, std::string update_channel);

// The JSON object with the keys in the order version, os, autostart, update_channel.
nlohmann::ordered_json to_json(const ShellInfo& info);

}  // namespace vmr
