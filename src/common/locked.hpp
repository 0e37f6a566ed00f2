#pragma once
// Shared-state helpers: a value behind a mutex of its own, and a cell set once.
#include <memory>
#include <mutex>
#include <utility>

namespace vmr {

// A value behind a mutex of its own. Every access holds the lock only for its own duration:
// `with` for a short read-modify-write, `get`/`set`/`take` for a copy or an assignment, `lock`
// for a scoped hold when the holder needs the value across several statements.
template <class T>
class Locked {
 public:
  // A held lock with access to the value; the lock ends with the guard.
  class Guard {
   public:
    Guard(std::mutex& mu, T& value) : lock_(mu), value_(&value) {}
    T& operator*() { return *value_; }
    T* operator->() { return value_; }

   private:
    std::unique_lock<std::mutex> lock_;
    T* value_;
  };

  Locked() = default;
  explicit Locked(T v) : value_(std::move(v)) {}

  template <class F>
  auto with(F&& f) {
    std::lock_guard lk(mu_);
    return f(value_);
  }
  template <class F>
  auto with(F&& f) const {
    std::lock_guard lk(mu_);
    return f(value_);
  }
  Guard lock() { return Guard(mu_, value_); }
  T get() const {
    std::lock_guard lk(mu_);
    return value_;
  }
  void set(T v) {
    std::lock_guard lk(mu_);
    value_ = std::move(v);
  }
  // Takes the value, leaving a default-constructed one.
  T take() {
    std::lock_guard lk(mu_);
    return std::exchange(value_, T{});
  }

 private:
  mutable std::mutex mu_;
  T value_{};
};

// A cell that is set once; later sets are refused.
template <class T>
class OnceCell {
 public:
  bool set(std::shared_ptr<T> v) {
    std::lock_guard lk(mu_);
    if (value_) return false;
    value_ = std::move(v);
    return true;
  }
  std::shared_ptr<T> get() const {
    std::lock_guard lk(mu_);
    return value_;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<T> value_;
};

}  // namespace vmr
