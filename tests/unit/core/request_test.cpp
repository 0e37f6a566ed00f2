// core_request against a small HTTP server on 127.0.0.1 that answers with exact bytes: what
// goes out (method, path, token, body, one connection per call, no proxy) and how each kind of
// reply comes back.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "core/core_client.hpp"
#include "support/core_test_support.hpp"

using namespace vmr;
using namespace std::chrono_literals;

namespace {

// Runs core_request against a loopback server that records what arrives and answers with the bytes
// a test's responder returns. One thread accepts connections and gives each to a worker thread,
// which cuts the byte stream into requests, stores each under a mutex and then asks the responder
// for the answer. Since storing comes before answering, a test that has its reply finds the
// request in requests(). LinkTo points a CoreLink at such a server, and the tests compare the
// returned value or error, and the recorded bytes, with fixed expectations.
struct SeenRequest {
  int connection = 0;  // which accepted connection carried it
  std::string head;    // request line and headers
  std::string body;
};

// Answers each request with the bytes the responder returns (an empty string closes the
// connection without an answer). Keeps connections open for further requests.
class RawHttpServer {
 public:
  using Responder = std::function<std::string(const SeenRequest&)>;

  explicit RawHttpServer(Responder responder) : responder_(std::move(responder)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port, so test runs side by side do not collide.
    // getsockname below reads back the choice.
    addr.sin_port = 0;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0) {
      throw std::runtime_error("cannot listen");
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, in the constructor body: the socket is listening, port_ is set and even the
    // members declared after acceptor_ are constructed before the thread can use them.
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  // The order matters. Only the acceptor appends to workers_, so once it is joined the vector no
  // longer changes and can be walked without a lock. A worker inside its responder is waited for,
  // so a responder that sleeps delays the destructor by as much.
  ~RawHttpServer() {
    stop_ = true;
    acceptor_.join();
    for (auto& t : workers_) t.join();
    ::close(listen_fd_);
  }

  uint16_t port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Returns a copy taken under the lock, so a caller can walk it while workers go on appending.
  std::vector<SeenRequest> requests() const {
    std::lock_guard lk(mu_);
    return requests_;
  }

 private:
  void accept_loop() {
    int next_id = 0;
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      // The 20 ms limit brings the loop back to stop_ regularly; a plain blocking accept would
      // leave the destructor waiting in join.
      if (::poll(&p, 1, 20) <= 0) continue;
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // Ids start at 1 and are never reused within a server, so equal ids in two requests mean the
      // same connection.
      const int id = ++next_id;
      workers_.emplace_back([this, fd, id] { serve(fd, id); });
    }
  }

  // Reads more bytes into `buf`; false at end of input, an error or when the server stops.
  bool fill(int fd, std::string& buf) {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      const int r = ::poll(&p, 1, 20);
      // A time-out is not an end of input; it only gives the loop a chance to see stop_.
      if (r == 0) continue;
      char tmp[65536];
      const ssize_t n = ::read(fd, tmp, sizeof tmp);
      // Zero means the peer closed its side, a negative value an error; the callers close the
      // connection for both.
      if (n <= 0) return false;
      buf.append(tmp, static_cast<size_t>(n));
      return true;
    }
    return false;
  }

  // Handles one connection until either side ends it. The loop allows several requests on one
  // connection, so a client that reused it would show up as a repeated connection id.
  void serve(int fd, int id) {
    std::string buf;
    for (;;) {
      size_t end;
      // One read can bring part of a request or more than one, so buf lives across rounds and is
      // searched before anything more is read.
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        if (!fill(fd, buf)) return (void)::close(fd);
      }
      SeenRequest req;
      req.connection = id;
      // Keeps the CRLF of the last header, so every header line ends in one. For "GET /
      // HTTP/1.1\r\nA: b\r\n\r\n" end is 20: head takes 22 bytes and 24 are removed from buf.
      req.head = buf.substr(0, end + 2);
      buf.erase(0, end + 4);
      size_t length = 0;
      std::string lower = req.head;
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (auto pos = lower.find("\r\ncontent-length:"); pos != std::string::npos) {
        // 17 is the length of the searched text, CRLF and colon included. stoul skips the space
        // after the colon and stops at the carriage return. Without the header the length stays 0
        // and the body is empty.
        length = std::stoul(lower.substr(pos + 17));
      }
      while (buf.size() < length) {
        if (!fill(fd, buf)) return (void)::close(fd);
      }
      req.body = buf.substr(0, length);
      buf.erase(0, length);
      {
        // The lock covers only the append. The responder runs without it, so a slow answer does
        // not block requests().
        std::lock_guard lk(mu_);
        requests_.push_back(req);
      }
      const std::string reply = responder_(req);
      if (reply.empty()) return (void)::close(fd);
      size_t off = 0;
      while (off < reply.size()) {
        // send may take only part of a large reply, hence the loop. MSG_NOSIGNAL turns a write to
        // a connection the client has closed, as after a time-out, into an error return instead of
        // a SIGPIPE that would end the test program.
        const ssize_t n = ::send(fd, reply.data() + off, reply.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return (void)::close(fd);
        off += static_cast<size_t>(n);
      }
    }
  }

  Responder responder_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  // Atomic because the destructor sets it while the acceptor and the workers read it.
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::vector<std::thread> workers_;
  mutable std::mutex mu_;
  std::vector<SeenRequest> requests_;
};

// Content-Length counts bytes, not characters, so non-ASCII bodies are framed correctly. Each
// extra header must bring its own CRLF, because the blank line that ends the head follows
// directly.
std::string reply(int status, const std::string& body, const std::string& extra_headers = "") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: keep-alive\r\n" + extra_headers + "\r\n" + body;
}

// Finds the name whatever its case but returns the value as it was sent: lowering the copy keeps
// offsets the same, so the position also fits the original. "<absent>" tells a missing header from
// an empty one. The CRLF put before the name keeps it from matching in the middle of a line.
std::string header_value(const std::string& head, const std::string& name) {
  std::string lower_head = head, lower_name = name + ":";
  for (auto& c : lower_head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (auto& c : lower_name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto pos = lower_head.find("\r\n" + lower_name);
  if (pos == std::string::npos) return "<absent>";
  pos += 2 + lower_name.size();
  auto end = head.find("\r\n", pos);
  std::string v = head.substr(pos, end - pos);
  // A value of nothing but spaces gives an empty string; without that choice substr would be
  // called with npos and throw.
  return v.substr(v.find_first_not_of(' ') == std::string::npos ? v.size() : v.find_first_not_of(' '));
}

std::string request_line(const std::string& head) { return head.substr(0, head.find("\r\n")); }

// Writes the endpoint straight into the link, so no supervisor is needed. Only the address is
// taken; the test must keep the server alive during its calls.
struct LinkTo {
  CoreLink link{"/nonexistent/logs"};
  explicit LinkTo(const RawHttpServer& s, std::string token = "tok") {
    *link.endpoint.lock() = CoreEndpoint{s.base_url(), std::move(token)};
  }
};

}  // namespace

TEST(CoreRequest, RepliesAndTheirResults) {
  // The two quotes count towards the limit, so limit - 2 letters make a text of exactly
  // kCoreReplyLimit bytes. The cases that append a space stay valid JSON, so only their size can
  // cause the different result.
  const std::string ten_mib_json = "\"" + std::string(kCoreReplyLimit - 2, 'a') + "\"";
  // Each case sets either value or error, and the loop below chooses its checks by value. For
  // error statuses the body is kept when it parses as JSON and is null otherwise, even when it is
  // too long.
  struct Case {
    const char* name;
    std::string raw;
    std::optional<Json> value;  // success value, or
    std::optional<CoreCallError> error;
  } cases[] = {
      {"json", reply(200, R"({"b":1,"a":[1,2]})"), Json::parse(R"({"b":1,"a":[1,2]})"), {}},
      {"json with white space around", reply(200, "\n  [true] \r\n"), Json::parse("[true]"), {}},
      {"201", reply(201, "\"made\""), Json("made"), {}},
      {"204", "HTTP/1.1 204 No Content\r\n\r\n", Json(nullptr), {}},
      {"blank", reply(200, " \t\r\n "), Json(nullptr), {}},
      {"empty", reply(200, ""), Json(nullptr), {}},
      {"not json", reply(200, "<html>ok</html>"), {}, CoreCallError::bad_response()},
      {"not UTF-8", reply(200, "\"\xFF\""), {}, CoreCallError::unavailable()},
      {"exactly 10 MiB", reply(200, ten_mib_json), Json(std::string(kCoreReplyLimit - 2, 'a')), {}},
      {"one byte over 10 MiB", reply(200, ten_mib_json + " "), {}, CoreCallError::unavailable()},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\n{\"a\r\n4\r\n\":1}\r\n0\r\n\r\n",
       Json::parse(R"({"a":1})"), {}},
      {"404 not json", reply(404, "Not Found"), {}, CoreCallError::status(404, nullptr)},
      {"404 empty", reply(404, ""), {}, CoreCallError::status(404, nullptr)},
      {"409 error body",
       reply(409, R"({"error":{"code":"busy","message":"正忙","retry_after":null}})"),
       {}, CoreCallError::status(409, Json::parse(R"({"error":{"code":"busy","message":"正忙","retry_after":null}})"))},
      {"500 json text", reply(500, "\"oops\""), {}, CoreCallError::status(500, Json("oops"))},
      {"503 over 10 MiB", reply(503, ten_mib_json + " "), {}, CoreCallError::status(503, nullptr)},
      {"closed without an answer", "", {}, CoreCallError::unavailable()},
      {"garbage instead of HTTP", "SSH-2.0-nope\r\n\r\n", {}, CoreCallError::unavailable()},
  };
  for (const auto& c : cases) {
    // A new server for each case, so a dropped connection or garbage reply cannot affect the next
    // one.
    RawHttpServer server([&](const SeenRequest&) { return c.raw; });
    LinkTo to(server);
    auto r = core_request(to.link, "GET", "/v1/status", std::nullopt, 20);
    if (c.value) {
      // The streamed text is evaluated only when the assertion fails, so error() is not called on
      // a successful result.
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().to_json().dump();
      EXPECT_EQ(*r, *c.value) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error(), *c.error) << c.name << ": " << r.error().to_json().dump();
    }
  }
}

TEST(CoreRequest, ARedirectIsNotFollowed) {
  // Declared before server, so it is destroyed after it: the responder of server reads target's
  // address.
  RawHttpServer target([](const SeenRequest&) { return reply(200, "\"moved\""); });
  RawHttpServer server([&](const SeenRequest&) {
    return reply(302, "{\"at\":\"old\"}", "Location: " + target.base_url() + "/v1/status\r\n");
  });
  LinkTo to(server);
  auto r = core_request(to.link, "GET", "/v1/status", std::nullopt, 20);
  ASSERT_TRUE(r.ok());
  // The 302 counts as a success and its own body is the value; "moved" here would mean the
  // redirect was followed.
  EXPECT_EQ(*r, Json::parse(R"({"at":"old"})"));
  EXPECT_TRUE(target.requests().empty());
}

TEST(CoreRequest, WhatIsSent) {
  RawHttpServer server([](const SeenRequest&) { return reply(200, "{}"); });
  LinkTo to(server);
  // The last four fields are compared as text with what arrived. The body {"b":2,"a":"中"} is 15
  // characters but 17 bytes, since 中 takes three in UTF-8, and b stays before a.
  struct Case {
    const char* method;
    const char* path;
    std::optional<Json> body;
    const char* line;
    const char* content_type;
    const char* content_length;
    const char* sent_body;
  } cases[] = {
      {"GET", "/v1/status", std::nullopt, "GET /v1/status HTTP/1.1", "<absent>", "<absent>", ""},
      {"GET", "/v1/events/recent?limit=50", std::nullopt, "GET /v1/events/recent?limit=50 HTTP/1.1", "<absent>",
       "<absent>", ""},
      {"POST", "/v1/pause", std::nullopt, "POST /v1/pause HTTP/1.1", "<absent>", "0", ""},
      {"POST", "/v1/accounts/a%2F1/login", Json::parse(R"({"b":2,"a":"中"})"), "POST /v1/accounts/a%2F1/login HTTP/1.1",
       "application/json", "17", R"({"b":2,"a":"中"})"},
      {"PUT", "/v1/settings", Json::parse(R"({"x":null})"), "PUT /v1/settings HTTP/1.1", "application/json", "10",
       R"({"x":null})"},
      {"DELETE", "/v1/accounts/1/local-login", std::nullopt, "DELETE /v1/accounts/1/local-login HTTP/1.1", "<absent>",
       "0", ""},
      {"PATCH", "/v1/x", Json(1), "PATCH /v1/x HTTP/1.1", "application/json", "1", "1"},
      // Characters that cannot travel raw are percent-encoded; the fragment stays here.
      {"GET", "/v1/accounts/名 字?q=a b#frag", std::nullopt, "GET /v1/accounts/%E5%90%8D%20%E5%AD%97?q=a%20b HTTP/1.1",
       "<absent>", "<absent>", ""},
  };
  size_t i = 0;
  for (const auto& c : cases) {
    auto r = core_request(to.link, c.method, c.path, c.body, 20);
    ASSERT_TRUE(r.ok()) << c.path;
    auto reqs = server.requests();
    // One server serves all cases, so the list grows by one per call; a silent second attempt
    // would break the count.
    ASSERT_EQ(reqs.size(), i + 1);
    const auto& seen = reqs.back();
    EXPECT_EQ(request_line(seen.head), c.line);
    EXPECT_EQ(header_value(seen.head, "Authorization"), "Bearer tok");
    EXPECT_EQ(header_value(seen.head, "Content-Type"), c.content_type) << c.path;
    EXPECT_EQ(header_value(seen.head, "Content-Length"), c.content_length) << c.path;
    EXPECT_EQ(seen.body, c.sent_body);
    ++i;
  }
  // Every call came on a connection of its own.
  std::set<int> connections;
  for (const auto& r : server.requests()) connections.insert(r.connection);
  // The set drops repeated ids, so the sizes match only if no connection carried two requests.
  EXPECT_EQ(connections.size(), server.requests().size());
}

TEST(CoreRequest, TheBearerIsSentEvenWhenEmpty) {
  RawHttpServer server([](const SeenRequest&) { return reply(200, "{}"); });
  LinkTo to(server, "");
  ASSERT_TRUE(core_request(to.link, "GET", "/v1/status", std::nullopt, 20).ok());
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const std::string head = reqs[0].head;
  // Stops at "Bearer", so the check holds whether or not a space follows it before the line ends.
  EXPECT_NE(head.find("\r\nAuthorization: Bearer"), std::string::npos) << head;
}

TEST(CoreRequest, UnsafeMethodOrTokenIsNeverSent) {
  RawHttpServer server([](const SeenRequest&) { return reply(200, "{}"); });
  {
    LinkTo to(server, "tok\r\nX-Injected: 1");
    auto r = core_request(to.link, "GET", "/v1/status", std::nullopt, 20);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), CoreCallError::unavailable());
  }
  LinkTo to(server);
  // Each of these is empty or holds a space, colon or line break, none of which an HTTP method may
  // contain. The first would otherwise form a complete request line of its own.
  for (const char* method : {"GET /v1/other HTTP/1.1\r\nX:", "", "G T", "GET\n"}) {
    auto r = core_request(to.link, method, "/v1/status", std::nullopt, 20);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), CoreCallError::unavailable());
  }
  // Unlike the method and the token, a path with a line break is not refused: the call succeeds,
  // but the text after the break does not arrive as a header.
  auto r = core_request(to.link, "GET", "/v1/status\r\nX-Injected: 1", std::nullopt, 20);
  ASSERT_TRUE(r.ok());
  // The count of one also shows that the five calls refused above never reached the server.
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(header_value(server.requests()[0].head, "X-Injected"), "<absent>");
}

TEST(CoreRequest, NoProxyWhateverTheEnvironmentSays) {
  RawHttpServer server([](const SeenRequest&) { return reply(200, "\"direct\""); });
  test::ScopedEnv a("http_proxy", "http://127.0.0.1:1");
  test::ScopedEnv b("HTTP_PROXY", "http://127.0.0.1:1");
  test::ScopedEnv c("all_proxy", "http://127.0.0.1:1");
  test::ScopedEnv d("no_proxy", std::nullopt);
  LinkTo to(server);
  auto r = core_request(to.link, "GET", "/v1/status", std::nullopt, 20);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, Json("direct"));
}

TEST(CoreRequest, TransportFailuresAreUnavailable) {
  // Nothing listens: find a free port by opening and closing a server.
  uint16_t free_port;
  {
    // Its responder is never needed; leaving the block closes the listening socket, so a
    // connection to that port is refused.
    RawHttpServer s([](const SeenRequest&) { return std::string(); });
    free_port = s.port();
  }
  CoreLink link("/nonexistent/logs");
  *link.endpoint.lock() = CoreEndpoint{"http://127.0.0.1:" + std::to_string(free_port), "t"};
  auto refused = core_request(link, "GET", "/v1/status", std::nullopt, 20);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), CoreCallError::unavailable());

  // An answer slower than the overall time-out.
  RawHttpServer slow([](const SeenRequest&) {
    std::this_thread::sleep_for(3s);
    return reply(200, "{}");
  });
  LinkTo to(slow);
  const auto start = std::chrono::steady_clock::now();
  auto r = core_request(to.link, "GET", "/v1/status", std::nullopt, 1);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), CoreCallError::unavailable());
  // Under 2900 ms means the call did not wait for the answer due after 3 s; at least 900 ms means
  // it ended by its 1 s time-out and not by an early failure.
  EXPECT_LT(took, 2900ms);
  EXPECT_GE(took, 900ms);
}
