#pragma once
// Helpers shared by the tray, status-poller and exit tests: a headless application with the
// shell's states and tray, and a small HTTP server on 127.0.0.1 that answers like a core with
// replies the test chooses (including replies the simulator never gives).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/wiring.hpp"
#include "state/state.hpp"
#include "auth/auth_client.hpp"
#include "core/core_link.hpp"
#include "framework/assets.hpp"
#include "framework/headless/headless.hpp"
#include "tray/tray.hpp"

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
    const auto sp1 = req.find(' '), sp2 = req.find(' ', sp1 + 1);
    const std::string method = req.substr(0, sp1), target = req.substr(sp1 + 1, sp2 - sp1 - 1);
    Reply r{404, R"({"error":{"code":"not_found","message":"no such path","retry_after":null}})"};
    {
      std::lock_guard lk(mu_);
      requests_.push_back(method + " " + target);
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
};

// A headless application with AppState (around a core link on `clock`), Shell and the tray, its
// loop running on a thread of its own.
class ShellRig {
 public:
  // `core` is the core link to use (a new one on `clock` when none is given).
  explicit ShellRig(Clock& clock = real_clock(), vfw::RunEventHandler run_handler = nullptr,
                    std::shared_ptr<CoreLink> core = nullptr) {
    dir_ = std::filesystem::temp_directory_path() /
           ("vmr-shell-test-" + std::to_string(::getpid()) + "-" + std::to_string(reinterpret_cast<uintptr_t>(this)));
    vfw::Builder b;
    b.notification();
    vfw::AppContext ctx;
    ctx.identifier = "com.velmora.helper";
    ctx.assets = &velmora_embedded_assets();
    // Local pages of every window may listen for events.
    ctx.acl.add("event|listen", vfw::AclEntry{vfw::AclEntry::Context::Local, "", "*", {}, {}, false, "test"});
    auto impls = vfw::headless::make_recording_facilities();
    notifier = std::static_pointer_cast<vfw::headless::RecordingNotifier>(impls.notifier);
    auto built = b.build(std::move(ctx), std::make_unique<vfw::headless::HeadlessBackend>(), impls);
    if (!built) throw std::runtime_error(built.error().text());
    app = *built;
    connect_areas(app);
    link = core ? std::move(core) : std::make_shared<CoreLink>(dir_ / "logs", clock);
    state = std::make_shared<AppState>(link, ShellSettings{});
    app->manage(state);
    store = std::make_shared<SwitchableSessionStore>();
    shell = std::make_shared<Shell>(*Url::parse("https://console.example.test"), nullptr, store, std::nullopt);
    app->manage(shell);
    harness = std::make_unique<vfw::headless::HeadlessHarness>(app, std::move(run_handler));
    harness->wait_ready();
  }
  ~ShellRig() {
    harness.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Builds the tray as set-up does (on the UI thread).
  void build_tray() {
    Status st;
    harness->on_ui([&] { st = set_up_tray(app); });
    if (!st) throw std::runtime_error(st.error().text());
  }
  std::shared_ptr<vfw::headless::HeadlessTray> tray() { return harness->backend().tray("main"); }
  vfw::headless::HeadlessTrayState tray_state() {
    harness->on_ui([] {});  // let queued changes run first
    return tray()->state();
  }

  // The core is ready at `base_url` with `token`.
  void core_ready(const std::string& base_url, const std::string& token = "") {
    *link->endpoint.lock() = CoreEndpoint{base_url, token};
    set_core_state(*link, CorePhase::ready);
  }
  void core_gone() {
    *link->endpoint.lock() = std::nullopt;
    set_core_state(*link, CorePhase::restarting);
  }

  vfw::AppHandle app;
  std::shared_ptr<CoreLink> link;
  std::shared_ptr<AppState> state;
  std::shared_ptr<Shell> shell;
  std::shared_ptr<SwitchableSessionStore> store;
  std::shared_ptr<vfw::headless::RecordingNotifier> notifier;
  std::unique_ptr<vfw::headless::HeadlessHarness> harness;

 private:
  std::filesystem::path dir_;
};

inline std::vector<std::string> notification_bodies(vfw::headless::RecordingNotifier& n) {
  std::lock_guard lk(n.mu);
  std::vector<std::string> out;
  for (auto& x : n.shown) out.push_back(x.body);
  return out;
}

}  // namespace vmr::test
