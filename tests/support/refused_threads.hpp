#pragma once
// A thread start for tests: threads of one name cannot start, the others start as in the
// program.
#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "common/threads.hpp"

namespace vmr::test {

// Threads named `name` are refused with the system's text for a thread that cannot be made;
// each refusal is counted in `refusals`.
inline ThreadStart refuse_threads_named(std::string name, std::shared_ptr<std::atomic<int>> refusals) {
  return [name = std::move(name), refusals](const std::string& thread_name, std::function<void()> body) -> Status {
    if (thread_name != name) return spawn_thread(thread_name, std::move(body));
    ++*refusals;
    return fail_text("Resource temporarily unavailable (os error 11)");
  };
}

}  // namespace vmr::test
