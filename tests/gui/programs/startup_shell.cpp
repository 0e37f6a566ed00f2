// Starts the companion in-process on the GTK backend and checks, from a watcher thread, that
// the main window is shown and its local page has loaded: shell.html, served from the local
// asset origin under its content security policy, subscribes to "shell://view" through the
// page bridge once its script runs. Exits 0 on success, 1 on failure or after 60 s.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "real_app.hpp"
#include "runner.hpp"

int main(int argc, char** argv) {
  setenv("VMR_CORE_URL", "http://127.0.0.1:9", 1);  // no core process in this test
  std::vector<std::string> args(argv, argv + argc);
  auto handle = guitest::build_real_app(argc, argv, args);
  auto watcher = [handle] {
    if (guitest::wait_for(
            [&] { return guitest::page_ready(handle, "main", "vmr-app://localhost/shell.html", "shell://view"); },
            std::chrono::seconds(60))) {
      std::printf("OK main window shown with vmr-app://localhost/shell.html\n");
      std::fflush(stdout);
      handle->request_exit(0);
      return;
    }
    std::fprintf(stderr, "the main window did not show its local page in time\n");
    handle->request_exit(1);
  };
  guitest::run_and_end(handle, watcher, {});
}
