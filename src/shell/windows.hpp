#pragma once
// The two windows and the rules that bring them to the front.
#include <functional>
#include <optional>
#include <string>

#include "framework/app.hpp"

namespace vmr {

// Runs `action` here when the caller is a known non-UI thread; otherwise on a new detached
// thread named `thread_name` (a failure to start it prints one line and drops the action).
void run_off_ui_thread(const std::string& thread_name, std::function<void()> action);

void reveal_app(vfw::AppHandle app, const std::string& source);
void reveal_app_now(vfw::AppHandle app);
void show_main_window(vfw::App& app);
void show_local_window(vfw::AppHandle app, std::optional<std::string> route);
void show_local_window_now(vfw::AppHandle app, std::optional<std::string> route);
void wake_shell(vfw::App& app);

// Build settings of the window "local".
vfw::WindowBuild local_window_build(vfw::AppHandle app);

// Navigation hook of the local window: it admits only the application's own local pages.
bool local_window_navigation(vfw::AppHandle app, const Url& url);

// The command take_pending_route: the pending local route, taken, or null.
vfw::Json take_pending_route(vfw::App& app);

}  // namespace vmr
