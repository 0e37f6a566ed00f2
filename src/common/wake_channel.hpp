#pragma once
// A channel that carries no data: senders wake one waiter. It is unbounded: every message
// sent ends exactly one wait, so a message sent while nobody waits ends the next wait at once.
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "common/clock.hpp"

namespace vmr {

class WakeChannel {
 public:
  void send() {
    {
      std::lock_guard lk(mu_);
      ++pending_;
    }
    cv_.notify_all();
  }
  // Waits up to `timeout` for a message; true when one arrived (and takes that one message).
  bool wait_for(std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, timeout, [this] { return pending_ > 0; })) return false;
    --pending_;
    return true;
  }
  // The same on `clock`, so that tests can run the wait in compressed time.
  bool wait_for(Clock& clock, Clock::Duration timeout) {
    std::unique_lock lk(mu_);
    const auto deadline = clock.now() + timeout;
    if (!clock.wait_until(lk, cv_, deadline, [this] { return pending_ > 0; })) return false;
    --pending_;
    return true;
  }
  // Messages sent and not yet taken by a wait.
  unsigned pending() {
    std::lock_guard lk(mu_);
    return pending_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  unsigned pending_ = 0;
};

}  // namespace vmr
