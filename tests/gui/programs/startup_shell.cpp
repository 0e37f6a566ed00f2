// Starts the companion in-process on the GTK backend and checks, from a watcher thread, that
// the main window is shown and its local page has loaded: shell.html, served from the local
// asset origin under its content security policy, subscribes to "shell://view" through the
// page bridge once its script runs. Exits 0 on success, 1 on failure or after 60 s.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "app/startup.hpp"
#include "framework/gtk/gtk_backend.hpp"

int main(int argc, char** argv) {
  setenv("VMR_CORE_URL", "http://127.0.0.1:9", 1);  // no core process in this test
  std::vector<std::string> args(argv, argv + argc);
  vmr::ShellPlatform platform;
  platform.make_backend = [&] { return make_gtk_backend(&argc, &argv); };
  platform.make_facilities = [] { return make_gtk_facilities(); };
  vmr::set_ui_thread_id(std::this_thread::get_id());
  auto app = vmr::build_shell_app(args, platform, vmr::default_setup_env());
  if (!app) {
    std::fprintf(stderr, "build failed: %s\n", app.error().text().c_str());
    return 1;
  }
  auto handle = *app;
  std::thread watcher([handle] {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      vfw::Window main = handle->get_window("main");
      if (!main) continue;
      auto visible = main.is_visible();
      auto url = main.url();
      if (visible && *visible && url && url->to_string() == "vmr-app://localhost/shell.html" &&
          handle->listening("main", "shell://view")) {
        std::printf("OK main window shown with %s\n", url->to_string().c_str());
        std::fflush(stdout);
        handle->request_exit(0);
        return;
      }
    }
    std::fprintf(stderr, "the main window did not show its local page in time\n");
    handle->request_exit(1);
  });
  int code = handle->run(nullptr);
  watcher.join();
  return code;
}
