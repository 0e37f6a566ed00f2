#pragma once
// How every GUI test program ends: the way the companion itself ends (start_shell). The loop's
// code and the checks make the exit code, the standard streams are flushed, and the process
// ends at once (end_process_now). Returning from main would run static destructors while
// detached threads (set-up's status poller and console monitor, the runtime's workers, a
// test's own helpers) still run and may use what they destroy.
#include <cstdio>
#include <functional>
#include <memory>
#include <thread>

#include "exit/exit.hpp"
#include "framework/app.hpp"
#include "framework/gtk/gtk_backend.hpp"
#include "gui_support.hpp"

namespace guitest {

// Ends the test program now with `code`.
[[noreturn]] inline void end_program(int code) { vmr::end_process_now(code); }

// What the program's exit code is made of once its loop has ended.
struct Ending {
  // Failed checks make the code 1 (their count is printed on standard error).
  Checks* checks = nullptr;
  // Checks made once the loop has ended (and the director, if any, has finished).
  std::function<void()> after_loop = nullptr;
  // Printed on standard output when the program passes.
  const char* passed_line = nullptr;
  // Only another program may end the test successfully (an update replaces this one), so the
  // loop's end is a failure whatever its code.
  bool loop_end_fails = false;
};

// The exit code: the loop's own code when it is not 0, else 1 for failed checks, else 0.
inline int verdict(int loop_code, const Ending& ending) {
  if (ending.checks) std::fprintf(stderr, "%d check(s) failed\n", ending.checks->failures());
  if (ending.loop_end_fails) return loop_code == 0 ? 1 : loop_code;
  if (loop_code != 0) return loop_code;
  return ending.checks && ending.checks->failures() != 0 ? 1 : 0;
}

// Runs the loop of `app` on this thread (with `handler` for its run events: the program's own
// on_run_event for tests of its exit), while `director`, when given, drives it from a thread
// of its own; waits for the director once the loop has ended, then ends the program.
[[noreturn]] inline void run_and_end(const vfw::AppHandle& app, std::function<void()> director, Ending ending = {},
                                     vfw::RunEventHandler handler = nullptr) {
  std::thread driving;
  if (director) driving = std::thread(std::move(director));
  const int code = app->run(std::move(handler));
  if (driving.joinable()) driving.join();
  std::fprintf(stderr, "loop ended with %d\n", code);
  if (ending.after_loop) ending.after_loop();
  const int result = verdict(code, ending);
  if (result == 0 && ending.passed_line) std::printf("%s\n", ending.passed_line);
  end_program(result);
}

// The GTK backend for a program that builds its own application; without a display the
// program ends with code 2.
inline std::unique_ptr<vfw::Backend> gtk_backend_or_end(int& argc, char**& argv) {
  auto backend = make_gtk_backend(&argc, &argv);
  if (!backend) {
    std::fprintf(stderr, "FAIL: no display\n");
    end_program(2);
  }
  return backend;
}

// Builds the application of `builder` (its set-up starts the test's checks) on `backend` with
// the desktop's facilities, runs its loop and ends the program; code 2 when it cannot be built.
[[noreturn]] inline void build_run_and_end(vfw::Builder& builder, vfw::AppContext ctx,
                                           std::unique_ptr<vfw::Backend> backend, Ending ending) {
  auto app = builder.build(std::move(ctx), std::move(backend), make_gtk_facilities());
  if (!app) {
    std::fprintf(stderr, "FAIL: %s\n", app.error().text().c_str());
    end_program(2);
  }
  run_and_end(*app, nullptr, std::move(ending));
}

}  // namespace guitest
