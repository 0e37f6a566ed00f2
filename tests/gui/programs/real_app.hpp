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
#include "state/state.hpp"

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

// The program as the console tests run it: hidden, with `console` as its console address and
// `opener` in place of the system opener.
inline vfw::AppHandle build_console_app(int& argc, char**& argv, const std::string& console,
                                        std::shared_ptr<vfw::Opener> opener) {
  vmr::SetupEnv env = vmr::default_setup_env();
  env.console_url = console;
  return build_real_app(argc, argv, {argv[0], "--hidden"}, env, std::move(opener));
}

// From a watcher thread: waits until set-up has made Shell and the main window and started the
// console monitor. Its Shell, or null when that did not happen within 30 s.
inline std::shared_ptr<vmr::Shell> wait_for_set_up(const vfw::AppHandle& app) {
  using namespace std::chrono_literals;
  if (!wait_for([&] { return app->find_managed_state<vmr::Shell>() && app->get_window("main"); }, 30s))
    return nullptr;
  auto shell = vmr::shell_state(*app);
  if (!wait_for([&] { return shell->wake.get() != nullptr; }, 30s)) return nullptr;
  return shell;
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
