#pragma once
// The companion built exactly as start_shell builds it (GTK backend, set-up, every handler),
// for GUI test programs that then drive it from a thread of their own.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/startup.hpp"
#include "framework/gtk/gtk_backend.hpp"

namespace guitest {

// Builds the application; a failure ends the test program with exit code 1.
inline vfw::AppHandle build_real_app(int& argc, char**& argv, const std::vector<std::string>& args) {
  vmr::ShellPlatform platform;
  platform.make_backend = [&] { return make_gtk_backend(&argc, &argv); };
  platform.make_facilities = [] { return make_gtk_facilities(); };
  vmr::set_ui_thread_id(std::this_thread::get_id());
  auto app = vmr::build_shell_app(args, platform, vmr::default_setup_env());
  if (!app) {
    std::fprintf(stderr, "FAIL: build: %s\n", app.error().text().c_str());
    std::exit(1);
  }
  return *app;
}

// Polls `cond` every 100 ms until it holds or `limit` has passed.
inline bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// The window is visible, shows `page`, and its page listens for `event` (its script runs).
inline bool page_ready(const vfw::AppHandle& app, const std::string& label, const std::string& page,
                       const char* event) {
  vfw::Window w = app->get_window(label);
  if (!w) return false;
  auto visible = w.is_visible();
  auto url = w.url();
  return visible && *visible && url && url->to_string().find(page) != std::string::npos &&
         app->listening(label, event);
}

}  // namespace guitest
