// GUI test (real WebKitGTK under Xvfb, the core simulator as the core): the local window's
// scrolling areas as the real window lays them out, which is where they can differ from a
// page test in another browser.
//   - The logs view: its log box keeps to the window's remaining height and scrolls by
//     itself, the main column does not scroll. With eighty lines it opens at the newest one,
//     under its day's header stuck to the top; five new lines come into view while the reader
//     is at the bottom; a reader who turned the mouse wheel up keeps the place when another
//     line arrives. At the cap of 2000 lines, where each new line drops the oldest, the same
//     holds: the newest line comes into view at the bottom, and a reader further up keeps the
//     line in sight in its place.
//   - The home, jobs and accounts views scroll in the main column, which stays inside the
//     window: scrolled to its end it shows the view's last element.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "core/core_client.hpp"
#include "core/core_link.hpp"
#include "gui_support.hpp"
#include "runner.hpp"
#include "page_probe.hpp"
#include "real_app.hpp"
#include "state/state.hpp"
#include "windows/windows.hpp"

namespace {

using namespace std::chrono_literals;

using guitest::js_string;
using guitest::page_holds;
using guitest::page_ready;
using guitest::page_value;
using guitest::wait_for;
using guitest::x_click;

const std::string kLocal = "local";

// Declarations shared by the expressions below: the log box `b` and its rectangle `r`, the
// main column `m` and its rectangle `mr`, the box's last line `l` and its rectangle `lr`.
const std::string kLogGeometry =
    "const b = document.querySelector('[data-log-box]'), m = document.querySelector('main');"
    " const r = b.getBoundingClientRect(), mr = m.getBoundingClientRect();"
    " const l = [...b.querySelectorAll('li[data-level]')].at(-1), lr = l?.getBoundingClientRect();";

std::string with_log(const std::string& expr) { return "(() => { " + kLogGeometry + " return " + expr + "; })()"; }

// What a failed check prints: the geometry of the log box and the main column.
const std::string kLogReport = with_log(
    "JSON.stringify({window: innerHeight, box: [Math.round(r.top), Math.round(r.bottom), b.clientHeight, b.scrollHeight,"
    " b.scrollTop], main: [Math.round(mr.bottom), m.clientHeight, m.scrollHeight, m.scrollTop], last: l?.textContent,"
    " last_at: lr && [Math.round(lr.top), Math.round(lr.bottom)]})");

// The box ends inside the window, holds more than it shows (it scrolls), and the main column
// around it has nothing to scroll.
const std::string kBoxKeepsToWindow =
    with_log("r.bottom <= innerHeight + 1 && mr.bottom <= innerHeight + 1 && b.scrollHeight > b.clientHeight + 200 &&"
             " m.scrollHeight <= m.clientHeight + 1");

// The box's last line holds `text` and is in sight: whole inside the box, the main column and
// the window.
std::string newest_in_view(const std::string& text) {
  return with_log("!!l && l.textContent.includes(" + js_string(text) + ") && lr.top >= Math.max(r.top, mr.top) - 1 &&"
                  " lr.bottom <= Math.min(r.bottom, mr.bottom, innerHeight) + 1");
}

// The main column ends inside the window and, scrolled to its end, shows the last element
// matching `last` whole.
std::string reaches_end(const std::string& last) {
  return "(() => { const m = document.querySelector('main'), mr = m.getBoundingClientRect();"
         " const e = [...m.querySelectorAll(" + js_string(last) + ")].at(-1); if (!e || mr.bottom > innerHeight + 1) return false;"
         " m.scrollTop = m.scrollHeight; const er = e.getBoundingClientRect();"
         " return er.top >= mr.top - 1 && er.bottom <= mr.bottom + 1; })()";
}

// The sidebar marks `label` as the current view.
std::string current_view(const std::string& label) {
  return "document.querySelector('nav button[aria-current=\"page\"]')?.textContent.includes(" + js_string(label) + ")";
}

}  // namespace

int main(int argc, char** argv) {
  guitest::start_watchdog(std::chrono::seconds(280), "gui_local_scroll");
  guitest::Checks checks;
  std::vector<std::string> args{argv[0]};
  auto app = guitest::build_real_app(argc, argv, args);

  std::thread director([app, &checks] {
    auto holds = [&](const std::string& expr, const std::string& what, std::chrono::milliseconds limit = 20s) {
      const bool ok = page_holds(app, kLocal, expr, limit);
      checks.check(ok, what);
      if (!ok) std::fprintf(stderr, "  the page: %s\n", page_value(app, kLocal, kLogReport).value_or("no answer").c_str());
      return ok;
    };
    std::shared_ptr<vmr::AppState> state;  // there once set-up has run
    int added = 0;
    // One more line in the core's log; its text is "新记录 <n>".
    auto add_line = [&] {
      const std::string text = "新记录 " + std::to_string(++added);
      auto r = vmr::core_request(*state->core_link, "POST", "/__sim/event", vmr::Json{{"event", "note"}, {"message", text}}, 4);
      checks.check(static_cast<bool>(r), "the core takes the line \"" + text + "\"");
      return text;
    };

    // The first page waits for a whole web engine to start (most of a minute on a loaded
    // two-core machine); the limits are upper bounds, the watchdog catches a hang.
    checks.check(wait_for([&] { return page_ready(app, "main", "shell.html", "shell://view"); }, 120s),
                 "set-up ran and the main window shows its page");
    if (auto w = app->get_window("main")) (void)w.hide();
    state = app->find_managed_state<vmr::AppState>();
    if (!state) {
      checks.check(false, "the program's state is there after set-up");
      app->request_exit(1);
      return;
    }
    std::string newest;
    for (int i = 0; i < 70; ++i) newest = add_line();

    // The logs view opens at its newest line, in a box that scrolls by itself.
    vmr::show_local_window_now(app, std::string("/logs"));
    checks.check(wait_for([&] { return page_ready(app, kLocal, "index.html", "core://state"); }, 90s),
                 "the local window shows index.html");
    holds("document.querySelectorAll('[data-log-box] li[data-level]').length >= 80 && " + current_view("日志"),
          "the logs view shows the core's eighty lines", 60s);
    holds(kBoxKeepsToWindow, "the log box keeps to the window and scrolls by itself; the main column does not scroll");
    holds(newest_in_view(newest), "the log opens at its newest line");
    holds(with_log("Math.abs([...b.querySelectorAll('section > h3')].at(-1).getBoundingClientRect().top - r.top) <= 1"),
          "the day header of the lines in sight sticks to the top of the box");

    // New lines follow while the reader is at the bottom.
    for (int i = 0; i < 5; ++i) newest = add_line();
    holds(newest_in_view(newest), "five new lines scroll into view while the reader is at the bottom");
    holds(kBoxKeepsToWindow, "the log box still keeps to the window");

    // The reader turns the wheel up over the box: the box scrolls, and keeps the place when a
    // line arrives.
    auto centre = page_value(app, kLocal, with_log("Math.round(r.left + r.width / 2) + ' ' + Math.round(r.top + r.height / 2)"));
    int x = 0, y = 0;
    std::optional<vfw::PhysicalPosition> pos;
    if (auto w = app->get_window(kLocal))
      if (auto p = w.outer_position()) pos = *p;
    checks.check(centre && std::sscanf(centre->c_str(), "%d %d", &x, &y) == 2 && pos, "the log box's centre on screen");
    // `clicks` turns of the wheel over the box's centre: button 4 up, 5 down.
    auto wheel = [&](int button, int clicks) {
      if (!pos) return;
      const std::string cmd = "xdotool mousemove --sync " + std::to_string(pos->x + x) + " " + std::to_string(pos->y + y) +
                              " click --repeat " + std::to_string(clicks) + " --delay 30 " + std::to_string(button);
      checks.check(std::system(cmd.c_str()) == 0, "the mouse wheel turns over the log box");
    };
    // The wheel may glide on for a moment: waits until `expr` reads the same twice running
    // and answers that value.
    auto at_rest = [&](const std::string& expr, const std::string& what) {
      std::string value;
      const bool rests = wait_for(
          [&] {
            auto now = page_value(app, kLocal, expr);
            if (!now) return false;
            const bool still = *now == value;
            value = *now;
            if (!still) std::this_thread::sleep_for(300ms);
            return still;
          },
          20s);
      checks.check(rests, what + " comes to rest (at " + value + ")");
      return value;
    };
    wheel(4, 8);
    holds(with_log("b.scrollHeight - b.scrollTop - b.clientHeight > 200 && m.scrollTop === 0"),
          "the wheel scrolls the log box, not the main column");
    const std::string place = at_rest(with_log("String(b.scrollTop)"), "the log box");
    const std::string arrived = add_line();
    holds(with_log("l.textContent.includes(" + js_string(arrived) + ")"), "the new line reaches the log");
    holds(with_log("String(b.scrollTop) === " + js_string(place) + " && lr.top > r.bottom"),
          "a reader who scrolled up keeps the place; the new line stays out of sight", 5s);

    // At the cap of 2000 lines each new line drops the oldest, and the log follows as before.
    // The reader turns the wheel down to the bottom; the log then fills in batches the view can
    // take (it reads the newest 500 events every 2 s).
    wheel(5, 16);
    holds(with_log("b.scrollHeight - b.scrollTop - b.clientHeight < 2"), "the wheel takes the reader back to the bottom");
    auto add_lines = [&](const std::string& message, int count) {
      auto r = vmr::core_request(*state->core_link, "POST", "/__sim/event",
                                 vmr::Json{{"event", "note"}, {"message", message}, {"count", count}}, 4);
      checks.check(static_cast<bool>(r), "the core takes " + std::to_string(count) + " lines \"" + message + "\"");
    };
    const std::string kLineCount = "document.querySelectorAll('[data-log-box] li[data-level]').length";
    for (int batch = 1; batch <= 5; ++batch) {
      const std::string stem = "满载 " + std::to_string(batch) + "-";
      add_lines(stem + "{n}", 450);
      holds(newest_in_view(stem + "450"), "a batch of 450 lines scrolls into view at the bottom (" + stem + "450)", 30s);
    }
    holds(kLineCount + " === 2000", "the log holds its 2000 lines");
    for (int i = 0; i < 3; ++i) {
      newest = add_line();
      holds(newest_in_view(newest) + " && " + kLineCount + " === 2000",
            "at the cap the new line \"" + newest + "\" comes into view at the bottom");
    }

    // A reader who scrolled up keeps the place at the cap: the line in the middle of the box
    // stays where it is while new lines drop the oldest.
    wheel(4, 8);
    holds(with_log("b.scrollHeight - b.scrollTop - b.clientHeight > 200"), "the wheel scrolls the full log up");
    const std::string mark = at_rest(
        with_log("(() => { const e = [...b.querySelectorAll('li[data-level]')].find(li => li.getBoundingClientRect().top >= r.top + r.height / 2);"
                 " return JSON.stringify([e.textContent, Math.round(e.getBoundingClientRect().top), b.scrollTop]); })()"),
        "the full log");
    const auto marked = vmr::Json::parse(mark, nullptr, false);
    if (marked.is_array() && marked.size() == 3) {
      add_lines("往上翻时 {n}", 5);
      holds(with_log("l.textContent.includes('往上翻时 5')") + " && " + kLineCount + " === 2000",
            "five new lines reach the full log");
      const std::string text = marked[0].get<std::string>();
      const std::string top = std::to_string(marked[1].get<long long>());
      holds(with_log("(() => { const e = [...b.querySelectorAll('li[data-level]')].find(li => li.textContent === " + js_string(text) +
                     "); return !!e && Math.abs(e.getBoundingClientRect().top - " + top + ") <= 1 && lr.top > r.bottom; })()"),
            "a reader who scrolled up keeps the place at the cap: \"" + text + "\" stays in its place; the new lines stay out of sight",
            5s);
    } else {
      checks.check(false, "the line in the middle of the full log");
    }

    // The views that scroll in the main column: each ends inside the window.
    struct View {
      std::string label, ready, last;
    };
    for (const View& v : {View{"首页", "document.querySelector('[data-job=\"job_0001\"]')", "main section"},
                          View{"任务", "document.querySelectorAll('main [data-job]').length >= 10", "main [data-job]"},
                          View{"账号", "document.querySelectorAll('[data-account]').length === 6", "main p"}}) {
      checks.check(x_click(app, kLocal, "nav button", v.label), "a pointer click on the sidebar's \"" + v.label + "\"");
      holds(current_view(v.label) + " && " + v.ready, "the view \"" + v.label + "\" shows the core's data", 20s);
      holds(reaches_end(v.last), "the view \"" + v.label + "\" scrolls in the main column to its last element");
    }

    app->request_exit(checks.failures() == 0 ? 0 : 1);
  });
  const int code = app->run(nullptr);
  director.join();
  const int result = guitest::verdict(code, {.checks = &checks});
  if (result == 0) std::printf("OK local scroll\n");
  guitest::end_program(result);
}
