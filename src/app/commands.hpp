#pragma once
// The program's merged command table and its dispatcher.
#include <string>
#include <vector>

#include "commands/dispatcher.hpp"

namespace vmr {

// Every command that pages may call: the entries the areas export, plus the declared commands
// whose areas are not built yet (without a body: a call is then not handled). In name order.
const CommandTable& command_table();

// The program's dispatcher: dispatch_from(command_table(), inv).
bool dispatch_command(const vfw::Invoke& inv);

}  // namespace vmr
