/*
 * Stands in for a real GUI backend without opening a window: window calls change or log plain
 * state, and fail flags make chosen calls report an error. The backend's loop takes functions from
 * a queue guarded by a mutex and runs them one at a time on the thread that called run(); post(),
 * request_exit() and the signal watcher feed it from other threads. The recording facilities log
 * what was asked of them, while the scripted dialogs block their caller until an answer is queued.
 * The harness runs the whole app on its own thread and lets another thread drive it, waiting for
 * the Ready event before it sends work in.
 */
#include "framework/headless/headless.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <atomic>
#include <csignal>
#include <stdexcept>

#include "common/threads.hpp"

namespace vfw::headless {

// ---------------------------------------------------------------- window

HeadlessWindow::HeadlessWindow(App& app, const WindowBuild& build) : WindowImpl(build.label), app_(app) {
  st_.build = build;
  st_.visible = build.visible;
  st_.maximized = build.maximized;
  st_.size = {static_cast<uint32_t>(build.inner_size.width), static_cast<uint32_t>(build.inner_size.height)};
  if (build.position)
    st_.position = {static_cast<int32_t>(build.position->x), static_cast<int32_t>(build.position->y)};
}

// The address is parsed first, so a malformed one fails before the hook sees it. A navigation the
// hook refuses still answers success, and leaves the address, the history and the page-load events
// untouched. `initial` skips the hook.
Status HeadlessWindow::load(const std::string& url, bool initial) {
  auto parsed = Url::parse(url);
  if (!parsed) return vmr::fail(parsed.error());
  if (!initial && st_.build.on_navigation && !st_.build.on_navigation(*parsed)) return {};
  st_.url = parsed->to_string();
  st_.navigations.push_back(st_.url);
  app_.page_changed(label());
  if (st_.build.on_page_load) {
    // The callback needs a Window handle, which the app looks up by label; when it knows none, the
    // page counts as loaded but no events are sent. Started and Finished follow each other
    // directly, as nothing is fetched.
    Window w = app_.get_window(label());
    if (w) {
      st_.build.on_page_load(w, *parsed, PageLoadEvent::Started);
      st_.build.on_page_load(w, *parsed, PageLoadEvent::Finished);
    }
  }
  return {};
}

Status HeadlessWindow::show() {
  // Counted before the failure check, so a failed attempt shows up in the count too.
  ++st_.show_calls;
  if (st_.fail_show) return vmr::fail_text("show failed");
  st_.visible = true;
  return {};
}
Status HeadlessWindow::hide() {
  ++st_.hide_calls;
  st_.visible = false;
  return {};
}
Status HeadlessWindow::unminimize() {
  ++st_.unminimize_calls;
  st_.minimized = false;
  return {};
}
Status HeadlessWindow::set_focus() {
  ++st_.focus_calls;
  st_.focused = true;
  return {};
}
Status HeadlessWindow::set_title(const std::string& title) {
  st_.build.title = title;
  return {};
}
Status HeadlessWindow::navigate(const Url& url) { return load(url.to_string(), false); }
// Unlike load(), this asks no navigation hook, adds nothing to the history and sends no page-load
// events; it only tells the app that the page changed.
Status HeadlessWindow::reload() {
  ++st_.reloads;
  app_.page_changed(label());
  return {};
}
Status HeadlessWindow::eval(const std::string& script) {
  std::lock_guard lk(mu_);
  st_.scripts.push_back(script);
  return {};
}
Status HeadlessWindow::set_user_agent(const std::string& ua) {
  st_.user_agent = ua;
  return {};
}
Status HeadlessWindow::set_cookie(const Cookie& c) {
  // Name, domain and path together identify a cookie. Dropping the old one first keeps one entry
  // per identity, and the new value moves to the end of the list.
  std::erase_if(st_.cookies, [&](const Cookie& o) { return o.name == c.name && o.domain == c.domain && o.path == c.path; });
  st_.cookies.push_back(c);
  return {};
}
Status HeadlessWindow::delete_cookie(const Cookie& c) {
  // The value is not compared, and deleting a cookie that is not there succeeds.
  std::erase_if(st_.cookies, [&](const Cookie& o) { return o.name == c.name && o.domain == c.domain && o.path == c.path; });
  return {};
}
Status HeadlessWindow::set_overlay_icon(const std::optional<RgbaImage>& icon) {
  if (st_.fail_overlay) return vmr::fail_text("overlay refused");
  st_.overlay = icon;
  return {};
}
Result<bool> HeadlessWindow::is_visible() {
  if (st_.fail_visibility) return vmr::fail_text("visibility unreadable");
  return st_.visible;
}
Result<bool> HeadlessWindow::is_focused() {
  if (st_.fail_focus) return vmr::fail_text("focus unreadable");
  return st_.focused;
}
Result<bool> HeadlessWindow::is_minimized() {
  if (st_.fail_minimized) return vmr::fail_text("minimized state unreadable");
  return st_.minimized;
}
Result<bool> HeadlessWindow::is_maximized() {
  if (st_.fail_maximized) return vmr::fail_text("maximized state unreadable");
  return st_.maximized;
}
Result<double> HeadlessWindow::scale_factor() {
  if (st_.fail_scale) return vmr::fail_text("scale unreadable");
  return st_.scale;
}
Result<PhysicalPosition> HeadlessWindow::outer_position() {
  if (st_.fail_position) return vmr::fail_text("position unreadable");
  return st_.position;
}
Result<PhysicalSize> HeadlessWindow::inner_size() {
  if (st_.fail_size) return vmr::fail_text("size unreadable");
  return st_.size;
}
Result<Url> HeadlessWindow::url() {
  if (st_.fail_url || st_.url.empty()) return vmr::fail_text("url unreadable");
  return Url::parse(st_.url);
}
Result<std::string> HeadlessWindow::user_agent() { return st_.user_agent; }
Result<std::vector<Cookie>> HeadlessWindow::cookies_for(const Url& url) {
  std::vector<Cookie> out;
  for (auto& c : st_.cookies) {
    std::string d = c.domain;
    if (!d.empty() && d[0] == '.') d = d.substr(1);
    const std::string& h = url.host();
    // The host must equal the domain or end in it right after a dot. For the domain "example.com"
    // (11 characters), "a.example.com" (13) matches because the character at index 1 is a dot;
    // "badexample.com" (14) has a "d" at index 2 and does not.
    bool host_ok = h == d || (h.size() > d.size() && h.compare(h.size() - d.size(), d.size(), d) == 0 &&
                              h[h.size() - d.size() - 1] == '.');
    if (host_ok && url.path().rfind(c.path, 0) == 0) out.push_back(c);
  }
  return out;
}

// ---------------------------------------------------------------- backend

int HeadlessBackend::run(std::function<void()> ready) {
  {
    std::lock_guard lk(mu_);
    // Cleared before `ready` is posted, since post() refuses work while the flag is set, as it is
    // after an earlier run.
    ended_ = false;
  }
  (void)post(std::move(ready));
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, [this] { return exit_ || !queue_.empty(); });
    // Reached with an empty queue only when the exit came while the loop was idle. If the exit was
    // requested before the loop first looked, one queued function still runs and the check after
    // it ends the loop.
    if (queue_.empty() && exit_) break;
    auto fn = std::move(queue_.front());
    queue_.pop_front();
    // The function runs without the lock because it may call post() or request_exit() itself, and
    // both take the same mutex.
    lk.unlock();
    fn();
    lk.lock();
    if (exit_) break;
  }
  // Drop what is left: the loop has ended, and refuses what comes later.
  queue_.clear();
  // Set under the same lock that emptied the queue, so no post can slip in between and be accepted
  // without ever running.
  ended_ = true;
  return exit_code_;
}

// Functions run in the order they were posted. False means the loop has ended and `fn` was
// dropped; true means it was queued, but an exit can still discard it before its turn.
bool HeadlessBackend::post(std::function<void()> fn) {
  {
    std::lock_guard lk(mu_);
    if (ended_) return false;
    queue_.push_back(std::move(fn));
  }
  cv_.notify_one();
  return true;
}

// Does not interrupt the function now running; the loop stops once that returns. With several
// requests before then, the last code is the one run() reports.
void HeadlessBackend::request_exit(int code) {
  {
    std::lock_guard lk(mu_);
    exit_ = true;
    exit_code_ = code;
  }
  cv_.notify_all();
}

namespace {
// The write end of the pipe the signal handler reports to (one watcher per process).
std::atomic<int> g_signal_write{-1};

// Runs in signal context, where taking a lock or allocating is not allowed, so it only writes the
// signal number as one byte to the pipe. errno is put back because the interrupted code may be
// about to read it.
void on_quit_signal(int signo) {
  const int saved = errno;
  int fd = g_signal_write.load();
  if (fd >= 0) {
    unsigned char b = static_cast<unsigned char>(signo);
    (void)!::write(fd, &b, 1);
  }
  errno = saved;
}
}  // namespace

void HeadlessBackend::watch_quit_signals(std::function<void(int)> handler) {
  int fds[2];
  // A second call changes nothing: the first handler stays. If the pipe cannot be made, the
  // signals keep the disposition they had.
  if (signal_watch_.joinable() || ::pipe2(fds, O_CLOEXEC) != 0) return;
  signal_read_ = vmr::UniqueFd(fds[0]);
  signal_write_ = vmr::UniqueFd(fds[1]);
  // Published before the handlers are installed, so that the very first signal already finds the
  // pipe.
  g_signal_write.store(signal_write_.get());
  struct sigaction sa{};
  sa.sa_handler = on_quit_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int signo : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signo, &sa, nullptr);
  signal_watch_ = std::thread([this, handler = std::move(handler), fd = signal_read_.get()] {
    vmr::set_current_thread_name("signal-watch");
    unsigned char b = 0;
    for (;;) {
      ssize_t n = ::read(fd, &b, 1);
      if (n < 0 && errno == EINTR) continue;
      // Signal numbers start at 1, so a zero byte cannot be mistaken for a signal.
      if (n <= 0 || b == 0) return;  // 0: the backend is going away
      int signo = b;
      // The handler is posted so that it runs on the loop's thread, not on this one. A signal that
      // arrives after the loop has ended is dropped by post().
      post([handler, signo] { handler(signo); });
    }
  });
}

// The order matters: default dispositions come back first, then the descriptor is withdrawn, then
// the zero byte wakes the watcher out of its blocking read. The join must finish before the
// members go, because the thread reads from the pipe and posts through `this`.
HeadlessBackend::~HeadlessBackend() {
  if (!signal_watch_.joinable()) return;
  for (int signo : {SIGTERM, SIGINT, SIGHUP}) std::signal(signo, SIG_DFL);
  g_signal_write.store(-1);
  unsigned char stop = 0;
  (void)!::write(signal_write_.get(), &stop, 1);
  signal_watch_.join();
}

Result<std::shared_ptr<WindowImpl>> HeadlessBackend::create_window(App& app, const WindowBuild& build) {
  // One-shot: the flag clears itself, so the next creation succeeds again.
  if (fail_next_window) {
    fail_next_window = false;
    return vmr::fail_text("window creation failed");
  }
  auto w = std::make_shared<HeadlessWindow>(app, build);
  {
    std::lock_guard lk(mu_);
    windows_[build.label] = w;
  }
  // A local page's value is a path below the local origin: "index.html" becomes the origin, "/"
  // and "index.html". Other kinds carry a full address.
  std::string url = build.page.kind == PageTarget::Kind::Local
                        ? std::string(kLocalOrigin) + "/" + build.page.value
                        : build.page.value;
  auto parsed = Url::parse(url);
  // The first address is recorded directly instead of through load(), so neither the navigation
  // hook nor the page-load callback runs. An address that does not parse still yields a window,
  // whose url() then fails.
  if (parsed) {
    w->state().url = parsed->to_string();
    w->state().navigations.push_back(w->state().url);
  }
  return std::shared_ptr<WindowImpl>(w);
}

Result<std::vector<Monitor>> HeadlessBackend::monitors() {
  std::lock_guard lk(mu_);
  // No value means the query itself fails; an empty list is a successful answer with no monitors.
  if (!monitors_) return vmr::fail_text("monitor list unavailable");
  return *monitors_;
}

void HeadlessBackend::set_monitors(std::optional<std::vector<Monitor>> m) {
  std::lock_guard lk(mu_);
  monitors_ = std::move(m);
}

std::shared_ptr<HeadlessWindow> HeadlessBackend::window(const std::string& label) {
  std::lock_guard lk(mu_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

// ---------------------------------------------------------------- facilities

Status RecordingNotifier::show(const Notification& n) {
  std::lock_guard lk(mu);
  if (fail) return vmr::fail_text("notification failed");
  shown.push_back(n);
  return {};
}
void RecordingNotifier::set_sender(NotificationSender s) {
  std::lock_guard lk(mu);
  sender = std::move(s);
}
Status RecordingOpener::open_url(const std::string& url) {
  std::lock_guard lk(mu);
  if (fail) return vmr::fail_text("open failed");
  opened.push_back(url);
  return {};
}
// Returns a copy made under the lock, so the caller can read it while other threads go on opening
// addresses.
std::vector<std::string> RecordingOpener::opened_so_far() {
  std::lock_guard lk(mu);
  return opened;
}
Status RecordingOpener::reveal(const std::filesystem::path& path) {
  std::lock_guard lk(mu);
  if (fail) return vmr::fail_text("reveal failed");
  revealed.push_back(path);
  return {};
}
Status RecordingShortcut::register_shortcut(const std::string& accel, std::function<void()> handler) {
  std::lock_guard lk(mu);
  // A taken accelerator is refused and keeps its first handler.
  if (fail || registered.count(accel)) return vmr::fail_text("HotKey already registered");
  registered[accel] = std::move(handler);
  return {};
}
Status RecordingDeepLinks::register_schemes(const std::vector<std::string>& schemes) {
  registered = schemes;
  return {};
}

Result<ConfirmAnswer> ScriptedDialogs::confirm(App&, const ConfirmDialog& dialog) {
  // The loop's thread must not block here: whatever is queued on it, possibly the answer itself,
  // would wait until the time limit.
  if (on_ui_thread()) return vmr::fail_text("a dialog cannot wait on the UI thread");
  std::unique_lock lk(mu);
  if (fail_confirm) return vmr::fail_text("the dialog could not be shown");
  // Recorded and announced before the wait, so that a thread in wait_shown() wakes and can then
  // supply the answer. The wait releases the mutex meanwhile.
  confirms.push_back(dialog);
  cv.notify_all();
  // An answer queued before the dialog opened is taken at once. On a timeout the dialog stays in
  // the record.
  if (!cv.wait_for(lk, wait_limit, [&] { return !confirm_answers.empty(); }))
    return vmr::fail_text("nobody answered the dialog");
  ConfirmAnswer a = confirm_answers.front();
  confirm_answers.pop_front();
  return a;
}

Result<bool> ScriptedDialogs::ok_cancel(App&, const OkCancelBox& box) {
  if (on_ui_thread()) return vmr::fail_text("a dialog cannot wait on the UI thread");
  std::unique_lock lk(mu);
  if (fail_ok_cancel) return vmr::fail_text("the message box could not be shown");
  boxes.push_back(box);
  cv.notify_all();
  if (!cv.wait_for(lk, wait_limit, [&] { return !ok_cancel_answers.empty(); }))
    return vmr::fail_text("nobody answered the message box");
  bool ok = ok_cancel_answers.front();
  ok_cancel_answers.pop_front();
  return ok;
}

// Answers are used up first in, first out, one per dialog. All waiters share one condition
// variable, hence notify_all: waking a single thread might pick one whose condition still does not
// hold.
void ScriptedDialogs::answer_confirm(ConfirmAnswer a) {
  std::lock_guard lk(mu);
  confirm_answers.push_back(a);
  cv.notify_all();
}

void ScriptedDialogs::answer_ok_cancel(bool ok) {
  std::lock_guard lk(mu);
  ok_cancel_answers.push_back(ok);
  cv.notify_all();
}

// Counts both kinds of dialog since the start, answered or not: after one confirm and one message
// box, n = 2 is met at once.
bool ScriptedDialogs::wait_shown(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lk(mu);
  return cv.wait_for(lk, limit, [&] { return confirms.size() + boxes.size() >= n; });
}

size_t ScriptedDialogs::shown() {
  std::lock_guard lk(mu);
  return confirms.size() + boxes.size();
}

FacilityImpls make_recording_facilities() {
  FacilityImpls f;
  f.dialogs = std::make_shared<ScriptedDialogs>();
  f.notifier = std::make_shared<RecordingNotifier>();
  f.opener = std::make_shared<RecordingOpener>();
  f.global_shortcut = std::make_shared<RecordingShortcut>();
  f.deep_links = std::make_shared<RecordingDeepLinks>();
  return f;
}

// ---------------------------------------------------------------- harness

HeadlessHarness::HeadlessHarness(AppHandle app, RunEventHandler handler)
    : app_(std::move(app)), ready_fut_(ready_.get_future().share()), exit_fut_(exit_.get_future().share()) {
  loop_ = std::thread([this, handler] {
    int code = app_->run([this, handler](AppHandle a, const RunEvent& ev) {
      if (handler) handler(a, ev);
      // Set after the handler has returned, so whoever wakes from wait_ready() can rely on its
      // Ready work being done.
      if (ev.kind == RunEventKind::Ready) ready_.set_value();
    });
    exit_.set_value(code);
  });
}

HeadlessHarness::~HeadlessHarness() {
  // The loop's thread uses this object's members, so it has to be stopped and joined before they
  // are destroyed.
  app_->backend().request_exit(0);
  if (loop_.joinable()) loop_.join();
}

HeadlessBackend& HeadlessHarness::backend() { return dynamic_cast<HeadlessBackend&>(app_->backend()); }

void HeadlessHarness::wait_ready() { ready_fut_.wait(); }

void HeadlessHarness::on_ui(const std::function<void()>& fn) {
  wait_ready();
  // Blocks until `fn` has run on the loop's thread, which is why callers may capture their locals
  // by reference.
  auto st = app_->run_on_ui_sync(fn);
  if (!st) throw std::runtime_error("the headless loop has ended: " + st.error().text());
}

IpcRequest page_call(const std::string& label, const std::string& page_url, const std::string& command,
                     std::string body) {
  IpcRequest req;
  req.window_label = label;
  req.page_url = page_url;
  req.command = command;
  req.body = std::move(body);
  // A page address that does not parse leaves the origin at its default, so a call from such a
  // page can be tried as well.
  if (auto u = Url::parse(page_url)) req.origin = u->origin_text();
  return req;
}

IpcResponse HeadlessHarness::invoke(const std::string& label, const std::string& page_url, const std::string& command,
                                    const std::string& body_json, std::chrono::milliseconds timeout) {
  return invoke_request(page_call(label, page_url, command, body_json), timeout);
}

IpcResponse HeadlessHarness::invoke_request(IpcRequest req, std::chrono::milliseconds timeout) {
  wait_ready();
  // Shared with the reply callback, so an answer that comes after the timeout still has a live
  // promise to fill, though nobody reads it any more.
  auto done = std::make_shared<std::promise<IpcResponse>>();
  auto fut = done->get_future();
  app_->run_on_ui([this, req = std::move(req), done]() mutable {
    app_->handle_ipc(std::move(req), [done](IpcResponse r) { done->set_value(std::move(r)); });
  });
  if (fut.wait_for(timeout) != std::future_status::ready) return IpcResponse{599, "text/plain", "timed out"};
  return fut.get();
}

bool HeadlessHarness::fire(const std::string& label, WindowEvent ev) {
  bool prevent = false;
  // The pointer refers to a local, which stays valid because on_ui() returns only after the
  // dispatch. Events other than a close request answer false.
  if (ev.kind == WindowEventKind::CloseRequested) ev.prevent_close = &prevent;
  on_ui([&] { app_->dispatch_window_event(label, ev); });
  return prevent;
}

// Blocks until run() has returned; the shared future lets it be asked repeatedly.
int HeadlessHarness::exit_code() { return exit_fut_.get(); }

}  // namespace vfw::headless
