#include "framework/runtime.hpp"

#include "common/threads.hpp"

namespace vfw {

namespace {
thread_local const ThreadPool* t_pool = nullptr;
}

ThreadPool::ThreadPool(std::string name, size_t threads, size_t max_threads)
    : name_(std::move(name)), max_threads_(max_threads ? max_threads : threads) {
  std::lock_guard lk(mu_);
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { worker_main(); });
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

void ThreadPool::post(std::function<void()> fn) {
  {
    std::lock_guard lk(mu_);
    queue_.push_back(std::move(fn));
    // Grow when the queue holds more work than there are idle threads to take it, up to the
    // limit (the blocking pool waits on I/O). An idle thread that was woken but has not taken
    // its job yet still counts as idle, so a quick second post must grow the pool too.
    if (queue_.size() > idle_ && threads_.size() < max_threads_) threads_.emplace_back([this] { worker_main(); });
  }
  cv_.notify_one();
}

bool ThreadPool::on_this_pool() const { return t_pool == this; }

void ThreadPool::worker_main() {
  t_pool = this;
  vmr::set_current_thread_name(name_);
  std::unique_lock lk(mu_);
  for (;;) {
    ++idle_;
    cv_.wait(lk, [this] { return stop_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) return;  // stopping
    auto fn = std::move(queue_.front());
    queue_.pop_front();
    lk.unlock();
    fn();
    lk.lock();
  }
}

Runtime::Runtime(size_t workers, size_t max_blocking)
    : workers_("async-worker", workers), blocking_("async-blocking", 1, max_blocking) {}

}  // namespace vfw
