/*
 * Merges several command tables into one sorted by name and routes each incoming call through it.
 * A call is matched by name, has its arguments bound, passes its guard and only then reaches its
 * body, so a call rejected at one step does not enter the next. Synchronous entries take the last
 * two steps inside the dispatching call, the others in a spawned task, and both use the same guard
 * helper. A refusal travels as a JSON value in which null means that the guard passed.
 */
#include "commands/dispatcher.hpp"

#include <algorithm>

#include "commands/guards.hpp"
#include "common/diag.hpp"

namespace vmr {

vfw::Json command_error(const std::string& code) { return vfw::Json{{"code", code}}; }

CommandTable merge_commands(std::vector<CommandTable> parts) {
  CommandTable all;
  for (auto& part : parts)
    for (auto& e : part) all.push_back(std::move(e));
  // Sorting puts equal names side by side, so the loop below need only compare neighbours: for a,
  // b, b it stops at i = 2.
  std::sort(all.begin(), all.end(), [](const CommandEntry& a, const CommandEntry& b) { return a.name < b.name; });
  for (size_t i = 1; i < all.size(); ++i)
    if (all[i].name == all[i - 1].name) fatal_stop("two commands share a name", all[i].name);
  return all;
}

std::vector<std::string> command_names(const CommandTable& table) {
  std::vector<std::string> names;
  for (const auto& e : table) names.push_back(e.name);
  return names;
}

vfw::Json guard_refusal(const CommandEntry& entry, const vfw::Invoke& inv) {
  return guard_refusal(entry.guard, entry.refusal, inv);
}

// Null is the pass value, so an entry with a local-window guard needs a non-null refusal for its
// guard to take effect.
vfw::Json guard_refusal(Guard guard, const vfw::Json& local_refusal, const vfw::Invoke& inv) {
  switch (guard) {
    case Guard::None:
      return nullptr;
    case Guard::Console:
      if (check_console_caller(inv.app(), inv.window())) return nullptr;
      return command_error("forbidden");
    case Guard::ShellPage:
      // Refuses with the check's own error text, not with the object that command_error builds.
      if (auto st = check_shell_page_caller(inv.app(), inv.window()); !st) return st.error();
      return nullptr;
    case Guard::LocalWindow:
      if (inv.caller().window_label == "local") return nullptr;
      return local_refusal;
    case Guard::LocalWindowOrShellPage:
      if (inv.caller().window_label == "local") return nullptr;
      if (auto st = check_shell_page_caller(inv.app(), inv.window()); !st) return st.error();
      return nullptr;
    case Guard::ShellPageOrConsole:
      if (check_shell_page_caller(inv.app(), inv.window())) return nullptr;
      if (check_console_caller(inv.app(), inv.window())) return nullptr;
      return command_error("forbidden");
  }
  // A guard value that matches no case is refused, so an unhandled one closes the command instead
  // of opening it.
  return command_error("forbidden");
}

namespace {
void guarded_run(Guard guard, const vfw::Json& local_refusal, const vfw::Invoke& inv,
                 const std::function<void()>& body) {
  vfw::Json refusal = guard_refusal(guard, local_refusal, inv);
  if (!refusal.is_null()) return inv.reject(std::move(refusal));
  body();
}
}  // namespace

bool dispatch_from(const CommandTable& table, const vfw::Invoke& inv) {
  for (const auto& e : table) {
    if (inv.command() != e.name) continue;  // exact, byte for byte
    if (!e.bind) return false;
    auto ready = e.bind(inv);
    if (!ready) {
      inv.reject(ready.error());
      // The call has been answered here; false would let the framework answer it again.
      return true;
    }
    if (e.kind == Kind::Sync) {
      guarded_run(e.guard, e.refusal, inv, *ready);
    } else {
      // Each asynchronous command is its own task; nothing keeps its handle. The guard runs in
      // the task, as it may wait for the UI thread's answer about the calling web view.
      inv.app().runtime().spawn([guard = e.guard, refusal = e.refusal, inv, body = std::move(*ready)] {
        guarded_run(guard, refusal, inv, body);
      });
    }
    return true;
  }
  return false;
}

}  // namespace vmr
