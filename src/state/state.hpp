#pragma once
// The shared state of the native side: the managed states AppState and Shell, and the
// process-wide values. Every field that changes after set-up has a lock of its own or is an
// atomic; no lock covers a whole state. The record types of the fields live here too, one file
// per owning area (`<area>_records.hpp`, types only), so that state/ depends on no area; the
// logic that reads and writes a field is its owning area's.
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "auth/tokens.hpp"
#include "common/locked.hpp"
#include "common/threads.hpp"
#include "common/url.hpp"
#include "common/wake_channel.hpp"
#include "framework/types.hpp"
#include "settings/records.hpp"
#include "state/notify_records.hpp"
#include "state/signin_records.hpp"
#include "state/status_records.hpp"
#include "state/tray_records.hpp"
#include "state/update_records.hpp"
#include "state/view_records.hpp"

namespace vfw {
class App;
}

namespace vmr {

struct CoreLink;
class AuthClient;
class SessionStore;

struct AppState {
  explicit AppState(std::shared_ptr<CoreLink> link, ShellSettings loaded)
      : core_link(std::move(link)), settings(std::move(loaded)) {}

  std::shared_ptr<CoreLink> core_link;
  Locked<std::optional<vfw::Json>> last_status;
  Locked<EventCursor> event_cursor;
  Locked<RecentNotifications> recent_notifications;
  OnceCell<TrayHandles> tray_handles;
  Locked<std::optional<std::string>> pending_local_route;
  Locked<ShellSettings> settings;
  Locked<std::shared_ptr<PendingUpdate>> pending_update;
};

struct Shell {
  Shell(Url console, std::shared_ptr<AuthClient> client, std::shared_ptr<SessionStore> store,
        std::optional<WindowGeometry> geometry)
      : console_url(std::move(console)),
        auth_client(std::move(client)),
        session_store(std::move(store)),
        tracked_geometry(std::move(geometry)) {}

  const Url console_url;
  const std::shared_ptr<AuthClient> auth_client;
  const std::shared_ptr<SessionStore> session_store;
  TokenCache token_cache;
  RefreshLock refresh_lock;
  Locked<ShellView> view;
  LoginCell login;
  Locked<std::optional<std::string>> pending_console_route;
  Locked<std::optional<std::chrono::steady_clock::time_point>> last_silent_reauth;
  Locked<std::shared_ptr<WakeChannel>> wake;
  Locked<std::map<std::string, std::string>> downloads;
  Locked<std::vector<std::chrono::steady_clock::time_point>> external_opens;
  Locked<std::optional<WindowGeometry>> tracked_geometry;
  std::atomic<uint32_t> probe_failures{0};
  std::atomic<bool> local_nav_expected{true};
  std::atomic<bool> console_shown{false};
  std::atomic<bool> offline{false};
  std::atomic<bool> reshow_main{false};
};

// How the areas start their detached named threads: set-up manages one per application (from
// SetupEnv's start_thread; spawn_thread in the program).
struct ThreadStarter {
  ThreadStart start;
};

// ---- process-wide values ----

struct ProcessValues {
  std::atomic<bool> exit_started{false};
  std::atomic<bool> quit_once{false};
  Locked<std::optional<LastNotification>> last_notification;
  Locked<NotifyLimiter> notify_limiter;
};
ProcessValues& process_values();

// The UI thread's identity (the framework's record): set by start_shell and by the loop;
// unset means "maybe the UI thread".
void set_ui_thread_id(std::thread::id id);
std::optional<std::thread::id> ui_thread_id();
bool on_ui_thread_or_unknown();
// The start function of the application's ThreadStarter (spawn_thread when it has none).
ThreadStart thread_start_of(vfw::App& app);
// Starts `action` on a new detached thread named `thread_name` with `start`. When the thread
// cannot start: the line "[shell] 起线程失败（<name>）：<error>" and the action is dropped.
// True when it started.
bool start_thread_or_report(const ThreadStart& start, const std::string& thread_name, std::function<void()> action);
// Runs `action` here when the caller is a known non-UI thread; otherwise on a new detached
// thread named `thread_name`, started by the application's ThreadStarter
// (start_thread_or_report).
void run_off_ui_thread(vfw::App& app, const std::string& thread_name, std::function<void()> action);

// Lookups. The required forms end the process (exit code 101) when the state is missing.
std::shared_ptr<AppState> app_state(vfw::App& app);
std::shared_ptr<Shell> shell_state(vfw::App& app);

}  // namespace vmr
