/*
 * Gives the other areas their way to shared state: one set of process-wide values, the UI thread's
 * identity, and lookups of the two managed states that end the process when the state is missing.
 * Thread starts go through the application's own start function where it has one. Work meant to
 * stay off the UI thread runs in place or on a new thread, depending on the caller.
 */
#include "state/state.hpp"

#include "common/diag.hpp"
#include "common/threads.hpp"
#include "framework/app.hpp"

namespace vmr {

ProcessValues& process_values() {
  static ProcessValues v;
  return v;
}

// The framework holds the one record of the UI thread.
void set_ui_thread_id(std::thread::id id) { vfw::mark_ui_thread(id); }
std::optional<std::thread::id> ui_thread_id() { return vfw::ui_thread_id(); }
bool on_ui_thread_or_unknown() { return vfw::on_ui_thread_or_unknown(); }

ThreadStart thread_start_of(vfw::App& app) {
  auto starter = app.find_managed_state<ThreadStarter>();
  // A missing starter and one whose function is empty both fall back to spawn_thread.
  return starter && starter->start ? starter->start : ThreadStart(spawn_thread);
}

bool start_thread_or_report(const ThreadStart& start, const std::string& thread_name, std::function<void()> action) {
  auto st = start(thread_name, std::move(action));
  if (!st) shell_log("起线程失败（" + thread_name + "）：" + st.error().text());
  return static_cast<bool>(st);
}

void run_off_ui_thread(vfw::App& app, const std::string& thread_name, std::function<void()> action) {
  if (!on_ui_thread_or_unknown()) {
    action();
    return;
  }
  (void)start_thread_or_report(thread_start_of(app), thread_name, std::move(action));
}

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
