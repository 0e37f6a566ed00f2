#pragma once
// Helpers shared by the GUI test programs: an in-memory asset table, checks, a watchdog, waiting
// for a condition and running a shell command.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <brotli/encode.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "framework/app.hpp"
#include "framework/assets.hpp"

namespace guitest {

inline std::string brotli(const std::string& in) {
  size_t out_size = BrotliEncoderMaxCompressedSize(in.size());
  std::string out(out_size ? out_size : in.size() + 1024, '\0');
  if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                             reinterpret_cast<const uint8_t*>(in.data()), &out_size, reinterpret_cast<uint8_t*>(out.data()))) {
    std::fprintf(stderr, "brotli compression failed\n");
    _exit(2);
  }
  out.resize(out_size);
  return out;
}

// A script's digest as a policy source ("'sha256-...'"), as the packer records it.
inline std::string csp_hash(const std::string& script) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(script.data()), script.size());
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return std::string("'sha256-") + b64 + "'";
}

// An asset table built at run time from plain texts (path -> body).
class Assets {
 public:
  explicit Assets(const std::map<std::string, std::string>& files) {
    for (auto& [path, body] : files) {
      keys_.push_back(path);
      bodies_.push_back(brotli(body));
    }
    for (size_t i = 0; i < keys_.size(); ++i) entries_.push_back(vfw::PackedAsset{keys_[i], bodies_[i]});
    table_.entries = entries_;
  }
  const vfw::AssetTable* table() const { return &table_; }
  void set_page_hashes(std::span<const vfw::PageHashes> hashes) { table_.page_hashes = hashes; }
  void set_script_hashes(std::span<const std::string_view> hashes) { table_.script_hashes = hashes; }

 private:
  std::deque<std::string> keys_, bodies_;
  std::vector<vfw::PackedAsset> entries_;
  vfw::AssetTable table_;
};

// Failed checks are printed and counted; the program's exit code says whether any failed.
class Checks {
 public:
  void check(bool ok, const std::string& what) {
    std::lock_guard lk(mu_);
    std::fprintf(stderr, "%s: %s\n", ok ? "ok" : "FAIL", what.c_str());
    if (!ok) ++failures_;
  }
  template <class A, class B>
  void equal(const A& got, const B& want, const std::string& what) {
    bool ok = got == want;
    if (!ok) {
      if constexpr (requires(std::ostringstream& os) { os << got; os << want; }) {
        std::ostringstream os;
        os << what << " (got: " << got << ", want: " << want << ")";
        check(false, os.str());
      } else {
        check(false, what);
      }
      return;
    }
    check(true, what);
  }
  int failures() const {
    std::lock_guard lk(mu_);
    return failures_;
  }

 private:
  mutable std::mutex mu_;
  int failures_ = 0;
};

// Ends the process if the test has not finished in time, so that a hang is a failure.
inline void start_watchdog(std::chrono::seconds limit, const char* name) {
  std::thread([limit, name] {
    std::this_thread::sleep_for(limit);
    std::fprintf(stderr, "FAIL: %s did not finish within %lld s\n", name, static_cast<long long>(limit.count()));
    _exit(3);
  }).detach();
}

// Polls `cond` every `every` until it holds or `limit` has passed, and once more at the end (what
// came true at the last moment counts).
inline bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds limit,
                     std::chrono::milliseconds every = std::chrono::milliseconds(100)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(every);
  }
  return cond();
}

// A shell command's standard output and exit status (-1 when it did not run or did not exit).
struct CommandOutput {
  std::string out;
  int status = -1;
};

inline CommandOutput run_command(const std::string& cmd) {
  CommandOutput r;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) r.out.append(buf, n);
  const int st = pclose(p);
  r.status = st != -1 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// A shell command's standard output without its trailing line ends.
inline std::string run_capture(const std::string& cmd) {
  std::string out = run_command(cmd).out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// A one-shot value another thread can wait for.
template <class T>
class Waitable {
 public:
  void set(T v) {
    std::lock_guard lk(mu_);
    if (value_) return;
    value_ = std::move(v);
    cv_.notify_all();
  }
  std::optional<T> wait(std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, limit, [&] { return value_.has_value(); });
    return value_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> value_;
};

// An ACL entry for the local pages of one window.
inline vfw::AclEntry local_entry(const std::string& window) {
  vfw::AclEntry e;
  e.context = vfw::AclEntry::Context::Local;
  e.window_pattern = window;
  e.grant = "test-local";
  return e;
}
inline vfw::AclEntry remote_entry(const std::string& window, const std::string& pattern) {
  vfw::AclEntry e;
  e.context = vfw::AclEntry::Context::Remote;
  e.window_pattern = window;
  e.remote_pattern = pattern;
  e.grant = "test-remote";
  return e;
}

// Asks the top-level X window titled `title` to close, the way a window manager's close button
// does (WM_DELETE_WINDOW). libX11 is loaded at run time; answers false when the window or the
// library cannot be found.
inline bool x11_request_close(const std::string& title) {
  void* x11 = dlopen("libX11.so.6", RTLD_NOW);
  if (!x11) return false;
  auto open = reinterpret_cast<void* (*)(const char*)>(dlsym(x11, "XOpenDisplay"));
  auto root_of = reinterpret_cast<unsigned long (*)(void*)>(dlsym(x11, "XDefaultRootWindow"));
  auto query = reinterpret_cast<int (*)(void*, unsigned long, unsigned long*, unsigned long*, unsigned long**,
                                        unsigned int*)>(dlsym(x11, "XQueryTree"));
  auto fetch = reinterpret_cast<int (*)(void*, unsigned long, char**)>(dlsym(x11, "XFetchName"));
  auto xfree = reinterpret_cast<int (*)(void*)>(dlsym(x11, "XFree"));
  auto atom = reinterpret_cast<unsigned long (*)(void*, const char*, int)>(dlsym(x11, "XInternAtom"));
  auto send = reinterpret_cast<int (*)(void*, unsigned long, int, long, void*)>(dlsym(x11, "XSendEvent"));
  auto flush = reinterpret_cast<int (*)(void*)>(dlsym(x11, "XFlush"));
  auto close = reinterpret_cast<int (*)(void*)>(dlsym(x11, "XCloseDisplay"));
  if (!open || !root_of || !query || !fetch || !xfree || !atom || !send || !flush || !close) return false;
  void* dpy = open(nullptr);
  if (!dpy) return false;
  unsigned long root = root_of(dpy), parent = 0, *children = nullptr, target = 0;
  unsigned int n = 0;
  if (query(dpy, root, &root, &parent, &children, &n)) {
    for (unsigned int i = 0; i < n && !target; ++i) {
      char* name = nullptr;
      if (fetch(dpy, children[i], &name) && name) {
        if (title == name) target = children[i];
        xfree(name);
      }
    }
    if (children) xfree(children);
  }
  if (target) {
    struct ClientMessage {
      int type;
      unsigned long serial;
      int send_event;
      void* display;
      unsigned long window, message_type;
      int format;
      long l[5];
    };
    union {
      ClientMessage c;
      long pad[24];
    } ev{};
    ev.c.type = 33;  // ClientMessage
    ev.c.window = target;
    ev.c.message_type = atom(dpy, "WM_PROTOCOLS", 0);
    ev.c.format = 32;
    ev.c.l[0] = static_cast<long>(atom(dpy, "WM_DELETE_WINDOW", 0));
    ev.c.l[1] = 0;  // CurrentTime
    send(dpy, target, 0, 0, &ev);
    flush(dpy);
  }
  close(dpy);
  return target != 0;
}

// A small HTTP/1.1 server on 127.0.0.1 (an ephemeral port), a thread per connection, each
// connection closed after its answer: enough for a web view loading a few test pages.
class LoopbackServer {
 public:
  struct Request {
    std::string method, path;
    std::map<std::string, std::string> headers;  // names lower-cased
  };
  struct Response {
    int status = 200;
    std::string content_type = "text/html; charset=utf-8";
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
  };
  using Handler = std::function<Response(const Request&)>;

  explicit LoopbackServer(Handler h) : handler_(std::move(h)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      std::fprintf(stderr, "FAIL: no loopback port\n");
      _exit(2);
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    std::lock_guard lk(conn_mu_);
    for (auto& t : connections_) t.join();
  }
  int port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void serve() {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (stop_) return;
        continue;
      }
      timeval tv{5, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::lock_guard lk(conn_mu_);
      connections_.emplace_back([this, c] { answer(c); });
    }
  }

  void answer(int c) {
    {
      std::string data;
      char buf[4096];
      while (data.find("\r\n\r\n") == std::string::npos && data.size() < 65536) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        data.append(buf, static_cast<size_t>(n));
      }
      Request req;
      std::istringstream in(data.substr(0, data.find("\r\n\r\n")));
      std::string line, version;
      std::getline(in, line);
      std::istringstream(line) >> req.method >> req.path >> version;
      while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon), value = line.substr(colon + 1);
        for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        req.headers[name] = value;
      }
      Response res = req.method.empty() ? Response{400, "text/plain", {}, ""} : handler_(req);
      std::string out = "HTTP/1.1 " + std::to_string(res.status) + " X\r\nContent-Type: " + res.content_type +
                        "\r\nContent-Length: " + std::to_string(res.body.size()) + "\r\nConnection: close\r\n";
      for (auto& [k, v] : res.headers) out += k + ": " + v + "\r\n";
      out += "\r\n" + res.body;
      size_t sent = 0;
      while (sent < out.size()) {
        ssize_t n = ::send(c, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      ::shutdown(c, SHUT_WR);
      ::close(c);
    }
  }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex conn_mu_;
  std::vector<std::thread> connections_;
};

}  // namespace guitest
