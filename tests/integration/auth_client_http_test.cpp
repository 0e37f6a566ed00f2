// The sign-in client over real HTTP against replies no well-behaved service gives: redirects,
// HTML, huge bodies, wrong types, dated Retry-After, no server at all.
#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "auth/auth_client.hpp"

using namespace vmr;

namespace {

// Runs a real HttpAuthClient against a loopback httplib server whose one reply each test scripts
// with answer(), then checks the result as a success or as one exact AuthError. The POST handler
// runs on a server thread: it records the request's body and headers, then sends the scripted
// status, headers and body, with mu_ guarding both sets of fields. Tests look at the record after
// the client call has returned. The last test does without the fixture and dials a port where
// nobody listens.
class OddServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pattern takes any path below the prefix, so one handler serves pairing, refresh, revoke
    // and the other calls alike.
    server_.Post(R"(/api/v1/desktop-auth/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lk(mu_);
      last_body_ = req.body;
      last_headers_ = req.headers;
      res.status = status_;
      for (const auto& [k, v] : headers_) res.set_header(k, v);
      res.set_content(body_, content_type_);
    });
    // Binding comes before the thread starts because the system picks the port here, and the
    // client's base address needs it.
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    // listen_after_bind() blocks until stop(), so it needs its own thread; the loop below holds
    // back the client until the server is running.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    client_ = std::make_unique<HttpAuthClient>("http://127.0.0.1:" + std::to_string(port_) + "/api/v1/desktop-auth",
                                               make_sign_in_agent("0.3.6"));
  }
  void TearDown() override {
    // stop() must come first: it makes listen_after_bind() return, and join() would wait forever
    // without it.
    server_.stop();
    thread_.join();
  }
  // Every sign-in call answers `status` with `body` (and headers).
  void answer(int status, std::string body, std::string content_type = "application/json",
              httplib::Headers headers = {}) {
    std::lock_guard lk(mu_);
    status_ = status;
    body_ = std::move(body);
    content_type_ = std::move(content_type);
    headers_ = std::move(headers);
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::unique_ptr<HttpAuthClient> client_;
  std::mutex mu_;
  int status_ = 200;
  std::string body_, content_type_ = "application/json";
  httplib::Headers headers_;
  std::string last_body_;
  httplib::Headers last_headers_;
};

TEST_F(OddServer, BadSuccessRepliesAreBadResponse) {
  // Each body breaks at a different point: not JSON, a number for request_id, no
  // verification_uri_complete, an interval of 2.5, nothing at all.
  const std::pair<const char*, std::string> cases[] = {
      {"html", "<html><body>Sign in</body></html>"},
      {"wrong type", R"({"request_id":1,"display_code":"C","verification_uri_complete":"u"})"},
      {"missing member", R"({"request_id":"r","display_code":"C"})"},
      {"fractional interval", R"({"request_id":"r","display_code":"C","verification_uri_complete":"u","interval":2.5})"},
      {"empty", ""},
  };
  for (const auto& [name, body] : cases) {
    answer(200, body);
    auto r = client_->start_pairing(AuthJson::object());
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error(), AuthError::bad_response()) << name;
  }
}

TEST_F(OddServer, RedirectIsNotFollowedAndCountsAsSuccess) {
  // Following the redirect would dial port 1 and end as a transport failure, so the bad_response
  // below also shows that the client stayed here.
  answer(302, "", "text/plain", {{"Location", "http://127.0.0.1:1/elsewhere"}});
  auto r = client_->poll_pairing("req", "ver");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), AuthError::bad_response());
  auto revoke = client_->revoke_session(std::nullopt, std::nullopt);
  EXPECT_TRUE(revoke) << "a reply below 400 is success; revoke does not read it";
}

TEST_F(OddServer, HugeBodyIsNotRead) {
  // The text is well-formed JSON with a status, padded by 11 MiB of x, so its size is the reason
  // for the refusal and not its syntax.
  const std::string big = "{\"status\":\"pending\",\"pad\":\"" + std::string(11 * 1024 * 1024, 'x') + "\"}";
  answer(200, big);
  auto r = client_->poll_pairing("req", "ver");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), AuthError::bad_response());
}

TEST_F(OddServer, ErrorRepliesCarryStatusRetryAfterAndCode) {
  answer(429, R"({"code":"slow","message":"x"})", "application/json", {{"Retry-After", "7"}});
  auto r = client_->refresh_session("tok");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), AuthError::http(429, 7, std::string("slow")));
}

TEST_F(OddServer, DatedRetryAfterAndHtmlErrorGiveNeither) {
  // A date is not a number of seconds and HTML holds no code, so the expected error carries the
  // status alone.
  answer(503, "<html>busy</html>", "text/html", {{"retry-after", "Wed, 21 Oct 2026 07:28:00 GMT"}});
  auto r = client_->refresh_session("tok");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), AuthError::http(503));
}

TEST_F(OddServer, RequestsCarryJsonBearerAndSortedMembers) {
  answer(200, R"({"revoked":true})");
  ASSERT_TRUE(client_->revoke_session(std::string("acc"), std::string("ref")));
  EXPECT_EQ(last_body_, R"({"refresh_token":"ref"})");
  auto auth = last_headers_.find("Authorization");
  ASSERT_NE(auth, last_headers_.end());
  EXPECT_EQ(auth->second, "Bearer acc");
  EXPECT_EQ(last_headers_.find("Content-Type")->second, "application/json");
  EXPECT_EQ(last_headers_.find("User-Agent")->second, "Velmora/0.3.6 VelmoraDesktop/0.3.6");

  ASSERT_TRUE(client_->revoke_session(std::nullopt, std::nullopt));
  EXPECT_EQ(last_body_, "{}");
  // The handler replaces last_headers_ whole on each request, so the bearer of the earlier call
  // cannot linger here.
  EXPECT_EQ(last_headers_.find("Authorization"), last_headers_.end());

  (void)client_->exchange_code("req", "code", "ver");
  EXPECT_EQ(last_body_, R"({"code":"code","code_verifier":"ver","request_id":"req"})");
  (void)client_->create_web_session("acc", true);
  EXPECT_EQ(last_body_, R"({"delivery":"ticket"})");
}

TEST(AuthClientTransport, NoServerIsATransportFailure) {
  // Nothing listens on port 1 of the loopback address.
  const int port = 1;
  HttpAuthClient client("http://127.0.0.1:" + std::to_string(port) + "/api/v1/desktop-auth", make_sign_in_agent("1"));
  auto r = client.poll_pairing("r", "v");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), AuthError::transport());
}

}  // namespace
