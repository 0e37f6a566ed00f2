#include "state/state.hpp"

#include "common/diag.hpp"
#include "common/threads.hpp"
#include "framework/app.hpp"

namespace vmr {

ProcessValues& process_values() {
  static ProcessValues v;
  return v;
}

namespace {
std::mutex g_ui_mu;
std::optional<std::thread::id> g_ui_id;
}  // namespace

void set_ui_thread_id(std::thread::id id) {
  std::lock_guard lk(g_ui_mu);
  if (!g_ui_id) g_ui_id = id;
}

std::optional<std::thread::id> ui_thread_id() {
  std::lock_guard lk(g_ui_mu);
  return g_ui_id;
}

bool on_ui_thread_or_unknown() {
  auto id = ui_thread_id();
  return !id || *id == std::this_thread::get_id();
}

void run_off_ui_thread(const std::string& thread_name, std::function<void()> action) {
  if (!on_ui_thread_or_unknown()) {
    action();
    return;
  }
  auto st = spawn_thread(thread_name, std::move(action));
  if (!st) shell_log("起线程失败（" + thread_name + "）：" + st.error().text());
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
