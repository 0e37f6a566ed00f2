#pragma once
// Helpers of the console monitor tests.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "common/clock.hpp"

namespace vmr::testing {

// A clock whose waits end at once: at their deadline (virtual time moves there), or woken
// when the waited-for condition already holds. Every wait is recorded.
class StepClock final : public Clock {
 public:
  struct Wait {
    Duration length;
    bool woken;
  };
  TimePoint now() override {
    std::lock_guard lk(mu_);
    return now_;
  }
  void sleep_for(Duration d) override {
    std::lock_guard lk(mu_);
    now_ += d;
  }
  bool wait_until(std::unique_lock<std::mutex>&, std::condition_variable&, TimePoint deadline,
                  const std::function<bool()>& pred) override {
    const bool woken = pred();
    std::lock_guard lk(mu_);
    waits_.push_back({deadline - now_, woken});
    if (!woken) now_ = deadline;
    return woken;
  }
  std::vector<Wait> waits() {
    std::lock_guard lk(mu_);
    return waits_;
  }
  std::vector<std::chrono::seconds> lengths() {
    std::vector<std::chrono::seconds> out;
    for (const auto& w : waits()) out.push_back(std::chrono::duration_cast<std::chrono::seconds>(w.length));
    return out;
  }

 private:
  std::mutex mu_;
  TimePoint now_{};
  std::vector<Wait> waits_;
};

}  // namespace vmr::testing
