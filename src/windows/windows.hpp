#pragma once
// The two windows and the rules that bring them to the front.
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

// Build settings of the window "local"; its navigation policy is local_window_navigation.
vfw::WindowBuild local_window_build(vfw::AppHandle app);

// The pending local route, taken, or null.
vfw::Json take_pending_route(vfw::App& app);

// The windows area's commands: take_pending_route.
std::vector<CommandEntry> windows_commands();

}  // namespace vmr
