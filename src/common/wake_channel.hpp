#pragma once
// A channel that carries no data: a sender wakes a waiter.
#include <chrono>
#include <condition_variable>
#include <mutex>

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
  // Waits up to `timeout` for a message; true when one arrived (and consumes all pending).
  bool wait_for(std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    bool got = cv_.wait_for(lk, timeout, [this] { return pending_ > 0; });
    pending_ = 0;
    return got;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  unsigned pending_ = 0;
};

}  // namespace vmr
