// The console's account and reference commands through the dispatcher on the headless
// backend, relayed to the core simulator as a real child process: argument checks, paths,
// methods and bodies, the core's errors passed through, images as raw bytes and their limit.
#include <gtest/gtest.h>

#include "core/core_image.hpp"
#include "integration/console_app_support.hpp"
#include "integration/core_sim_support.hpp"

using namespace vmr;
using vmr::test::ConsoleApp;
using vmr::test::error_of;
using Json = vfw::Json;

namespace {

constexpr const char* kConsoleOrigin = "https://console.example.test";
constexpr const char* kAccount = "5f1c2b7e-8d3a-4c61-9b2e-0a7d4e6f1c01";  // the simulator's first account

class ConsoleRelaySim : public test::CoreSimTest {
 protected:
  void start_core() {
    set_env("VMR_SIM_LOG_BODIES", "1");
    start();
    ASSERT_TRUE(wait_ready());
    console_ = std::make_unique<ConsoleApp>(link_, kConsoleOrigin);
  }
  void TearDown() override {
    console_.reset();
    CoreSimTest::TearDown();
  }

  // Request lines (and their BODY lines) of the core's log, START/TOKEN lines left out.
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    for (const auto& l : log_lines()) {
      if (l.rfind("START ", 0) == 0 || l.rfind("TOKEN ", 0) == 0) continue;
      out.push_back(l);
    }
    return out;
  }

  // Starts a reference fetch and waits for the simulator to finish it; its fetch id.
  std::string finished_fetch() {
    auto r = console_->call("reference_fetch", {{"input", "看看 https://www.xiaohongshu.com/explore/1"}});
    EXPECT_EQ(r.status, 200) << r.body;
    std::string id = Json::parse(r.body).value("fetch_id", "");
    EXPECT_TRUE(test::eventually([&] {
      auto s = console_->call("reference_fetch_status", {{"fetch_id", id}});
      return s.status == 200 && Json::parse(s.body).value("status", "") == "done";
    }));
    return id;
  }

  std::unique_ptr<ConsoleApp> console_;
};

}  // namespace

TEST_F(ConsoleRelaySim, RequestsReachTheCoreAsSpecified) {
  set_env("VMR_SIM_FETCH_MS", "50");
  start_core();
  const std::string upper = "5F1C2B7E-8D3A-4C61-9B2E-0A7D4E6F1C01";
  struct Case {
    const char* command;
    Json args;
    std::vector<std::string> sent;  // request line and, when there is one, the body line
  } cases[] = {
      {"account_login", {{"account_id", kAccount}},
       {std::string("POST /v1/accounts/") + kAccount + "/login", R"(BODY {"rebind":false})"}},
      {"account_login", {{"account_id", kAccount}, {"rebind", nullptr}},
       {std::string("POST /v1/accounts/") + kAccount + "/login", R"(BODY {"rebind":false})"}},
      {"account_login", {{"account_id", kAccount}, {"rebind", true}},
       {std::string("POST /v1/accounts/") + kAccount + "/login", R"(BODY {"rebind":true})"}},
      {"account_login_status", {{"account_id", kAccount}},
       {std::string("GET /v1/accounts/") + kAccount + "/login-status"}},
      // Upper-case hexadecimal is sent as given.
      {"account_login_status", {{"account_id", upper}}, {"GET /v1/accounts/" + upper + "/login-status"}},
      {"account_login_cancel", {{"account_id", kAccount}},
       {std::string("POST /v1/accounts/") + kAccount + "/login/cancel", "BODY {}"}},
      {"reference_fetch", {{"input", "  https://www.xiaohongshu.com/explore/1 \n"}},
       {"POST /v1/reference/fetch", R"(BODY {"input":"  https://www.xiaohongshu.com/explore/1 \n"})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + std::string(" ") + c.args.dump());
    const size_t before = requests().size();
    auto r = console_->call(c.command, c.args);
    EXPECT_EQ(r.status, 200) << r.body;
    // The core's JSON reply comes back as it is.
    EXPECT_TRUE(Json::parse(r.body, nullptr, false).is_object()) << r.body;
    auto after = requests();
    ASSERT_EQ(after.size(), before + c.sent.size());
    EXPECT_EQ(std::vector<std::string>(after.begin() + static_cast<long>(before), after.end()), c.sent);
  }

  // A fetch, its status, one image and the cancel, with the fetch id the core gave.
  const std::string id = finished_fetch();
  ASSERT_EQ(id.size(), 32u);
  auto status = console_->call("reference_fetch_status", {{"fetch_id", id}});
  ASSERT_EQ(status.status, 200);
  EXPECT_EQ(Json::parse(status.body)["images"].size(), 3u);
  auto image = console_->call("reference_fetch_image", {{"fetch_id", id}, {"image_id", "2"}});
  ASSERT_EQ(image.status, 200) << image.body;
  EXPECT_EQ(image.content_type, "application/octet-stream");  // not the core's image/png
  EXPECT_EQ(image.body.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  auto cancel = console_->call("reference_fetch_cancel", {{"fetch_id", id}});
  EXPECT_EQ(cancel.status, 200) << cancel.body;
  EXPECT_EQ(log_count("GET /v1/reference/fetch/" + id + "/images/2"), 1u);
  EXPECT_EQ(log_count("DELETE /v1/reference/fetch/" + id), 1u);
}

TEST_F(ConsoleRelaySim, InvalidArgumentsSendNothing) {
  start_core();
  const std::string hex32 = "0123456789abcdef0123456789abcdef";
  const std::string long_input = "  " + std::string(4999, 'x') + "  ";  // 4999 + blanks: over 5000
  struct Case {
    const char* command;
    Json args;
  } cases[] = {
      {"account_login", {{"account_id", "5f1c2b7e8d3a4c619b2e0a7d4e6f1c01"}}},        // no dashes
      {"account_login", {{"account_id", "{5f1c2b7e-8d3a-4c61-9b2e-0a7d4e6f1c01}"}}},  // braces
      {"account_login_status", {{"account_id", "5f1c2b7e-8d3a-4c61-9b2e-0a7d4e6f1c0"}}},  // 11 in the last group
      {"account_login_cancel", {{"account_id", "5f1c2b7-e8d3a-4c61-9b2e-0a7d4e6f1c01"}}},  // 7, 5
      {"account_login_status", {{"account_id", "5f1c2b7e-8d3a-4c61-9b2e-0a7d4e6f1c0g"}}},  // not hex
      {"account_login", {{"account_id", "../../v1/shutdown"}}},
      {"reference_fetch", {{"input", " \t\n\u3000"}}},
      {"reference_fetch", {{"input", ""}}},
      {"reference_fetch", {{"input", long_input}}},
      {"reference_fetch_status", {{"fetch_id", "0123456789ABCDEF0123456789abcdef"}}},
      {"reference_fetch_status", {{"fetch_id", hex32.substr(1)}}},
      {"reference_fetch_cancel", {{"fetch_id", hex32 + "0"}}},
      {"reference_fetch_image", {{"fetch_id", hex32}, {"image_id", "0"}}},
      {"reference_fetch_image", {{"fetch_id", hex32}, {"image_id", "00"}}},
      {"reference_fetch_image", {{"fetch_id", hex32}, {"image_id", "012"}}},
      {"reference_fetch_image", {{"fetch_id", hex32}, {"image_id", "1000"}}},
      {"reference_fetch_image", {{"fetch_id", hex32}, {"image_id", "1/../2"}}},
      {"reference_fetch_image", {{"fetch_id", "../status"}, {"image_id", "1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + std::string(" ") + c.args.dump().substr(0, 80));
    auto r = console_->call(c.command, c.args);
    EXPECT_EQ(error_of(r), Json({{"code", "invalid"}})) << r.body;
  }
  EXPECT_EQ(requests(), std::vector<std::string>{});

  // The edges that pass: exactly 5000 with its blanks, image ids 7, 10 and 999 (the core
  // then answers for itself).
  auto ok = console_->call("reference_fetch", {{"input", " " + std::string(4998, 'x') + " "}});
  EXPECT_EQ(ok.status, 200) << ok.body;
  for (const char* image : {"7", "10", "999"}) {
    auto r = console_->call("reference_fetch_image", {{"fetch_id", hex32}, {"image_id", image}});
    EXPECT_EQ(log_count("GET /v1/reference/fetch/" + hex32 + "/images/" + image), 1u) << image;
    EXPECT_EQ(error_of(r).value("code", ""), "not_found") << r.body;
  }
}

TEST_F(ConsoleRelaySim, TheCoresErrorsPassThroughUnchanged) {
  start_core();
  // An unknown account: the core's 404 error object, every member of it.
  auto r = console_->call("account_login", {{"account_id", "00000000-0000-4000-8000-000000000000"}});
  Json err = error_of(r);
  ASSERT_TRUE(err.is_object()) << r.body;
  EXPECT_EQ(err["code"], "not_found");
  EXPECT_TRUE(err["message"].is_string());
  EXPECT_TRUE(err.contains("retry_after"));
  // An image of a fetch that is not there.
  r = console_->call("reference_fetch_image", {{"fetch_id", std::string(32, 'a')}, {"image_id", "1"}});
  EXPECT_EQ(error_of(r).value("code", ""), "not_found") << r.body;
}

TEST_F(ConsoleRelaySim, ACoreThatFailsEverythingKeepsItsErrorObject) {
  set_env("VMR_SIM_ERROR_STATUS", "503");
  start_core();
  for (const char* command : {"account_login_status", "account_login_cancel"}) {
    auto r = console_->call(command, {{"account_id", kAccount}});
    Json err = error_of(r);
    EXPECT_TRUE(err.is_object() && err.contains("code") && err["code"].is_string()) << r.body;
    EXPECT_EQ(err.value("retry_after", Json(nullptr)), 1) << r.body;
  }
}

TEST_F(ConsoleRelaySim, WithoutACoreAddressEverythingIsUnavailableAndNothingIsSent) {
  set_env("VMR_SIM_NO_READY", "1");
  start();
  ASSERT_TRUE(test::eventually([&] { return log_with_prefix("TOKEN ").size() == 1; }));
  console_ = std::make_unique<ConsoleApp>(link_, kConsoleOrigin);
  const std::string hex32(32, 'b');
  struct Case {
    const char* command;
    Json args;
  } cases[] = {
      {"account_login", {{"account_id", kAccount}}},
      {"account_login_status", {{"account_id", kAccount}}},
      {"account_login_cancel", {{"account_id", kAccount}}},
      {"reference_fetch", {{"input", "x"}}},
      {"reference_fetch_status", {{"fetch_id", hex32}}},
      {"reference_fetch_cancel", {{"fetch_id", hex32}}},
      {"reference_fetch_image", {{"fetch_id", hex32}, {"image_id", "1"}}},
  };
  for (const auto& c : cases) {
    auto r = console_->call(c.command, c.args);
    EXPECT_EQ(error_of(r), Json({{"code", "unavailable"}})) << c.command << " " << r.body;
  }
  EXPECT_EQ(requests(), std::vector<std::string>{});
}

TEST_F(ConsoleRelaySim, OnlyTheConsoleMayCall) {
  start_core();
  // The local shell page in the main window: the console guard refuses before any check.
  auto main = console_->main_window();
  console_->harness->on_ui([&] { main->state().url = "vmr-app://localhost/shell.html"; });
  for (const char* command : {"account_login", "reference_fetch_image", "reference_fetch"}) {
    Json args = {{"account_id", kAccount}, {"fetch_id", std::string(32, 'a')}, {"image_id", "1"}, {"input", "x"}};
    auto r = console_->harness->invoke("main", "vmr-app://localhost/shell.html", command, args.dump());
    EXPECT_EQ(error_of(r), Json({{"code", "forbidden"}})) << command << " " << r.body;
  }
  // A page of another origin in the main window.
  console_->harness->on_ui([&] { main->state().url = "https://elsewhere.example.test/x"; });
  auto r = console_->harness->invoke("main", "https://elsewhere.example.test/x", "account_login_status",
                                     Json({{"account_id", kAccount}}).dump());
  EXPECT_NE(r.status, 200);
  EXPECT_EQ(requests(), std::vector<std::string>{});
}

TEST_F(ConsoleRelaySim, ImagesUpToTheLimitComeBackByteForByte) {
  set_env("VMR_SIM_FETCH_MS", "20");
  struct Case {
    const char* bytes;
    bool chunked;
    bool too_large;
  } cases[] = {
      {"26214400", false, false},
      {"26214401", false, true},
      {"26214400", true, false},
      {"26214401", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.bytes) + (c.chunked ? " chunked" : " with Content-Length"));
    set_env("VMR_SIM_IMAGE_BYTES", c.bytes);
    set_env("VMR_SIM_IMAGE_CHUNKED", c.chunked ? std::optional<std::string>("1") : std::nullopt);
    start_core();
    const std::string id = finished_fetch();
    auto r = console_->call("reference_fetch_image", {{"fetch_id", id}, {"image_id", "1"}});
    if (c.too_large) {
      EXPECT_EQ(error_of(r), Json({{"code", "too_large"}, {"message", "这张图太大了，没有读进来"}}));
    } else {
      ASSERT_EQ(r.status, 200);
      ASSERT_EQ(r.body.size(), 26214400u);
      // The simulator's image: a PNG head, then zero bytes to the size asked for.
      EXPECT_EQ(r.body.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
      // ... and nothing but zeros after its end chunk.
      const size_t iend = r.body.find("IEND");
      ASSERT_NE(iend, std::string::npos);
      EXPECT_EQ(r.body.find_first_not_of('\0', iend + 8), std::string::npos);
    }
    console_.reset();
    stop();
  }
}
