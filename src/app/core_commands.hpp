#pragma once
// The commands that reach the core link: core_state (synchronous) and core_call (the local
// window's proxy to the core's HTTP API, asynchronous).
#include "framework/app.hpp"

namespace vmr {

void cmd_core_state(const vfw::Invoke& inv);
void cmd_core_call(const vfw::Invoke& inv);

}  // namespace vmr
