#pragma once
// Navigation policies of the two windows, the external-link rate limit and the URL tests that
// judge callers and links.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "commands/command.hpp"
#include "commands/guards.hpp"
#include "common/slots.hpp"
#include "common/url.hpp"
#include "framework/app.hpp"

namespace vmr {

struct Shell;

// same_origin (common/url.hpp) and is_internal_url (commands/guards.hpp) live low, as the
// caller guards use them too.

// The external-link limiter: at most 2 opens within a second and 10 within a minute. True when
// the open may go ahead, which is then recorded at `now`; a refusal records nothing.
bool allow_external_open(Shell& shell, std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// Hands the URL to the system's default handler; a failure is dropped.
void open_in_browser(vfw::App& app, const std::string& url);

// The host is the domain or one of its subdomains.
bool host_matches_domain(std::string_view host, std::string_view domain);

// The trusted domains in order: the service's domain first, then the platforms' domains.
const std::vector<std::string>& trusted_domains();

// An https link without user information to a host on a trusted domain.
bool is_trusted_link(const Url& url);

// Navigation hook of the local window: its own pages load; http/https links go to the
// browser (rate limited); everything else is refused silently.
bool local_window_navigation(vfw::AppHandle app, const Url& url);

// Navigation hook of the main window (UI thread): true lets the web view follow the URL.
bool allow_navigation(vfw::AppHandle app, const Url& url);

// New-window hook of the main window: the new window is always refused; a console URL loads
// in the main window, an http/https/mailto URL goes to the browser (rate limited).
void handle_new_window(vfw::AppHandle app, const Url& url);

// Page-load hook of the main window: keeps `console_shown` and `local_nav_expected` true to
// what the window shows, and starts the automatic sign-in when the console's login page has
// loaded (on the thread "auto-login", through start_thread_or_report: a thread that cannot
// start is reported and the attempt dropped).
void on_main_page_load(vfw::AppHandle app, vfw::Window& view, const Url& url, vfw::PageLoadEvent event);

// The call of the navigation area that goes up to the console; filled by
// `fill_base_area_hooks` in app/wiring.cpp.
struct NavigationHooks {
  static constexpr const char* kName = "NavigationHooks";
  // The automatic sign-in attempt; runs on the thread "auto-login".
  Slot<void(vfw::AppHandle)> try_auto_login{"try_auto_login"};
};

// The navigation area's commands: open_external.
std::vector<CommandEntry> navigation_commands();

}  // namespace vmr
