#pragma once
// A list of listeners that a publisher calls. Listeners are added during set-up and called from
// any thread; each call runs outside the list's lock, so a listener may take other locks.
#include <functional>
#include <mutex>
#include <vector>

namespace vmr {

template <class... Args>
class Listeners {
 public:
  using Fn = std::function<void(Args...)>;

  void add(Fn fn) {
    if (!fn) return;
    std::lock_guard lk(mu_);
    fns_.push_back(std::move(fn));
  }
  // Calls every listener in the order they were added.
  void notify(Args... args) const {
    std::vector<Fn> copy;
    {
      std::lock_guard lk(mu_);
      copy = fns_;
    }
    for (const auto& fn : copy) fn(args...);
  }

 private:
  mutable std::mutex mu_;
  std::vector<Fn> fns_;
};

}  // namespace vmr
