// The image request against a small raw HTTP server of the test's own, for replies the core
// simulator never gives: lying or unreadable Content-Length headers, endless and stalled bodies.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/core_image.hpp"

using namespace vmr;
using namespace std::chrono_literals;

namespace {

// Accepts one connection, reads the request head, writes `head` and then `body_chunks` bytes
// of `body` (repeated `repeat` times, or until the peer goes when `endless`), then either closes
// or keeps the connection open until the server is destroyed.
class RawServer {
 public:
  // The test tables fill this by position, in the order head, body, repeat, endless, keep_open, so
  // a new field belongs at the end, with a default.
  struct Script {
    std::string head;
    std::string body;
    // Not looked at when `endless` is set, which is why the endless case can pass 0.
    size_t repeat = 1;
    bool endless = false;
    // With this set the client sees no end of stream after the body, so only a length it can read
    // or its own time limit ends the reply.
    bool keep_open = false;
  };

  // The socket is already listening when the constructor returns, so a client may connect at once:
  // the kernel queues the connection until the thread reaches accept.
  explicit RawServer(Script script) : script_(std::move(script)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, so that test runs side by side don't collide;
    // getsockname then reads back which one it was.
    addr.sin_port = 0;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 1), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // `stop_` is set before the shutdowns, so that a thread woken from accept, recv or send finds it
  // set and leaves its loops. The descriptors are closed only after the join: closed earlier,
  // their numbers could be reused while the thread still works with them.
  ~RawServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    if (conn_ >= 0) ::shutdown(conn_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    if (conn_ >= 0) ::close(conn_);
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  size_t sent() const { return sent_; }

 private:
  // Serves a single connection and then ends, so each request in the tests needs a server of its
  // own.
  void serve() {
    conn_ = ::accept(fd_, nullptr, nullptr);
    if (conn_ < 0) return;
    std::string req;
    char buf[4096];
    // The head may arrive in several pieces. Searching all that has been collected also finds a
    // blank line split between two reads.
    while (req.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(conn_, buf, sizeof buf, 0);
      if (n <= 0) return;
      req.append(buf, static_cast<size_t>(n));
    }
    if (!send_all(script_.head)) return;
    for (size_t i = 0; script_.endless || i < script_.repeat; ++i) {
      if (stop_ || !send_all(script_.body)) return;
    }
    // Shutting down only the sending side tells the client that the body is over; the descriptor
    // itself stays open for the destructor to close.
    if (!script_.keep_open) {
      ::shutdown(conn_, SHUT_WR);
      return;
    }
    while (!stop_) std::this_thread::sleep_for(20ms);
  }
  // send may take only part of the data, so this goes on from `off` until all is out. Empty data
  // succeeds without a send. MSG_NOSIGNAL turns a client that has hung up, as one does when it
  // refuses a body, into a false result instead of a SIGPIPE that would end the test program.
  bool send_all(const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::send(conn_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
      sent_ += static_cast<size_t>(n);
    }
    return true;
  }

  Script script_;
  int fd_ = -1;
  // Written by the server thread and read by the destructor on the test's thread, hence atomic; -1
  // means that no client has connected yet.
  std::atomic<int> conn_{-1};
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> sent_{0};
  std::thread thread_;
};

// Points a link at the raw server by hand, so no core has to run. The token is a filler: the
// server reads the request head but doesn't check it.
std::unique_ptr<CoreLink> link_to(const RawServer& server) {
  auto link = std::make_unique<CoreLink>("/nonexistent/logs");
  *link->endpoint.lock() = CoreEndpoint{server.base_url(), "tok"};
  return link;
}

}  // namespace

// The chunked case sends 0x1f4 = 500 bytes three times, 1500 in all, and so passes the limit of
// 1000 within the third chunk; no closing chunk is ever sent. The endless case passes it within
// its first 4096 bytes.
TEST(ReferenceImageHttp, DeclaredAndActualSizes) {
  constexpr size_t kLimit = 1000;  // a small limit keeps the cases small; the rule is the same
  struct Case {
    const char* name;
    RawServer::Script script;
    std::optional<size_t> bytes;  // success with this many bytes; nothing: too large
  } cases[] = {
      {"declared too large, nothing read",
       {"HTTP/1.1 200 OK\r\nContent-Length: 1001\r\nConnection: close\r\n\r\n", std::string(1001, 'a'), 1, false, false},
       std::nullopt},
      {"declared with a plus and blanks",
       {"HTTP/1.1 200 OK\r\nContent-Length:  +1001 \r\nConnection: close\r\n\r\n", std::string(1001, 'a'), 1, false,
        false},
       std::nullopt},
      {"declared exactly the limit",
       {"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nConnection: close\r\n\r\n", std::string(1000, 'a'), 1, false, false},
       1000},
      {"no length, one byte over",
       {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", std::string(1001, 'a'), 1, false, false}, std::nullopt},
      {"no length, exactly the limit",
       {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", std::string(1000, 'a'), 1, false, false}, 1000},
      {"endless body without length",
       {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", std::string(4096, 'a'), 0, true, false}, std::nullopt},
      {"chunked, over",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n",
        "1f4\r\n" + std::string(500, 'a') + "\r\n", 3, false, false},
       std::nullopt},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server(c.script);
    auto link = link_to(server);
    const auto begin = std::chrono::steady_clock::now();
    auto r = fetch_reference_image(*link, "/v1/reference/fetch/x/images/1", 10, kLimit);
    // Stays below the limit of 10 given to the call, so a reply that ended only by timing out
    // would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
    if (c.bytes) {
      ASSERT_TRUE(r.ok()) << r.error().to_json().dump();
      EXPECT_EQ(r->size(), *c.bytes);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), CoreCallError::too_large(kLimit));
    }
  }
}

TEST(ReferenceImageHttp, AnUnreadableLengthIsIgnoredAndTheBodyCounted) {
  // What counts is the body as read: within the limit it is returned, over it refused.
  struct Case {
    // Sent as it stands. "0x10" with 10 bytes tells the wrong readings apart: taken as 16 it would
    // promise 6 bytes more than come, taken as 0 it would end the body at once, while the case
    // expects all 10.
    const char* length;
    size_t body;
    bool ok;
  } cases[] = {{"abc", 10, true}, {"0x10", 10, true}, {"abc", 1001, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.length) + " " + std::to_string(c.body));
    RawServer server({std::string("HTTP/1.1 200 OK\r\nContent-Length: ") + c.length + "\r\nConnection: close\r\n\r\n",
                      std::string(c.body, 'b'), 1, false, false});
    auto link = link_to(server);
    auto r = fetch_reference_image(*link, "/v1/reference/fetch/x/images/1", 5, 1000);
    if (c.ok) {
      ASSERT_TRUE(r.ok()) << r.error().to_json().dump();
      EXPECT_EQ(*r, std::string(c.body, 'b'));
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind, CoreCallError::Kind::too_large);
    }
  }
}

// All three servers keep the connection open and send nothing more, so nothing but the time limit
// can end the call. In the first, 100 of 500 bytes arrive; they are not handed back as a short
// image.
TEST(ReferenceImageHttp, StalledRepliesTimeOutAsUnavailable) {
  // A length that promises more than ever comes, and a reply that never ends.
  RawServer::Script scripts[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n", std::string(100, 'c'), 1, false, true},
      {"HTTP/1.1 200 OK\r\nContent-Length: abc\r\n\r\n", std::string(100, 'c'), 1, false, true},
      {"HTTP/1.1 200 OK\r\n\r\n", "", 1, false, true},
  };
  for (auto& s : scripts) {
    // Destroyed at the end of each round, which releases the thread waiting in `keep_open` before
    // the next server starts.
    RawServer server(s);
    auto link = link_to(server);
    const auto begin = std::chrono::steady_clock::now();
    auto r = fetch_reference_image(*link, "/v1/reference/fetch/x/images/1", 1, 1000);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), CoreCallError::unavailable());
  }
}

TEST(ReferenceImageHttp, TheAnnouncedLengthEndsTheBody) {
  // A connection kept open after the body, and a length that promises more than comes before
  // the close.
  struct Case {
    RawServer::Script script;
    // An empty string is a success with no bytes, as for the length 0; nothing at all means the
    // call must fail.
    std::optional<std::string> body;
  } cases[] = {
      {{"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", "abcde", 1, false, true}, "abcde"},
      {{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "", 1, false, true}, ""},
      {{"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n", "abcdef", 1, false, true}, "abc"},
      {{"HTTP/1.1 200 OK\r\nContent-Length: 9\r\nConnection: close\r\n\r\n", "abc", 1, false, false},
       std::nullopt},
  };
  for (auto& c : cases) {
    RawServer server(c.script);
    auto link = link_to(server);
    const auto begin = std::chrono::steady_clock::now();
    auto r = fetch_reference_image(*link, "/v1/reference/fetch/x/images/1", 5, 1000);
    // Below the time limit of 5, so a client that waited for the connection to close instead of
    // counting bytes would fail. With length 3 and "abcdef" it must stop at "abc"; with length 9
    // and only 3 bytes before the close it must report a failure.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 3s);
    if (c.body) {
      ASSERT_TRUE(r.ok()) << r.error().to_json().dump();
      EXPECT_EQ(*r, *c.body);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), CoreCallError::unavailable());
    }
  }
}

TEST(ReferenceImageHttp, ErrorRepliesCarryTheirJsonBody) {
  // The length sent below is size(), which counts bytes: the message isn't ASCII, so a count of
  // characters would be too small and cut the JSON short.
  const std::string body = R"({"error":{"code":"not_ready","message":"还没有读完"}})";
  // Kept open after the body, as a server that keeps its connections does.
  RawServer server({"HTTP/1.1 409 Conflict\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n",
                    body, 1, false, true});
  auto link = link_to(server);
  auto r = fetch_reference_image(*link, "/v1/reference/fetch/x/images/1", 5, 1000);
  ASSERT_FALSE(r.ok());
  // The status line gives the kind and the code, and the body arrives parsed, so a caller can tell
  // the reason from the core's own error code.
  EXPECT_EQ(r.error().kind, CoreCallError::Kind::status);
  EXPECT_EQ(r.error().code, 409);
  EXPECT_EQ(r.error().body["error"]["code"], "not_ready");
}
