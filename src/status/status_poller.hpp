#pragma once
// The status poller: asks the core for its status every 3 s, keeps the last reply for the
// tray and the console, turns the core's new events into desktop notifications, and has a
// core that stops answering terminated so that the supervisor starts it again.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/listeners.hpp"
#include "core/core_link.hpp"
#include "framework/app.hpp"
#include "notify/notify.hpp"
#include "state/state.hpp"
#include "state/status_records.hpp"

namespace vmr {

// Time between two ticks, and the failures after which the core is terminated.
inline constexpr std::chrono::seconds kStatusPollInterval{3};
inline constexpr unsigned kStatusPollTimeoutSecs = 4;
inline constexpr uint32_t kMaxFailedPolls = 10;
inline constexpr const char* kCoreUnresponsiveLine = "没有响应，强制重启";

// What the status poller publishes; app/ manages one per application and connects it.
struct StatusListeners {
  Listeners<vfw::App&> ticked;  // after every tick
};

// The display label of an event's `platform` member: the table's label, the text itself for
// any other text, nothing when the member is absent or not a text.
std::optional<std::string> platform_label(const Json& event);

// An event's id when it is an integer within the signed 64-bit range.
std::optional<int64_t> event_id(const Json& event);

// The notification text of an event, or nothing when the event is not to be shown
// (`notify` not the JSON value true, `message` not a text or blank).
std::optional<std::string> event_notification_text(const Json& event);

// Moves the cursor over one events reply of the core at `base_url` and returns the new
// events, in array order.
std::vector<Json> advance_event_cursor(EventCursor& cursor, const std::string& base_url, const Json& events);

// One tick: status, events, notifications (should_notify_text, then show_plain_notification),
// failure count, then the tick listeners. Each request to the core goes on a connection of its
// own (core_request), closed when it has been answered.
void poll_status_tick(const vfw::AppHandle& app);

// Body of the thread "status-poller": a tick at once, then one every 3 s, for ever. The loop
// form ends when `stop` (if given) becomes true; sleeps run on the core link's clock.
void status_poller_main(vfw::AppHandle app);
void run_status_poller(vfw::AppHandle app, const std::atomic<bool>* stop);

// Starts the thread "status-poller".
Status spawn_status_poller(vfw::AppHandle app);

}  // namespace vmr
