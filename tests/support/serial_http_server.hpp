#pragma once
// A raw HTTP/1.1 server on 127.0.0.1 (ephemeral port) that serves one connection at a time, as
// a small single-threaded server does: it answers every request on the connection it holds and
// keeps that connection open for the next request; only once the client has closed it does it
// accept the next connection (which waits in the listen queue until then). It records each
// request as it arrived (method, target, body as long as its Content-Length says, and which
// connection carried it) and answers from a table: target -> status and JSON body; other
// targets answer 404. A HEAD request gets the head alone.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vmr::test {

class SerialHttpServer {
 public:
  struct Seen {
    std::string method;
    std::string target;
    std::string body;
    int connection = 0;  // 1 for the first accepted connection, then 2, ...
  };
  struct Reply {
    int status = 200;
    std::string body;
  };

  SerialHttpServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0)
      throw std::runtime_error("serial http server: cannot listen");
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~SerialHttpServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  SerialHttpServer(const SerialHttpServer&) = delete;
  SerialHttpServer& operator=(const SerialHttpServer&) = delete;

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void set(const std::string& target, Reply r) {
    std::lock_guard lk(mu_);
    replies_[target] = std::move(r);
  }
  std::vector<Seen> requests() const {
    std::lock_guard lk(mu_);
    return seen_;
  }
  // Waits until `n` requests have arrived, at most `limit`.
  bool wait_requests(size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return seen_.size() >= n; });
  }

 private:
  void serve() {
    int connections = 0;
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      serve_connection(c, ++connections);
      ::close(c);
    }
  }

  // Reads more bytes into `buf`; false when the client has closed, on an error, or when the
  // server stops.
  bool fill(int c, std::string& buf) {
    while (!stop_) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      char tmp[16384];
      const ssize_t n = ::read(c, tmp, sizeof tmp);
      if (n <= 0) return false;
      buf.append(tmp, static_cast<size_t>(n));
      return true;
    }
    return false;
  }

  void serve_connection(int c, int id) {
    std::string buf;
    for (;;) {
      size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos)
        if (!fill(c, buf)) return;
      std::string head = buf.substr(0, end + 2);
      buf.erase(0, end + 4);
      std::string lower = head;
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
      size_t length = 0;
      if (auto at = lower.find("\r\ncontent-length:"); at != std::string::npos)
        length = std::strtoul(lower.c_str() + at + 17, nullptr, 10);
      while (buf.size() < length)
        if (!fill(c, buf)) return;
      Seen s;
      s.connection = id;
      const auto sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
      s.method = head.substr(0, sp1);
      s.target = head.substr(sp1 + 1, sp2 - sp1 - 1);
      s.body = buf.substr(0, length);
      buf.erase(0, length);
      Reply r{404, R"({"error":{"code":"not_found","message":"no such path","retry_after":null}})"};
      {
        std::lock_guard lk(mu_);
        if (auto it = replies_.find(s.target); it != replies_.end()) r = it->second;
        seen_.push_back(s);
      }
      cv_.notify_all();
      std::string out = "HTTP/1.1 " + std::to_string(r.status) + " X\r\nContent-Type: application/json\r\n" +
                        "Content-Length: " + std::to_string(r.body.size()) + "\r\n\r\n";
      if (s.method != "HEAD") out += r.body;
      size_t off = 0;
      while (off < out.size()) {
        const ssize_t n = ::send(c, out.data() + off, out.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return;
        off += static_cast<size_t>(n);
      }
    }
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Reply> replies_;
  std::vector<Seen> seen_;
};

}  // namespace vmr::test
