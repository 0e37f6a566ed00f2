/*
 * Reads and changes log-on start. The stored setting and the desktop entry are separate: the
 * setting is saved first, and stays saved when changing the entry fails and the command rejects.
 */
#include "app/log_on_commands.hpp"

#include "app/state.hpp"
#include "shell/settings.hpp"

namespace vmr {

void cmd_shell_info(const vfw::Invoke& inv) {
  vfw::App& app = inv.app();
  bool enabled = false;
  if (auto facility = app.facilities().impls.autostart) {
    auto r = facility->is_enabled();
    enabled = r && *r;
  }
  auto channel = app_state(app)->settings.with([](const ShellSettings& s) { return s.update_channel; });
  vfw::Json info = vfw::Json::object();
  info["version"] = app.context().package.version;
  info["os"] = "linux";
  info["autostart"] = enabled;
  info["update_channel"] = channel;
  inv.resolve(std::move(info));
}

void cmd_set_autostart(const vfw::Invoke& inv) {
  auto enabled = inv.required_bool("enabled");
  if (!enabled) return inv.reject(enabled.error());
  vfw::App& app = inv.app();
  // Saving inside the lock keeps changes written in order; the mutex is not recursive, so
  // save_settings must not lock `settings` again.
  app_state(app)->settings.with([&](ShellSettings& s) {
    s.autostart = *enabled;
    save_settings(s, app);
  });
  auto facility = app.facilities().impls.autostart;
  // A missing facility becomes a failed status, so the query after the check has one to ask.
  Status changed = facility ? (*enabled ? facility->enable() : facility->disable())
                            : Status(fail_text("no log-on start facility"));
  if (!changed) return inv.reject(kAutostartChangeFailed);
  auto now = facility->is_enabled();
  inv.resolve(now ? *now : *enabled);
}

}  // namespace vmr
