#pragma once
// Start-up and set-up of the companion.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "auth/session_store.hpp"
#include "common/clock.hpp"
#include "common/threads.hpp"
#include "state/state.hpp"
#include "framework/app.hpp"
#include "platform/autostart_entries.hpp"

namespace vmr {

// True when any argument, the program path included, is exactly "--hidden".
bool scan_hidden(const std::vector<std::string>& argv);

// The console address with path "/" and no query, fragment or credentials, as text ending in "/".
std::string console_origin_text(const Url& console);
// The origin text followed by "api/v1".
std::string api_base_for(const std::string& origin_text);
// The API base without trailing "/" followed by "/desktop-auth".
std::string sign_in_base_for(const std::string& api_base);
// scheme "://" host [":" port when not the default], no trailing "/".
std::string console_origin_for_script(const Url& console);

// The user agent with " VelmoraDesktop/<version>" appended unless the token is present.
std::string user_agent_with_token(const std::string& current, const std::string& version);
// Applies that rule to a web view; every failure is ignored.
void set_user_agent(vfw::Window& webview, const std::string& version);

// What set-up takes from its surroundings; tests replace parts of it.
struct SetupEnv {
  std::string console_url = VMR_CONSOLE_URL;
  // Resolves the log directory (<local app data>/com.velmora.helper/logs).
  std::function<Result<std::string>()> resolve_log_dir;
  // Reads an environment variable.
  std::function<std::optional<std::string>(const std::string&)> getenv;
  // The log-on start entries that set-up checks (the freedesktop autostart folders); none: no check.
  std::function<std::shared_ptr<platform::AutostartEntries>()> autostart_entries;
  // The clock of the core link (its waits, back-off and poll intervals); none: the real clock.
  Clock* clock = nullptr;
  // Makes the store of the signed-in session; none: the Secret Service store.
  std::function<std::shared_ptr<SessionStore>()> session_store;
  // One probe of the console monitor (true: the console answered); none: HEAD on the console address.
  std::function<bool()> console_probe;
  // Starts the areas' detached named threads (run_off_ui_thread); none: spawn_thread.
  ThreadStart start_thread;
};
SetupEnv default_setup_env();

// The framework-facing side of start-up: the desktop backend and facility implementations.
struct ShellPlatform {
  std::function<std::unique_ptr<vfw::Backend>()> make_backend;
  std::function<vfw::FacilityImpls()> make_facilities;
};

// Builds the application exactly as start_shell does, without running the loop.
Result<vfw::AppHandle> build_shell_app(const std::vector<std::string>& argv, ShellPlatform platform, SetupEnv env);

// Program start: never returns.
[[noreturn]] void start_shell(const std::vector<std::string>& argv, ShellPlatform platform);

Status set_up_shell(vfw::AppHandle app, bool hidden, const SetupEnv& env);
void on_second_instance(vfw::AppHandle app, std::vector<std::string> argv, std::string cwd);


}  // namespace vmr
