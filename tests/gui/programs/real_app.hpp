#pragma once
// The companion built exactly as start_shell builds it (GTK backend, set-up, every handler),
// for GUI test programs that then drive it from a thread of their own.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/startup.hpp"
#include "framework/gtk/gtk_backend.hpp"
#include "gui_support.hpp"

namespace guitest {

// Builds the application with set-up's environment `env` and, when given, `opener` in place of
// the system opener; a failure ends the test program with exit code 1.
inline vfw::AppHandle build_real_app(int& argc, char**& argv, const std::vector<std::string>& args,
                                     const vmr::SetupEnv& env, std::shared_ptr<vfw::Opener> opener = nullptr) {
  vmr::ShellPlatform platform;
  platform.make_backend = [&] { return make_gtk_backend(&argc, &argv); };
  platform.make_facilities = [opener] {
    auto f = make_gtk_facilities();
    if (opener) f.opener = opener;
    return f;
  };
  vmr::set_ui_thread_id(std::this_thread::get_id());
  auto app = vmr::build_shell_app(args, platform, env);
  if (!app) {
    std::fprintf(stderr, "FAIL: build: %s\n", app.error().text().c_str());
    std::exit(1);
  }
  return *app;
}

inline vfw::AppHandle build_real_app(int& argc, char**& argv, const std::vector<std::string>& args) {
  return build_real_app(argc, argv, args, vmr::default_setup_env());
}

// The console simulator's address the test script hands over (VMR_TEST_CONSOLE); without it
// the test program ends with exit code 2.
inline std::string test_console() {
  const char* console = std::getenv("VMR_TEST_CONSOLE");
  if (!console) {
    std::fprintf(stderr, "VMR_TEST_CONSOLE is not set\n");
    std::exit(2);
  }
  return console;
}

// The window's current address, or "" when it has none.
inline std::string url_of(vfw::Window& w) {
  auto u = w.url();
  return u ? u->to_string() : "";
}

// The window, shown or hidden, holds `page`, and its page listens for `event` (its script runs).
inline bool page_loaded(const vfw::AppHandle& app, const std::string& label, const std::string& page,
                        const char* event) {
  vfw::Window w = app->get_window(label);
  if (!w) return false;
  auto url = w.url();
  return url && url->to_string().find(page) != std::string::npos && app->listening(label, event);
}

// The window is visible, shows `page`, and its page listens for `event` (its script runs).
inline bool page_ready(const vfw::AppHandle& app, const std::string& label, const std::string& page,
                       const char* event) {
  vfw::Window w = app->get_window(label);
  if (!w) return false;
  auto visible = w.is_visible();
  return visible && *visible && page_loaded(app, label, page, event);
}

}  // namespace guitest
