/*
 * Answers four page commands: it describes the app and its core, shows toasts, renews the sign-in
 * and opens the local window. The JSON builders and text filters work from their arguments, and
 * the handlers near the end collect the live state and feed it to them. A notify passes the title
 * lookup, text cleaning, focus test, duplicate test and shared limit in that order, and only a
 * toast that was started is remembered. The two asynchronous commands do their work on the
 * blocking pool and turn its outcome, exceptions included, into one answer.
 */
#include "bridge/bridge.hpp"

#include <algorithm>

#include <exception>

#include "common/diag.hpp"
#include "common/threads.hpp"
#include "config/app_config.hpp"
#include "core/core_link.hpp"
#include "notify/notify.hpp"
#include "notify/notify_open.hpp"
#include "platform/utf8.hpp"
#include "routes/routes.hpp"
#include "state/state.hpp"
#include "windows/windows.hpp"

namespace vmr {

namespace {

using Json = vfw::Json;

// An absent key and a value of another type both give null, so an unexpected status reply does not
// make the summary throw.
Json text_or_null(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? *it : Json(nullptr);
}

uint64_t array_size(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_array() ? it->size() : 0;
}

// Decodes one UTF-8 scalar at `i` (valid input), advancing `i`.
uint32_t next_scalar(std::string_view s, size_t& i) {
  // The lead byte alone gives the length and nothing checks the bounds, which is why the text has
  // to be validated first. For the bytes E5 BC 80, cp goes from 0x05 to 0x17C to 0x5F00.
  unsigned char c = static_cast<unsigned char>(s[i]);
  int len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return cp;
}

}  // namespace

// ---------------------------------------------------------------- desktop_info

Json local_summary(const CoreState& core, const std::optional<Json>& last_status) {
  const bool ready = core.phase == CorePhase::ready && last_status.has_value();
  Json local = Json::object();
  // A ready core whose last reply is not an object still reports ready as true, with the other
  // members at their empty values. Both branches write the same keys, so the page finds them in
  // either case.
  if (!ready || !last_status->is_object()) {
    local["ready"] = ready;
    local["state"] = nullptr;
    local["state_label"] = nullptr;
    local["paired"] = false;
    local["device_name"] = nullptr;
    local["waiting_for_you"] = 0;
    local["attention"] = 0;
    local["inflight"] = 0;
    return local;
  }
  const Json& s = *last_status;
  Json state = text_or_null(s, "state");
  bool paired = false;
  if (state.is_string()) {
    const auto& t = state.get_ref<const std::string&>();
    // Pairing is decided by exclusion: a state text other than these three counts as paired, even
    // one this code does not know. A missing or non-text state leaves it false.
    paired = t != "pairing" && t != "revoked" && t != "unpaired";
  }
  Json device_name = nullptr;
  if (auto d = s.find("device"); d != s.end() && d->is_object()) device_name = text_or_null(*d, "name");
  uint64_t inflight = 0;
  if (auto f = s.find("inflight"); f != s.end() && f->is_number_integer()) {
    // Signed and unsigned integers are read separately because a negative number would wrap to a
    // huge count in the cast; -1 leaves inflight at 0.
    if (f->is_number_unsigned()) inflight = f->get<uint64_t>();
    else if (f->get<int64_t>() >= 0) inflight = static_cast<uint64_t>(f->get<int64_t>());
  }
  local["ready"] = true;
  local["state"] = state;
  local["state_label"] = text_or_null(s, "state_label");
  local["paired"] = paired;
  local["device_name"] = device_name;
  local["waiting_for_you"] = array_size(s, "waiting_for_you");
  local["attention"] = array_size(s, "attention");
  local["inflight"] = inflight;
  return local;
}

Json desktop_info_value(const CoreState& core, const std::optional<Json>& last_status, const std::string& version,
                        const DeviceDescription& device) {
  Json info = Json::object();
  info["bridge_version"] = 1;
  // This list is written by hand and not taken from the command table, so a command added or
  // removed elsewhere has to be changed here too before the page learns of it.
  info["commands"] = Json::array({"desktop_info", "open_external", "reauth", "set_badge", "notify", "open_local",
                                  "sign_out", "reference_fetch", "reference_fetch_status", "reference_fetch_image",
                                  "reference_fetch_cancel", "account_login", "account_login_status",
                                  "account_login_cancel"});
  info["features"] = Json::array({"notify_open"});
  info["app_version"] = version;
  info["version"] = version;
  info["os"] = "linux";
  info["os_version"] = device.os_version;
  info["hostname"] = device.hostname;
  info["arch"] = device.arch;
  info["local"] = local_summary(core, last_status);
  return info;
}

// ---------------------------------------------------------------- notify

std::optional<std::string> notify_title(std::string_view kind) {
  if (kind == "info") return std::string("Velmora");
  if (kind == "login") return std::string("账号登录");
  if (kind == "failure" || kind == "failed") return std::string("需要处理");
  if (kind == "review") return std::string("待审核");
  if (kind == "publish") return std::string("发布");
  if (kind == "waiting") return std::string("等你操作");
  return std::nullopt;
}

std::optional<std::string> clean_notify_text(std::string_view text) {
  // The check comes first because next_scalar reads continuation bytes without testing them.
  if (!platform::is_valid_utf8(text)) return std::nullopt;
  std::string_view trimmed = platform::trim_unicode_space(text);
  std::string out;
  size_t count = 0;
  for (size_t i = 0; i < trimmed.size();) {
    size_t start = i;
    uint32_t cp = next_scalar(trimmed, i);
    // Line breaks and tabs inside the text go as well, with nothing put in their place: "a\nb"
    // becomes "ab".
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) continue;  // control characters
    out.append(trimmed.substr(start, i - start));
    ++count;
  }
  // The limit counts the scalars that were kept, not bytes, so 200 Chinese characters of three
  // bytes each still pass.
  if (out.empty() || count > 200) return std::nullopt;
  return out;
}

bool allow_notify(Clock::TimePoint now) {
  return process_values().notify_limiter.with([&](std::vector<Clock::TimePoint>& accepted) {
    // Oldest first: drop from the front until the first entry younger than 60 s (one whose
    // time lies after now counts as young).
    auto young = std::find_if(accepted.begin(), accepted.end(),
                              [&](auto t) { return t > now || now - t < std::chrono::seconds(60); });
    // When no entry is young, the search ends at end() and the whole list is cleared.
    accepted.erase(accepted.begin(), young);
    // With entries at 0, 10, 20, 30, 40 and 50 s, a call at 59 s is refused, while at 60 s the
    // first entry has been dropped and the call passes. A refusal is not recorded, so repeated
    // attempts do not lengthen the wait.
    if (accepted.size() >= 6) return false;
    accepted.push_back(now);
    return true;
  });
}

std::optional<std::string> sanitize_notification_route(const std::optional<std::string>& route) {
  if (!route || !platform::is_valid_utf8(*route)) return std::nullopt;
  // Blanks around the route are not part of it.
  const std::string trimmed(platform::trim_unicode_space(*route));
  if (trimmed.empty()) return std::nullopt;
  return sanitize_route(trimmed);
}

void remember_notification_route(std::optional<std::string> route, Clock::TimePoint now) {
  LastNotification n;
  // Routed even without a route: a later focus of the main window still brings the console
  // forward for it.
  n.kind = LastNotification::Kind::Routed;
  n.route = std::move(route);
  n.shown_at = now;
  process_values().last_notification.set(std::move(n));
}

Status show_notify_toast(vfw::AppHandle app, std::string title, std::string body, std::optional<std::string> route) {
  auto notifier = app->facilities().impls.notifier;
  if (!notifier) return fail_text("no notification facility");
  vfw::Notification n;
  n.title = std::move(title);
  n.body = std::move(body);
  // A click opens the route through the notification-open handling.
  n.on_click = notification_click_action(app, std::move(route));
  // The thread holds its own notifier handle and notification, since this call returns without
  // waiting for it.
  return spawn_thread("notify-toast", [notifier, n = std::move(n)] {
    if (auto st = notifier->show(n); !st) shell_log("通知没弹出来：" + st.error().text());
  });
}

// ---------------------------------------------------------------- open_local

std::string normalize_local_route(const std::optional<std::string>& route) {
  // Only a fixed set of routes comes out of here, and whatever does not match falls back to "/".
  // Empty pieces are ignored: "accounts//ab_1/" becomes "/accounts/ab_1", while "/jobs/7" has a
  // piece too many and becomes "/".
  if (!route) return "/";
  std::string_view rest = *route;
  if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  std::vector<std::string_view> pieces;
  size_t start = 0;
  // start equals the size for an empty text or after a trailing slash; that round finds no piece
  // and moves start past the end, which stops the loop.
  while (start <= rest.size()) {
    size_t slash = rest.find('/', start);
    if (slash == std::string_view::npos) slash = rest.size();
    if (slash > start) pieces.push_back(rest.substr(start, slash - start));
    start = slash + 1;
  }
  if (pieces.empty()) return "/";
  if (pieces.size() == 1) {
    for (const char* name : {"jobs", "logs", "home", "accounts", "settings"})
      if (pieces[0] == name) return "/" + std::string(pieces[0]);
    return "/";
  }
  if (pieces.size() == 2 && pieces[0] == "accounts") {
    std::string_view id = pieces[1];
    bool ok = !id.empty() && id.size() <= 64;
    // The ASCII test stands before isalnum, whose answer for higher bytes depends on the locale.
    for (unsigned char c : id) ok = ok && c < 0x80 && (std::isalnum(c) || c == '-' || c == '_');
    if (ok) return "/accounts/" + std::string(id);
  }
  return "/";
}

// ---------------------------------------------------------------- commands

namespace {

void cmd_desktop_info(const vfw::Invoke& inv) {
  auto state = app_state(inv.app());
  CoreState core;
  if (state->core_link) core = core_state_snapshot(*state->core_link);
  // The core state and the last status are read in separate steps and may stem from slightly
  // different moments; local_summary copes with every pairing of the two.
  std::optional<Json> status = state->last_status.get();
  inv.resolve(desktop_info_value(core, status, kVersion, hooks_of<BridgeHooks>(inv.app()).device_info()));
}

// A query that fails counts as not focused or not visible, so in doubt the toast is shown.
bool main_window_focused_and_visible(vfw::App& app) {
  vfw::Window main = app.get_window("main");
  if (!main) return false;
  auto focused = main.is_focused();
  if (!focused || !*focused) return false;
  auto visible = main.is_visible();
  return visible && *visible;
}

void cmd_notify(const vfw::Invoke& inv, std::string kind, std::string text, std::optional<std::string> route) {
  auto title = notify_title(kind);
  if (!title) return inv.reject(command_error("invalid"));
  auto body = clean_notify_text(text);
  if (!body) return inv.reject(command_error("invalid"));
  vfw::App& app = inv.app();
  // A user who already has the console in front gets no toast, yet the call succeeds. Returning
  // here also keeps such calls from using up the limits below.
  if (main_window_focused_and_visible(app)) return inv.resolve(nullptr);

  const auto now = real_clock().now();
  // The key uses the cleaned text, so texts that differ only in outer blanks or control characters
  // are duplicates, while the same text under another kind is not.
  const std::string key = kind + ":" + *body;
  bool fresh = app_state(app)->recent_notifications.with(
      [&](RecentNotifications& recent) { return should_notify_text(recent, key, now); });
  if (!fresh) return inv.reject(command_error("rate_limited"));
  // Asked after the duplicate test, so that a repeated text does not take one of the six places in
  // the shared limit.
  if (!allow_notify(now)) return inv.reject(command_error("rate_limited"));

  // A refused route does not stop the notification, which then goes out without one.
  auto clean_route = sanitize_notification_route(route);
  // clean_route is copied here because the record below still needs it. When the toast cannot
  // start, the previous record stays in place.
  if (!show_notify_toast(inv.app_handle(), *title, *body, clean_route)) return inv.reject(command_error("unavailable"));
  remember_notification_route(std::move(clean_route), now);
  inv.resolve(nullptr);
}

vfw::Task reauth_task(vfw::Invoke inv, bool interactive) {
  vfw::AppHandle app = inv.app_handle();
  // Blocking work: nothing below runs on a runtime worker. The awaiter is a named variable
  // (see core_call_task).
  auto work = inv.app().runtime().blocking([app, interactive]() -> std::string {
    // The returned text is empty for success and otherwise the CommandError code for the page.
    // Exceptions are caught inside the work so that the page still gets an answer.
    try {
      const BridgeHooks& hooks = hooks_of<BridgeHooks>(*app);
      if (interactive) {
        // This road gives back no result, so resolving with true means only that it ended without
        // throwing.
        hooks.reauth_interactive(app);
        return "";
      }
      auto r = hooks.reauth_silent(app);
      if (r) return "";
      if (r.error() == "signed_out") return "signed_out";
      if (r.error() == "too_frequent") return "rate_limited";
      return "unavailable";
    } catch (...) {
      return "unavailable";
    }
  });
  std::string code = co_await work;
  if (code.empty()) inv.resolve(true);
  else inv.reject(command_error(code));
}

// An absent or null argument takes the silent road.
void cmd_reauth(const vfw::Invoke& inv, std::optional<bool> interactive) { reauth_task(inv, interactive.value_or(false)); }

vfw::Task open_local_task(vfw::Invoke inv, std::string route) {
  vfw::AppHandle app = inv.app_handle();
  auto work = inv.app().runtime().blocking([app, route]() -> bool {
    try {
      show_local_window_now(app, route);
      return true;
    } catch (...) {
      return false;
    }
  });
  bool done = co_await work;
  if (done) inv.resolve(nullptr);
  else inv.reject(command_error("unavailable"));
}

void cmd_open_local(const vfw::Invoke& inv, std::optional<std::string> route) {
  // The route is normalised before the task starts, so the window code never sees the page's raw
  // text.
  open_local_task(inv, normalize_local_route(route));
}

}  // namespace

// Names are matched by position to the parameters after inv. kind and text are both strings, so
// swapping their names would compile and silently exchange the values.
std::vector<CommandEntry> bridge_commands() {
  return {
      command("desktop_info", Guard::Console, Kind::Sync, cmd_desktop_info),
      command("notify", Guard::Console, Kind::Sync, cmd_notify, {"kind", "text", "route"}),
      command("reauth", Guard::Console, Kind::Async, cmd_reauth, {"interactive"}),
      command("open_local", Guard::ShellPageOrConsole, Kind::Async, cmd_open_local, {"route"}),
  };
}

}  // namespace vmr
