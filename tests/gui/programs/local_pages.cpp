// GUI test (real WebKitGTK under Xvfb, the core simulator as the core): the companion's main
// window renders shell.html and follows "shell://view"; the local window renders index.html,
// shows the core-starting view while the core starts, and the sidebar layout once its status
// requests reach the core through core_call. The pages report what they show by writing it
// into their address fragment (read back with Window::url), so nothing test-only is built in.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "app/startup.hpp"
#include "framework/gtk/gtk_backend.hpp"
#include "gui_support.hpp"
#include "view/view.hpp"
#include "windows/windows.hpp"
#include "real_app.hpp"
#include "runner.hpp"

namespace {

using namespace std::chrono_literals;

using guitest::page_ready;
using guitest::wait_for;

// Asks the page a yes/no question (a script expression) until it answers yes or time runs out.
// The page answers by putting "?probe=<n>" into its fragment, which its routes ignore.
bool page_says(vfw::AppHandle app, const std::string& label, const std::string& expr, std::chrono::milliseconds limit) {
  static int n = 0;
  const std::string mark = "probe=" + std::to_string(++n);
  return wait_for(
      [&] {
        vfw::Window w = app->get_window(label);
        if (!w) return false;
        (void)w.eval("try { if (" + expr + ") location.hash = '#/?" + mark + "'; } catch (e) {}");
        std::this_thread::sleep_for(150ms);
        auto url = w.url();
        return url && url->to_string().find(mark) != std::string::npos;
      },
      limit);
}

std::string has_text(const std::string& text) { return "document.body.innerText.includes('" + text + "')"; }

}  // namespace

int main(int argc, char** argv) {
  guitest::start_watchdog(std::chrono::seconds(150), "gui_local_pages");
  guitest::Checks checks;
  std::vector<std::string> args{argv[0]};
  auto app = guitest::build_real_app(argc, argv, args);

  auto director = [app, &checks] {
    // The first page waits for a whole web engine to start: on a loaded two-core machine that
    // alone can take most of a minute. The limits are upper bounds; the watchdog catches a hang.
    checks.check(wait_for([&] { return page_ready(app, "main", "shell.html", "shell://view"); }, 120s),
                 "the main window shows shell.html and listens to shell://view");
    checks.check(page_says(app, "main", "document.querySelector('[data-phase]') !== null", 10s),
                 "shell.html rendered under the content security policy");
    vmr::emit_view(*app, vmr::ShellView::signed_out("会话已失效"));
    checks.check(page_says(app, "main", has_text("登录Velmora") + " && " + has_text("会话已失效") + " && " +
                                            has_text("在浏览器中登录"), 10s),
                 "shell.html shows a signed_out view sent as an event");

    vmr::show_local_window_now(app, std::string("/"));
    checks.check(wait_for([&] { return page_ready(app, "local", "index.html", "core://state"); }, 90s),
                 "the local window shows index.html and listens to core://state");
    checks.check(page_says(app, "local", has_text("正在启动…"), 10s), "index.html shows the starting view while the core starts");
    checks.check(page_says(app, "local",
                           "document.querySelector('nav button[aria-current=\"page\"]') !== null && " +
                               has_text("Velmora · 这台电脑") + " && document.querySelector('[data-overall]') !== null",
                           60s),
                 "index.html shows the sidebar layout with the core's status (core_call reached the simulator)");
    app->request_exit(checks.failures() == 0 ? 0 : 1);
  };
  guitest::run_and_end(app, director, {.checks = &checks, .passed_line = "OK local pages"});
}
