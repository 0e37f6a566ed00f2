#pragma once
// The asynchronous runtime: a few worker threads that run asynchronous commands and tasks,
// and a separate blocking pool for work that waits (HTTP calls, dialogs, sleeps).
//
// Tasks are C++ coroutines. A task awaits blocking work with `co_await runtime.blocking(fn)`:
// the coroutine is suspended, `fn` runs on the blocking pool, and the coroutine resumes on a
// worker. A worker thread therefore never waits on the network.
#include <chrono>
#include <condition_variable>
#include <coroutine>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

namespace vfw {

class ThreadPool {
 public:
  ThreadPool(std::string name, size_t threads, size_t max_threads = 0);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;
  void post(std::function<void()> fn);
  bool on_this_pool() const;

 private:
  // Shared with the worker threads, so that a worker left running by the destructor (see
  // there) never touches freed memory.
  struct Shared {
    std::string name;
    size_t max_threads;
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> queue;
    size_t idle = 0;
    bool stop = false;
  };
  static void worker_main(std::shared_ptr<Shared> shared);
  std::shared_ptr<Shared> shared_;
  std::vector<std::thread> threads_;  // guarded by shared_->mu
};

// A fire-and-forget task: starts running on a worker when spawned, owns its frame.
struct Task {
  struct promise_type {
    Task get_return_object() { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() {}
    void unhandled_exception() { std::terminate(); }
  };
};

class Runtime {
 public:
  Runtime(size_t workers = 4, size_t max_blocking = 64);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Waits `d`, or less when the runtime is being taken down: for long waits of blocking work,
  // which would otherwise hold up the pool's shutdown. Wakes only when one of the two happens.
  // Returns false when it ended because of the shutdown.
  bool wait_unless_stopping(std::chrono::milliseconds d);

  // Runs `fn` (usually a coroutine returning Task) on a worker.
  void spawn(std::function<void()> fn) { workers_.post(std::move(fn)); }
  void spawn_blocking(std::function<void()> fn) { blocking_.post(std::move(fn)); }
  bool on_worker() const { return workers_.on_this_pool(); }
  bool on_blocking_pool() const { return blocking_.on_this_pool(); }

  template <class F>
  auto blocking(F fn) {
    using R = std::invoke_result_t<F>;
    struct Awaiter {
      Runtime* rt;
      F fn;
      std::conditional_t<std::is_void_v<R>, std::monostate, std::optional<R>> result;
      bool await_ready() const noexcept { return false; }
      void await_suspend(std::coroutine_handle<> h) {
        rt->blocking_.post([this, h]() mutable {
          if constexpr (std::is_void_v<R>) fn();
          else result.emplace(fn());
          rt->workers_.post([h]() { h.resume(); });
        });
      }
      R await_resume() {
        if constexpr (!std::is_void_v<R>) return std::move(*result);
      }
    };
    return Awaiter{this, std::move(fn), {}};
  }

 private:
  // Declared before the pools: it outlives their threads, which may be waiting on it.
  struct Stopping {
    std::mutex mu;
    std::condition_variable cv;
    bool on = false;
  } stopping_;
  ThreadPool workers_;
  ThreadPool blocking_;
};

}  // namespace vfw
