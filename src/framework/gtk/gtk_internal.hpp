#pragma once
// Shared pieces of the GTK backend (included by the backend's own sources only).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framework/app.hpp"
#include "framework/backend.hpp"
#include "framework/gtk/glib_ref.hpp"
#include "framework/gtk/page_gate.hpp"

namespace vfw::gtk {

// ---- the UI thread ----
// Which thread is the UI thread, and asking it for an answer, go through the framework's gate
// (framework/ui_thread.hpp). This is the loop's own poster under that gate: it queues fn for
// the main loop (thread-safe, first in first out).
void ui_post(std::function<void()> fn);


// ---- windows ----

class GtkBackend;

class GtkWindowImpl : public WindowImpl, public std::enable_shared_from_this<GtkWindowImpl> {
 public:
  GtkWindowImpl(GtkBackend& backend, App& app, const WindowBuild& build);
  ~GtkWindowImpl() override;

  // Creates the toplevel and its web view and starts loading the first page.
  Status create(WebKitWebContext* context, const std::string& bridge_script);
  // Replaces the scripts run at document start (the bridge plus the window's own).
  void install_scripts(const std::string& bridge_script);

  App& app() { return app_; }
  WebKitWebView* view() const { return view_; }
  // The toplevel, or nullptr once it is gone (UI thread).
  GtkWidget* toplevel() const { return window_; }
  void on_download_started(WebKitDownload* download);

  Status show() override;
  Status hide() override;
  Status unminimize() override;
  Status set_focus() override;
  Status set_title(const std::string& title) override;
  Status navigate(const Url& url) override;
  Status reload() override;
  Status eval(const std::string& script) override;
  Status set_user_agent(const std::string& ua) override;
  Status set_cookie(const Cookie& c) override;
  Status delete_cookie(const Cookie& c) override;
  Status set_overlay_icon(const std::optional<RgbaImage>& icon) override;

  Result<bool> is_visible() override;
  Result<bool> is_focused() override;
  Result<bool> is_minimized() override;
  Result<bool> is_maximized() override;
  Result<double> scale_factor() override;
  Result<PhysicalPosition> outer_position() override;
  Result<PhysicalSize> inner_size() override;
  Result<Url> url() override;
  Result<std::string> user_agent() override;
  Result<std::vector<Cookie>> cookies_for(const Url& url) override;

  // Finds the window a web view belongs to (UI thread).
  static std::shared_ptr<GtkWindowImpl> from_view(WebKitWebView* view);

  // A document request of the main frame is about to leave (the page gate asks): true lets it.
  bool judge_request(const std::string& uri);
  // The engine refused a main-frame navigation itself: the navigation hook hears of it too.
  void hear_refused_navigation(const std::string& uri);

 private:
  Status alive() const;
  double scale() const;
  void fire(WindowEvent& ev);
  void report_geometry();
  void report_size();
  Window handle();
  WebKitCookieManager* cookie_manager() const;
  Status change_cookie(const Cookie& c, bool add);

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer);
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, const char*, GError*, gpointer);
  bool judge_main_load(const char* uri);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer);
  static void on_view_size_allocate(GtkWidget*, GdkRectangle*, gpointer);
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer);
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer);
  static void on_destroy(GtkWidget*, gpointer);
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState*, gpointer);
  static void on_scale_changed(GObject*, GParamSpec*, gpointer);

  GtkBackend& backend_;
  App& app_;
  WindowBuild build_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;  // owned; released on the UI thread (see the destructor)
  WebKitWebContext* context_ = nullptr;           // the backend's
  GdkPixbuf* default_icon_ = nullptr;             // owned; released with content_
  GdkWindowState state_ = GdkWindowState(0);
  std::optional<PhysicalPosition> last_position_;
  std::optional<PhysicalSize> last_size_;
  std::optional<int> last_scale_;
  bool creating_ = true;
  // Main-frame requests the navigation hook let go before they left, newest last (a few): their
  // response is not judged again.
  std::vector<std::string> judged_requests_;
  // A load the hook refused at its response: its failure is no error of the page.
  bool refused_at_response_ = false;
  // A refused load ends without a page, which is no page load of the window: its end is skipped.
  bool skip_finished_ = false;
  int cookie_changes_pending_ = 0;
  std::vector<std::function<void()>> after_cookie_changes_;
};

// ---- the backend ----

class GtkBackend : public Backend {
 public:
  GtkBackend();
  ~GtkBackend() override;

  std::string name() const override { return "gtk"; }
  int run(std::function<void()> ready) override;
  bool post(std::function<void()> fn) override;
  void request_exit(int code) override;
  Result<std::shared_ptr<WindowImpl>> create_window(App& app, const WindowBuild& build) override;
  Result<std::vector<Monitor>> monitors() override;
  void set_bridge_script(std::string script) override;
  void watch_quit_signals(std::function<void(int)> handler) override;
  Result<std::shared_ptr<TrayImpl>> create_tray(App& app, const TraySpec& spec) override;  // tray_gtk.cpp

 private:
  WebKitWebContext* context_for(App& app);

  static void on_local_scheme(WebKitURISchemeRequest* request, gpointer self);
  static void on_ipc_scheme(WebKitURISchemeRequest* request, gpointer self);
  static void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer self);
  void start_page_gate();

  WebKitWebContext* context_ = nullptr;
  App* app_ = nullptr;  // the application the web context serves
  GMainLoopPtr loop_;
  std::mutex exit_mu_;
  bool exit_requested_ = false;
  bool loop_ended_ = false;  // g_main_loop_run has returned: posts are refused
  int exit_code_ = 0;
  std::string bridge_script_;
  std::vector<std::weak_ptr<GtkWindowImpl>> windows_;  // UI thread only
  std::unique_ptr<PageGate> page_gate_;                 // UI thread only
};

}  // namespace vfw::gtk
