/*
 * Restores a missing log-on entry, switches the entry on or off, and reports its state to the
 * settings view. reconcile_log_on_start writes only when neither root holds an entry, while
 * set_autostart follows the user's request directly. Both work through the facility they are
 * given, and nothing is kept here between calls.
 */
#include "autostart/log_on_start.hpp"

#include "common/diag.hpp"

namespace vmr {

namespace {

using platform::AutostartRoot;

// Replaces the first {} only; a pattern without one comes back unchanged.
std::string fill(std::string_view pattern, std::string_view value) {
  std::string s(pattern);
  if (auto at = s.find("{}"); at != std::string::npos) s.replace(at, 2, value);
  return s;
}

}  // namespace

void reconcile_log_on_start(const platform::AutostartEntries& entries, vfw::Autostart& facility,
                            const std::string& entry_name, const LogLine& log) {
  auto print = [&](std::string_view line) {
    if (log) log(line);
    else shell_log(line);
  };
  auto failed = [&](const std::string& text) { print(fill(kLogOnCheckFailed, text)); };
  constexpr AutostartRoot kRoots[] = {AutostartRoot::User, AutostartRoot::Machine};

  // 1. Switched off by the user in either root: the user's choice stands.
  for (auto root : kRoots) {
    auto entry = entries.read(root, entry_name);
    // An unreadable root ends the check without writing, since a switched-off entry there could
    // not be ruled out.
    if (!entry) return failed(entry.error().text());
    if (*entry && platform::autostart_switched_off(**entry)) return;
  }
  // 2. Present in either root, whatever it holds: nothing to do.
  for (auto root : kRoots) {
    auto entry = entries.read(root, entry_name);
    if (!entry) return failed(entry.error().text());
    // Even a damaged or outdated entry is left alone; only absence from both roots leads to a
    // write.
    if (*entry) return;
  }
  // 3. Missing everywhere: write it again.
  if (auto written = facility.enable(); !written) return failed(written.error().text());
  print(kLogOnRestored);
}

Result<bool, std::string> set_autostart(bool enabled, const std::function<void(bool)>& store_setting,
                                        vfw::Autostart* facility) {
  // The choice is stored first, so it is kept even when there is no facility or the change fails.
  if (store_setting) store_setting(enabled);
  if (!facility) return fail(std::string(kSetAutostartFailed));
  Status changed = enabled ? facility->enable() : facility->disable();
  if (!changed) return fail(std::string(kSetAutostartFailed));
  auto now = facility->is_enabled();
  // Reports what the facility reads back after the change. If that reading fails, the requested
  // value is returned, because the change itself succeeded.
  return now ? *now : enabled;
}

ShellInfo make_shell_info(std::string version, vfw::Autostart* facility, std::string update_channel) {
  ShellInfo info;
  info.version = std::move(version);
  info.os = "linux";
  if (facility) {
    auto on = facility->is_enabled();
    // A failed reading shows as off, so building the info cannot fail on it.
    info.autostart = on && *on;
  }
  info.update_channel = std::move(update_channel);
  return info;
}

nlohmann::ordered_json to_json(const ShellInfo& info) {
  // The ordered type keeps members in the order they are added; the plain JSON type would sort
  // them by name.
  nlohmann::ordered_json j;
  j["version"] = info.version;
  j["os"] = info.os;
  j["autostart"] = info.autostart;
  j["update_channel"] = info.update_channel;
  return j;
}

}  // namespace vmr
