#pragma once
// Console routes, deep links of the `velmora` scheme and the global shortcut.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/slots.hpp"
#include "common/url.hpp"
#include "framework/app.hpp"

namespace vmr {

struct Shell;

// An id in routes and account links: 1 to 64 bytes of ASCII letters, digits, "-" and "_".
bool is_route_id(std::string_view s);

// A console path of the allow-list ("/dashboard", "/tasks/<id>", "/contents/new", ...).
bool is_allowed_route(std::string_view path);

// The route in its accepted form (an allowed path, optionally "?" and a query of at most 256
// allowed bytes), or nothing.
std::optional<std::string> sanitize_route(std::string_view text);

// The console address of a route: the route, without its leading "/", resolved against the
// console URL; the console URL itself when that fails.
Url console_url_for_route(const Shell& shell, const std::string& route);

// Opens a console route: kept for the console while offline (the local window is shown and
// the console monitor woken), loaded at once while the console is shown and signed in, else
// kept for the console's next entry and the main window shown. A refused route does nothing.
void open_route(vfw::AppHandle app, const std::string& text);

// One `velmora:` link: "velmora://accounts/<id>", "velmora://auth/callback?state=..&code=.."
// (or "&error=.."), "velmora://open?path=<route>". Anything else is dropped silently.
void handle_deep_link(vfw::AppHandle app, const std::string& text);

// Handles the links in order on the thread "deep-link" (UI-thread hand-off).
void spawn_deep_link_thread(vfw::AppHandle app, std::vector<std::string> links);

// The deep-link facility's new-link event: `payload` is a JSON array of URL texts, each handed
// on as written once it parses. Anything else is dropped silently.
void on_deep_link_event(vfw::AppHandle app, const std::string& payload);

// The accelerator of the global shortcut.
inline constexpr const char* kNewContentShortcut = "CommandOrControl+Alt+N";

// Registers the global shortcut with the framework facility.
Status register_shortcut(vfw::AppHandle app);

// The shortcut's handler: a press opens "/contents/new"; a release does nothing.
void on_shortcut(vfw::AppHandle app, bool pressed);
void shortcut_new_content(vfw::AppHandle app);

// The call of the routes area that goes up to the sign-in; filled by `fill_base_area_hooks`
// in app/wiring.cpp.
struct RouteHooks {
  static constexpr const char* kName = "RouteHooks";
  // The sign-in callback: `code` is present for an approval, absent for a refusal.
  Slot<void(vfw::AppHandle, std::string state, std::optional<std::string> code)> deliver_auth_callback{
      "deliver_auth_callback"};
};

}  // namespace vmr
