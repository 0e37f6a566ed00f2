/*
 * Connects two settings commands to the log-on start logic. Each handler takes the settings and
 * the autostart facility from the app, calls the matching function and answers the invoke. The
 * facility is passed as a plain pointer that may be null, which those functions check.
 */
#include "autostart/log_on_commands.hpp"

#include "autostart/log_on_start.hpp"
#include "settings/settings.hpp"
#include "state/state.hpp"

namespace vmr {

namespace {

void cmd_shell_info(const vfw::Invoke& inv) {
  vfw::App& app = inv.app();
  auto channel = app_state(app)->settings.with([](const ShellSettings& s) { return s.update_channel; });
  ShellInfo info = make_shell_info(app.context().package.version, app.facilities().impls.autostart.get(), channel);
  inv.resolve(vfw::Json(to_json(info)));
}

void cmd_set_autostart(const vfw::Invoke& inv, bool enabled) {
  vfw::App& app = inv.app();
  auto state = app_state(app);
  auto answer = set_autostart(
      enabled,
      [&](bool on) {
        // Runs before the facility is touched, so a rejected command still leaves the new choice
        // saved.
        state->settings.with([&](ShellSettings& s) {
          s.autostart = on;
          save_settings(s, app);
        });
      },
      app.facilities().impls.autostart.get());
  if (!answer) return inv.reject(answer.error());
  // Answers with the state that set_autostart reports, which can differ from the requested one.
  inv.resolve(*answer);
}

}  // namespace

std::vector<CommandEntry> log_on_commands() {
  return {
      command("set_autostart", Guard::None, Kind::Sync, cmd_set_autostart, {"enabled"}),
      command("shell_info", Guard::None, Kind::Sync, cmd_shell_info),
  };
}

}  // namespace vmr
