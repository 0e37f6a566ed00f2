#include "framework/runtime.hpp"

#include "common/threads.hpp"

namespace vfw {

namespace {
thread_local const void* t_pool = nullptr;
}

ThreadPool::ThreadPool(std::string name, size_t threads, size_t max_threads)
    : shared_(std::make_shared<Shared>()) {
  shared_->name = std::move(name);
  shared_->max_threads = max_threads ? max_threads : threads;
  std::lock_guard lk(shared_->mu);
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back(worker_main, shared_);
}

ThreadPool::~ThreadPool() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(shared_->mu);
    shared_->stop = true;
    threads.swap(threads_);
  }
  shared_->cv.notify_all();
  for (auto& t : threads) {
    if (!t.joinable()) continue;
    // The last reference to the pool's owner may be dropped by a task running on this very
    // pool: a thread cannot join itself, so that one finishes on its own (it holds the
    // shared state) and ends when it sees the stop flag.
    if (t.get_id() == std::this_thread::get_id()) t.detach();
    else t.join();
  }
}

void ThreadPool::post(std::function<void()> fn) {
  {
    std::lock_guard lk(shared_->mu);
    shared_->queue.push_back(std::move(fn));
    // Grow when the queue holds more work than there are idle threads to take it, up to the
    // limit (the blocking pool waits on I/O). An idle thread that was woken but has not taken
    // its job yet still counts as idle, so a quick second post must grow the pool too.
    if (shared_->queue.size() > shared_->idle && threads_.size() < shared_->max_threads)
      threads_.emplace_back(worker_main, shared_);
  }
  shared_->cv.notify_one();
}

bool ThreadPool::on_this_pool() const { return t_pool == shared_.get(); }

void ThreadPool::worker_main(std::shared_ptr<Shared> shared) {
  t_pool = shared.get();
  vmr::set_current_thread_name(shared->name);
  std::unique_lock lk(shared->mu);
  for (;;) {
    ++shared->idle;
    shared->cv.wait(lk, [&] { return shared->stop || !shared->queue.empty(); });
    --shared->idle;
    if (shared->queue.empty()) return;  // stopping
    auto fn = std::move(shared->queue.front());
    shared->queue.pop_front();
    lk.unlock();
    fn();
    fn = nullptr;
    lk.lock();
  }
}

Runtime::Runtime(size_t workers, size_t max_blocking)
    : workers_("async-worker", workers), blocking_("async-blocking", 1, max_blocking) {}

Runtime::~Runtime() {
  {
    std::lock_guard lk(stopping_.mu);
    stopping_.on = true;
  }
  stopping_.cv.notify_all();
  // The pools go next (members in reverse order), joining their threads.
}

bool Runtime::wait_unless_stopping(std::chrono::milliseconds d) {
  std::unique_lock lk(stopping_.mu);
  return !stopping_.cv.wait_for(lk, d, [&] { return stopping_.on; });
}

}  // namespace vfw
