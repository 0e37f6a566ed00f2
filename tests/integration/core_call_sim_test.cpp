// core_call and the stop sequence against the core simulator.
#include <signal.h>

#include <gtest/gtest.h>

#include "integration/core_sim_support.hpp"
#include "support/test_clocks.hpp"

using namespace vmr;
using vmr::test::TestClock;
using vmr::test::eventually;
using vmr::test::read_file;
using vmr::test::write_file;
using namespace std::chrono_literals;

namespace {

// Exercises core_call_checked, core_request and shutdown_core against a simulator running as a
// real child process. Results are judged from the returned value, from the simulator's request log
// and from probes of the process by pid. The VMR_SIM_* variables have to be set before start(),
// because the child takes its environment at launch. The log is one file for every process a test
// starts, so its counts add up over the test unless the file is removed. A pid or endpoint needed
// after a stop is copied first, since the link forgets both.
class CoreCallSim : public test::CoreSimTest {};

}  // namespace

// Each row gets a core of its own. The two size rows pin the limit as inclusive: 10485760 bytes
// (10 * 1024 * 1024) still succeed, while 10485761 give unavailable with code 0, not bad_response.
TEST_F(CoreCallSim, ErrorKinds) {
  struct Case {
    const char* name;
    const char* var;
    const char* value;
    const char* path;
    std::optional<CoreCallError::Kind> kind;  // nothing: success
    // Zero for a success and for the error kinds that carry no HTTP status.
    uint16_t code;
  } cases[] = {
      {"success", nullptr, nullptr, "/v1/status", std::nullopt, 0},
      {"unknown path", nullptr, nullptr, "/v1/nothing-here", CoreCallError::Kind::status, 404},
      {"error status", "VMR_SIM_ERROR_STATUS", "503", "/v1/status", CoreCallError::Kind::status, 503},
      {"not JSON", "VMR_SIM_NON_JSON", "1", "/v1/status", CoreCallError::Kind::bad_response, 0},
      {"exactly 10 MiB", "VMR_SIM_OVERSIZE_BYTES", "10485760", "/v1/status", std::nullopt, 0},
      {"10 MiB and a byte", "VMR_SIM_OVERSIZE_BYTES", "10485761", "/v1/status", CoreCallError::Kind::unavailable, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.var) set_env(c.var, c.value);
    start();
    ASSERT_TRUE(wait_ready());
    auto r = core_call_checked(*link_, "local", "GET", c.path, std::nullopt);
    if (!c.kind) {
      ASSERT_TRUE(r.ok()) << r.error().to_json().dump();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind, *c.kind);
      EXPECT_EQ(r.error().code, c.code);
      // Only the 404 and 503 rows get here; the other errors have no body to look at.
      if (c.code) {
        // The core's error body comes along as JSON.
        ASSERT_TRUE(r.error().body.is_object()) << r.error().to_json().dump();
        EXPECT_TRUE(r.error().body["error"]["code"].is_string());
        // Checks member order, not just presence: kind has to be the first key of the serialized
        // error.
        EXPECT_EQ(r.error().to_json().begin().key(), "kind");
      }
    }
    // The core has to end before the next row, because start() replaces the link, the recorder and
    // the run.
    stop();
    if (c.var) set_env(c.var, std::nullopt);
  }
}

// The rows are a caller other than local with a good path, a wrong version prefix, the prefix with
// nothing after it, and a path with a dot-dot segment. Each differs from an allowed call in one
// respect, so each rule is tested alone.
TEST_F(CoreCallSim, RefusedCallsNeverReachTheCore) {
  start();
  ASSERT_TRUE(wait_ready());
  struct Case {
    const char* caller;
    const char* path;
  } cases[] = {{"main", "/v1/status"}, {"local", "/v2/status"}, {"local", "/v1"}, {"local", "/v1/../v1/status"}};
  for (const auto& c : cases) {
    auto r = core_call_checked(*link_, c.caller, "GET", c.path, std::nullopt);
    ASSERT_FALSE(r.ok());
    // Comparing the whole text also shows that a refusal carries no code and no body.
    EXPECT_EQ(r.error().to_json().dump(), R"({"kind":"bad_response"})");
  }
  // The control: without one call that does arrive, an empty request list could also mean that
  // nothing was being logged.
  ASSERT_TRUE(core_call_checked(*link_, "local", "GET", "/v1/tasks", std::nullopt).ok());
  // Only the allowed call arrived.
  std::vector<std::string> requests;
  for (const auto& l : log_lines()) {
    // The log also holds lines such as START and TOKEN, so requests are picked out by their
    // method.
    if (l.rfind("GET ", 0) == 0 || l.rfind("POST ", 0) == 0) requests.push_back(l);
  }
  EXPECT_EQ(requests, (std::vector<std::string>{"GET /v1/tasks"}));
}

TEST_F(CoreCallSim, BodiesAndMethodsReachTheCore) {
  start();
  ASSERT_TRUE(wait_ready());
  auto put = core_call_checked(*link_, "local", "PUT", "/v1/settings", Json::parse(R"({"max_concurrency":2})"));
  ASSERT_TRUE(put.ok()) << (put.ok() ? "" : put.error().to_json().dump());
  auto pause = core_call_checked(*link_, "local", "POST", "/v1/pause", Json(nullptr));  // null: no body
  ASSERT_TRUE(pause.ok()) << pause.error().to_json().dump();
  // The query string is part of the path and has to reach the log unchanged, as the last count
  // below checks.
  auto events = core_call_checked(*link_, "local", "GET", "/v1/events/recent?limit=100", std::nullopt);
  ASSERT_TRUE(events.ok());
  auto settings = core_call_checked(*link_, "local", "GET", "/v1/settings", std::nullopt);
  ASSERT_TRUE(settings.ok());
  EXPECT_EQ((*settings)["max_concurrency"], 2);  // the body arrived as sent
  // A GET with a body is still a GET (the core has no POST at this path).
  auto get_with_body = core_call_checked(*link_, "local", "GET", "/v1/settings", Json::object());
  ASSERT_TRUE(get_with_body.ok()) << get_with_body.error().to_json().dump();
  EXPECT_EQ((*get_with_body)["max_concurrency"], 2);
  // Two: the plain read and the one that carried an empty object.
  EXPECT_EQ(log_count("GET /v1/settings"), 2u);
  EXPECT_EQ(log_count("POST /v1/settings"), 0u);
  EXPECT_EQ(log_count("PUT /v1/settings"), 1u);
  EXPECT_EQ(log_count("POST /v1/pause"), 1u);
  EXPECT_EQ(log_count("GET /v1/events/recent?limit=100"), 1u);
}

TEST_F(CoreCallSim, ACoreThatStopsAnsweringTimesOut) {
  set_env("VMR_SIM_HANG_AFTER", "0");
  TestClock& clock = new_clock();  // the stop at the end waits in compressed time
  start(clock);
  ASSERT_TRUE(wait_ready());
  // Taken from the real clock, since virtual time would not show how long the caller was held up.
  const auto begin = std::chrono::steady_clock::now();
  auto r = core_request(*link_, "GET", "/v1/status", std::nullopt, 1);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), CoreCallError::unavailable());
}

TEST_F(CoreCallSim, AGoneCoreIsUnavailable) {
  start();
  ASSERT_TRUE(wait_ready());
  // Copied while the core is up; after stop() the link has no endpoint left to read.
  const auto ep = *core_endpoint(*link_);
  stop();
  // A link that no supervisor runs on, given the old address and token by hand, so the request
  // really goes out to a port its core has left.
  CoreLink stale("/nonexistent/logs");
  *stale.endpoint.lock() = ep;
  auto r = core_request(stale, "GET", "/v1/status", std::nullopt, 4);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), CoreCallError::unavailable());
}

namespace {

class CoreShutdownSim : public test::CoreSimTest {};

}  // namespace

TEST_F(CoreShutdownSim, ALingeringCoreIsAskedTwiceThenLeavesWhenItsStdinCloses) {
  set_env("VMR_SIM_IGNORE_SHUTDOWN", "1");
  start();
  ASSERT_TRUE(wait_ready());
  const int pid = core_pid();
  // The callback looks up environment variables. Finding nothing means there is no VMR_CORE_URL,
  // so the core counts as this program's own child.
  shutdown_core(*link_, [](const std::string&) { return std::optional<std::string>(); });
  EXPECT_EQ(log_count("POST /v1/shutdown"), 2u);
  // It ended by itself once its standard input closed, before any termination.
  EXPECT_EQ(log_count("EXIT 0"), 1u);
  // Signal 0 only probes. A zombie would still answer with 0, so a failure proves the core was
  // reaped as well as ended.
  EXPECT_NE(::kill(pid, 0), 0);
  EXPECT_TRUE(link_->shutting_down.load());
  stop();
  EXPECT_EQ(recorder_->states().back().phase, CorePhase::stopped);
}

TEST_F(CoreShutdownSim, ACoreThatIgnoresEverythingIsTerminated) {
  set_env("VMR_SIM_IGNORE_SHUTDOWN", "1");
  set_env("VMR_SIM_IGNORE_STDIN", "1");
  TestClock& clock = new_clock();
  start(clock);
  ASSERT_TRUE(wait_ready());
  const int pid = core_pid();
  // Read from the test clock, so the 8 s below are virtual seconds.
  const auto before = clock.now();
  shutdown_core(*link_, [](const std::string&) { return std::optional<std::string>(); });
  // 5 s for the first request, 3 s after closing the input, then the end.
  EXPECT_GE(clock.now() - before, 8s);
  EXPECT_EQ(log_count("POST /v1/shutdown"), 2u);
  // No clean exit was logged, so the core was ended by force.
  EXPECT_EQ(log_count("EXIT 0"), 0u);
  EXPECT_EQ(core_child_pid(*link_), std::nullopt);
  EXPECT_NE(::kill(pid, 0), 0);  // killed and reaped
  stop();
  EXPECT_EQ(recorder_->states().back().phase, CorePhase::stopped);
}

TEST_F(CoreShutdownSim, WithAnExternalCoreNothingIsSentOrTerminated) {
  start();
  ASSERT_TRUE(wait_ready());
  const int pid = core_pid();
  // Only this lookup reports an external core. The supervisor was started without the variable, so
  // there is a real child here that would show any harm done.
  shutdown_core(*link_, [](const std::string& name) -> std::optional<std::string> {
    if (name == "VMR_CORE_URL") return std::string("http://127.0.0.1:47821");
    return std::nullopt;
  });
  EXPECT_TRUE(link_->shutting_down.load());
  EXPECT_EQ(log_count("POST /v1/shutdown"), 0u);
  EXPECT_EQ(::kill(pid, 0), 0);
  EXPECT_EQ(core_child_pid(*link_), pid);
  EXPECT_TRUE(core_endpoint(*link_).has_value());
  // (The fixture's own stop then ends this core.)
}

// A core that never reports ready leaves the link without an address, so no shutdown request can
// be sent and closing its input is the first step that can reach it.
TEST_F(CoreShutdownSim, WithoutAnEndpointTheInputIsStillClosedAndTheCoreEnded) {
  struct Case {
    bool ignore_stdin;
  } cases[] = {{false}, {true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ignore_stdin);
    set_env("VMR_SIM_NO_READY", "1");
    set_env("VMR_SIM_IGNORE_STDIN", c.ignore_stdin ? std::optional<std::string>("1") : std::nullopt);
    // Real time: the 3 s the shutdown gives a core to leave after its input closes must be long
    // enough for a loaded machine to let the core notice and log its exit.
    TestClock& clock = new_clock(1.0);
    testing::internal::CaptureStderr();
    start(clock);
    ASSERT_TRUE(eventually([&] { return clock.waiters() == 1; }));
    // The core must be up and logging before the shutdown, or its exit line could be missed.
    ASSERT_TRUE(eventually([&] { return log_with_prefix("TOKEN ").size() == 1; }));
    const int pid = core_pid();
    shutdown_core(*link_, [](const std::string&) { return std::optional<std::string>(); });
    EXPECT_EQ(log_count("POST /v1/shutdown"), 0u);
    EXPECT_NE(::kill(pid, 0), 0);
    // A core that reads its input leaves by itself; the other one is terminated.
    EXPECT_EQ(log_count("EXIT 0"), c.ignore_stdin ? 0u : 1u);
    stop();
    // Ends the capture, because the test library allows only one at a time and the next round
    // starts another.
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(recorder_->states().back().phase, CorePhase::stopped);
    EXPECT_EQ(recorder_->count(CorePhase::ready), 0u);
    // The next round waits for exactly one TOKEN line, which a leftover from this round would
    // upset.
    std::filesystem::remove(request_log_);
  }
}

TEST_F(CoreShutdownSim, RunningItAgainFindsNothingLeft) {
  start();
  ASSERT_TRUE(wait_ready());
  auto no_url = [](const std::string&) { return std::optional<std::string>(); };
  shutdown_core(*link_, no_url);
  stop();
  shutdown_core(*link_, no_url);
  EXPECT_EQ(core_child_pid(*link_), std::nullopt);
  // stop() also asks a running core to leave, so this covers all three steps: once the core is
  // gone, nobody asks again.
  EXPECT_LE(log_count("POST /v1/shutdown"), 1u);
}

TEST_F(CoreShutdownSim, ReleaseTerminatesAndTheWatchRestartsWithoutAReason) {
  // As the status poller does after ten failed polls.
  testing::internal::CaptureStderr();
  TestClock& clock = new_clock(20);
  start(clock);
  ASSERT_TRUE(wait_ready());
  const int pid = core_pid();
  release_core_process(*link_);
  // Checked without waiting, so the release may return only after the process has been reaped.
  EXPECT_NE(::kill(pid, 0), 0);
  ASSERT_TRUE(wait_ready(2));
  stop();
  const auto lines = test::core_lines(testing::internal::GetCapturedStderr());
  ASSERT_GE(lines.size(), 1u);
  // The restart notice comes first: no exit reason is printed for a core that was taken away on
  // purpose.
  EXPECT_EQ(lines[0], "[core] 第 1 次重启，1s 后");
  EXPECT_TRUE(wait_core_exit(*link_, 1));
}
