// The companion as the real program runs it (GTK backend, set-up, core supervisor, status
// poller, exit handler), with a watcher thread that reads the tray back from GTK and then
// quits through the tray menu.
//
//   gui_tray_quit [--blocked] --hidden
//
// The watcher waits for the core and the first status poll, checks the tray icon (image,
// tooltip, the nine menu entries) as GTK holds it, clicks the icon (the main window comes up),
// then chooses "quit" as a user would. With --blocked the UI thread is kept busy for 3 s right
// after the press, so the exit has to come from the watchdog's "exit-shutdown" fallback.
// Lines starting with "ok:" or "FAIL:" report the checks on standard error; "UI thread free
// again" is printed if the blocked UI thread ever gets to run again.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "app/startup.hpp"
#include "core/core_link.hpp"
#include "framework/gtk/gtk_backend.hpp"
#include "gui_support.hpp"
#include "real_app.hpp"
#include "runner.hpp"
#include "exit/exit.hpp"
#include "tray/tray.hpp"

namespace {

guitest::Checks checks;
constexpr std::chrono::milliseconds kEvery{50};

void watch(vfw::AppHandle app, bool blocked) {
  std::shared_ptr<vmr::TrayHandles> handles;
  if (!guitest::wait_for([&] {
        auto st = app->find_managed_state<vmr::AppState>();
        return st && (handles = st->tray_handles.get()) != nullptr;
      }, std::chrono::seconds(30), kEvery)) {
    checks.check(false, "the tray was built at set-up");
    std::fflush(stderr);
    std::_Exit(1);
  }
  auto state = app->find_managed_state<vmr::AppState>();
  // The core is up and a status poll has coloured the tray.
  vfw::TrayShown shown;
  const bool online = guitest::wait_for([&] {
    auto r = handles->tray_icon.read_back();
    if (r) shown = *r;
    return r && r->tooltip == "Velmora · 这台电脑在线";
  }, std::chrono::seconds(60), kEvery);
  checks.check(online, "the tray's tooltip reads \"Velmora · 这台电脑在线\" once the core answers");
  checks.equal(shown.id, std::string("main"), "tray id");
  checks.check(shown.visible, "the status icon is visible");
  checks.check(shown.icon.width == 64 && shown.icon.height == 64, "the icon is the 64 x 64 logo");
  checks.check(shown.icon.rgba == vmr::render_tray_icon(vmr::TrayLevel::green).rgba, "the icon carries the green dot");
  const std::vector<std::string> labels = {"新建内容", "打开Velmora", "刷新控制台", "打开这台电脑", "",
                                           "暂停接收任务", "", "退出登录", "退出Velmora"};
  checks.equal(shown.items.size(), labels.size(), "nine menu entries");
  for (size_t i = 0; i < shown.items.size() && i < labels.size(); ++i) {
    checks.equal(shown.items[i].text, labels[i], "menu entry " + std::to_string(i));
    std::fprintf(stderr, "menu: %s|%s|%s%s\n", shown.items[i].id.c_str(), shown.items[i].text.c_str(),
                 shown.items[i].enabled ? "enabled" : "disabled",
                 shown.items[i].kind == vfw::MenuItemKind::Check ? (shown.items[i].checked ? "|checked" : "|unchecked") : "");
  }
  if (shown.items.size() == labels.size()) {
    checks.check(shown.items[4].kind == vfw::MenuItemKind::Separator && shown.items[6].kind == vfw::MenuItemKind::Separator,
                 "two separators");
    checks.check(shown.items[5].kind == vfw::MenuItemKind::Check && !shown.items[5].checked, "pause is an unchecked check item");
    checks.check(!shown.items[7].enabled, "sign-out is disabled without a stored session");
  }
  if (auto pid = vmr::core_child_pid(*state->core_link)) std::fprintf(stderr, "core pid %d\n", *pid);

  // A left click on the icon brings up the main window (started hidden).
  vfw::Window main = app->get_window("main");
  checks.check(main && main.is_visible().value_or(true) == false, "the main window starts hidden");
  checks.check(handles->tray_icon.click().ok(), "left click on the icon");
  checks.check(guitest::wait_for([&] { return main.is_visible().value_or(false); }, std::chrono::seconds(20), kEvery),
               "the left click revealed the main window");

  std::fprintf(stderr, "quitting through the tray menu%s\n", blocked ? " with the UI thread blocked" : "");
  std::fflush(stderr);
  if (blocked) {
    app->run_on_ui([handles] {
      (void)handles->tray_icon.activate_menu_item("quit");
      std::this_thread::sleep_for(std::chrono::seconds(3));
      std::fprintf(stderr, "UI thread free again\n");
    });
  } else {
    (void)handles->tray_icon.activate_menu_item("quit");
  }
  // The exit path ends the process; if it does not within 30 s, that is a failure.
  std::this_thread::sleep_for(std::chrono::seconds(30));
  checks.check(false, "the process ended after quit");
  std::fflush(stderr);
  std::_Exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  bool blocked = false;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--blocked") == 0) blocked = true;
  guitest::start_watchdog(std::chrono::seconds(150), "tray_quit");
  std::vector<std::string> args(argv, argv + argc);
  auto handle = guitest::build_real_app(argc, argv, args);
  std::thread([handle, blocked] { watch(handle, blocked); }).detach();
  // As start_shell: the loop with the exit handler, then the process ends with its code.
  guitest::run_and_end(handle, nullptr, {.checks = &checks}, vmr::on_run_event);
}
