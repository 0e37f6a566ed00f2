// GUI test (real WebKitGTK under Xvfb, the core simulator as the core): the local window's
// views, each opened the way a user opens it — a pointer click on the sidebar (or, for the
// pairing view, on "断开这台电脑" in the settings and then on the dialog's confirm button) —
// and each showing its own content from the simulated core: home's status card, current job
// and counters; the jobs lists; the account rows in their order with their state labels; the
// core's log lines; the settings rows with the core's values and a self-test run; and the
// pairing code in the XXXX-XXXX form with its countdown once the computer is disconnected.
#include <chrono>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>

#include "app/startup.hpp"
#include "framework/gtk/gtk_backend.hpp"
#include "gui_support.hpp"
#include "page_probe.hpp"
#include "windows/windows.hpp"
#include "real_app.hpp"
#include "runner.hpp"

namespace {

using namespace std::chrono_literals;

using guitest::js_string;
using guitest::page_holds;
using guitest::page_ready;
using guitest::page_value;
using guitest::wait_for;
using guitest::x_click;

const std::string kLocal = "local";

// An element matching `selector` whose text contains `text`.
std::string some_text(const std::string& selector, const std::string& text) {
  return "[...document.querySelectorAll(" + js_string(selector) + ")].some(e => e.textContent.includes(" +
         js_string(text) + "))";
}

std::string account(int n) { return "5f1c2b7e-8d3a-4c61-9b2e-0a7d4e6f1c0" + std::to_string(n); }

// The account row of account n shows its name and its state label.
std::string account_row(int n, const std::string& name, const std::string& label) {
  const std::string row = "document.querySelector('[data-account=\"" + account(n) + "\"]')";
  return "(" + row + "?.textContent.includes(" + js_string(name) + ") && " + row + "?.textContent.includes(" +
         js_string(label) + "))";
}

// The sidebar marks `label` as the current view and the page's route is `route`.
std::string current_view(const std::string& label, const std::string& route) {
  return "document.querySelector('nav button[aria-current=\"page\"]')?.textContent.includes(" + js_string(label) +
         ") && location.hash.slice(1).split('?')[0] === " + js_string(route);
}

}  // namespace

int main(int argc, char** argv) {
  guitest::start_watchdog(std::chrono::seconds(170), "gui_local_views");
  guitest::Checks checks;
  std::vector<std::string> args{argv[0]};
  auto app = guitest::build_real_app(argc, argv, args);

  auto director = [app, &checks] {
    auto holds = [&](const std::string& expr, const std::string& what, std::chrono::milliseconds limit = 20s) {
      checks.check(page_holds(app, kLocal, expr, limit), what);
    };
    auto open_from_sidebar = [&](const std::string& label, const std::string& route) {
      checks.check(x_click(app, kLocal, "nav button", label), "a pointer click on the sidebar's \"" + label + "\"");
      holds(current_view(label, route), "the sidebar's \"" + label + "\" opens " + route, 10s);
    };

    // The first page waits for a whole web engine to start (most of a minute on a loaded
    // two-core machine); the limits are upper bounds, the watchdog catches a hang.
    checks.check(wait_for([&] { return page_ready(app, "main", "shell.html", "shell://view"); }, 120s),
                 "set-up ran and the main window shows its page");
    if (auto w = app->get_window("main")) (void)w.hide();
    vmr::show_local_window_now(app, std::string("/"));
    checks.check(wait_for([&] { return page_ready(app, kLocal, "index.html", "core://state"); }, 90s),
                 "the local window shows index.html");

    // Home: the status card, the waiting job with its action, and the counters.
    holds(current_view("首页", "/") + " && " + some_text("main", "已连接「星河传媒」"),
          "home shows the status card of the paired core", 60s);
    holds("document.querySelector('[data-job=\"job_0001\"]')?.textContent.includes('内容已填好，请核对后点「发布」') && " +
              some_text("[data-job=\"job_0001\"] button", "打开发布页"),
          "home lists the job that waits for the user, with its button");
    holds("[...document.querySelectorAll('main button')].some(b => b.firstChild?.textContent === '排队中' && "
          "b.querySelector('.tabular')?.textContent === '2')",
          "home's counter shows the two queued jobs");
    checks.equal(page_value(app, kLocal, "document.querySelector('[data-overall]')?.getAttribute('data-overall')")
                     .value_or("no answer"),
                 std::string("needs_action"), "the sidebar's status line asks for action (an account's login expired)");

    // Jobs.
    open_from_sidebar("任务", "/jobs");
    holds("JSON.stringify([...document.querySelectorAll('main section')].map(s => [s.querySelector('h2')?.textContent, "
          "s.querySelector('.tabular')?.textContent])) === JSON.stringify([['进行中','2 个'],['排队中','2 个'],['最近 7 天','6 个']])",
          "the jobs view shows running, queued and last-7-days lists with their counts");
    holds(some_text("main", "微博 · 微博小编 · 正在打开发布页、填写内容"), "the jobs view shows the running job's line");

    // Accounts: sorted by state, each with its label.
    open_from_sidebar("账号", "/accounts");
    const std::string order = "[\"" + account(2) + "\",\"" + account(3) + "\",\"" + account(6) + "\",\"" + account(1) +
                              "\",\"" + account(4) + "\",\"" + account(5) + "\"]";
    holds("JSON.stringify([...document.querySelectorAll('[data-account]')].map(r => r.getAttribute('data-account'))) === " +
              js_string(order),
          "the accounts view lists the six accounts, expired first");
    holds(account_row(2, "抖音官方号", "要重新登录") + " && " + account_row(1, "小红薯日常", "已登录") + " && " +
              account_row(5, "视频号助手", "在「前台电脑」上"),
          "account rows show their names and state labels");

    // Logs: the core's recent events as lines, the failed job as an error line.
    open_from_sidebar("日志", "/logs");
    holds("document.querySelectorAll('[data-log-box] li[data-level]').length >= 11",
          "the logs view shows the core's recent events");
    holds(some_text("[data-log-box] li[data-level=\"error\"]", "图片上传失败，平台返回：网络繁忙") + " && " +
              some_text("[data-log-box] li[data-level]", "城市夜景延时"),
          "log lines carry the events' texts, the failed job as an error");

    // Settings: the core's values in the rows; the self-test runs against the core.
    open_from_sidebar("设置", "/settings");
    holds(some_text("main button[aria-label=\"同时处理的任务数\"]", "2 个") + " && " +
              some_text("main button[aria-label=\"素材缓存上限\"]", "5 GB") + " && " + some_text("main", "已用 1.2 GB") +
              " && " + some_text("main", "现在用的是「Edge 浏览器」") + " && " +
              some_text("main", "已连接「星河传媒」"),
          "the settings rows show the core's settings and the team");
    holds(some_text("main", "当前版本") + " && " + some_text("main", "提前体验新版本"),
          "the update rows show without the desktop's update commands");
    checks.check(x_click(app, kLocal, "main button", "开始检查"), "a click on \"开始检查\"");
    holds(some_text("main", "一切正常。") + " || " + some_text("main", "有些地方需要处理，见下面。"),
          "the self-test's result shows in its row");

    // Pairing: disconnecting this computer turns the window into the pairing view.
    checks.check(x_click(app, kLocal, "main button", "断开这台电脑"), "a click on \"断开这台电脑\"");
    holds(some_text("[role=\"alertdialog\"]", "断开这台电脑？"), "the disconnect dialog asks first", 10s);
    // The toast of the disconnect may be gone by the time the checks below are done.
    checks.check(page_value(app, kLocal, guitest::record_toasts_script()) == "recording", "the page records its toasts");
    checks.check(x_click(app, kLocal, "[role=\"alertdialog\"] button", "断开这台电脑"),
                 "a click on the dialog's confirm button");
    holds("document.querySelector('[data-pairing-state=\"waiting\"]') !== null && "
          "document.querySelector('nav') === null && " +
              some_text("h1", "连接到Velmora"),
          "the disconnected computer shows the pairing view with a code", 30s);
    auto code = page_value(app, kLocal, "document.querySelector('[data-pairing-code]')?.textContent");
    checks.check(code && std::regex_match(*code, std::regex("[A-Z0-9]{4}-[A-Z0-9]{4}")),
                 "the pairing code reads XXXX-XXXX (" + code.value_or("no answer") + ")");
    holds("/\\d+:\\d\\d 后失效/.test(document.body.textContent)",
          "the pairing code's countdown runs");
    holds(guitest::toast_seen("已断开这台电脑"), "the disconnect is confirmed in a toast");

    app->request_exit(checks.failures() == 0 ? 0 : 1);
  };
  guitest::run_and_end(app, director, {.checks = &checks, .passed_line = "OK local views"});
}
