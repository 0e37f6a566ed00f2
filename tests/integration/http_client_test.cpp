// The program's HTTP client against a real HTTP server on 127.0.0.1: time-outs, the stall limit,
// the body limit, redirects answered or followed, the streaming sink, connections and methods.
#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "platform/http_client.hpp"
#include "support/serial_http_server.hpp"

using vmr::platform::HttpAnswer;
using vmr::platform::HttpCall;
using vmr::platform::HttpPolicy;
using vmr::platform::HttpSink;
using vmr::platform::send_http;

namespace {

class LocalServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // Holds the reply until the test ends: no byte of the head ever arrives.
    server_.Get("/silent", [this](const httplib::Request&, httplib::Response& res) {
      hold();
      res.set_content("late", "text/plain");
    });
    // One byte of the body, then nothing.
    server_.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream", [this](size_t offset, httplib::DataSink& sink) {
        if (offset == 0) return sink.write("x", 1);
        hold();
        return false;
      });
    });
    // A body that never ends, in 64 KiB pieces.
    server_.Get("/endless", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream", [](size_t, httplib::DataSink& sink) {
        static const std::string piece(64 * 1024, 'p');
        return sink.write(piece.data(), piece.size());
      });
    });
    server_.Get("/sized", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(std::string(std::stoul(req.get_param_value("n")), 'b'), "application/octet-stream");
    });
    server_.Get("/moved", [](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", "/here");
      res.set_content("moved", "text/plain");
    });
    server_.Get("/twice", [](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", "/moved");
    });
    server_.Get("/here", [](const httplib::Request& req, httplib::Response& res) {
      res.set_header("X-Seen-Agent", req.get_header_value("User-Agent"));
      res.set_content("here", "text/plain");
    });
    // The client's port: each connection has its own.
    server_.Get("/port", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(std::to_string(req.remote_port), "text/plain");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void TearDown() override {
    {
      std::lock_guard lk(mu_);
      released_ = true;
    }
    cv_.notify_all();
    server_.stop();
    thread_.join();
  }
  void hold() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [this] { return released_; });
  }
  HttpCall get(const std::string& path) const {
    HttpCall c;
    c.url = "http://127.0.0.1:" + std::to_string(port_) + path;
    return c;
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
};

// libcurl's total time-out is a failure like any other; the deadline says that the time ran out.
TEST_F(LocalServer, TheTotalTimeOutAndTheDeadlineEndARequestThatGetsNoAnswer) {
  struct Case {
    const char* what;
    std::chrono::milliseconds total, deadline;
    HttpAnswer::End end;
  };
  const Case cases[] = {
      {"total time-out", std::chrono::milliseconds(500), {}, HttpAnswer::End::failed},
      {"deadline", {}, std::chrono::milliseconds(500), HttpAnswer::End::out_of_time},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HttpPolicy p;
    p.total_timeout = c.total;
    p.deadline = c.deadline;
    const auto started = std::chrono::steady_clock::now();
    auto a = send_http(p, get("/silent"));
    EXPECT_EQ(a.end, c.end) << a.error;
    EXPECT_FALSE(a.error.empty());
    EXPECT_EQ(a.status, 0);
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(499));
  }
}

// A body that stops moving ends at the stall limit, long before the total time-out; that is a
// failure of its own, not the total time running out.
TEST_F(LocalServer, TheStallLimitEndsABodyThatStopsMoving) {
  HttpPolicy p;
  p.deadline = std::chrono::seconds(60);
  p.stall_limit = std::chrono::seconds(1);
  const auto started = std::chrono::steady_clock::now();
  auto a = send_http(p, get("/stall"));
  EXPECT_EQ(a.end, HttpAnswer::End::failed);
  EXPECT_FALSE(a.error.empty());
  EXPECT_EQ(a.status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}

TEST_F(LocalServer, ABodyOverTheLimitEndsTheTransferWithItsStatus) {
  struct Case {
    const char* what;
    std::string path;
    bool refuse_declared;
    HttpAnswer::End end;
  };
  const Case cases[] = {
      {"exactly the limit", "/sized?n=1000", false, HttpAnswer::End::complete},
      {"one byte more", "/sized?n=1001", false, HttpAnswer::End::body_too_large},
      {"declared over the limit", "/sized?n=5000", true, HttpAnswer::End::body_too_large},
      {"a body that never ends", "/endless", false, HttpAnswer::End::body_too_large},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HttpPolicy p;
    p.total_timeout = std::chrono::seconds(30);
    p.max_body = 1000;
    p.refuse_declared_over_max = c.refuse_declared;
    auto a = send_http(p, get(c.path));
    EXPECT_EQ(a.end, c.end) << a.error;
    EXPECT_EQ(a.status, 200);
    EXPECT_LE(a.body.size(), 1000u);
    if (c.end == HttpAnswer::End::complete) {
      EXPECT_EQ(a.body, std::string(1000, 'b'));
    }
  }
}

TEST_F(LocalServer, RedirectsAreAnsweredAsTheyAreUnlessFollowed) {
  HttpPolicy p;
  p.total_timeout = std::chrono::seconds(30);
  p.user_agent = "Velmora/0.3.6 VelmoraDesktop/0.3.6";
  {
    SCOPED_TRACE("not followed");
    auto a = send_http(p, get("/moved"));
    ASSERT_EQ(a.end, HttpAnswer::End::complete) << a.error;
    EXPECT_EQ(a.status, 302);
    EXPECT_EQ(a.body, "moved");
    auto location = a.headers.find("location");
    ASSERT_NE(location, a.headers.end());
    EXPECT_EQ(location->second, "/here");
  }
  p.max_redirects = 1;
  {
    SCOPED_TRACE("followed");
    auto a = send_http(p, get("/moved"));
    ASSERT_EQ(a.end, HttpAnswer::End::complete) << a.error;
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "here");
    // The headers are the last reply's; the user agent went along.
    EXPECT_EQ(a.headers.count("location"), 0u);
    auto agent = a.headers.find("x-seen-agent");
    ASSERT_NE(agent, a.headers.end());
    EXPECT_EQ(agent->second, "Velmora/0.3.6 VelmoraDesktop/0.3.6");
  }
  {
    SCOPED_TRACE("more redirects than allowed");
    auto a = send_http(p, get("/twice"));
    EXPECT_EQ(a.end, HttpAnswer::End::failed);
  }
}

// The sink takes the body piece by piece, nothing is collected, and it can stop the transfer.
TEST_F(LocalServer, TheStreamingSinkTakesTheBodyAsItArrives) {
  HttpPolicy p;
  p.total_timeout = std::chrono::seconds(30);
  {
    SCOPED_TRACE("the whole body");
    size_t pieces = 0, bytes = 0;
    HttpSink sink;
    sink.on_body = [&](std::string_view piece) {
      ++pieces;
      bytes += piece.size();
      return piece.find_first_not_of('b') == std::string_view::npos;
    };
    auto a = send_http(p, get("/sized?n=3000000"), sink);
    ASSERT_EQ(a.end, HttpAnswer::End::complete) << a.error;
    EXPECT_EQ(bytes, 3000000u);
    EXPECT_GT(pieces, 1u);
    EXPECT_TRUE(a.body.empty());
  }
  {
    SCOPED_TRACE("the sink stops an endless body");
    size_t bytes = 0;
    HttpSink sink;
    sink.on_body = [&](std::string_view piece) {
      bytes += piece.size();
      return bytes < 1000000;
    };
    auto a = send_http(p, get("/endless"), sink);
    EXPECT_EQ(a.end, HttpAnswer::End::stopped);
    EXPECT_GE(bytes, 1000000u);
  }
  {
    SCOPED_TRACE("the limit holds for a streamed body");
    size_t bytes = 0;
    p.max_body = 200000;
    HttpSink sink;
    sink.on_body = [&](std::string_view piece) {
      bytes += piece.size();
      return true;
    };
    auto a = send_http(p, get("/endless"), sink);
    EXPECT_EQ(a.end, HttpAnswer::End::body_too_large);
    EXPECT_LE(bytes, 200000u);
  }
  {
    SCOPED_TRACE("the head can stop the transfer");
    p.max_body = 0;
    long seen = 0;
    HttpSink sink;
    sink.on_head = [&](const vmr::platform::HttpHead& head) {
      seen = head.status;
      return false;
    };
    sink.on_body = [](std::string_view) {
      ADD_FAILURE() << "a body piece arrived after the head stopped the transfer";
      return false;
    };
    auto a = send_http(p, get("/sized?n=10"), sink);
    EXPECT_EQ(a.end, HttpAnswer::End::stopped);
    EXPECT_EQ(seen, 200);
  }
}

// Every request opens a connection of its own and closes it: no connection serves two calls,
// whether or not the policy asks for a fresh one.
TEST_F(LocalServer, EveryRequestHasAConnectionOfItsOwn) {
  for (const bool fresh : {false, true}) {
    SCOPED_TRACE(fresh ? "fresh connection" : "the client's default");
    HttpPolicy p;
    p.total_timeout = std::chrono::seconds(30);
    p.fresh_connection = fresh;
    std::set<std::string> ports;
    for (int i = 0; i < 3; ++i) {
      auto a = send_http(p, get("/port"));
      ASSERT_TRUE(a.complete()) << a.error;
      ports.insert(a.body);
    }
    EXPECT_EQ(ports.size(), 3u);
  }
}

// Every method goes out as the call gives it, with its body or without one: a GET with a body
// is still a GET, and a HEAD waits for no body. (cpp-httplib never reads the body of a GET, so
// this table runs against a raw server that records each request as it arrived.)
TEST(HttpMethods, EveryMethodGoesOutAsGivenWithOrWithoutABody) {
  vmr::test::SerialHttpServer server;
  server.set("/echo", {200, R"({"ok":true})"});
  struct Case {
    const char* method;
    std::optional<std::string> body;
  };
  const Case cases[] = {
      {"GET", std::nullopt},    {"GET", "{}"},        {"DELETE", std::nullopt}, {"DELETE", R"({"a":1})"},
      {"PUT", std::nullopt},    {"PUT", R"({"b":2})"}, {"POST", std::nullopt},   {"POST", "{}"},
      {"HEAD", std::nullopt},
  };
  HttpPolicy p;
  p.total_timeout = std::chrono::seconds(30);
  size_t sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + (c.body ? " with the body " + *c.body : " without a body"));
    HttpCall call;
    call.method = c.method;
    call.url = server.base_url() + "/echo";
    call.body = c.body;
    auto a = send_http(p, call);
    ASSERT_EQ(a.end, HttpAnswer::End::complete) << a.error;
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, std::string(c.method) == "HEAD" ? "" : R"({"ok":true})");
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), ++sent);
    EXPECT_EQ(seen.back().method, c.method);
    EXPECT_EQ(seen.back().body, c.body.value_or(""));
  }
}

}  // namespace
