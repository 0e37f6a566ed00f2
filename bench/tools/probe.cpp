// Starts one program under the X display and measures it from outside, the same way for the
// companion and for the floor:
//   mapped_ms    start → its first top-level window is mapped
//   painted_ms   start → that window first shows more than one colour (the page has painted)
//   rss_*_kb     resident memory of the program (ui) and of its WebKit helpers, after settling
//   cpu_*_pct, wakeups_*_s   CPU share and context switches per second over an idle period
//   quit_ms      SIGTERM → the program has exited
// Output: one "name=value" line per figure on standard output.
//
//   probe [--hidden] [--settle S] [--idle S] -- program [args...]
//
// With --hidden no window is waited for (the program is started without one).
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "proc_sample.hpp"

namespace {

using namespace procfs;

using Clock = std::chrono::steady_clock;
Clock::time_point t0;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// The program's process and every descendant, with a role: ui, web, net or other.
std::map<int, std::string> process_tree(int root) {
  std::map<int, int> parent;
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      int pid = std::atoi(e->d_name);
      if (pid <= 0) continue;
      auto f = stat_fields(pid);
      if (f.size() > 1) parent[pid] = std::atoi(f[1].c_str());
    }
    closedir(d);
  }
  std::map<int, std::string> out{{root, "ui"}};
  bool grew = true;
  while (grew) {
    grew = false;
    for (auto [pid, pp] : parent)
      if (out.count(pp) && !out.count(pid)) {
        std::string c = comm_of(pid);
        out[pid] = c.rfind("WebKitWebProces", 0) == 0 ? "web" : c.rfind("WebKitNetwork", 0) == 0 ? "net" : "other";
        grew = true;
      }
  }
  return out;
}


bool uniform(Display* dpy, Window w) {
  XWindowAttributes a;
  if (!XGetWindowAttributes(dpy, w, &a) || a.map_state != IsViewable) return true;
  XImage* img = XGetImage(dpy, w, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
  if (!img) return true;
  const unsigned long first = XGetPixel(img, 0, 0);
  bool same = true;
  for (int y = 0; y < a.height && same; y += 2)
    for (int x = 0; x < a.width; x += 2)
      if (XGetPixel(img, x, y) != first) {
        same = false;
        break;
      }
  XDestroyImage(img);
  return same;
}

int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

}  // namespace

int main(int argc, char** argv) {
  bool hidden = false;
  double settle = 3, idle = 0;
  int i = 1;
  for (; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--hidden") hidden = true;
    else if (a == "--settle" && i + 1 < argc) settle = std::atof(argv[++i]);
    else if (a == "--idle" && i + 1 < argc) idle = std::atof(argv[++i]);
    else if (a == "--") { ++i; break; }
    else { std::fprintf(stderr, "probe: unknown option %s\n", a.c_str()); return 2; }
  }
  if (i >= argc) {
    std::fprintf(stderr, "usage: probe [--hidden] [--settle S] [--idle S] -- program [args...]\n");
    return 2;
  }

  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) { std::fprintf(stderr, "probe: no X display\n"); return 2; }
  XSetErrorHandler(ignore_x_errors);
  int damage_event = 0, damage_error = 0;
  if (!XDamageQueryExtension(dpy, &damage_event, &damage_error)) { std::fprintf(stderr, "probe: no DAMAGE\n"); return 2; }
  XSelectInput(dpy, DefaultRootWindow(dpy), SubstructureNotifyMask);
  XSync(dpy, False);

  t0 = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    execvp(argv[i], argv + i);
    std::perror("probe: exec");
    _exit(127);
  }

  if (!hidden) {
    Window win = 0;
    Damage damage = 0;
    bool painted = false, mapped = false;
    const auto deadline = t0 + std::chrono::seconds(60);
    while (!painted && Clock::now() < deadline) {
      if (!XPending(dpy)) {
        // Drawing into a child window does not damage the top-level one: look every 10 ms too.
        pollfd p{ConnectionNumber(dpy), POLLIN, 0};
        if (poll(&p, 1, 10) == 0 && win && !uniform(dpy, win)) painted = true;
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
          // A program that quits by itself (the floor, 3 s after loading) may go before its
          // first frame reaches the screen: what was measured stands, the rest is left out.
          std::fprintf(stderr, "probe: the program ended before painting\n");
          std::fflush(stdout);
          return 0;
        }
        continue;
      }
      XEvent ev;
      XNextEvent(dpy, &ev);
      if (ev.type == MapNotify && !win) {
        XWindowAttributes a;
        if (ev.xmap.override_redirect || !XGetWindowAttributes(dpy, ev.xmap.window, &a) || a.width < 200 || a.height < 200)
          continue;
        win = ev.xmap.window;
        if (!mapped) std::printf("mapped_ms=%.1f\n", ms_since(t0));
        mapped = true;
        damage = XDamageCreate(dpy, win, XDamageReportNonEmpty);
        if (!uniform(dpy, win)) painted = true;
      } else if (ev.type == UnmapNotify && win && ev.xunmap.window == win) {
        // Hidden before it painted (the companion offline at start puts its local window in
        // the main window's place): the next window it maps is the one that paints.
        XDamageDestroy(dpy, damage);
        win = 0;
      } else if (ev.type == damage_event + XDamageNotify && win) {
        XDamageSubtract(dpy, damage, None, None);
        if (!uniform(dpy, win)) painted = true;
      }
    }
    if (!painted) { std::fprintf(stderr, "probe: no painted window within 60 s\n"); kill(pid, SIGKILL); return 1; }
    std::printf("painted_ms=%.1f\n", ms_since(t0));
    XDamageDestroy(dpy, damage);
    XSync(dpy, False);
  }
  std::fflush(stdout);

  std::this_thread::sleep_for(std::chrono::duration<double>(settle));
  auto tree = process_tree(pid);
  std::map<std::string, long> rss;
  for (auto& [p, role] : tree) rss[role] += status_value(read_all("/proc/" + std::to_string(p) + "/status"), "VmRSS:");
  std::printf("rss_ui_kb=%ld\nrss_web_kb=%ld\nrss_net_kb=%ld\n", rss["ui"], rss["web"], rss["net"]);

  if (idle > 0) {
    std::map<int, Sample> before;
    for (auto& [p, role] : tree) before[p] = sample(p);
    auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(idle));
    const double secs = ms_since(start) / 1000.0;
    const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
    std::map<std::string, double> cpu, wake;
    for (auto& [p, role] : tree) {
      Sample a = sample(p), b = before[p];
      cpu[role] += (a.ticks - b.ticks) / hz / secs * 100.0;
      wake[role] += switches_between(b, a) / secs;
    }
    for (const char* role : {"ui", "web", "net"})
      std::printf("cpu_%s_pct=%.3f\nwakeups_%s_s=%.2f\n", role, cpu[role], role, wake[role]);
  }
  std::fflush(stdout);

  auto quit_start = Clock::now();
  kill(pid, SIGTERM);
  int status = 0;
  bool ended = false;
  while (ms_since(quit_start) < 15000) {
    if (waitpid(pid, &status, WNOHANG) == pid) { ended = true; break; }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    std::fprintf(stderr, "probe: the program did not quit within 15 s\n");
  }
  std::printf("quit_ms=%.1f\n", ended ? ms_since(quit_start) : -1.0);
  XCloseDisplay(dpy);
  return 0;
}
