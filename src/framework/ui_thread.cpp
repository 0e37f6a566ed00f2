#include "framework/ui_thread.hpp"

#include <atomic>
#include <cstdlib>

#include "common/diag.hpp"

namespace vfw {

namespace {
std::mutex g_id_mu;
std::optional<std::thread::id> g_ui_id;

#ifdef NDEBUG
std::atomic<bool> g_check{false};
#else
std::atomic<bool> g_check{true};
#endif

std::mutex g_gate_mu;
std::shared_ptr<UiGate> g_gate;
}  // namespace

namespace {
// Ends the record when the marked thread ends: a thread created later may be given the same
// id, and must not pass for the UI thread.
struct MarkedThread {
  bool marked = false;
  ~MarkedThread() {
    if (!marked) return;
    std::lock_guard lk(g_id_mu);
    if (g_ui_id == std::this_thread::get_id()) g_ui_id.reset();
  }
};
thread_local MarkedThread t_marked;
}  // namespace

void mark_ui_thread(std::thread::id id) {
  {
    std::lock_guard lk(g_id_mu);
    g_ui_id = id;
  }
  if (id == std::this_thread::get_id()) t_marked.marked = true;
}

std::optional<std::thread::id> ui_thread_id() {
  std::lock_guard lk(g_id_mu);
  return g_ui_id;
}

bool on_ui_thread() {
  auto id = ui_thread_id();
  return id && *id == std::this_thread::get_id();
}

bool on_ui_thread_or_unknown() {
  auto id = ui_thread_id();
  return !id || *id == std::this_thread::get_id();
}

bool blocking_ask_check() { return g_check.load(); }
void set_blocking_ask_check(bool on) { g_check.store(on); }

void report_blocking_ask(const char* what) {
  if (!blocking_ask_check()) return;
  vmr::shell_log(std::string("UI 线程上发出了阻塞的请求：") + what);
  std::abort();
}

// ---------------------------------------------------------------- gate

void UiGate::loop_started() {
  std::lock_guard lk(mu_);
  phase_ = Phase::Running;
}

void UiGate::loop_ended() {
  {
    std::lock_guard lk(mu_);
    phase_ = Phase::Ended;
  }
  cv_.notify_all();
}

bool UiGate::running() const {
  std::lock_guard lk(mu_);
  return phase_ == Phase::Running;
}

bool UiGate::ended() const {
  std::lock_guard lk(mu_);
  return phase_ == Phase::Ended;
}

Status UiGate::post(std::function<void()> fn) {
  if (on_ui_thread()) {
    fn();
    return {};
  }
  if (ended() || !poster_(std::move(fn))) return vmr::fail_text(kLoopEndedText);
  return {};
}

Status UiGate::ask(const std::function<Status()>& fn, AskKind kind, const char* what) {
  Phase phase;
  {
    std::lock_guard lk(mu_);
    phase = phase_;
  }
  if (on_ui_thread()) {
    // The loop cannot turn while its own thread waits here.
    if (kind == AskKind::NeedsLoop && phase == Phase::Running) report_blocking_ask(what);
    return fn();
  }
  if (phase == Phase::NotStarted) return fn();
  if (phase == Phase::Ended) return vmr::fail_text(kLoopEndedText);

  // Shared with the posted work: a loop that ends drops its queue, and the waiter learns of it
  // from the gate's phase, not from the work.
  // A waiter that gave up marks the work abandoned, so work that still runs later (a loop
  // turned again after its end) never touches the waiter's gone stack.
  struct Pending {
    bool done = false, abandoned = false;
    Status result;
  };
  auto pending = std::make_shared<Pending>();
  auto self = shared_from_this();
  poster_([self, pending, &fn] {
    {
      std::lock_guard lk(self->mu_);
      if (pending->abandoned) return;
    }
    Status r = fn();
    {
      std::lock_guard lk(self->mu_);
      pending->result = std::move(r);
      pending->done = true;
    }
    self->cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return pending->done || phase_ == Phase::Ended; });
  if (!pending->done) {
    pending->abandoned = true;
    return vmr::fail_text(kLoopEndedText);
  }
  return std::move(pending->result);
}

std::shared_ptr<UiGate> current_ui_gate() {
  std::lock_guard lk(g_gate_mu);
  return g_gate;
}

void set_current_ui_gate(std::shared_ptr<UiGate> gate) {
  std::lock_guard lk(g_gate_mu);
  g_gate = std::move(gate);
}

Status ask_ui(const std::function<Status()>& fn) {
  auto gate = current_ui_gate();
  if (!gate) return fn();
  return gate->ask(fn);
}

}  // namespace vfw
