// The web process under a flood of page calls, in the real companion (GTK backend, WebKitGTK),
// for bench/call_flood.sh. The main window shows a page on the console's origin (served by this
// program on the build's console address, so run it inside `unshare -n`) whose script makes the
// console's page calls `desktop_info`, `notify` and `set_badge` in turn, 16 in flight, through
// the framework's bridge, without a pause. As the calls pass each checkpoint the program prints,
// without stopping them:
//
//   companion calls=<n> failed=<refused calls> reloads=<r> calls_per_s=<rate> web_rss_kb=<kB> ui_rss_kb=<kB>
//
// and once the calls have ended and the processes had time to settle, the same line with
// "settled" in place of the count. web_rss_kb is the resident size of the WebKitWebProcess child
// that hosts the page.
//
//   bench_call_flood [--checkpoints 10000,100000] [--settle-ms 3000] [--reload-after N [--gone-ms M]]
//                    [--hidden]
//
// --reload-after N the page reloads itself once after N calls, with its calls in flight, as the
//                  console's fallback script reloads a page; the old page's loops go on calling
//                  for M ms (default 60000), as a page's loops that retry after a failure do
// --hidden         the companion starts hidden: its main window is not in front, so a flood of
//                  `notify` calls is mostly refused ("rate_limited")
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../tools/flood_page.hpp"
#include "app/startup.hpp"
#include "config/app_config.hpp"
#include "framework/gtk/gtk_backend.hpp"
#include "state/state.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds limit,
              std::chrono::milliseconds step = 50ms) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(step);
  }
  return false;
}

// The text after "<key>=" in the main window's address fragment (up to the next "&"), once it is
// there.
std::optional<std::string> fragment_value(const vfw::AppHandle& app, const std::string& key) {
  vfw::Window w = app->get_window("main");
  if (!w) return std::nullopt;
  auto url = w.url();
  if (!url) return std::nullopt;
  const std::string text = url->to_string();
  const auto hash = text.find('#');
  if (hash == std::string::npos) return std::nullopt;
  for (size_t p = hash + 1; p < text.size();) {
    size_t end = text.find('&', p);
    if (end == std::string::npos) end = text.size();
    const std::string part = text.substr(p, end - p);
    if (part.rfind(key + "=", 0) == 0) return part.substr(key.size() + 1);
    p = end + 1;
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<long> checkpoints{10000, 100000};
  int settle_ms = 3000;
  long reload_after = 0, gone_ms = 60000;
  std::vector<std::string> app_args{argv[0]};
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--checkpoints" && i + 1 < argc) {
      checkpoints.clear();
      std::stringstream ss(argv[++i]);
      for (std::string n; std::getline(ss, n, ',');) checkpoints.push_back(std::atol(n.c_str()));
    } else if (a == "--settle-ms" && i + 1 < argc) {
      settle_ms = std::atoi(argv[++i]);
    } else if (a == "--reload-after" && i + 1 < argc) {
      reload_after = std::atol(argv[++i]);
    } else if (a == "--gone-ms" && i + 1 < argc) {
      gone_ms = std::atol(argv[++i]);
    } else if (a == "--hidden") {
      app_args.push_back("--hidden");
    } else {
      std::fprintf(stderr, "bench_call_flood: unknown option %s\n", a.c_str());
      return 2;
    }
  }
  if (checkpoints.empty()) return 2;

  // The console: one page carrying the flood script, on the build's console address.
  auto console = vmr::Url::parse(vmr::kBuiltInConsoleUrl);
  if (!console || !console->port()) {
    std::fprintf(stderr, "bench_call_flood: the build's console address has no port\n");
    return 2;
  }
  httplib::Server server;
  const std::string page = flood::page_html("window.__VELMORA_IPC__.invoke", "null", reload_after, gone_ms);
  server.Get("/.*", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(page, "text/html; charset=utf-8");
  });
  if (!server.bind_to_port(console->host(), *console->port())) {
    std::fprintf(stderr, "bench_call_flood: %s is taken (run inside unshare -n)\n", vmr::kBuiltInConsoleUrl);
    return 1;
  }
  std::thread serving([&] { server.listen_after_bind(); });

  vmr::ShellPlatform platform;
  platform.make_backend = [&] { return make_gtk_backend(&argc, &argv); };
  platform.make_facilities = [] { return make_gtk_facilities(); };
  vmr::set_ui_thread_id(std::this_thread::get_id());
  auto built = vmr::build_shell_app(app_args, platform, vmr::default_setup_env());
  if (!built) {
    std::fprintf(stderr, "bench_call_flood: %s\n", built.error().text().c_str());
    server.stop();
    serving.join();
    return 1;
  }
  vfw::AppHandle app = *built;
  int failures = 0;
  std::thread director([app, checkpoints, settle_ms, &failures, console = *console] {
    auto fail = [&](const std::string& what) {
      std::fprintf(stderr, "bench_call_flood: %s\n", what.c_str());
      ++failures;
      app->request_exit(1);
    };
    const int ui = static_cast<int>(::getpid());
    auto print = [&](const std::string& calls, const flood::Report& r) {
      std::printf("companion calls=%s failed=%ld reloads=%ld calls_per_s=%.0f web_rss_kb=%ld ui_rss_kb=%ld\n",
                  calls.c_str(), r.failed, r.reloads, r.calls_per_s, flood::web_rss_kb(ui), flood::rss_kb(ui));
      std::fflush(stdout);
    };
    // Set-up settles on its first view; then the main window goes to the flood page.
    if (!wait_for([&] { return app->find_managed_state<vmr::Shell>() && app->get_window("main"); }, 60s))
      return fail("set-up did not finish");
    std::this_thread::sleep_for(3s);
    auto target = *vmr::Url::parse(console.to_string());
    target.set_path("/flood");
    (void)app->get_window("main").navigate(target);
    if (!wait_for([&] { return fragment_value(app, "ready").has_value(); }, 60s))
      return fail("the flood page did not load");
    std::this_thread::sleep_for(std::chrono::milliseconds(settle_ms));
    print("0", {});

    std::string counts = "[";
    for (long n : checkpoints) counts += (counts.size() > 1 ? "," : "") + std::to_string(n);
    (void)app->get_window("main").eval("window.__flood.run(" + counts + "])");
    // Each checkpoint is read while the calls go on: the page's address is looked at often.
    for (long n : checkpoints) {
      std::optional<std::string> report;
      if (!wait_for([&] { return (report = fragment_value(app, "at" + std::to_string(n))).has_value(); }, 60min))
        return fail("the page did not reach " + std::to_string(n) + " calls");
      print(std::to_string(n), flood::parse_report(*report));
    }
    std::optional<std::string> done;
    if (!wait_for([&] { return (done = fragment_value(app, "done")).has_value(); }, 10min))
      return fail("the calls did not end");
    // Until a reloaded page's old loops have stopped too, then time to settle.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(done->c_str()) + settle_ms));
    print("settled", {});
    app->request_exit(0);
  });
  const int code = app->run(nullptr);
  director.join();
  server.stop();
  serving.join();
  return failures == 0 ? code : 1;
}
