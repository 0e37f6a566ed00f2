#pragma once
// The command dispatcher: every command that pages may call, in one table.
#include <functional>
#include <string>
#include <vector>

#include "framework/app.hpp"

namespace vmr {

struct CommandEntry {
  enum class Kind { Sync, Async };
  const char* name;
  Kind kind;
  // Sync: runs to completion on the UI thread. Async: started as a task on the runtime's
  // workers; blocking work inside it goes to the blocking pool.
  std::function<void(const vfw::Invoke&)> run;
};

// The table, in name order.
const std::vector<CommandEntry>& command_table();

// Matches the name exactly; false when no command has it (the framework then answers
// "Command {} not found").
bool dispatch_command(const vfw::Invoke& inv);

// reveal_file: opens the file manager at a ".zip" file that exists.
vfw::Json reveal_file_check(const std::string& path);  // null when revealable, else the error text

}  // namespace vmr
