#pragma once
// The local window's commands: core_state, core_call (its proxy to the core's HTTP API) and
// reveal_file (the file manager at an exported diagnostics file).
#include <string>
#include <vector>

#include "commands/command.hpp"

namespace vmr {

std::vector<CommandEntry> local_commands();

// reveal_file: null when `path` names an existing regular file whose extension is exactly
// "zip", else the error text "找不到这个文件".
vfw::Json reveal_file_check(const std::string& path);

}  // namespace vmr
