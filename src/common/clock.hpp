#pragma once
// Injectable time: the monotonic clock, sleeping, and waiting on a condition with a deadline.
//
// Code that waits for seconds or minutes (back-off, ready waits, stop sequences) takes a
// Clock so that tests can run those waits in compressed time. The program uses real_clock().
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vmr {

class Clock {
 public:
  using Duration = std::chrono::steady_clock::duration;
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual TimePoint now() = 0;
  virtual void sleep_for(Duration d) = 0;
  // Waits on `cv` (with `lock` held on entry and on return) until `pred` holds or this
  // clock reaches `deadline`. Returns the final value of `pred`.
  virtual bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, TimePoint deadline,
                          const std::function<bool()>& pred) = 0;
  // Waits until `fd` is readable (or has hung up) or `timeout` has passed on this clock.
  // Returns whether it is readable. This form looks every 100 ms of this clock's time; the
  // real clock blocks on the descriptor instead, so it wakes only for the event.
  virtual bool wait_readable(int fd, Duration timeout) {
    const auto deadline = now() + timeout;
    for (;;) {
      if (readable_now(fd)) return true;
      const auto left = deadline - now();
      if (left <= Duration::zero()) return false;
      sleep_for(std::min<Duration>(left, std::chrono::milliseconds(100)));
    }
  }

 protected:
  static bool readable_now(int fd, int timeout_ms = 0) {
    pollfd p{fd, POLLIN, 0};
    for (;;) {
      const int r = ::poll(&p, 1, timeout_ms);
      if (r < 0 && errno == EINTR) continue;
      return r > 0;
    }
  }
};

class RealClock final : public Clock {
 public:
  TimePoint now() override { return std::chrono::steady_clock::now(); }
  void sleep_for(Duration d) override { std::this_thread::sleep_for(d); }
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, TimePoint deadline,
                  const std::function<bool()>& pred) override {
    return cv.wait_until(lock, deadline, pred);
  }
  bool wait_readable(int fd, Duration timeout) override {
    const auto deadline = now() + timeout;
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now()).count();
      if (left <= 0) return readable_now(fd);
      const int slice = static_cast<int>(std::min<long long>(left, 24LL * 3600 * 1000));
      // A poll cut short by a signal is retried inside readable_now with the same slice, which
      // can only lengthen the wait a little; the loop re-reads the deadline after each slice.
      if (readable_now(fd, slice)) return true;
    }
  }
};

inline Clock& real_clock() {
  static RealClock clock;
  return clock;
}

// Virtual time for tests. Time moves only when some thread sleeps on this clock (by the
// duration slept) or the test calls advance(). A sleep returns after a real pause of the
// slept duration divided by `speedup` (at most `max_real_pause`), which lets other threads and
// child processes make progress in between. Waits with a deadline poll their condition and
// end once virtual time reaches the deadline. Every sleep is recorded.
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
    {
      std::lock_guard lk(mu_);
      offset_ += d;
      sleeps_.push_back(d);
    }
    auto real = std::chrono::duration_cast<Duration>(std::chrono::duration<double, Duration::period>(
        static_cast<double>(d.count()) / speedup_));
    std::this_thread::sleep_for(std::min(real, max_real_pause_));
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
  const double speedup_;
  const Duration max_real_pause_;
  mutable std::mutex mu_;
  const TimePoint origin_ = std::chrono::steady_clock::now();
  Duration offset_{};
  std::vector<Duration> sleeps_;
  int waiters_ = 0;
  long deadline_checks_ = 0;
};

}  // namespace vmr
