#pragma once
// The sign-in's records in Shell (written by signin/): the sign-in in progress with its callback
// channel, cancel flag and remembered approval address, and the cell that holds at most one.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/clock.hpp"

namespace vmr {

// One message from a deep link: a code with its state, or a refusal (the link carried an
// error) with its state.
struct AuthCallback {
  enum class Kind { code, refusal };
  Kind kind = Kind::code;
  std::string code;  // code only
  std::string state;

  static AuthCallback with_code(std::string code, std::string state) {
    return {Kind::code, std::move(code), std::move(state)};
  }
  static AuthCallback refusal(std::string state) { return {Kind::refusal, {}, std::move(state)}; }
};

// An unbounded channel of callbacks with one receiver.
class CallbackChannel {
 public:
  void send(AuthCallback cb) {
    {
      std::lock_guard lk(mu_);
      queue_.push_back(std::move(cb));
    }
    cv_.notify_all();
  }
  // Waits on `clock` until `deadline` for a message; nothing when none came.
  std::optional<AuthCallback> receive_until(Clock& clock, Clock::TimePoint deadline) {
    std::unique_lock lk(mu_);
    if (!clock.wait_until(lk, cv_, deadline, [&] { return !queue_.empty(); })) return std::nullopt;
    AuthCallback cb = std::move(queue_.front());
    queue_.pop_front();
    return cb;
  }

 private:
  std::mutex mu_;  // guards queue_
  std::condition_variable cv_;
  std::deque<AuthCallback> queue_;
};

struct LoginSession {
  std::shared_ptr<CallbackChannel> channel = std::make_shared<CallbackChannel>();
  std::atomic<bool> cancel{false};
  std::mutex address_mu;  // guards address
  std::optional<std::string> address;

  void remember_address(std::string a) {
    std::lock_guard lk(address_mu);
    address = std::move(a);
  }
  std::optional<std::string> remembered_address() {
    std::lock_guard lk(address_mu);
    return address;
  }
};

// Holds the sign-in in progress, if any.
class LoginCell {
 public:
  std::shared_ptr<LoginSession> get() const {
    std::lock_guard lk(mu_);
    return session_;
  }
  std::shared_ptr<LoginSession> take() {
    std::lock_guard lk(mu_);
    return std::exchange(session_, nullptr);
  }
  template <class F>
  auto with(F&& f) {
    std::lock_guard lk(mu_);
    return f(session_);
  }

 private:
  mutable std::mutex mu_;  // guards session_
  std::shared_ptr<LoginSession> session_;
};

}  // namespace vmr
