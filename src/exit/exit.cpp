/*
 * Carries out the ways the process ends. Normally the loop's exit event sets exit_started and runs
 * the exit work; when that event is late, the watchdog thread started by the first quit runs the
 * same work from a second thread and finally ends the process. The flags in process_values tell
 * these paths about each other, and exit_env supplies clock, threads and process end.
 */
#include "exit/exit.hpp"

#include <cstdio>
#include <cstdlib>

#include "common/diag.hpp"
#include "common/threads.hpp"
#include "core/core_client.hpp"
#include "core/core_link.hpp"
#include "state/state.hpp"
#include "windows/window_events.hpp"

namespace vmr {

void end_process_now(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

ExitEnv& exit_env() {
  static ExitEnv env = [] {
    ExitEnv e;
    e.end_process = [](int code) { end_process_now(code); };
    e.spawn = [](const std::string& name, std::function<void()> body) { return spawn_thread(name, std::move(body)); };
    return e;
  }();
  return env;
}

void do_exit_work(vfw::App& app) {
  save_window_geometry(app);
  if (auto state = app.find_managed_state<AppState>(); state && state->core_link) shutdown_core(*state->core_link);
}

void on_run_event(vfw::AppHandle app, const vfw::RunEvent& event) {
  if (event.kind != vfw::RunEventKind::Exit) return;
  process_values().exit_started.store(true);
  do_exit_work(*app);
}

void quit_app(vfw::AppHandle app) {
  // exchange returns the old value, so one press starts the watchdog even when two race.
  if (!process_values().quit_once.exchange(true)) {
    auto st = exit_env().spawn("exit-watchdog", [app] { exit_watchdog(app); });
    if (!st) shell_log(std::string(kWatchdogStartFailed) + st.error().text());
  }
  app->request_exit(0);
}

void exit_watchdog(vfw::AppHandle app) {
  ExitEnv& env = exit_env();
  Clock& clock = *env.clock;
  const auto start = clock.now();
  bool shutdown_started = false;
  for (;;) {
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(clock.now() - start).count();
    // Whole seconds, rounded down: 14.9 s counts as 14, so this first holds at 15 s.
    if (s > 14) {
      shell_log(kExitTimeoutLine);
      if (auto state = app->find_managed_state<AppState>(); state && state->core_link) {
        state->core_link->shutting_down.store(true);
        release_core_process(*state->core_link);
      }
      env.end_process(0);
      return;
    }
    // Polling goes on after an exit has begun, so the limit above also covers exit work that
    // hangs.
    if (s < 2 || process_values().exit_started.load() || shutdown_started) {
      clock.sleep_for(std::chrono::milliseconds(200));
      continue;
    }
    shell_log(kExitStuckLine);
    shutdown_started = true;
    (void)env.spawn("exit-shutdown", [app] { exit_shutdown(app); });
  }
}

void exit_shutdown(vfw::AppHandle app) {
  do_exit_work(*app);
  exit_env().end_process(0);
}

void before_update_exit(vfw::AppHandle app) {
  // Set before the work, so that a running watchdog does not start a second shutdown.
  process_values().exit_started.store(true);
  do_exit_work(*app);
  app->cleanup_before_exit();
}

}  // namespace vmr
