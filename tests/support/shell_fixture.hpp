#pragma once
// The companion as the program builds it (build_shell_app and set_up_shell) on the headless
// backend, for tests:
//
// - recording facilities (notifier, opener, shortcut, deep links) and a single-instance
//   facility that always makes this the first instance;
// - a fresh home of its own: the log folder, the settings folder (shell.json) and every
//   variable set-up reads through SetupEnv.getenv; no log-on start folders unless the test
//   gives them;
// - an external core (VMR_CORE_URL) at a CannedCore of the fixture's own unless the test names
//   another address, so that no core process is started; core_ready/core_gone move the link
//   to another address the way the supervisor would; or, when the test asks for it, the core
//   run by set-up's own supervisor;
// - a session store whose answer the test sets;
// - the loop on a harness thread.
//
// The status poller that set-up starts makes its first tick against the starting core and is
// then parked for the fixture's lifetime: the tests run ticks themselves (poll_status_tick,
// run_status_poller on a thread of their own), so no tick of the background poller lands in
// the middle of a test. Set-up's console monitor is parked in its first probe the same way
// (the application stays as it is while the console is still being probed) unless the test
// gives the probe; the monitor tests run the loop themselves (run_console_monitor).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/startup.hpp"
#include "auth/session_store.hpp"
#include "common/clock.hpp"
#include "common/threads.hpp"
#include "core/core_client.hpp"
#include "core/core_link.hpp"
#include "framework/headless/headless.hpp"
#include "settings/settings.hpp"
#include "state/state.hpp"

namespace vmr::test {

// A session store whose answer the test sets.
class SwitchableSessionStore : public SessionStore {
 public:
  std::optional<StoredSession> load_session() override {
    if (!stored.load()) return std::nullopt;
    return StoredSession{"refresh", std::nullopt};
  }
  Result<void, std::string> save_session(const StoredSession&) override {
    stored = true;
    return {};
  }
  void delete_session() override { stored = false; }
  std::atomic<bool> stored{false};
};

// Answers HTTP requests on 127.0.0.1 (ephemeral port) from a table: path with query ->
// (status, body). Unknown paths answer 404. Each connection carries one request.
class CannedCore {
 public:
  struct Reply {
    int status = 200;
    std::string body;
  };

  CannedCore() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0)
      throw std::runtime_error("canned core: cannot listen");
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~CannedCore() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  CannedCore(const CannedCore&) = delete;
  CannedCore& operator=(const CannedCore&) = delete;

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void set(const std::string& target, Reply r) {
    std::lock_guard lk(mu_);
    replies_[target] = std::move(r);
  }
  // When true, connections are accepted and never answered (until set back to false).
  void hang(bool on) { hang_ = on; }
  // "METHOD target" per request, in order.
  std::vector<std::string> requests() const {
    std::lock_guard lk(mu_);
    return requests_;
  }
  // The body of each request, in the same order.
  std::vector<std::string> bodies() const {
    std::lock_guard lk(mu_);
    return bodies_;
  }
  size_t count(const std::string& line) const {
    size_t n = 0;
    for (auto& r : requests()) n += r == line;
    return n;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      handle(c);
      ::close(c);
    }
  }
  void handle(int c) {
    std::string req;
    char buf[4096];
    while (req.find("\r\n\r\n") == std::string::npos) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 2000) <= 0) return;
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) return;
      req.append(buf, static_cast<size_t>(n));
    }
    // The body, as long as its Content-Length says.
    const size_t head_end = req.find("\r\n\r\n") + 4;
    size_t length = 0;
    if (auto at = req.find("Content-Length: "); at != std::string::npos && at < head_end)
      length = std::strtoul(req.c_str() + at + 16, nullptr, 10);
    while (req.size() < head_end + length) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 2000) <= 0) break;
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      req.append(buf, static_cast<size_t>(n));
    }
    const auto sp1 = req.find(' '), sp2 = req.find(' ', sp1 + 1);
    const std::string method = req.substr(0, sp1), target = req.substr(sp1 + 1, sp2 - sp1 - 1);
    Reply r{404, R"({"error":{"code":"not_found","message":"no such path","retry_after":null}})"};
    {
      std::lock_guard lk(mu_);
      requests_.push_back(method + " " + target);
      bodies_.push_back(req.substr(head_end));
      if (auto it = replies_.find(target); it != replies_.end()) r = it->second;
    }
    while (hang_ && !stop_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (stop_) return;
    std::string out = "HTTP/1.1 " + std::to_string(r.status) + " X\r\nContent-Type: application/json\r\n" +
                      "Content-Length: " + std::to_string(r.body.size()) + "\r\nConnection: close\r\n\r\n" + r.body;
    size_t off = 0;
    while (off < out.size()) {
      ssize_t n = ::write(c, out.data() + off, out.size() - off);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false}, hang_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::map<std::string, Reply> replies_;
  std::vector<std::string> requests_;
  std::vector<std::string> bodies_;
};

// The core link's clock in the fixture: the test's clock (or the real one) for every thread
// but set-up's status poller, whose sleeps never end. The parked poller keeps a reference to
// this clock, so the fixture hands it over to the process (it is never freed) and the poller
// stays parked after the fixture is gone. Other threads of the program may outlive the fixture
// too (the core supervisor ends after its current back-off sleep): when the fixture ends, the
// clock turns to the real one and waits until no call is left on the test's clock, which the
// test frees next.
class ParkedPollerClock final : public Clock {
 public:
  explicit ParkedPollerClock(Clock& inner) : inner_(&inner) {}

  TimePoint now() override {
    Call c(*this);
    return c.clock.now();
  }
  void sleep_for(Duration d) override {
    if (current_thread_name() != "status-poller") {
      Call c(*this);
      return c.clock.sleep_for(d);
    }
    std::unique_lock lk(mu_);
    ++parked_;
    cv_.notify_all();
    cv_.wait(lk, [] { return false; });
  }
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, TimePoint deadline,
                  const std::function<bool()>& pred) override {
    Call c(*this);
    return c.clock.wait_until(lock, cv, deadline, pred);
  }
  bool wait_readable(int fd, Duration timeout) override {
    Call c(*this);
    return c.clock.wait_readable(fd, timeout);
  }

  // Waits until set-up's poller has made its first tick and parked.
  bool wait_parked(std::chrono::seconds limit) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return parked_ > 0; });
  }
  // The fixture ends: from now on every call goes to the real clock, and once the calls still
  // on the test's clock have returned, the test may free it. A thread that stays on it for a
  // minute after the program was stopped would use freed memory: the run ends here instead.
  void detach() {
    std::unique_lock lk(mu_);
    inner_ = &real_clock();
    if (!cv_.wait_for(lk, std::chrono::seconds(60), [&] { return on_test_clock_ == 0; })) {
      std::fprintf(stderr, "FAIL: %d call(s) still on the test's clock a minute after the fixture ended\n",
                   on_test_clock_);
      std::abort();
    }
  }

 private:
  // One call on the clock the fixture currently hands out; calls on the test's clock are
  // counted while they run.
  struct Call {
    explicit Call(ParkedPollerClock& owner) : owner(owner), clock(owner.take()) {}
    ~Call() { owner.give_back(clock); }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;
    ParkedPollerClock& owner;
    Clock& clock;
  };
  Clock& take() {
    std::lock_guard lk(mu_);
    if (inner_ != &real_clock()) ++on_test_clock_;
    return *inner_;
  }
  void give_back(Clock& clock) {
    if (&clock == &real_clock()) return;
    std::lock_guard lk(mu_);
    --on_test_clock_;
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  Clock* inner_;
  int parked_ = 0;
  int on_test_clock_ = 0;
};

// The console probe of set-up's monitor in the fixture: the first probe never answers. The
// monitor thread keeps the probe (and so this gate) for the rest of the process.
class ParkedProbe {
 public:
  bool probe() {
    std::unique_lock lk(mu_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait(lk, [] { return false; });
    return false;
  }
  // Waits until the monitor has entered its first probe.
  bool wait_entered(std::chrono::seconds limit) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return entered_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false;
};

// A single-instance facility that always makes this the first instance and keeps the
// callback set-up gave it (for second-instance tests).
struct FirstInstance : vfw::SingleInstance {
  Result<bool> acquire(const std::vector<std::string>&, const std::string&,
                       std::function<void(std::vector<std::string>, std::string)> cb) override {
    on_second = std::move(cb);
    return true;
  }
  std::function<void(std::vector<std::string>, std::string)> on_second;
};

inline constexpr const char* kFixtureConsole = "https://console.example.test/";

// The application built by the real set-up, its loop on a harness thread.
class ShellFixture {
 public:
  struct Options {
    // Started without a window unless the test says otherwise.
    bool hidden = true;
    // The shell.json set-up reads: a record (written as the program writes it) or a raw text.
    std::optional<ShellSettings> settings = std::nullopt;
    std::optional<std::string> settings_text = std::nullopt;
    // The monitors the desktop reports (the backend's default when not given).
    std::optional<std::optional<std::vector<vfw::Monitor>>> monitors = std::nullopt;
    // The external core's address; empty: the fixture's own CannedCore.
    std::string core_url = {};
    // No external core: set-up starts the supervisor, which runs the core named by VMR_CORE_BIN
    // in `env`; the fixture stops that core at its end the way the exit work does.
    bool supervised_core = false;
    // More variables of the environment set-up reads (HOME and the XDG folders are the fixture's).
    std::map<std::string, std::string> env = {};
    // The core link's clock (the real one when not given).
    Clock* clock = nullptr;
    // The run-event handler of the loop (the program's own ends the process, so none by default).
    vfw::RunEventHandler run_handler = nullptr;
    // The desktop refuses the tray icon.
    bool fail_tray = false;
    // The console address set-up starts with.
    std::string console_url = kFixtureConsole;
    // The probe of set-up's console monitor; none: the monitor stays parked in its first probe.
    std::function<bool()> console_probe = nullptr;
    // How the areas start their threads (none: spawn_thread).
    ThreadStart start_thread = nullptr;
  };

  ShellFixture() : ShellFixture(Options{}) {}
  explicit ShellFixture(Options options) {
    home_ = std::filesystem::temp_directory_path() /
            ("vmr-shell-fixture-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    std::filesystem::remove_all(home_);
    std::filesystem::create_directories(home_);
    vars_ = options.env;
    vars_["HOME"] = home_.string();
    vars_["XDG_CONFIG_HOME"] = (home_ / ".config").string();
    vars_["XDG_DATA_HOME"] = (home_ / ".local" / "share").string();
    vars_["XDG_CACHE_HOME"] = (home_ / ".cache").string();
    vars_["XDG_CONFIG_DIRS"] = (home_ / "xdg").string();
    supervised_ = options.supervised_core;
    if (!supervised_) vars_["VMR_CORE_URL"] = options.core_url.empty() ? start_core.base_url() : options.core_url;

    // shell.json lives under the fixture's home.
    set_roaming_folder_lookup([p = home_ / ".config"]() -> std::optional<std::filesystem::path> { return p; });
    if (options.settings) write(settings_file(), serialize_settings(*options.settings));
    if (options.settings_text) write(settings_file(), *options.settings_text);

    clock_ = new ParkedPollerClock(options.clock ? *options.clock : real_clock());
    store = std::make_shared<SwitchableSessionStore>();
    single = std::make_shared<FirstInstance>();

    SetupEnv env;
    env.console_url = options.console_url;
    env.resolve_log_dir = [d = home_ / ".local" / "share" / "com.velmora.helper" / "logs"]() -> Result<std::string> {
      return d.string();
    };
    env.getenv = lookup();
    env.clock = clock_;
    env.session_store = [s = store]() -> std::shared_ptr<SessionStore> { return s; };
    env.start_thread = std::move(options.start_thread);
    auto parked_probe = options.console_probe ? nullptr : std::make_shared<ParkedProbe>();
    if (parked_probe)
      env.console_probe = [parked_probe] { return parked_probe->probe(); };
    else
      env.console_probe = std::move(options.console_probe);

    ShellPlatform platform;
    platform.make_backend = [monitors = options.monitors, fail_tray = options.fail_tray] {
      auto b = std::make_unique<vfw::headless::HeadlessBackend>();
      if (monitors) b->set_monitors(*monitors);
      b->fail_next_tray = fail_tray;
      return b;
    };
    platform.make_facilities = [this] {
      auto f = vfw::headless::make_recording_facilities();
      notifier = std::static_pointer_cast<vfw::headless::RecordingNotifier>(f.notifier);
      opener = std::static_pointer_cast<vfw::headless::RecordingOpener>(f.opener);
      f.single_instance = single;
      return f;
    };
    std::vector<std::string> argv{"/usr/bin/velmora-helper"};
    if (options.hidden) argv.push_back("--hidden");
    auto built = build_shell_app(argv, std::move(platform), std::move(env));
    if (!built) throw std::runtime_error("build_shell_app: " + built.error().text());
    app = *built;
    harness = std::make_unique<vfw::headless::HeadlessHarness>(app, std::move(options.run_handler));
    harness->wait_ready();
    state = app->find_managed_state<AppState>();
    shell = app->find_managed_state<Shell>();
    link = state ? state->core_link : nullptr;
    if (!state || !shell || !link) throw std::runtime_error("set-up left no AppState, Shell or core link");
    if (!clock_->wait_parked(std::chrono::seconds(30)))
      throw std::runtime_error("the status poller made no first tick");
    if (parked_probe && !parked_probe->wait_entered(std::chrono::seconds(30)))
      throw std::runtime_error("the console monitor made no first probe");
  }

  ~ShellFixture() {
    if (supervised_ && link) shutdown_core(*link, lookup());
    harness.reset();
    clock_->detach();
    set_roaming_folder_lookup(nullptr);
    std::error_code ec;
    std::filesystem::permissions(home_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(home_, ec);
  }
  ShellFixture(const ShellFixture&) = delete;
  ShellFixture& operator=(const ShellFixture&) = delete;

  // ---- surroundings
  const std::filesystem::path& home() const { return home_; }
  std::filesystem::path settings_file() const { return home_ / ".config" / "com.velmora.helper" / "shell.json"; }
  std::filesystem::path log_dir() const { return home_ / ".local" / "share" / "com.velmora.helper" / "logs"; }

  // ---- the loop
  vfw::headless::HeadlessBackend& backend() { return harness->backend(); }
  void on_ui(const std::function<void()>& fn) { harness->on_ui(fn); }
  vfw::IpcResponse invoke(const std::string& label, const std::string& page_url, const std::string& command,
                          const std::string& body_json) {
    return harness->invoke(label, page_url, command, body_json);
  }

  // ---- windows
  std::shared_ptr<vfw::headless::HeadlessWindow> window(const std::string& label) { return backend().window(label); }
  // Runs fn with the window's recorded state on the UI thread (a missing window fails the test).
  void with_window(const std::string& label, const std::function<void(vfw::headless::HeadlessWindowState&)>& fn) {
    auto w = window(label);
    if (!w) throw std::runtime_error("no window " + label);
    harness->on_ui([&] { fn(w->state()); });
  }
  // A copy of the window's recorded state, taken on the UI thread.
  vfw::headless::HeadlessWindowState window_state(const std::string& label) {
    vfw::headless::HeadlessWindowState st;
    with_window(label, [&](vfw::headless::HeadlessWindowState& s) { st = s; });
    return st;
  }
  bool fire(const std::string& label, vfw::WindowEventKind kind) {
    vfw::WindowEvent ev{kind};
    return harness->fire(label, ev);
  }
  // The page of `label` at `url` subscribes to `event`; false when the call was refused.
  bool listen(const std::string& label, const std::string& url, const std::string& event) {
    auto r = harness->invoke(label, url, "event|listen", vfw::Json{{"event", event}}.dump());
    return r.status == 200;
  }

  // ---- the tray
  std::shared_ptr<vfw::headless::HeadlessTray> tray() { return backend().tray("main"); }
  vfw::headless::HeadlessTrayState tray_state() {
    harness->on_ui([] {});  // let queued changes run first
    return tray()->state();
  }

  // ---- the core
  // The core is ready at `base_url` with `token` (as when the supervisor's core said so).
  void core_ready(const std::string& base_url, const std::string& token = "") {
    *link->endpoint.lock() = CoreEndpoint{base_url, token};
    set_core_state(*link, CorePhase::ready);
  }
  // The core went away and is being restarted.
  void core_gone() {
    *link->endpoint.lock() = std::nullopt;
    set_core_state(*link, CorePhase::restarting);
  }

  // The core set-up found first (VMR_CORE_URL), unless the test named another address.
  CannedCore start_core;
  vfw::AppHandle app;
  std::unique_ptr<vfw::headless::HeadlessHarness> harness;
  std::shared_ptr<AppState> state;
  std::shared_ptr<Shell> shell;
  std::shared_ptr<CoreLink> link;
  std::shared_ptr<SwitchableSessionStore> store;
  std::shared_ptr<FirstInstance> single;
  std::shared_ptr<vfw::headless::RecordingNotifier> notifier;
  std::shared_ptr<vfw::headless::RecordingOpener> opener;

 private:
  // The environment set-up reads.
  platform::EnvLookup lookup() const {
    return [vars = vars_](const std::string& k) -> std::optional<std::string> {
      auto it = vars.find(k);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  }
  static std::atomic<int>& counter() {
    static std::atomic<int> n{0};
    return n;
  }
  static void write(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  }

  std::filesystem::path home_;
  std::map<std::string, std::string> vars_;
  bool supervised_ = false;
  ParkedPollerClock* clock_ = nullptr;  // never freed: set-up's parked poller holds it
};

inline std::vector<std::string> notification_bodies(vfw::headless::RecordingNotifier& n) {
  std::lock_guard lk(n.mu);
  std::vector<std::string> out;
  for (auto& x : n.shown) out.push_back(x.body);
  return out;
}

}  // namespace vmr::test
