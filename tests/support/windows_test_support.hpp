#pragma once
// Helpers of the window, settings and view tests: folders and files of the test's own, the
// local pages' addresses, and the application fixture.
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
#include "config/app_config.hpp"
#include "framework/headless/headless.hpp"
#include "settings/settings.hpp"
#include "support/shell_fixture.hpp"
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

// The application as set-up builds it (see support/shell_fixture.hpp).
using test::ShellFixture;

}  // namespace vmr::testing
