#pragma once
// The command dispatcher: every command that pages may call, in one table.
#include <functional>
#include <string>
#include <vector>

#include "framework/app.hpp"

namespace vmr {

// A declared argument of a command, decoded by the dispatcher before the command runs.
struct CommandArg {
  enum class Type { Text, Bool, Integer, Any };
  const char* name;
  Type type;
  bool optional = false;  // an optional argument accepts absence and null alike
};

struct CommandEntry {
  enum class Kind { Sync, Async };
  // The check that the command's body makes of its caller, on top of the permission sets:
  // Console (window "main" on a console page, refused with CommandError "forbidden"),
  // ShellPage (window "main" on a local page, refused with "forbidden"), LocalWindow (window
  // "local"), LocalWindowOrShellPage, ShellPageOrConsole.
  enum class Guard { None, Console, ShellPage, LocalWindow, LocalWindowOrShellPage, ShellPageOrConsole };
  const char* name;
  std::vector<CommandArg> args;
  Guard guard;
  Kind kind;
  // Sync: runs to completion on the UI thread. Async: started on the runtime's workers; it
  // answers when it ends, and its blocking work goes to the blocking pool
  // (`co_await app.runtime().blocking(fn)` inside a vfw::Task coroutine).
  // Empty while the command is not built yet: the call is then not handled.
  std::function<void(const vfw::Invoke&)> run;
};

// The table, in name order: the 29 commands of the program.
const std::vector<CommandEntry>& command_table();

// Matches the name exactly against `table`; false when no entry has it or the entry has no
// body yet (the framework then answers "Command {} not found"). Otherwise decodes the declared
// arguments (a failure rejects the call) and runs or starts the command.
bool dispatch_from(const std::vector<CommandEntry>& table, const vfw::Invoke& inv);

// The program's dispatcher: dispatch_from(command_table(), inv).
bool dispatch_command(const vfw::Invoke& inv);

// reveal_file: null when `path` names an existing regular file whose extension is exactly
// "zip", else the error text "找不到这个文件".
vfw::Json reveal_file_check(const std::string& path);

}  // namespace vmr
