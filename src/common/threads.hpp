#pragma once
// Named, detached threads. Every long-lived thread carries its name (15 bytes at most).
#include <functional>
#include <string>
#include <thread>

#include "common/result.hpp"

namespace vmr {

// Starts a detached thread running `body`, named `name` (empty: unnamed). The error text
// describes why the thread could not start.
Status spawn_thread(const std::string& name, std::function<void()> body);
// A function that starts detached named threads the way spawn_thread does (code that starts
// threads takes one where tests must see a start fail).
using ThreadStart = std::function<Status(const std::string& name, std::function<void()> body)>;

// Same, with a chosen stack size, joined: runs `body` on a fresh thread and waits for it.
Status run_on_thread_with_stack(const std::string& name, size_t stack_bytes, std::function<void()> body);

// Names the calling thread (truncated to 15 bytes).
void set_current_thread_name(const std::string& name);
std::string current_thread_name();

}  // namespace vmr
