/*
 * Runs a loop that asks the core for its status, stores the reply or clears the old one, and then
 * tells the tick listeners, who therefore find the new value in AppState. After a good status it
 * also fetches recent events, lets the cursor pick out those not seen before, turns them into
 * texts and shows the ones the duplicate filter lets through. Failed polls are counted on the core
 * link, and a long enough run of them gets the core process released. The tick can be called
 * alone; the loop adds just the sleep and the stop flag.
 */
#include "status/status_poller.hpp"

#include <limits>

#include "common/diag.hpp"
#include "common/threads.hpp"
#include "core/core_client.hpp"
#include "core/core_link.hpp"
#include "platform/http_client.hpp"

namespace vmr {

namespace {

// True when every character of the UTF-8 text is white space (Unicode White_Space); a text
// that does not decode counts as not blank.
bool is_blank(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    uint32_t cp;
    size_t len;
    // The lead byte gives the sequence length and the top bits of the code point. For the bytes E3
    // 80 80, 0xE3 & 0x0F is 3, and two shifts by 6 bits make it 0x3000, the ideographic space,
    // which counts as blank.
    if (c < 0x80) cp = c, len = 1;
    else if ((c & 0xE0) == 0xC0) cp = c & 0x1F, len = 2;
    else if ((c & 0xF0) == 0xE0) cp = c & 0x0F, len = 3;
    else if ((c & 0xF8) == 0xF0) cp = c & 0x07, len = 4;
    else return false;
    // A sequence cut off at the end of the text does not decode; this check also keeps the reads
    // below inside the text.
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    i += len;
    const bool space = (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
                       (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
                       cp == 0x205F || cp == 0x3000;
    if (!space) return false;
  }
  // Empty text gets here without entering the loop, so it is blank too.
  return true;
}

// The pointer refers into `obj` and is valid only as long as `obj` is. A value that is not an
// object is treated like one without the member.
const Json* member(const Json& obj, const char* name) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(name);
  return it == obj.end() ? nullptr : &*it;
}

}  // namespace

std::optional<std::string> platform_label(const Json& event) {
  const Json* p = member(event, "platform");
  if (!p || !p->is_string()) return std::nullopt;
  const auto& v = p->get_ref<const std::string&>();
  static const std::pair<const char*, const char*> kLabels[] = {
      {"xiaohongshu", "小红书"}, {"douyin", "抖音"}, {"wechat_channels", "视频号"}, {"wechat_official", "公众号"},
      {"weibo", "微博"},         {"baijiahao", "百家号"}, {"kuaishou", "快手"},       {"bilibili", "B站"},
  };
  for (const auto& [key, label] : kLabels)
    if (v == key) return std::string(label);
  return v;
}

std::optional<int64_t> event_id(const Json& event) {
  const Json* id = member(event, "id");
  if (!id) return std::nullopt;
  // Unsigned numbers come first because the JSON library's is_number_integer is true for them as
  // well. An id of 2^63 or more would turn negative in the cast, so it yields nothing.
  if (id->is_number_unsigned()) {
    const auto u = id->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (id->is_number_integer()) return id->get<int64_t>();
  return std::nullopt;
}

std::optional<std::string> event_notification_text(const Json& event) {
  const Json* notify = member(event, "notify");
  if (!notify || !notify->is_boolean() || !notify->get<bool>()) return std::nullopt;
  const Json* message = member(event, "message");
  if (!message || !message->is_string()) return std::nullopt;
  const auto& msg = message->get_ref<const std::string&>();
  if (is_blank(msg)) return std::nullopt;
  auto label = platform_label(event);
  if (!label) return msg;
  std::string prefix = *label;
  if (const Json* account = member(event, "account_name"); account && account->is_string())
    prefix += " · " + account->get_ref<const std::string&>();
  // Avoids naming the source twice. With the prefix "微博 · A", the message "发布成功" becomes "微博 ·
  // A：发布成功", while a message that already contains "微博 · A" is returned unchanged.
  if (msg.find(prefix) != std::string::npos) return msg;
  return prefix + "：" + msg;
}

std::vector<Json> advance_event_cursor(EventCursor& cursor, const std::string& base_url, const Json& events) {
  std::vector<Json> fresh;
  if (!events.is_array()) return fresh;
  std::optional<int64_t> highest;
  for (const auto& e : events)
    if (auto id = event_id(e); id && (!highest || *id > *highest)) highest = id;
  const int64_t top = highest.value_or(0);
  // Events are new only relative to a position at the same core: with last_id 10, ids 9, 11 and 12
  // give 11 and 12, and the cursor moves to 12. The first reply from a base URL just sets the
  // position, so old events are not announced. A highest id below last_id means the numbering went
  // back; that reply yields nothing and the cursor follows it down.
  if (cursor.core_base && *cursor.core_base == base_url && top >= cursor.last_id) {
    for (const auto& e : events)
      if (event_id(e).value_or(0) > cursor.last_id) fresh.push_back(e);
  }
  cursor.core_base = base_url;
  cursor.last_id = top;
  return fresh;
}

namespace {

void tell_ticked(vfw::App& app) {
  if (auto listeners = app.find_managed_state<StatusListeners>()) listeners->ticked.notify(app);
}

}  // namespace

void poll_status_tick(const vfw::AppHandle& app) {
  auto state = app_state(*app);
  if (!state->core_link) {
    state->last_status.set(std::nullopt);
    tell_ticked(*app);
    return;
  }
  CoreLink& link = *state->core_link;
  auto status = core_request(link, "GET", "/v1/status", std::nullopt, kStatusPollTimeoutSecs);
  if (status) {
    link.failed_polls.store(0);
    state->last_status.set(std::move(*status));
    if (auto endpoint = core_endpoint(link)) {
      auto events = core_request(link, "GET", "/v1/events/recent?limit=50", std::nullopt, kStatusPollTimeoutSecs);
      // A failed request or a reply that is not an array leaves the cursor where it was, so a
      // later tick can still pick these events up.
      if (events && events->is_array()) {
        std::vector<Json> fresh = state->event_cursor.with(
            [&](EventCursor& cursor) { return advance_event_cursor(cursor, endpoint->base_url, *events); });
        for (const auto& e : fresh) {
          auto text = event_notification_text(e);
          if (!text) continue;
          const auto now = link.clock().now();
          const bool show = state->recent_notifications.with(
              [&](RecentNotifications& recent) { return should_notify_text(recent, *text, now); });
          if (show) show_plain_notification(*app, *text);
        }
      }
    }
  } else {
    // Only an unavailable core with a known endpoint counts. Other errors neither raise the count
    // nor reset it; a good status does reset it.
    const bool counts = status.error().kind == CoreCallError::Kind::unavailable && core_endpoint(link).has_value();
    // fetch_add returns the old count, hence the + 1: the tenth failure finds 9 and reaches the
    // limit. The reset below gives the core ten more polls before the next release.
    if (counts && link.failed_polls.fetch_add(1) + 1 >= kMaxFailedPolls) {
      link.failed_polls.store(0);
      // The endpoint is looked up again because it may have gone since the check above; then there
      // is nothing to release.
      if (core_endpoint(link)) {
        core_log(kCoreUnresponsiveLine);
        release_core_process(link);
      }
    }
    state->last_status.set(std::nullopt);
  }
  tell_ticked(*app);
}

void run_status_poller(vfw::AppHandle app, const std::atomic<bool>* stop) {
  auto state = app_state(*app);
  Clock& clock = state->core_link ? state->core_link->clock() : real_clock();
  while (!stop || !stop->load()) {
    poll_status_tick(app);
    // Checked again so that a stop set during the tick does not wait out another sleep. One set
    // during the sleep is noticed when the sleep ends.
    if (stop && stop->load()) break;
    clock.sleep_for(kStatusPollInterval);
  }
}

void status_poller_main(vfw::AppHandle app) { run_status_poller(std::move(app), nullptr); }

Status spawn_status_poller(vfw::AppHandle app) {
  // The HTTP client's process-wide set-up (TLS library included) happens here, on the thread
  // that starts the poller, so that the poller's first request never does it concurrently with
  // anything else in the process (a process ending right after start-up, for one).
  platform::init_http();
  return spawn_thread("status-poller", [app = std::move(app)] { status_poller_main(app); });
}

}  // namespace vmr
