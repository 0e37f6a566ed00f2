#pragma once
// The shared state of the native side: the managed states AppState and Shell, and the
// process-wide values. Every field that changes after set-up has a lock of its own or is an
// atomic; no lock covers a whole state.
#include <atomic>
#include <condition_variable>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "auth/tokens.hpp"
#include "common/url.hpp"
#include "framework/types.hpp"
#include "shell/settings.hpp"
#include "shell/view.hpp"
#include "signin/login_session.hpp"

namespace vfw {
class App;
}

namespace vmr {

struct CoreLink;
struct TrayHandles;
class AuthClient;
class SessionStore;
struct PendingUpdate;

// A value behind a mutex of its own.
template <class T>
class Locked {
 public:
  Locked() = default;
  explicit Locked(T v) : value_(std::move(v)) {}
  template <class F>
  auto with(F&& f) {
    std::lock_guard lk(mu_);
    return f(value_);
  }
  template <class F>
  auto with(F&& f) const {
    std::lock_guard lk(mu_);
    return f(value_);
  }
  T get() const {
    std::lock_guard lk(mu_);
    return value_;
  }
  void set(T v) {
    std::lock_guard lk(mu_);
    value_ = std::move(v);
  }
  // Takes the value, leaving a default-constructed one.
  T take() {
    std::lock_guard lk(mu_);
    return std::exchange(value_, T{});
  }

 private:
  mutable std::mutex mu_;
  T value_{};
};

// A cell that is set once and read without a lock afterwards.
template <class T>
class OnceCell {
 public:
  bool set(std::shared_ptr<T> v) {
    std::lock_guard lk(mu_);
    if (value_) return false;
    value_ = std::move(v);
    return true;
  }
  std::shared_ptr<T> get() const {
    std::lock_guard lk(mu_);
    return value_;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<T> value_;
};

struct EventCursor {
  std::optional<std::string> core_base;
  int64_t last_id = 0;
};

struct RecentNotifications {
  std::map<std::string, std::chrono::steady_clock::time_point> entries;
  std::chrono::seconds window{600};
};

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

// Sender of the console monitor's wake channel (a channel carrying no data).
class WakeChannel {
 public:
  void send();
  // Waits up to `timeout` for a message; true when one arrived (and consumes all pending).
  bool wait_for(std::chrono::milliseconds timeout);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  unsigned pending_ = 0;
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
  LoginSlot login;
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

// ---- process-wide values ----

struct LastNotification {
  enum class Kind { Plain, Routed } kind = Kind::Plain;
  std::optional<std::string> route;
  std::chrono::steady_clock::time_point shown_at;  // monotonic
};

struct ProcessValues {
  std::atomic<bool> exit_started{false};
  std::atomic<bool> quit_once{false};
  Locked<std::optional<LastNotification>> last_notification;
  Locked<std::vector<std::chrono::steady_clock::time_point>> notify_limiter;
};
ProcessValues& process_values();

// The UI thread's identity: set once by start_shell; unset means "maybe the UI thread".
void set_ui_thread_id(std::thread::id id);
std::optional<std::thread::id> ui_thread_id();
bool on_ui_thread_or_unknown();

// Lookups. The required forms end the process (exit code 101) when the state is missing.
std::shared_ptr<AppState> app_state(vfw::App& app);
std::shared_ptr<Shell> shell_state(vfw::App& app);

}  // namespace vmr
