#pragma once
// Exit supervision: the exit work when the event loop ends, the tray's quit action, the exit
// watchdog that bounds a quit to 15 s, the "exit-shutdown" fallback and the hook run before
// an update is installed.
#include <chrono>
#include <functional>
#include <string>

#include "common/clock.hpp"
#include "common/result.hpp"
#include "framework/app.hpp"

namespace vmr {

inline constexpr const char* kWatchdogStartFailed = "起退出保险线程失败：";
inline constexpr const char* kExitStuckLine = "点了退出 2 秒还没开始退出（事件循环可能卡住），先请核心停机";
inline constexpr const char* kExitTimeoutLine = "退出超过 15 秒还没完成，结束核心后直接退出";

// What the exit paths take from their surroundings; tests replace parts of it.
struct ExitEnv {
  Clock* clock = &real_clock();
  // Ends the process with the code (the program's: flushes the standard streams and leaves at
  // once, without running destructors while other threads still run). A test's version may
  // return; the caller then returns too.
  std::function<void(int)> end_process;
  // Starts a detached named thread.
  std::function<Status(const std::string&, std::function<void()>)> spawn;
};
ExitEnv& exit_env();
// The program's exit: flush standard output and error, then _Exit(code).
[[noreturn]] void end_process_now(int code);

// The run-event handler given to the framework's loop: acts on the exit event only.
void on_run_event(vfw::AppHandle app, const vfw::RunEvent& event);

// The tray's quit action (UI thread): the watchdog on the first press, an exit request (code
// 0) on every press.
void quit_app(vfw::AppHandle app);

// Saves the main window's geometry and stops the core (the work shared by the exit paths).
void do_exit_work(vfw::App& app);

// Bodies of the threads "exit-watchdog" and "exit-shutdown".
void exit_watchdog(vfw::AppHandle app);
void exit_shutdown(vfw::AppHandle app);

// Run by the update facility just before it leaves the process to install an update.
void before_update_exit(vfw::AppHandle app);

}  // namespace vmr
