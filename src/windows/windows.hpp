#pragma once
// The two windows and the rules that bring them to the front.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "commands/command.hpp"
#include "framework/app.hpp"

namespace vmr {

void reveal_app(vfw::AppHandle app, const std::string& source);
void reveal_app_now(vfw::AppHandle app);
void show_main_window(vfw::App& app);
void show_local_window(vfw::AppHandle app, std::optional<std::string> route);
void show_local_window_now(vfw::AppHandle app, std::optional<std::string> route);
void wake_shell(vfw::App& app);

// Build settings of the window "local".
vfw::WindowBuild local_window_build(vfw::AppHandle app);

// What the windows area asks of other areas; app/ manages one and fills it.
struct WindowHooks {
  // The local window's navigation policy (UI thread): true lets the web view follow the URL.
  // Without it the local window follows nothing but the first load of its page.
  std::function<bool(vfw::AppHandle, const Url&)> local_navigation;
};

// The pending local route, taken, or null.
vfw::Json take_pending_route(vfw::App& app);

// The windows area's commands: take_pending_route.
std::vector<CommandEntry> windows_commands();

}  // namespace vmr
