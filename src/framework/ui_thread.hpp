#pragma once
// The one gate to the UI thread.
//
// The UI thread is the thread that runs the application's main loop. Its identity is recorded
// here once per loop (App::run, and the GTK backend when GTK is initialised) and every "am I
// on the UI thread?" question in the framework and the program is answered from it.
//
// Work reaches the UI thread in one of two ways through a UiGate:
//   post(fn)  queues fn (runs inline when already on the UI thread), and fails when the loop
//             has ended, so a change that can no longer be handed over says so;
//   ask(fn)   runs fn there and waits for its answer. On the UI thread it runs inline; from
//             another thread it waits until fn has run, and fails cleanly when the loop has
//             ended (or ends before fn ran) instead of waiting for ever.
//
// Some reads can only be answered by letting the loop turn (the cookie store answers
// asynchronously). Asking for one of those on the UI thread is a programming error: the
// debug build stops with a diagnostic line (see blocking_ask_check).
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "framework/types.hpp"

namespace vfw {

// ---- identity ----

// Records `id` as the UI thread. A later loop (tests run one application after another in a
// process) replaces the record.
void mark_ui_thread(std::thread::id id = std::this_thread::get_id());
// The recorded UI thread; empty before any loop has been marked.
std::optional<std::thread::id> ui_thread_id();
// True on the recorded UI thread.
bool on_ui_thread();
// True on the recorded UI thread, and also while none is recorded yet.
bool on_ui_thread_or_unknown();

// ---- the debug check ----

// Whether a blocking ask made on the UI thread stops the process. On in debug builds, off in
// release builds; tests switch it on to see it fire.
bool blocking_ask_check();
void set_blocking_ask_check(bool on);
// Called where the UI thread asks for something only a turning loop can answer: with the
// check on, writes "[shell] ..." naming `what` and aborts.
void report_blocking_ask(const char* what);

// ---- the gate of one loop ----

enum class AskKind {
  Direct,     // fn answers at once
  NeedsLoop,  // fn may run the loop until an asynchronous answer arrives
};

class UiGate : public std::enable_shared_from_this<UiGate> {
 public:
  // Queues work for the loop; false when the loop has ended (the work is dropped).
  using Poster = std::function<bool(std::function<void()>)>;
  explicit UiGate(Poster poster) : poster_(std::move(poster)) {}
  UiGate(const UiGate&) = delete;
  UiGate& operator=(const UiGate&) = delete;

  // Loop life: started on the loop's thread when it begins to run, ended once it returned.
  void loop_started();
  void loop_ended();
  bool running() const;
  bool ended() const;

  // Queues fn (inline on the UI thread). Fails with kLoopEndedText, fn dropped, once the loop
  // has ended.
  Status post(std::function<void()> fn);

  // Runs fn on the UI thread and answers its result. Before the loop runs, fn runs on the
  // calling thread (set-up builds its windows before the loop turns).
  Status ask(const std::function<Status()>& fn, AskKind kind = AskKind::Direct, const char* what = "a UI read");

  template <class T>
  Result<T> ask_for(std::function<Result<T>()> fn, AskKind kind = AskKind::Direct, const char* what = "a UI read") {
    std::optional<Result<T>> out;
    auto st = ask([&]() -> Status {
      out.emplace(fn());
      return {};
    }, kind, what);
    if (!st) return vmr::fail(st.error());
    if (!out) return vmr::fail_text("the UI thread gave no answer");
    return std::move(*out);
  }

 private:
  enum class Phase { NotStarted, Running, Ended };
  Poster poster_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  Phase phase_ = Phase::NotStarted;
};

// The gate of the loop running now (the one App::run started last), for facilities that are
// made before the application exists. Empty when no loop runs.
std::shared_ptr<UiGate> current_ui_gate();
void set_current_ui_gate(std::shared_ptr<UiGate> gate);

// Asks the current loop's gate; without a running loop, fn runs on the calling thread.
Status ask_ui(const std::function<Status()>& fn);

// The text of an ask that could not be answered, or a post that could not be handed over,
// because the loop has ended.
inline constexpr const char* kLoopEndedText = "the UI thread's loop has ended";

}  // namespace vfw
