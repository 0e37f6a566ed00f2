#pragma once
// The settings view's log-on start commands, over the framework's log-on start facility.
#include "framework/app.hpp"

namespace vmr {

inline constexpr const char* kAutostartChangeFailed = "没能修改开机启动设置";

// shell_info: {"version", "os": "linux", "autostart": the facility's answer (false when it
// fails or there is none), "update_channel"}.
void cmd_shell_info(const vfw::Invoke& inv);
// set_autostart: stores and saves the setting, then enables or disables the entry; answers the
// entry's state now (`enabled` when that query fails) or kAutostartChangeFailed.
void cmd_set_autostart(const vfw::Invoke& inv);

}  // namespace vmr
