#pragma once
// The command dispatcher: serves the merged table of every area's commands.
#include <string>
#include <vector>

#include "commands/command.hpp"
#include "framework/app.hpp"

namespace vmr {

using CommandTable = std::vector<CommandEntry>;

// One table from the areas' entries, in name order. Two entries with one name end the process
// (a fault of the program's own tables).
CommandTable merge_commands(std::vector<CommandTable> parts);

// The names of the table, in its order.
std::vector<std::string> command_names(const CommandTable& table);

// Matches the name exactly against `table`; false when no entry has it or the entry has no
// body yet (the framework then answers "Command {} not found"). Otherwise decodes the declared
// arguments (a failure rejects the call with the decoding text), then, for a synchronous command
// here and for an asynchronous one in its own task, enforces the guard (a refusal rejects the
// call with the guard's refusal value) and runs the body.
bool dispatch_from(const CommandTable& table, const vfw::Invoke& inv);

// The refusal value of `guard` for the call, or null when the guard passes.
vfw::Json guard_refusal(const CommandEntry& entry, const vfw::Invoke& inv);
vfw::Json guard_refusal(Guard guard, const vfw::Json& local_refusal, const vfw::Invoke& inv);

}  // namespace vmr
