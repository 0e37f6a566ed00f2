// The companion as the real program runs it (GTK backend, set-up, core supervisor, status
// poller, exit handler), for a test that plays the desktop's StatusNotifierWatcher and host on
// a private session bus and drives the tray from there.
//
//   gui_tray_sni --hidden
//
// Reports on standard error, one line each time something changes:
//   "core <base url> <token>"      once the core is ready (the test steers the simulator)
//   "core pid <pid>"
//   "faces x11=<0|1> item=<0|1> menu=<0|1> name=<bus name>"   which face the tray shows, and
//                                  whether its GTK menu is open
//   "main window visible" / "main window hidden"
// Reads commands on standard input, one a line: "quit" chooses the tray's quit item through
// the GTK menu (for when there is no bus left to send the item's menu event on).
#include <chrono>
#include <cstdio>
#include <iostream>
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

void say(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

std::shared_ptr<vmr::TrayHandles> wait_for_tray(const vfw::AppHandle& app) {
  std::shared_ptr<vmr::TrayHandles> handles;
  guitest::wait_for([&] {
    auto st = app->find_managed_state<vmr::AppState>();
    return st && (handles = st->tray_handles.get()) != nullptr;
  }, std::chrono::seconds(30));
  return handles;
}

void report(vfw::AppHandle app) {
  auto handles = wait_for_tray(app);
  if (!handles) {
    say("FAIL: the tray was not built at set-up");
    std::_Exit(1);
  }
  auto state = app->find_managed_state<vmr::AppState>();
  bool core_said = false;
  std::string faces_said;
  int visible_said = -1;
  for (;;) {
    if (!core_said) {
      if (auto ep = vmr::core_endpoint(*state->core_link)) {
        say("core " + ep->base_url + " " + (ep->token.empty() ? "-" : ep->token));
        if (auto pid = vmr::core_child_pid(*state->core_link)) say("core pid " + std::to_string(*pid));
        core_said = true;
      }
    }
    std::string faces = "faces none";
    (void)app->run_on_ui_sync([&] {
      for (const auto& f : vfw::gtk::gtk_tray_faces())
        if (f.id == "main")
          faces = std::string("faces x11=") + (f.x11_icon ? "1" : "0") + " item=" + (f.item_registered ? "1" : "0") +
                  " menu=" + (f.menu_open ? "1" : "0") + " name=" + (f.item_bus_name.empty() ? "-" : f.item_bus_name);
    });
    if (faces != faces_said) say(faces_said = faces);
    if (vfw::Window main = app->get_window("main")) {
      if (auto v = main.is_visible(); v && static_cast<int>(*v) != visible_said) {
        visible_said = *v;
        say(*v ? "main window visible" : "main window hidden");
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

void commands(vfw::AppHandle app) {
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "quit") {
      auto handles = wait_for_tray(app);
      if (!handles || !handles->tray_icon.activate_menu_item("quit").ok()) say("FAIL: quit through the GTK menu");
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  guitest::start_watchdog(std::chrono::seconds(150), "tray_sni");
  std::vector<std::string> args(argv, argv + argc);
  auto handle = guitest::build_real_app(argc, argv, args);
  std::thread([handle] { report(handle); }).detach();
  std::thread([handle] { commands(handle); }).detach();
  guitest::run_and_end(handle, nullptr, {}, vmr::on_run_event);
}
