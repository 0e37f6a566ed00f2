/*
 * Sends plain notifications under one title and sender, and filters repeated texts. A shown
 * notification leaves a process-wide record, which the main window's next focus takes; a recent
 * routed one is passed on to on_notification_focus, while a plain one is dropped.
 */
#include "notify/notify.hpp"

#include "notify/notify_open.hpp"
#include "state/state.hpp"

namespace vmr {

namespace {
constexpr auto kNotificationFocusWindow = std::chrono::seconds(120);
}  // namespace

vfw::Notification with_app_title(vfw::Notification n) {
  n.title = "Velmora";
  return n;
}

void remember_plain_notification() {
  process_values().last_notification.set(
      LastNotification{LastNotification::Kind::Plain, std::nullopt, std::chrono::steady_clock::now()});
}

std::optional<std::string> toast_desktop_entry(const std::filesystem::path& executable, const std::string& identifier) {
  std::error_code ec;
  // A check that fails counts as no build tree, so the identifier is used.
  if (std::filesystem::exists(executable.parent_path() / "CMakeCache.txt", ec)) return std::nullopt;
  return identifier;
}

bool should_notify_text(RecentNotifications& recent, const std::string& text, Clock::TimePoint now) {
  // With a window of 600 s, a text recorded at 0 s is refused at 599 s and accepted at 600 s. A
  // refusal does not renew the date, so a text repeated steadily still shows once per window.
  std::erase_if(recent.entries, [&](const auto& entry) {
    return entry.second <= now && now - entry.second >= recent.window;
  });
  if (recent.entries.count(text)) return false;
  recent.entries.emplace(text, now);
  return true;
}

void set_up_toasts(vfw::App& app) {
  auto notifier = app.facilities().impls.notifier;
  if (!notifier) return;
  vfw::NotificationSender sender;
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) sender.desktop_entry = toast_desktop_entry(exe, app.identifier()).value_or("");
  notifier->set_sender(std::move(sender));
}

bool show_plain_notification(vfw::App& app, const std::string& text) {
  if (!app.facilities().has("notification")) return false;
  auto notifier = app.facilities().impls.notifier;
  if (!notifier) return false;
  vfw::Notification n;
  n.body = text;
  if (!notifier->show(with_app_title(std::move(n)))) return false;
  remember_plain_notification();
  return true;
}

void on_main_window_focused(vfw::Window& w) {
  // Taking the record before judging it means that a second focus cannot open the same route
  // again.
  auto record = process_values().last_notification.take();
  if (!record || record->kind != LastNotification::Kind::Routed) return;
  auto now = std::chrono::steady_clock::now();
  // A record the clock places after now counts as younger.
  if (record->shown_at <= now && now - record->shown_at >= kNotificationFocusWindow) return;
  on_notification_focus(w.app().shared_from_this(), record->route);
}

}  // namespace vmr
