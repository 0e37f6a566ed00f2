#pragma once
// The headless backend: in-memory windows and web views with the framework's contract, for
// tests. Its event loop runs on whichever thread calls App::run (tests usually start a
// thread for it through HeadlessHarness). Everything a test needs to assert is recorded.
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "common/unique_fd.hpp"
#include "framework/app.hpp"
#include "framework/headless/tray_headless.hpp"

namespace vfw::headless {

struct HeadlessWindowState {
  WindowBuild build;
  bool visible = false, minimized = false, maximized = false, focused = false;
  PhysicalPosition position{};
  PhysicalSize size{};
  double scale = 1.0;
  std::string url;
  std::string user_agent = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko)";
  std::vector<std::string> navigations;  // every navigate() target
  std::vector<std::string> scripts;      // every eval() script
  int reloads = 0;
  std::vector<Cookie> cookies;
  std::optional<RgbaImage> overlay;
  int show_calls = 0, hide_calls = 0, focus_calls = 0, unminimize_calls = 0;
  // Failure injection: reads of these fail when set.
  bool fail_visibility = false, fail_minimized = false, fail_maximized = false, fail_scale = false;
  bool fail_focus = false, fail_position = false, fail_size = false, fail_url = false, fail_show = false;
  bool fail_overlay = false;  // set_overlay_icon fails
};

class HeadlessWindow : public WindowImpl {
 public:
  HeadlessWindow(App& app, const WindowBuild& build);
  HeadlessWindowState& state() { return st_; }  // UI thread only
  std::mutex& mutex() { return mu_; }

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

 private:
  // Loads a page: runs the navigation hook (except for the first load), records it, and
  // reports page-load events.
  Status load(const std::string& url, bool initial);
  App& app_;
  std::mutex mu_;
  HeadlessWindowState st_;
};

class HeadlessBackend : public Backend {
 public:
  std::string name() const override { return "headless"; }
  int run(std::function<void()> ready) override;
  bool post(std::function<void()> fn) override;
  void request_exit(int code) override;
  Result<std::shared_ptr<WindowImpl>> create_window(App& app, const WindowBuild& build) override;
  Result<std::vector<Monitor>> monitors() override;
  void set_bridge_script(std::string script) override { bridge_ = std::move(script); }
  // The same contract as the real backend: the signals arrive as work on the loop.
  void watch_quit_signals(std::function<void(int)> handler) override;
  ~HeadlessBackend() override;
  Result<std::shared_ptr<TrayImpl>> create_tray(App& app, const TraySpec& spec) override;  // tray_headless.cpp

  // Test controls.
  void set_monitors(std::optional<std::vector<Monitor>> m);
  bool fail_next_window = false;
  std::shared_ptr<HeadlessWindow> window(const std::string& label);
  bool fail_next_tray = false;
  std::shared_ptr<HeadlessTray> tray(const std::string& id);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool exit_ = false;
  bool ended_ = false;  // the loop has returned: posts are refused
  int exit_code_ = 0;
  std::string bridge_;
  std::optional<std::vector<Monitor>> monitors_ =
      std::vector<Monitor>{Monitor{"headless-0", {0, 0}, {1920, 1080}, 1.0}};
  std::map<std::string, std::shared_ptr<HeadlessWindow>> windows_;
  std::map<std::string, std::shared_ptr<HeadlessTray>> trays_;
  std::thread signal_watch_;
  vmr::UniqueFd signal_read_, signal_write_;
};

// Recording fakes of the desktop facilities.
struct RecordingNotifier : Notifier {
  std::mutex mu;
  std::vector<Notification> shown;
  NotificationSender sender;
  bool fail = false;
  Status show(const Notification& n) override;
  void set_sender(NotificationSender s) override;
};
struct RecordingOpener : Opener {
  std::mutex mu;
  std::vector<std::string> opened;
  std::vector<std::filesystem::path> revealed;
  bool fail = false;
  Status open_url(const std::string& url) override;
  Status reveal(const std::filesystem::path& path) override;
  // A copy of the addresses opened so far, taken under the lock.
  std::vector<std::string> opened_so_far();
};
struct RecordingShortcut : GlobalShortcut {
  std::mutex mu;
  std::map<std::string, std::function<void()>> registered;
  bool fail = false;
  Status register_shortcut(const std::string& accel, std::function<void()> handler) override;
};
struct RecordingDeepLinks : DeepLinks {
  std::vector<std::string> registered;
  Status register_schemes(const std::vector<std::string>& schemes) override;
};

// Dialogs a test answers. Every dialog shown is recorded; its answer is the next one queued
// with answer_confirm / answer_ok_cancel, waiting (up to `wait_limit`) for one to arrive, so a
// test can answer before or after the dialog appears. `fail_confirm` / `fail_ok_cancel` make
// the dialog fail to show (nothing is recorded then). Like the real dialogs, they refuse to
// wait on the UI thread.
struct ScriptedDialogs : Dialogs {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<ConfirmDialog> confirms;
  std::vector<OkCancelBox> boxes;
  std::deque<ConfirmAnswer> confirm_answers;
  std::deque<bool> ok_cancel_answers;
  bool fail_confirm = false, fail_ok_cancel = false;
  std::chrono::milliseconds wait_limit{30000};

  Result<ConfirmAnswer> confirm(App& app, const ConfirmDialog& dialog) override;
  Result<bool> ok_cancel(App& app, const OkCancelBox& box) override;
  void answer_confirm(ConfirmAnswer a);
  void answer_ok_cancel(bool ok);
  // Waits until `n` dialogs of either kind have been shown.
  bool wait_shown(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10));
  size_t shown();
};

FacilityImpls make_recording_facilities();

// A page call as a page of `label` showing `page_url` makes it: the Origin header is that
// page's origin (empty when the address has none).
IpcRequest page_call(const std::string& label, const std::string& page_url, const std::string& command,
                     std::string body);

// Runs an App's event loop on a thread of its own and lets a test act as a page.
class HeadlessHarness {
 public:
  // Runs the loop with `handler` as the run-event handler (optional).
  explicit HeadlessHarness(AppHandle app, RunEventHandler handler = nullptr);
  ~HeadlessHarness();  // asks the loop to exit and joins it
  HeadlessBackend& backend();
  AppHandle app() const { return app_; }
  // Waits until set-up ran and the loop is running.
  void wait_ready();
  // Runs fn on the loop thread and waits.
  void on_ui(const std::function<void()>& fn);
  // Acts as a page of `label` at `page_url` calling `command`; waits for the answer.
  IpcResponse invoke(const std::string& label, const std::string& page_url, const std::string& command,
                     const std::string& body_json, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Delivers a page call as given (origin, body reader and all); waits for the answer.
  IpcResponse invoke_request(IpcRequest req, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Fires a window event on the UI thread (and waits); answers whether a close was prevented.
  bool fire(const std::string& label, WindowEvent ev);
  int exit_code();  // waits for the loop to end

 private:
  AppHandle app_;
  std::thread loop_;
  std::promise<void> ready_;
  std::shared_future<void> ready_fut_;
  std::promise<int> exit_;
  std::shared_future<int> exit_fut_;
};

}  // namespace vfw::headless
