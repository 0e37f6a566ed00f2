// Page call round trips in the real companion (GTK backend, WebKitGTK, the core simulator as
// the core), for bench/run.sh. Prints:
//   page_call_ms     mean of N `shell_view` calls in a row from shell.html (page → native → page)
//   local_page_call_ms  mean of N `core_state` calls in a row from index.html, after a first
//                    round of N that is not counted (a synchronous command in the local window's
//                    page: the page's and WebKit's share of a core_call)
//   core_call_ms     mean of N `core_call` GET /v1/status in a row from index.html
//   core_call_over_page_call_ms  core_call_ms − local_page_call_ms: the native side's share
//   direct_ms        mean of N GET /v1/status sent by the native side straight to the core
//
//   bench_page_calls [N]      (default 300; run under an X display with VMR_CORE_BIN set)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "app/startup.hpp"
#include "core/core_client.hpp"
#include "framework/gtk/gtk_backend.hpp"
#include "state/state.hpp"
#include "windows/windows.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

bool page_ready(const vfw::AppHandle& app, const std::string& label, const std::string& page, const char* event) {
  vfw::Window w = app->get_window(label);
  if (!w) return false;
  auto url = w.url();
  return url && url->to_string().find(page) != std::string::npos && app->listening(label, event);
}

// Runs `calls` (a script expression giving a promise) n times in a row in the window's page; the
// page puts the mean time into its address fragment, which is read back.
std::optional<double> time_in_page(const vfw::AppHandle& app, const std::string& label, const std::string& call, int n) {
  static int round = 0;
  const std::string mark = "bench" + std::to_string(++round) + "=";
  vfw::Window w = app->get_window(label);
  if (!w) return std::nullopt;
  const std::string script = "(async () => { const ipc = window.__VELMORA_IPC__; const n = " + std::to_string(n) +
                             "; const t = performance.now(); for (let i = 0; i < n; i++) await " + call +
                             "; location.hash = '#/?" + mark + "' + ((performance.now() - t) / n); })();";
  if (!w.eval(script)) return std::nullopt;
  std::optional<double> out;
  wait_for(
      [&] {
        auto url = w.url();
        if (!url) return false;
        const std::string text = url->to_string();
        auto p = text.find(mark);
        if (p == std::string::npos) return false;
        out = std::atof(text.c_str() + p + mark.size());
        return true;
      },
      120s);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::max(1, std::atoi(argv[1])) : 300;
  vmr::ShellPlatform platform;
  platform.make_backend = [&] { return make_gtk_backend(&argc, &argv); };
  platform.make_facilities = [] { return make_gtk_facilities(); };
  vmr::set_ui_thread_id(std::this_thread::get_id());
  auto built = vmr::build_shell_app({argv[0]}, platform, vmr::default_setup_env());
  if (!built) {
    std::fprintf(stderr, "bench_page_calls: %s\n", built.error().text().c_str());
    return 1;
  }
  vfw::AppHandle app = *built;
  int failures = 0;
  std::thread director([app, n, &failures] {
    auto fail = [&](const char* what) {
      std::fprintf(stderr, "bench_page_calls: %s\n", what);
      ++failures;
    };
    if (!wait_for([&] { return page_ready(app, "main", "shell.html", "shell://view"); }, 60s)) {
      fail("the main window did not show shell.html");
    } else if (auto ms = time_in_page(app, "main", "ipc.invoke('shell_view')", n)) {
      std::printf("page_call_ms=%.4f\n", *ms);
    } else {
      fail("no page call figure");
    }
    vmr::show_local_window_now(app, std::string("/"));
    auto link = vmr::app_state(*app)->core_link;
    const bool core_up = wait_for(
        [&] { return page_ready(app, "local", "index.html", "core://state") &&
                     static_cast<bool>(vmr::core_request(*link, "GET", "/v1/status", std::nullopt, 5)); },
        60s);
    if (!core_up) {
      fail("the local window or the core did not come up");
    } else {
      // The page has just been opened and is still settling (its first renders, its first
      // loads): a round of calls first, whose time is not counted, so that its start-up work
      // is not charged to the calls.
      (void)time_in_page(app, "local", "ipc.invoke('core_state')", n);
      std::optional<double> page_ms = time_in_page(app, "local", "ipc.invoke('core_state')", n);
      if (page_ms) std::printf("local_page_call_ms=%.4f\n", *page_ms);
      else fail("no local page call figure");
      if (auto ms = time_in_page(app, "local", "ipc.invoke('core_call', {method: 'GET', path: '/v1/status', body: null})", n)) {
        std::printf("core_call_ms=%.4f\n", *ms);
        // What core_call adds to a page call of the same page: set against the direct request.
        if (page_ms) std::printf("core_call_over_page_call_ms=%.4f\n", *ms - *page_ms);
      } else {
        fail("no core_call figure");
      }
      const auto t = Clock::now();
      for (int i = 0; i < n; ++i)
        if (!vmr::core_request(*link, "GET", "/v1/status", std::nullopt, 15)) {
          fail("a direct request failed");
          break;
        }
      std::printf("direct_ms=%.4f\n", std::chrono::duration<double, std::milli>(Clock::now() - t).count() / n);
    }
    std::fflush(stdout);
    app->request_exit(failures == 0 ? 0 : 1);
  });
  const int code = app->run(nullptr);
  director.join();
  return failures == 0 ? code : 1;
}
