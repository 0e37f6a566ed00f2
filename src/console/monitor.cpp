/*
 * Probes the console address in a loop and moves the windows between the console and the offline
 * display. Between rounds the loop sleeps on a wake channel, so a retry can cut the wait short.
 * The offline flag, the failure count and the mark for showing the main window again are shared
 * shell state, since other callers can also start the fallback.
 */
#include "console/monitor.hpp"

#include "common/diag.hpp"
#include "common/threads.hpp"
#include "console/console.hpp"
#include "console/probe.hpp"
#include "state/state.hpp"
#include "view/view.hpp"
#include "windows/windows.hpp"

namespace vmr {

std::chrono::seconds next_offline_wait(std::chrono::seconds wait) {
  return std::min(wait * 2, std::chrono::seconds(kLongestOfflineWait));
}

void emit_connectivity(vfw::App& app, bool offline) {
  app.emit_to("local", "shell://connectivity", vfw::Json{{"offline", offline}});
}

void fall_back_offline(vfw::App& app) {
  auto shell = shell_state(app);
  // The exchange lets one caller through per outage; later ones return without repeating the
  // events or hiding windows again.
  if (shell->offline.exchange(true)) return;
  shell_log(kOfflineLine);
  emit_connectivity(app, true);
  emit_view(app, ShellView::offline());
  vfw::Window main = app.get_window("main");
  load_local_page(app);
  if (!main) return;
  auto visible = main.is_visible();
  if (!visible || !*visible) return;
  (void)main.hide();
  shell->reshow_main.store(true);
  show_local_window(app.shared_from_this(), std::nullopt);
}

void recover_from_offline(vfw::App& app) {
  auto shell = shell_state(app);
  shell->offline.store(false);
  shell_log(kRecoveredLine);
  emit_connectivity(app, false);
  // The main window returns only if the fallback hid it; one that was already hidden stays hidden.
  if (!shell->reshow_main.exchange(false)) return;
  if (vfw::Window local = app.get_window("local")) (void)local.hide();
  show_main_window(app);
}

void run_console_monitor(vfw::AppHandle app, std::shared_ptr<WakeChannel> wake, MonitorOptions options) {
  auto shell = shell_state(*app);
  Clock& clock = *options.clock;
  if (!options.probe) {
    options.probe = [url = shell->console_url.to_string(),
                     agent = probe_user_agent(app->context().package.version)] {
      return probe_console(url, agent).reachable;
    };
  }
  std::chrono::seconds backoff = kFirstOfflineWait;
  bool first = true;
  while (!options.stop || !options.stop->load()) {
    if (options.probe()) {
      shell->probe_failures.store(0);
      if (shell->offline.load()) {
        // A successful probe alone does not end the outage. Until the console is entered or the
        // signed-out view is shown, the flag stays set and the waits keep growing.
        if (open_console(*app)) {
          recover_from_offline(*app);
          backoff = kFirstOfflineWait;
        }
      } else if (first) {
        if (!open_console(*app)) fall_back_offline(*app);
      }
    } else {
      // fetch_add returns the count before this failure, hence the 1. The first round falls back
      // at once, as nothing has been shown yet.
      const uint32_t failures = shell->probe_failures.fetch_add(1) + 1;
      if (first || failures >= kFailuresForFallback) fall_back_offline(*app);
    }
    first = false;
    std::chrono::seconds wait = kOnlineProbeWait;
    if (shell->offline.load()) {
      // The current wait is used before it is doubled: a first wait of w is followed by 2w and 4w
      // up to the cap. A wake ends a wait early without resetting this.
      wait = backoff;
      backoff = next_offline_wait(backoff);
    }
    // Tested again so that a stop set during the probe does not sit through a whole wait.
    if (options.stop && options.stop->load()) break;
    (void)wake->wait_for(clock, wait);
  }
}

Status spawn_console_monitor(vfw::AppHandle app, MonitorOptions options) {
  auto wake = std::make_shared<WakeChannel>();
  // Stored before the thread starts; a message sent early stays pending and ends the first wait.
  shell_state(*app)->wake.set(wake);
  options.stop = nullptr;
  return spawn_thread("console-monitor", [app = std::move(app), wake, options = std::move(options)] {
    run_console_monitor(app, wake, options);
  });
}

namespace {

void cmd_connectivity(const vfw::Invoke& inv) {
  inv.resolve(vfw::Json{{"offline", shell_state(inv.app())->offline.load()}});
}

void cmd_retry_connect(const vfw::Invoke& inv) {
  wake_shell(inv.app());
  inv.resolve(nullptr);
}

}  // namespace

std::vector<CommandEntry> console_commands() {
  return {
      command("connectivity", Guard::None, Kind::Sync, cmd_connectivity),
      command("retry_connect", Guard::LocalWindowOrShellPage, Kind::Sync, cmd_retry_connect),
  };
}

}  // namespace vmr
