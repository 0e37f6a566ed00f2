#pragma once
// Desktop notifications: the plain notification of a core event, the last-notification record,
// and what happens when the main window gains focus soon after a routed notification.
#include <filesystem>
#include <optional>
#include <string>

#include "common/clock.hpp"
#include "framework/app.hpp"
#include "framework/facilities.hpp"
#include "state/state.hpp"

namespace vmr {

// The notification with its title set to "Velmora".
vfw::Notification with_app_title(vfw::Notification n);
// The last-notification record becomes "plain", dated now.
void remember_plain_notification();

// The desktop entry a toast is sent under: the application identifier for an installed
// program; none for a program run from its build tree (its folder holds CMakeCache.txt), which
// has no desktop entry of its own.
std::optional<std::string> toast_desktop_entry(const std::filesystem::path& executable, const std::string& identifier);

// Set-up: the identity every toast of this run is sent under, decided once from the running
// executable (none when it cannot be read), handed to the notification facility.
void set_up_toasts(vfw::App& app);

// The 600 s duplicate filter of the notified texts (the core's events, the console's notify
// calls): true (and the text recorded) when the text was not shown within the window.
bool should_notify_text(RecentNotifications& recent, const std::string& text, Clock::TimePoint now);

// Shows `text` as a plain notification titled "Velmora" when the notification facility is
// present, and remembers it when it was shown. True when it was shown.
bool show_plain_notification(vfw::App& app, const std::string& text);

// The main window gained focus (UI thread): a routed notification shown within the last 120 s
// has its route opened; the record is taken either way.
void on_main_window_focused(vfw::Window& main);

}  // namespace vmr
