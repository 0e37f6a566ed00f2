// Idle cost of each settled view of the real companion (GTK backend, WebKitGTK, the core
// simulator as the core), for bench/views_idle.sh. The program starts as the companion does,
// lets the main window settle and measures it, then opens the local window at each route in
// turn, lets it settle and measures it. Prints for each view V:
//   V_cpu_ui_pct, V_cpu_web_pct       CPU share of this process and of its web processes
//   V_wakeups_ui_s, V_wakeups_web_s   context switches per second (voluntary and involuntary,
//                                     summed over threads) of the same
// and on standard error the threads of this process that woke most in that view.
//
//   bench_views_idle [--settle S] [--idle S] [--main NAME] [--routes r1,r2,...]
//
//   --main    the name under which the main window's view is reported (default main); "-"
//             leaves the main window's view out
//   --routes  the local window's routes to measure (default /,/jobs,/accounts,/logs,/settings;
//             "-" for none); each is reported as local_<route without "/", or home>
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/startup.hpp"
#include "framework/gtk/gtk_backend.hpp"
#include "state/state.hpp"
#include "windows/windows.hpp"
#include "../tools/proc_sample.hpp"

namespace {

using namespace procfs;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// This process's web processes: its children named by WebKit.
std::vector<int> web_processes() {
  std::vector<int> out;
  const int self = getpid();
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      const int pid = std::atoi(e->d_name);
      if (pid <= 0) continue;
      std::string stat = read_all("/proc/" + std::to_string(pid) + "/stat");
      auto close = stat.rfind(')');
      if (close == std::string::npos || stat.find("(WebKitWebProces") == std::string::npos) continue;
      std::istringstream rest(stat.substr(close + 2));
      std::string state, ppid;
      rest >> state >> ppid;
      if (std::atoi(ppid.c_str()) == self) out.push_back(pid);
    }
    closedir(d);
  }
  return out;
}

void measure(const std::string& view, double idle_s) {
  const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
  const int self = getpid();
  const std::vector<int> webs = web_processes();
  Sample ui_a = sample(self);
  std::map<int, Sample> web_a;
  for (int p : webs) web_a[p] = sample(p);
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(idle_s));
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  Sample ui_b = sample(self);
  double web_ticks = 0, web_switches = 0;
  for (int p : webs) {
    Sample b = sample(p);
    web_ticks += static_cast<double>(b.ticks - web_a[p].ticks);
    web_switches += static_cast<double>(switches_between(web_a[p], b));
  }
  // This thread woke once to end the period; it is not the program's.
  const double ui_switches = static_cast<double>(switches_between(ui_a, ui_b)) - 1;
  std::printf("%s_cpu_ui_pct=%.3f\n%s_cpu_web_pct=%.3f\n", view.c_str(),
              100.0 * static_cast<double>(ui_b.ticks - ui_a.ticks) / hz / secs, view.c_str(),
              100.0 * web_ticks / hz / secs);
  std::printf("%s_wakeups_ui_s=%.2f\n%s_wakeups_web_s=%.2f\n", view.c_str(), ui_switches / secs, view.c_str(),
              web_switches / secs);
  std::fflush(stdout);
  std::vector<std::pair<long, std::string>> top;
  for (auto& [tid, later] : ui_b.threads)
    if (auto it = ui_a.threads.find(tid); it != ui_a.threads.end() && later.second > it->second.second)
      top.emplace_back(later.second - it->second.second, later.first);
  std::sort(top.rbegin(), top.rend());
  std::string line = "views_idle: " + view + ": UI threads awake:";
  for (size_t i = 0; i < top.size() && i < 6; ++i) line += " " + top[i].second + " " + std::to_string(top[i].first);
  std::fprintf(stderr, "%s\n", line.c_str());
}

std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> out;
  if (s == "-") return out;
  std::stringstream ss(s);
  for (std::string part; std::getline(ss, part, ',');)
    if (!part.empty()) out.push_back(part);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  double settle = 10, idle = 20;
  std::string main_name = "main";
  std::vector<std::string> routes = {"/", "/jobs", "/accounts", "/logs", "/settings"};
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--settle") settle = std::atof(argv[i + 1]);
    else if (a == "--idle") idle = std::atof(argv[i + 1]);
    else if (a == "--main") main_name = argv[i + 1];
    else if (a == "--routes") routes = split(argv[i + 1]);
    else {
      std::fprintf(stderr, "bench_views_idle: unknown option %s\n", a.c_str());
      return 2;
    }
  }
  int gtk_argc = 1;
  char** gtk_argv = argv;
  vmr::ShellPlatform platform;
  platform.make_backend = [&] { return make_gtk_backend(&gtk_argc, &gtk_argv); };
  platform.make_facilities = [] { return make_gtk_facilities(); };
  vmr::set_ui_thread_id(std::this_thread::get_id());
  auto built = vmr::build_shell_app({argv[0]}, platform, vmr::default_setup_env());
  if (!built) {
    std::fprintf(stderr, "bench_views_idle: %s\n", built.error().text().c_str());
    return 1;
  }
  vfw::AppHandle app = *built;
  int failures = 0;
  std::thread director([app, settle, idle, main_name, routes, &failures] {
    auto page_is = [&](const char* label, const std::string& text) {
      vfw::Window w = app->get_window(label);
      if (!w) return false;
      auto url = w.url();
      return url && url->to_string().find(text) != std::string::npos;
    };
    // Set-up has run once the main window shows a page.
    if (!wait_for([&] { return page_is("main", ".html") || page_is("main", "http"); }, 60s)) {
      std::fprintf(stderr, "bench_views_idle: the main window showed no page\n");
      app->request_exit(1);
      return;
    }
    if (main_name != "-") {
      std::this_thread::sleep_for(std::chrono::duration<double>(settle));
      measure(main_name, idle);
    }
    for (const auto& route : routes) {
      vmr::show_local_window_now(app, route);
      const std::string hash = route == "/" ? "index.html" : "#" + route;
      if (!wait_for([&] { return page_is("local", hash); }, 60s)) {
        std::fprintf(stderr, "bench_views_idle: the local window did not reach %s\n", route.c_str());
        ++failures;
        continue;
      }
      std::this_thread::sleep_for(std::chrono::duration<double>(settle));
      std::string name = route.substr(1);
      std::replace(name.begin(), name.end(), '/', '_');
      measure("local_" + (name.empty() ? std::string("home") : name), idle);
    }
    app->request_exit(failures == 0 ? 0 : 1);
  });
  const int code = app->run(nullptr);
  director.join();
  return failures == 0 ? code : 1;
}
