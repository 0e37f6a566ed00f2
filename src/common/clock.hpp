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

}  // namespace vmr
