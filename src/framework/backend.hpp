#pragma once
// What a backend implements. The neutral framework (App, Window) calls these only on the UI
// thread; a backend never calls into program logic except through App's entry points
// (handle_ipc, on_window_event, on_page_*), also on the UI thread.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "framework/types.hpp"
#include "framework/window.hpp"

namespace vfw {

class App;

class WindowImpl {
 public:
  explicit WindowImpl(std::string label) : label_(std::move(label)) {}
  virtual ~WindowImpl() = default;
  const std::string& label() const { return label_; }

  virtual Status show() = 0;
  virtual Status hide() = 0;
  virtual Status unminimize() = 0;
  virtual Status set_focus() = 0;
  virtual Status set_title(const std::string& title) = 0;
  virtual Status navigate(const Url& url) = 0;
  virtual Status reload() = 0;
  virtual Status eval(const std::string& script) = 0;
  virtual Status set_user_agent(const std::string& ua) = 0;
  virtual Status set_cookie(const Cookie& c) = 0;
  virtual Status delete_cookie(const Cookie& c) = 0;
  virtual Status set_overlay_icon(const std::optional<RgbaImage>& icon) = 0;

  virtual Result<bool> is_visible() = 0;
  virtual Result<bool> is_focused() = 0;
  virtual Result<bool> is_minimized() = 0;
  virtual Result<bool> is_maximized() = 0;
  virtual Result<double> scale_factor() = 0;
  virtual Result<PhysicalPosition> outer_position() = 0;
  virtual Result<PhysicalSize> inner_size() = 0;
  virtual Result<Url> url() = 0;
  virtual Result<std::string> user_agent() = 0;
  // Cookies are read asynchronously by some engines: the backend may run its loop until done.
  virtual Result<std::vector<Cookie>> cookies_for(const Url& url) = 0;

 private:
  std::string label_;
};

// Reads a page call's body, at most `limit` + 1 bytes (so that an over-long body shows). Called
// off the UI thread, and only for a call that passed its checks. The error is a short text.
using IpcBodyReader = std::function<Result<std::string>(size_t limit)>;

// A page call as the backend received it.
struct IpcRequest {
  std::string window_label;
  std::string page_url;   // the address of the page the calling web view shows
  std::string command;    // from the request path
  std::string body;       // raw request body (JSON text), when the backend already has it
  // The request's Origin header. The framework checks it against `page_url`.
  std::string origin;
  // When set, the body is read through this instead of taken from `body`.
  IpcBodyReader read_body;
};

// Answer to a page call: HTTP-like status and body. 200 resolves, anything else rejects.
struct IpcResponse {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  // False when the caller could not be matched to its window's page: the backend then lets
  // nothing of the answer reach it (no CORS grant).
  bool readable = true;
};

using IpcReply = std::function<void(IpcResponse)>;  // may be called from any thread, exactly once

// A local asset as served to web views.
struct AssetResponse {
  std::string body;
  std::string mime;
  std::optional<std::string> csp;
};

struct TrayMenuItem;  // see tray.hpp
struct TraySpec;
class TrayImpl;

class Backend {
 public:
  virtual ~Backend() = default;
  virtual std::string name() const = 0;
  // Runs the event loop on the calling thread until request_exit; calls `ready` first, on the
  // UI thread, once the loop runs. Returns the requested exit code.
  virtual int run(std::function<void()> ready) = 0;
  // Queues work for the UI thread (thread-safe; FIFO). False when the loop has ended: nothing
  // would run it, and it is dropped.
  virtual bool post(std::function<void()> fn) = 0;
  virtual void request_exit(int code) = 0;
  virtual Result<std::shared_ptr<WindowImpl>> create_window(App& app, const WindowBuild& build) = 0;
  virtual Result<std::vector<Monitor>> monitors() = 0;
  // The script run in every page before the page's own: defines the page bridge.
  virtual void set_bridge_script(std::string script) = 0;
  // Delivers SIGTERM, SIGINT and SIGHUP to `handler` (with the signal's number) through the
  // event loop, on the UI thread, instead of ending the process. Called before run.
  virtual void watch_quit_signals(std::function<void(int)> handler) = 0;
  // A tray icon with its menu (tray.hpp). Backends without one answer an error.
  virtual Result<std::shared_ptr<TrayImpl>> create_tray(App& app, const TraySpec& spec);
};

}  // namespace vfw
