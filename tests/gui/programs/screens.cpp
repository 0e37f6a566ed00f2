// Screenshots of the embedded local pages in the real host (WebKitGTK, run under Xvfb by
// scripts/screenshots.sh): the local window in its core-starting view, the main window's shell
// page in every phase, and, once the core is ready, the local window's views with the
// simulated core's data: home, jobs, accounts, logs, settings (with a self-test result and
// scrolled to its end), the disconnect dialog and the pairing view that follows it.
//
//   gui_screens <output folder> <suffix>
//
// The core is the simulator (VMR_CORE_BIN), told to announce itself late (VMR_SIM_READY_DELAY_MS)
// so that the starting view can be taken first. Each picture is the window's area of the X
// screen, taken with ImageMagick's `import`. Exits 0 when every picture was written.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "app/startup.hpp"
#include "framework/gtk/gtk_backend.hpp"
#include "gui_support.hpp"
#include "page_probe.hpp"
#include "view/view.hpp"
#include "windows/windows.hpp"
#include "real_app.hpp"
#include "runner.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using guitest::page_holds;
using guitest::page_loaded;
using guitest::page_ready;
using guitest::page_value;
using guitest::x_click;
using guitest::wait_for;

// Writes the window's area of the screen to <dir>/<name>.png.
bool capture(vfw::AppHandle app, const std::string& label, const fs::path& file) {
  vfw::Window w = app->get_window(label);
  if (!w) return false;
  auto pos = w.outer_position();
  auto size = w.inner_size();
  if (!pos || !size) return false;
  std::string cmd = "import -window root -crop " + std::to_string(size->width) + "x" + std::to_string(size->height) +
                    "+" + std::to_string(pos->x) + "+" + std::to_string(pos->y) + " +repage '" + file.string() + "'";
  int rc = std::system(cmd.c_str());
  std::fprintf(stderr, "%s %s\n", rc == 0 ? "wrote" : "FAILED", file.c_str());
  return rc == 0 && fs::exists(file);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: gui_screens <output folder> <suffix>\n");
    guitest::end_program(2);
  }
  const fs::path out = argv[1];
  const std::string suffix = argv[2];
  fs::create_directories(out);
  guitest::start_watchdog(std::chrono::seconds(230), "gui_screens");

  std::vector<std::string> args{argv[0]};
  auto app = guitest::build_real_app(argc, argv, args);
  int failures = 0;

  auto director = [app, out, suffix, &failures] {
    auto shot = [&](const std::string& label, const std::string& name) {
      if (!capture(app, label, out / (name + "-" + suffix + ".png"))) ++failures;
    };
    // Set-up has run once the main window's page is loaded and its script listens, whether the
    // window shows it or (no console answering) has given way to the local window. The first
    // page waits for a whole web engine to start, which on a loaded machine can take most of
    // a minute.
    if (!wait_for([&] { return page_loaded(app, "main", "shell.html", "shell://view"); }, 120s)) {
      std::fprintf(stderr, "the main window did not load its page\n");
      ++failures;
    }
    if (auto w = app->get_window("main")) (void)w.hide();

    // 1. The local window while the core is still starting.
    vmr::show_local_window_now(app, std::string("/"));
    if (!wait_for([&] { return page_ready(app, "local", "index.html", "core://state"); }, 30s)) {
      std::fprintf(stderr, "the local window did not load its page\n");
      ++failures;
    }
    std::this_thread::sleep_for(1500ms);
    shot("local", "local-starting");
    if (auto w = app->get_window("local")) (void)w.hide();

    // 2. The shell page in every phase.
    if (auto w = app->get_window("main")) (void)w.show();
    std::this_thread::sleep_for(500ms);
    const std::pair<const char*, vmr::ShellView> views[] = {
        {"loading", vmr::ShellView::loading()},
        {"offline", vmr::ShellView::offline()},
        {"signed_out", vmr::ShellView::signed_out()},
        {"signed_out-message", vmr::ShellView::signed_out("登录已过期，请重新登录")},
        {"starting", vmr::ShellView::starting()},
        {"waiting", vmr::ShellView::waiting("WDJBMJHT", "https://console.velmora.cn/device", 600)},
        {"cancelled", vmr::ShellView::cancelled("核对码多次输错，这次登录已取消")},
        {"finishing", vmr::ShellView::finishing()},
    };
    for (const auto& [name, view] : views) {
      vmr::emit_view(*app, view);
      std::this_thread::sleep_for(1200ms);
      shot("main", std::string("shell-") + name);
    }
    if (auto w = app->get_window("main")) (void)w.hide();

    // 3. The local window once the core is ready: every view, opened from the sidebar with the
    // pointer, each taken once its content from the core shows.
    vmr::show_local_window_now(app, std::string("/"));
    auto ready = [&](const std::string& expr, const std::string& what) {
      if (!page_holds(app, "local", expr, 40s)) {
        std::fprintf(stderr, "the local window did not show %s\n", what.c_str());
        ++failures;
        return false;
      }
      // The page has drawn a frame since (two animation frames), and transitions have ended.
      static int frame = 0;
      const std::string mark = std::to_string(++frame);
      (void)page_value(app, "local",
                       "requestAnimationFrame(() => requestAnimationFrame(() => { window.__shotFrame = " + mark + "; }))");
      if (!page_holds(app, "local", "window.__shotFrame === " + mark, 10s)) {
        std::fprintf(stderr, "the local window drew no frame for %s\n", what.c_str());
        ++failures;
        return false;
      }
      std::this_thread::sleep_for(1500ms);
      return true;
    };
    auto open = [&](const std::string& label) {
      if (!x_click(app, "local", "nav button", label)) ++failures;
      (void)std::system("xdotool mousemove 0 0");
    };
    if (ready("document.querySelector('[data-job]') !== null && document.querySelectorAll('main button').length > 3", "home"))
      shot("local", "local-home");
    open("任务");
    if (ready("document.querySelectorAll('main [data-job]').length >= 4", "the jobs")) shot("local", "local-jobs");
    open("账号");
    if (ready("document.querySelectorAll('[data-account]').length === 6", "the accounts")) shot("local", "local-accounts");
    open("日志");
    if (ready("document.querySelectorAll('[data-log-box] li[data-level]').length >= 11", "the logs"))
      shot("local", "local-logs");
    open("设置");
    if (ready("document.querySelector('main')?.textContent.includes('已用 ')", "the settings"))
      shot("local", "local-settings");
    if (!x_click(app, "local", "main button", "开始检查")) ++failures;
    (void)std::system("xdotool mousemove 0 0");
    if (ready("document.querySelector('[data-self-test]') !== null", "the self-test's result"))
      shot("local", "local-settings-checked");
    (void)page_value(app, "local", "document.querySelector('main').scrollTop = 100000");
    if (ready("document.querySelector('main').scrollTop > 0", "the end of the settings"))
      shot("local", "local-settings-end");
    if (!x_click(app, "local", "main button", "断开这台电脑")) ++failures;
    if (ready("document.querySelector('[role=\"alertdialog\"]') !== null", "the disconnect dialog"))
      shot("local", "local-disconnect-dialog");
    if (!x_click(app, "local", "[role=\"alertdialog\"] button", "断开这台电脑")) ++failures;
    (void)std::system("xdotool mousemove 0 0");
    if (ready("document.querySelector('[data-pairing-code]') !== null && document.querySelector('[data-sonner-toast]') === null",
              "the pairing code"))
      shot("local", "local-pairing");
    app->request_exit(failures == 0 ? 0 : 1);
  };
  guitest::run_and_end(app, director, {});
}
