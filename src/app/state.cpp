/*
 * Carries a data-free wake-up between threads and gives access to the process-wide values and
 * managed states. Sends are counted under a mutex, so one made before the wait begins is not lost.
 * A state must be managed before its lookup, which otherwise stops the program.
 */
#include "app/state.hpp"

#include "common/diag.hpp"
#include "framework/app.hpp"

namespace vmr {

void WakeChannel::send() {
  {
    std::lock_guard lk(mu_);
    ++pending_;
  }
  cv_.notify_all();
}

bool WakeChannel::wait_for(std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  bool got = cv_.wait_for(lk, timeout, [this] { return pending_ > 0; });
  // Three sends before one wait give a single true; the next wait starts from zero.
  pending_ = 0;
  return got;
}

ProcessValues& process_values() {
  static ProcessValues v;
  return v;
}

// The framework holds the one record of the UI thread.
void set_ui_thread_id(std::thread::id id) { vfw::mark_ui_thread(id); }
std::optional<std::thread::id> ui_thread_id() { return vfw::ui_thread_id(); }
bool on_ui_thread_or_unknown() { return vfw::on_ui_thread_or_unknown(); }

std::shared_ptr<AppState> app_state(vfw::App& app) {
  auto s = app.find_managed_state<AppState>();
  if (!s) fatal_stop("state not managed for field `AppState`", "call `manage` with this type first");
  return s;
}

std::shared_ptr<Shell> shell_state(vfw::App& app) {
  auto s = app.find_managed_state<Shell>();
  if (!s) fatal_stop("state not managed for field `Shell`", "call `manage` with this type first");
  return s;
}

}  // namespace vmr
