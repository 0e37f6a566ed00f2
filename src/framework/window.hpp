#pragma once
// Windows and their web views.
//
// A `Window` is a cheap, thread-safe handle. Operations that change something (show, navigate,
// run a script, ...) run inline on the UI thread and are queued in order from other threads;
// once the loop has ended they fail with kLoopEndedText instead.
// Operations that read (is_visible, url, cookies, ...) run inline on the UI thread and, from
// other threads, wait for the UI thread's answer.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "framework/types.hpp"

namespace vfw {

class App;
class WindowImpl;

// Where a web view starts: one of the embedded local pages, or an external address.
struct PageTarget {
  enum class Kind { Local, External } kind = Kind::Local;
  std::string value;  // "shell.html" for a local page, the full URL for an external one
  static PageTarget local(std::string path) { return {Kind::Local, std::move(path)}; }
  static PageTarget external(std::string url) { return {Kind::External, std::move(url)}; }
};

enum class PageLoadEvent { Started, Finished };

struct DownloadEvent {
  enum class Kind { Requested, Finished } kind = Kind::Requested;
  std::string url;
  // Requested: the destination the web view proposes; the hook may replace it.
  // Finished: the final path, if known.
  std::optional<std::filesystem::path> destination;
  // Requested: the hook made the destination itself (an empty file) for this download, which
  // may then write over it.
  bool overwrite = false;
  bool success = false;  // Finished only
};

struct Cookie {
  std::string name, value, domain, path = "/";
  bool http_only = false, secure = false;
  enum class SameSite { None, Lax, Strict } same_site = SameSite::Lax;
  std::optional<std::chrono::system_clock::time_point> expires;
};

// Hooks of a web view; each runs on the UI thread.
// The navigation hook judges the web view's own document: navigations of the top-level page.
// What a frame inside the page loads over http, https or data: is the page's own business and
// is not asked about; a backend that cannot tell a frame's navigation of another scheme from
// the page's asks about it too.
using NavigationHook = std::function<bool(const Url&)>;            // true: follow it
using NewWindowHook = std::function<void(const Url&)>;              // new windows are always refused
using DownloadHook = std::function<bool(DownloadEvent&)>;          // true: let it go on
using PageLoadHook = std::function<void(class Window&, const Url&, PageLoadEvent)>;

struct WindowBuild {
  std::string label;
  PageTarget page;
  std::string title;
  LogicalSize inner_size{800, 600};
  std::optional<LogicalSize> min_inner_size;
  std::optional<LogicalPosition> position;  // none: centred
  bool visible = true;
  bool maximized = false;
  std::vector<std::string> init_scripts;  // run at document start of every page, main frame
  // The framework's own scripts for every page (the facilities' page scripts), run after the
  // bridge and before `init_scripts`. Set by App::create_window; a caller's value is replaced.
  std::vector<std::string> framework_scripts;
  NavigationHook on_navigation;
  NewWindowHook on_new_window;
  DownloadHook on_download;
  PageLoadHook on_page_load;
};

enum class WindowEventKind { Moved, Resized, Focused, Unfocused, CloseRequested, Destroyed, ScaleFactorChanged };

struct WindowEvent {
  WindowEventKind kind;
  PhysicalPosition position{};  // Moved
  PhysicalSize size{};          // Resized
  // CloseRequested: set to true by the handler to keep the window.
  bool* prevent_close = nullptr;
};

class Window {
 public:
  Window() = default;
  Window(std::shared_ptr<App> app, std::shared_ptr<WindowImpl> impl);

  explicit operator bool() const { return impl_ != nullptr; }
  const std::string& label() const;
  App& app() const { return *app_; }

  // Changes: inline on the UI thread, queued in order elsewhere (success once queued; a failure
  // with kLoopEndedText when the loop has ended and nothing would run them).
  Status show();
  Status hide();
  Status unminimize();
  Status set_focus();
  Status set_title(std::string title);
  Status navigate(const Url& url);
  Status reload();
  Status eval(std::string script);
  Status set_user_agent(std::string ua);
  Status set_cookie(Cookie c);
  Status delete_cookie(Cookie c);
  // Sets (or with nullopt removes) the overlay icon drawn over the window's icon.
  Status set_overlay_icon(std::optional<RgbaImage> icon);

  // Reads: inline on the UI thread, waiting for the UI thread elsewhere.
  Result<bool> is_visible() const;
  // Whether the window has the keyboard focus.
  Result<bool> is_focused() const;
  Result<bool> is_minimized() const;
  Result<bool> is_maximized() const;
  Result<double> scale_factor() const;
  Result<PhysicalPosition> outer_position() const;
  Result<PhysicalSize> inner_size() const;
  Result<Url> url() const;
  Result<std::string> user_agent() const;
  Result<std::vector<Cookie>> cookies_for(const Url& url) const;

  std::shared_ptr<WindowImpl> impl() const { return impl_; }

 private:
  std::shared_ptr<App> app_;
  std::shared_ptr<WindowImpl> impl_;
};

}  // namespace vfw
