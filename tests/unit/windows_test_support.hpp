#pragma once
// A small shell for the window, settings and view tests: AppState and Shell as set-up
// creates them, the main window on shell.html, the real command dispatcher and window-event
// handler, all on the headless backend; shell.json lives in a folder of the test's own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "app/commands.hpp"
#include "app/wiring.hpp"
#include "state/state.hpp"
#include "config/app_config.hpp"
#include "framework/headless/headless.hpp"
#include "settings/settings.hpp"
#include "view/view.hpp"
#include "windows/window_events.hpp"
#include "windows/windows.hpp"

namespace vmr::testing {

// A fresh folder under the system's temporary folder, removed at the end.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    static std::atomic<int> counter{0};
    path = std::filesystem::temp_directory_path() /
           ("vmr-h7-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path, ec);
  }
};

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_file(const std::filesystem::path& p, std::string_view text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// Points the roaming application-data folder at a test folder for the fixture's lifetime.
struct RoamingFolder {
  TempDir root;
  RoamingFolder() {
    set_roaming_folder_lookup([p = root.path]() -> std::optional<std::filesystem::path> { return p; });
  }
  ~RoamingFolder() { set_roaming_folder_lookup(nullptr); }
  std::filesystem::path settings_file() const { return root.path / "com.velmora.helper" / "shell.json"; }
};

inline constexpr const char* kTestConsole = "https://console.example.test/";
inline constexpr const char* kShellPage = "vmr-app://localhost/shell.html";
inline constexpr const char* kLocalPage = "vmr-app://localhost/index.html";

// Polls `cond` (on the calling thread) until it holds or about five seconds have passed.
inline bool eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 500; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

struct ShellApp {
  RoamingFolder roaming;
  vfw::AppHandle app;
  std::unique_ptr<vfw::headless::HeadlessHarness> harness;
  std::shared_ptr<AppState> state;
  std::shared_ptr<Shell> shell;

  // Built like set-up does it: AppState with `loaded`, Shell with the tracked geometry copied
  // from it, the main window (not visible) on shell.html at the chosen geometry.
  // `console` stands for the built-in console address.
  explicit ShellApp(ShellSettings loaded = default_settings(), bool visible_main = true,
                    std::string console_address = kTestConsole) {
    vfw::Builder builder;
    builder.setup([loaded, visible_main, console_address, this](vfw::AppHandle a) -> Status {
      connect_areas(a);
      auto st = std::make_shared<AppState>(nullptr, loaded);
      a->manage(st);
      auto console = Url::parse(console_address);
      if (!console) return fail(console.error());
      auto sh = std::make_shared<Shell>(*console, nullptr, nullptr, loaded.main_window);
      a->manage(sh);
      vfw::WindowBuild main;
      main.label = "main";
      main.page = vfw::PageTarget::local("shell.html");
      main.title = "Velmora";
      MainGeometry g = sh->tracked_geometry.with(
          [&](const std::optional<WindowGeometry>& t) { return initial_main_geometry(*a, t); });
      main.inner_size = g.inner_size;
      main.position = g.position;
      main.maximized = g.maximized;
      main.min_inner_size = vfw::LogicalSize{kMainMinWidth, kMainMinHeight};
      main.visible = false;
      auto w = a->create_window(std::move(main));
      if (!w) return fail(w.error());
      if (visible_main) show_main_window(*a);
      return {};
    });
    builder.invoke_handler(dispatch_command);
    builder.on_window_event(on_window_event);
    auto context = build_shell_context(console_address);
    EXPECT_TRUE(context);
    auto built = builder.build(std::move(*context), std::make_unique<vfw::headless::HeadlessBackend>(),
                               vfw::headless::make_recording_facilities());
    EXPECT_TRUE(built);
    app = *built;
    harness = std::make_unique<vfw::headless::HeadlessHarness>(app);
    harness->wait_ready();
    state = app->find_managed_state<AppState>();
    shell = app->find_managed_state<Shell>();
  }
  ~ShellApp() { harness.reset(); }

  vfw::headless::HeadlessBackend& backend() { return harness->backend(); }
  std::shared_ptr<vfw::headless::HeadlessWindow> window(const std::string& label) {
    return backend().window(label);
  }
  // Runs fn with the window's recorded state on the UI thread.
  void with_window(const std::string& label, const std::function<void(vfw::headless::HeadlessWindowState&)>& fn) {
    auto w = window(label);
    ASSERT_TRUE(w) << label;
    harness->on_ui([&] { fn(w->state()); });
  }
  bool fire(const std::string& label, vfw::WindowEventKind kind) {
    vfw::WindowEvent ev{kind};
    return harness->fire(label, ev);
  }
  // The page of `label` at `url` subscribes to `event`.
  void listen(const std::string& label, const std::string& url, const std::string& event) {
    auto r = harness->invoke(label, url, "event|listen", vfw::Json{{"event", event}}.dump());
    ASSERT_EQ(r.status, 200) << r.body;
  }
};

}  // namespace vmr::testing
