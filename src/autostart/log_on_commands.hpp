#pragma once
// The settings view's log-on start commands: shell_info and set_autostart, over the log-on
// start logic and the framework's log-on start facility.
#include <vector>

#include "commands/command.hpp"

namespace vmr {

// shell_info: {"version", "os": "linux", "autostart", "update_channel"};
// set_autostart: stores and saves the setting, then enables or disables the entry.
std::vector<CommandEntry> log_on_commands();

}  // namespace vmr
