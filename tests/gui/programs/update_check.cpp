// GUI test (real WebKitGTK under Xvfb, the core simulator as the core, the web-service simulator
// as the update server): the local window's settings view checks for an update with
// check_update and shows the channel's release; the found update waits in the pending slot.
// Arguments: the simulator's manifest address and the Base64 verification key.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "state/state.hpp"
#include "gui_support.hpp"
#include "real_app.hpp"
#include "windows/windows.hpp"
#include "updates/updates.hpp"

namespace {

using namespace std::chrono_literals;
using guitest::page_ready;
using guitest::wait_for;

// The page answers a yes/no script expression by putting "?probe=<n>" into its fragment.
bool page_says(vfw::AppHandle app, const std::string& expr, std::chrono::milliseconds limit) {
  static int n = 0;
  const std::string mark = "probe=" + std::to_string(++n);
  return wait_for(
      [&] {
        vfw::Window w = app->get_window("local");
        if (!w) return false;
        (void)w.eval("try { if (" + expr + ") location.hash = '#/settings?" + mark + "'; } catch (e) {}");
        std::this_thread::sleep_for(150ms);
        auto url = w.url();
        return url && url->to_string().find(mark) != std::string::npos;
      },
      limit);
}

std::string has_text(const std::string& text) { return "document.body.innerText.includes('" + text + "')"; }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: gui_update_check MANIFEST_URL PUBKEY\n");
    return 2;
  }
  guitest::start_watchdog(std::chrono::seconds(150), "gui_update_check");
  vmr::update_env().endpoint = argv[1];
  vmr::update_env().pubkey = argv[2];
  guitest::Checks checks;
  std::vector<std::string> args{argv[0], "--hidden"};
  auto app = guitest::build_real_app(argc, argv, args);

  std::thread director([app, &checks] {
    // Set-up has run once the shared state exists.
    if (!wait_for([&] { return app->find_managed_state<vmr::AppState>() != nullptr; }, 40s)) {
      checks.check(false, "set-up ran");
      app->request_exit(1);
      return;
    }
    vmr::show_local_window_now(app, std::string("/settings"));
    checks.check(wait_for([&] { return page_ready(app, "local", "index.html", "core://state"); }, 40s),
                 "the local window shows index.html");
    checks.check(page_says(app, has_text("检查更新") + " && " + has_text("有新版本时会提醒你，更新后自动重启。"), 60s),
                 "the settings view shows the update row before any check");
    checks.check(!vmr::app_state(*app)->pending_update.get(), "nothing is pending before the check");
    (void)app->get_window("local").eval(
        "[...document.querySelectorAll('button')].find(b => b.innerText.includes('检查更新')).click()");
    checks.check(page_says(app, has_text("有新版本 0.3.7。") + " && " + has_text("更新并重启"), 60s),
                 "check_update found 0.3.7 and the row offers to install it");
    auto pending = vmr::app_state(*app)->pending_update.get();
    checks.check(pending && pending->release.version == "0.3.7", "the found update waits in the pending slot");
    app->request_exit(checks.failures() == 0 ? 0 : 1);
  });
  int code = app->run(nullptr);
  director.join();
  if (checks.failures() == 0 && code == 0) std::printf("OK update check\n");
  return checks.failures() == 0 && code == 0 ? 0 : 1;
}
