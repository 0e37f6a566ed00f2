#pragma once
// The tests' clocks: TestClock (virtual time that moves with the sleeps of every thread, for
// tests with real threads and child processes) and StepClock (time that jumps to each
// deadline at once, for tests that run the waiting code on their own thread).
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "common/clock.hpp"

namespace vmr::test {

// Virtual time. Time moves only when some thread sleeps on this clock (by the duration slept)
// or the test calls advance(). A sleep returns after a real pause of the slept duration divided
// by `speedup` (at most `max_real_pause`), which lets other threads and child processes make
// progress in between. Waits with a deadline poll their condition and end once virtual time
// reaches the deadline. Every sleep is recorded.
// Everything a sleep reads of the clock is read under its lock. A test keeps its clock until no
// thread can use it any more.
class TestClock final : public Clock {
 public:
  explicit TestClock(double speedup = 1000.0, Duration max_real_pause = std::chrono::milliseconds(100))
      : speedup_(speedup), max_real_pause_(max_real_pause) {}

  TimePoint now() override {
    std::lock_guard lk(mu_);
    return origin_ + offset_;
  }

  void sleep_for(Duration d) override {
    if (d < Duration::zero()) d = Duration::zero();
    Duration pause{};
    {
      std::lock_guard lk(mu_);
      offset_ += d;
      sleeps_.push_back(d);
      pause = std::min(std::chrono::duration_cast<Duration>(std::chrono::duration<double, Duration::period>(
                           static_cast<double>(d.count()) / speedup_)),
                       max_real_pause_);
    }
    std::this_thread::sleep_for(pause);
  }

  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, TimePoint deadline,
                  const std::function<bool()>& pred) override {
    {
      std::lock_guard lk(mu_);
      ++waiters_;
    }
    bool ok = false;
    for (;;) {
      if (pred()) {
        ok = true;
        break;
      }
      bool due = false;
      {
        std::lock_guard lk(mu_);
        due = origin_ + offset_ >= deadline;
        ++deadline_checks_;
      }
      if (due) break;
      cv.wait_for(lock, std::chrono::milliseconds(1));
    }
    std::lock_guard lk(mu_);
    --waiters_;
    return ok;
  }

  // Moves virtual time forward at once.
  void advance(Duration d) {
    std::lock_guard lk(mu_);
    offset_ += d;
  }

  // Every duration slept so far, in order.
  std::vector<Duration> sleeps() const {
    std::lock_guard lk(mu_);
    return sleeps_;
  }

  // Threads currently inside wait_until.
  int waiters() const {
    std::lock_guard lk(mu_);
    return waiters_;
  }

  // Times a waiter inside wait_until has compared the virtual time with its deadline. Once it
  // has grown by two after an advance(), some waiter has seen the new time.
  long deadline_checks() const {
    std::lock_guard lk(mu_);
    return deadline_checks_;
  }

 private:
  mutable std::mutex mu_;
  const double speedup_;
  const Duration max_real_pause_;
  const TimePoint origin_ = std::chrono::steady_clock::now();
  Duration offset_{};
  std::vector<Duration> sleeps_;
  int waiters_ = 0;
  long deadline_checks_ = 0;
};

// Time that moves only when the code under test waits or sleeps: a wait whose condition does
// not hold when it starts ends at once at its deadline (time jumps there); one whose condition
// holds ends at once, woken. Sleeps move time by their length. Every wait and sleep is
// recorded. For code that waits on the test's own thread: no other thread's wake can arrive
// during a wait.
class StepClock final : public Clock {
 public:
  struct Wait {
    Duration length;  // from the wait's start to its deadline
    bool woken;       // its condition held: it ended before the deadline
  };

  TimePoint now() override {
    std::lock_guard lk(mu_);
    return now_;
  }
  void sleep_for(Duration d) override {
    std::lock_guard lk(mu_);
    now_ += d;
    sleeps_.push_back(d);
  }
  bool wait_until(std::unique_lock<std::mutex>&, std::condition_variable&, TimePoint deadline,
                  const std::function<bool()>& pred) override {
    const bool woken = pred();
    {
      std::lock_guard lk(mu_);
      waits_.push_back({deadline - now_, woken});
      if (!woken && deadline > now_) now_ = deadline;
    }
    return woken || pred();
  }
  // Moves time forward at once.
  void advance(Duration d) {
    std::lock_guard lk(mu_);
    now_ += d;
  }

  // Every wait, in order.
  std::vector<Wait> waits() const {
    std::lock_guard lk(mu_);
    return waits_;
  }
  // The length of every wait, in whole seconds.
  std::vector<std::chrono::seconds> lengths() const {
    std::vector<std::chrono::seconds> out;
    for (const auto& w : waits()) out.push_back(std::chrono::duration_cast<std::chrono::seconds>(w.length));
    return out;
  }
  // The waits that ran to their deadline, in whole seconds.
  std::vector<long> full_waits() const {
    std::vector<long> out;
    for (const auto& w : waits())
      if (!w.woken) out.push_back(std::chrono::duration_cast<std::chrono::seconds>(w.length).count());
    return out;
  }
  // Every duration slept, in order.
  std::vector<Duration> sleeps() const {
    std::lock_guard lk(mu_);
    return sleeps_;
  }

 private:
  mutable std::mutex mu_;
  TimePoint now_ = TimePoint{} + std::chrono::hours(1);
  std::vector<Wait> waits_;
  std::vector<Duration> sleeps_;
};

}  // namespace vmr::test
