#pragma once
// The console bridge: desktop_info, notify, reauth and open_local, and the notification
// limits that notify shares with the desktop notifications.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/command.hpp"
#include "common/clock.hpp"
#include "common/result.hpp"
#include "common/slots.hpp"
#include "framework/app.hpp"
#include "state/state.hpp"

namespace vmr {

struct CoreState;

// What the device reports about itself.
struct DeviceDescription {
  std::string os_version, hostname, arch;
};

// What the bridge asks of the areas beside it; filled by `fill_area_hooks` in app/wiring.cpp.
struct BridgeHooks {
  static constexpr const char* kName = "BridgeHooks";
  // This computer as the sign-in describes it.
  Slot<DeviceDescription()> device_info{"device_info"};
  // Both run on the blocking pool. The silent road fails with "signed_out", "too_frequent" or
  // another text.
  Slot<void(vfw::AppHandle)> reauth_interactive{"reauth_interactive"};
  Slot<Result<void, std::string>(vfw::AppHandle)> reauth_silent{"reauth_silent"};
};

// The `local` member of desktop_info from a core state and the last status reply.
vfw::Json local_summary(const CoreState& core, const std::optional<vfw::Json>& last_status);

// The whole DesktopInfo object.
vfw::Json desktop_info_value(const CoreState& core, const std::optional<vfw::Json>& last_status,
                             const std::string& version, const DeviceDescription& device);

// The toast title of a notify kind, or nothing for an unknown kind (matched exactly).
std::optional<std::string> notify_title(std::string_view kind);

// Leading and trailing white space removed, then every control character; nothing when the
// result is empty or longer than 200 characters.
std::optional<std::string> clean_notify_text(std::string_view text);

// The global notification limit: at most 6 accepted within any 60 s (recorded when accepted).
bool allow_notify(Clock::TimePoint now);

// A notification's route: trimmed, then sanitised by the console-route rule; blank or refused
// gives nothing.
std::optional<std::string> sanitize_notification_route(const std::optional<std::string>& route);

// The last-notification record becomes this notification (routed or plain), dated `now`.
void remember_notification_route(std::optional<std::string> route, Clock::TimePoint now);

// Starts the toast on the thread "notify-toast"; an error when that thread cannot start. A
// toast that then fails to appear is only logged. A click on it runs the toast_click hook's
// action for `route` (notification_click_action).
Status show_notify_toast(vfw::AppHandle app, std::string title, std::string body, std::optional<std::string> route);

// The local route of open_local's argument.
std::string normalize_local_route(const std::optional<std::string>& route);

// The bridge's commands.
std::vector<CommandEntry> bridge_commands();

}  // namespace vmr
