// The supervisor with the core simulator as its child: start-up protocol, ready-line
// variants, time-outs, exits and back-off, the standard error log, and misbehaving cores.
#include <signal.h>

#include <gtest/gtest.h>

#include <regex>

#include "common/sim_util.hpp"
#include "integration/core_sim_support.hpp"
#include "support/test_clocks.hpp"

using namespace vmr;
using vmr::test::TestClock;
using vmr::test::eventually;
using vmr::test::read_file;
using vmr::test::write_file;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Runs the supervisor with the simulator as its child and follows a core from launch through the
// ready line to its exit and restart. Three records are compared: the request log for what the
// core saw, the StateRecorder for the phases in order, and the captured standard error for the
// supervisor's messages. Where waits matter, a TestClock is advanced by hand or runs fast. Tests
// that loop over cases stop the core and clear the case's variables before the next start, because
// a new core inherits whatever is still set. Captured output is read after stop(), when the
// supervisor has finished writing.
class CoreSupervisorSim : public test::CoreSimTest {};

}  // namespace

TEST_F(CoreSupervisorSim, StartsTheCoreHandsOverTheTokenAndStopsItCleanly) {
  // The supervisor takes this from the environment and has to pass it on as --api-base, which the
  // START line shows.
  set_env("VMR_API_BASE", "http://127.0.0.1:9/api/v1");
  testing::internal::CaptureStderr();
  start();
  ASSERT_TRUE(wait_ready());

  // Arguments, token and version as the core saw them.
  const auto starts = log_with_prefix("START ");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_NE(starts[0].find(" serve --token-stdin --api-base http://127.0.0.1:9/api/v1"), std::string::npos) << starts[0];
  const auto tokens = log_with_prefix("TOKEN ");
  ASSERT_EQ(tokens.size(), 1u);
  // A fresh token of 64 hex characters; the log holds its fingerprint, never the token.
  EXPECT_TRUE(std::regex_match(tokens[0], std::regex("^TOKEN hex64 sha256:[0-9a-f]{64}$"))) << tokens[0];
  auto ep = core_endpoint(*link_);
  ASSERT_TRUE(ep);
  // substr(6) drops "TOKEN " and leaves the fingerprint. Equal fingerprints show that the link
  // sends the same token the core was given.
  EXPECT_EQ(tokens[0].substr(6), sim::token_log_text(ep->token));
  EXPECT_TRUE(std::regex_match(ep->base_url, std::regex("^http://127\\.0\\.0\\.1:[0-9]+$"))) << ep->base_url;
  EXPECT_EQ(link_->failed_polls.load(), 0u);

  auto status = core_call_checked(*link_, "local", "GET", "/v1/status", std::nullopt);
  ASSERT_TRUE(status.ok()) << status.error().to_json().dump();
  // The same version that start() puts into the supervisor's options.
  EXPECT_EQ((*status)["app_version"], "0.3.6");
  // Compared as text, so the member order and the explicit null for a missing message are fixed
  // too.
  EXPECT_EQ(serialize_core_state(core_state_snapshot(*link_)).dump(),
            R"({"phase":"ready","restarts":0,"message":null})");

  // The core's standard error went to the log folder, which was created on the way.
  const fs::path log = link_->log_dir / "core-stderr.log";
  // Polled, because the core's output is copied to the file separately and may arrive after the
  // ready state.
  EXPECT_TRUE(eventually([&] { return read_file(log).find("listening on http://127.0.0.1:") != std::string::npos; }));

  stop();
  const std::string err = testing::internal::GetCapturedStderr();
  // One request is enough for a core that obeys it; a second would mean the first had been
  // ignored.
  EXPECT_EQ(log_count("POST /v1/shutdown"), 1u);
  EXPECT_EQ(log_count("EXIT 0"), 1u);
  EXPECT_EQ(recorder_->states().back(), (CoreState{CorePhase::stopped, 0, std::nullopt}));
  EXPECT_EQ(core_endpoint(*link_), std::nullopt);
  EXPECT_EQ(core_child_pid(*link_), std::nullopt);
  const auto lines = test::core_lines(err);
  // The exit may or may not be reported while stopping, so no line and one line are both accepted,
  // but nothing else may be printed.
  ASSERT_LE(lines.size(), 1u) << err;
  if (!lines.empty()) {
    EXPECT_EQ(lines[0], "[core] 进程退出：exit code: 0");
  }
  // A start after the stop never happens.
  EXPECT_EQ(log_with_prefix("START ").size(), 1u);
}

TEST_F(CoreSupervisorSim, ACoreInstalledInAVmrCoreFolderBesideTheProgramIsStarted) {
  // An installed program: the core in its own folder beside the program's executable.
  const fs::path program_dir = tmp_.path() / "installed";
  const fs::path core = program_dir / "vmr-core" / "vmr-core";
  fs::create_directories(core.parent_path());
  fs::copy_file(test::sim_core_path(), core);
  // SetUp points this at the build's simulator. It has to go, or the core would be found without
  // looking beside the program.
  set_env("VMR_CORE_BIN", std::nullopt);
  start(real_clock(), program_dir);
  ASSERT_TRUE(wait_ready());
  const auto starts = log_with_prefix("START ");
  ASSERT_EQ(starts.size(), 1u);
  // The full path of the copy has to appear, which rules out the simulator in the build folder.
  EXPECT_NE(starts[0].find(" " + core.string() + " serve --token-stdin"), std::string::npos) << starts[0];
  auto status = core_call_checked(*link_, "local", "GET", "/v1/status", std::nullopt);
  EXPECT_TRUE(status.ok()) << status.error().to_json().dump();
}

// The simulator puts its real port in place of {port}. The row with several lines feeds in a lone
// prefix, another event, a repeated member, and ports that are too large, negative, a string or a
// fraction. Each of them must be passed over without ending the wait, so that the good last line
// still counts.
TEST_F(CoreSupervisorSim, AcceptedReadyLines) {
  struct Case {
    const char* name;
    const char* var;
    const char* value;
    std::optional<std::string> token;  // bearer expected in the endpoint; nothing: our own token
  } cases[] = {
      {"prefix and object", "VMR_SIM_READY_LINE", "VMR-CORE-READY {\"port\":{port}}", std::nullopt},
      {"bare object", "VMR_SIM_READY_LINE", "{\"port\":{port}}", std::nullopt},
      {"event ready, crlf", "VMR_SIM_READY_LINE", "{\"event\":\"ready\",\"port\":{port}}\r", std::nullopt},
      {"skipped lines first", "VMR_SIM_READY_LINES",
       "VMR-CORE-READY\\n{\"port\":1,\"event\":\"booting\"}\\n{\"port\":1,\"port\":{port}}\\n"
       "{\"port\":70000}\\n{\"port\":-1}\\n{\"port\":\"{port}\"}\\n{\"port\":{port}.5}\\n"
       "VMR-CORE-READY {\"port\":{port}}",
       std::nullopt},
      {"token of its own", "VMR_SIM_READY_TOKEN", "core-chosen", std::string("core-chosen")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_env(c.var, c.value);
    start();
    ASSERT_TRUE(wait_ready());
    auto ep = core_endpoint(*link_);
    ASSERT_TRUE(ep);
    if (c.token) {
      // A token in the ready line replaces the one the supervisor generated.
      EXPECT_EQ(ep->token, *c.token);
    } else {
      // The log still holds the TOKEN lines of earlier cases; the last one belongs to this core.
      EXPECT_EQ(sim::token_log_text(ep->token), log_with_prefix("TOKEN ").back().substr(6));
    }
    // The endpoint reaches the core (a skipped line's port 1 would be refused).
    auto r = core_call_checked(*link_, "local", "GET", "/v1/status", std::nullopt);
    EXPECT_TRUE(r.ok()) << r.error().to_json().dump();
    // The first start was accepted, so ready was not reached by way of a retry.
    EXPECT_EQ(recorder_->count(CorePhase::restarting), 0u);
    stop();
    set_env(c.var, std::nullopt);
  }
}

TEST_F(CoreSupervisorSim, AnEmptyTokenInTheReadyLineIsUsedAsTheBearer) {
  set_env("VMR_SIM_READY_LINE", "{\"port\":{port},\"token\":\"\"}");
  TestClock& clock = new_clock();  // the stop at the end waits in compressed time for a core that refuses it
  start(clock);
  ASSERT_TRUE(wait_ready());
  EXPECT_EQ(core_endpoint(*link_)->token, "");
  // The core expects the token it was given, so the empty bearer is refused.
  auto r = core_call_checked(*link_, "local", "GET", "/v1/status", std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, CoreCallError::Kind::status);
  EXPECT_EQ(r.error().code, 401);
  EXPECT_TRUE(r.error().body.is_object());
  // The request is in the log, so the 401 came from the core and not from a check on this side.
  EXPECT_EQ(log_count("GET /v1/status"), 1u);
}

TEST_F(CoreSupervisorSim, LinesThatNeverMakeTheCoreReadyEndInATimeOutAndARestart) {
  struct Case {
    const char* name;
    const char* var;
    const char* value;
  } cases[] = {
      {"no ready line", "VMR_SIM_NO_READY", "1"},
      {"prefix alone", "VMR_SIM_READY_LINE", "VMR-CORE-READY"},
      {"other event", "VMR_SIM_READY_LINE", "{\"port\":{port},\"event\":\"starting\"}"},
      {"member twice", "VMR_SIM_READY_LINE", "{\"port\":{port},\"port\":{port}}"},
      {"port above 65535", "VMR_SIM_READY_LINE", "{\"port\":65536}"},
      {"negative port", "VMR_SIM_READY_LINE", "{\"port\":-5}"},
      {"port not an integer", "VMR_SIM_READY_LINE", "{\"port\":\"{port}\"}"},
      {"garbage forever, no line feed", "VMR_SIM_STDOUT_GARBAGE", "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_env(c.var, c.value);
    // Garbage alone does not hold back the ready line, so that has to be switched off as well for
    // this case.
    if (std::string(c.var) == "VMR_SIM_STDOUT_GARBAGE") set_env("VMR_SIM_NO_READY", "1");
    TestClock& clock = new_clock();
    testing::internal::CaptureStderr();
    start(clock);
    // The supervisor waits for the ready line; 44 s of virtual time are not enough.
    ASSERT_TRUE(eventually([&] { return clock.waiters() == 1; }));
    // Kept now, because after the restart the link holds the pid of the next core.
    const int first_pid = core_pid();
    // Counted before the clock moves. One check may already be under way with the old time, so
    // only the second one after this is sure to have used the new time.
    const long checks = clock.deadline_checks();
    clock.advance(44s);
    ASSERT_TRUE(eventually([&] { return clock.deadline_checks() >= checks + 2; }));  // it saw the new time
    EXPECT_EQ(clock.waiters(), 1);
    EXPECT_EQ(recorder_->count(CorePhase::restarting), 0u);
    // 44 s + 1 s reaches the limit of 45 s, and the wait ends.
    clock.advance(1s);
    ASSERT_TRUE(recorder_->wait_for(CorePhase::restarting, 2));  // the restart message, then the new start
    EXPECT_EQ(recorder_->count(CorePhase::ready), 0u);
    EXPECT_EQ(core_endpoint(*link_), std::nullopt);
    stop();
    set_env(c.var, std::nullopt);
    set_env("VMR_SIM_NO_READY", std::nullopt);
    const auto lines = test::core_lines(testing::internal::GetCapturedStderr());
    // At least two, since the core started next may add lines of its own before the stop.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "[core] 等待就绪超时");
    EXPECT_EQ(lines[1], "[core] 第 1 次重启，1s 后");
    // The core that missed its time was terminated.
    EXPECT_NE(::kill(first_pid, 0), 0);
  }
}

TEST_F(CoreSupervisorSim, InvalidUtf8EndsTheReaderAndTheWaitAtOnce) {
  // The byte 0xFF occurs in no valid UTF-8. The line after it would be a good ready line, so a
  // ready count of zero shows that nothing behind the bad byte was used.
  set_env("VMR_SIM_READY_LINES", "not \xFF UTF-8\\n{\"port\":{port}}");
  TestClock& clock = new_clock();
  testing::internal::CaptureStderr();
  start(clock);
  // No virtual time passes, yet the wait ends: the reader gave up.
  ASSERT_TRUE(recorder_->wait_for(CorePhase::restarting, 1));
  stop();
  const auto lines = test::core_lines(testing::internal::GetCapturedStderr());
  ASSERT_GE(lines.size(), 1u);
  // The message is the same as for a real time-out, although the limit was never reached.
  EXPECT_EQ(lines[0], "[core] 等待就绪超时");
  EXPECT_EQ(recorder_->count(CorePhase::ready), 0u);
}

// Exit code 0 is treated like a crash here: a core that leaves unasked is restarted whatever its
// code.
TEST_F(CoreSupervisorSim, ExitReasons) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> env;
    const char* reason;
  } cases[] = {
      {"exit code", {{"VMR_SIM_EXIT_CODE", "3"}}, "[core] 进程退出：exit code: 3"},
      {"clean exit", {{"VMR_SIM_EXIT_CODE", "0"}}, "[core] 进程退出：exit code: 0"},
      {"segfault", {{"VMR_SIM_KILL_SIGNAL", "SEGV"}}, "[core] 进程退出：signal: 11 (SIGSEGV)"},
      {"killed", {{"VMR_SIM_KILL_SIGNAL", "KILL"}}, "[core] 进程退出：signal: 9 (SIGKILL)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The delay leaves the core time to become ready first, so these are exits of a running core
    // and not failed starts.
    set_env("VMR_SIM_EXIT_AFTER_MS", "300");
    for (const auto& [k, v] : c.env) set_env(k, v);
    TestClock& clock = new_clock(20);
    testing::internal::CaptureStderr();
    start(clock);
    ASSERT_TRUE(wait_ready());
    ASSERT_TRUE(recorder_->wait_for(CorePhase::restarting, 1));
    stop();
    for (const auto& [k, v] : c.env) set_env(k, std::nullopt);
    const auto lines = test::core_lines(testing::internal::GetCapturedStderr());
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], c.reason);
    EXPECT_EQ(lines[1], "[core] 第 1 次重启，1s 后");
  }
}

TEST_F(CoreSupervisorSim, ShortRunsBackOffOneTwoFour) {
  set_env("VMR_SIM_EXIT_AFTER_MS", "200");
  TestClock& clock = new_clock(20);
  testing::internal::CaptureStderr();
  start(clock);
  // The fourth ready state means three restarts, so at least three delays have been printed.
  ASSERT_TRUE(wait_ready(4));
  stop();
  const auto lines = test::core_lines(testing::internal::GetCapturedStderr());
  const auto delays = test::restart_delays(lines);
  ASSERT_GE(delays.size(), 3u);
  // Only the first three are compared, because the fourth core may also exit before the stop and
  // add another delay.
  EXPECT_EQ(std::vector<int>(delays.begin(), delays.begin() + 3), (std::vector<int>{1, 2, 4}));
  // Each start had a token of its own.
  const auto tokens = log_with_prefix("TOKEN ");
  ASSERT_GE(tokens.size(), 4u);
  // A set drops duplicates, so equal sizes mean that no token was used twice.
  EXPECT_EQ(std::set<std::string>(tokens.begin(), tokens.end()).size(), tokens.size());
  // The states of a restart: the message, then a fresh start without one, then ready.
  const auto states = recorder_->states();
  ASSERT_GE(states.size(), 5u);
  EXPECT_EQ(states[0], (CoreState{CorePhase::starting, 0, std::nullopt}));
  EXPECT_EQ(states[1], (CoreState{CorePhase::ready, 0, std::nullopt}));
  // The restart count goes up with the message, before the new core is started.
  EXPECT_EQ(states[2], (CoreState{CorePhase::restarting, 1, std::string(kCoreRestartingMessage)}));
  EXPECT_EQ(states[3], (CoreState{CorePhase::restarting, 1, std::nullopt}));
  EXPECT_EQ(states[4], (CoreState{CorePhase::ready, 1, std::nullopt}));
}

// The first two runs are short and are followed by delays of 1 s and 2 s. The third is made to
// look 121 s long, just over the limit, so its delay is 1 s again where a short run would have
// given 4 s.
TEST_F(CoreSupervisorSim, ARunOfMoreThan120SecondsResetsTheBackOff) {
  TestClock& clock = new_clock(20);
  testing::internal::CaptureStderr();
  start(clock);
  for (int run = 1; run <= 3; ++run) {
    ASSERT_TRUE(wait_ready(run));
    const int pid = core_pid();
    // Advanced before the kill, so that the added time counts as part of this run.
    if (run == 3) clock.advance(121s);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    // A restart records this phase twice, so run 2 waits for the fourth entry. The recorder counts
    // from the start of the test.
    ASSERT_TRUE(recorder_->wait_for(CorePhase::restarting, 2 * run));
  }
  ASSERT_TRUE(wait_ready(4));
  stop();
  const auto lines = test::core_lines(testing::internal::GetCapturedStderr());
  EXPECT_EQ(test::restart_delays(lines), (std::vector<int>{1, 2, 1}));
  EXPECT_EQ(lines[0], "[core] 进程退出：signal: 9 (SIGKILL)");
  // The long run resets the delay but not this total.
  EXPECT_EQ(link_->restarts.load(), 3u);
}

// 5242880 is 5 * 1024 * 1024. A file of just that size is kept and appended to; one more byte and
// the new run starts it from empty.
TEST_F(CoreSupervisorSim, StderrLogOfExactlyFiveMebibytesIsAppendedToOneMoreIsEmptied) {
  struct Case {
    uint64_t existing;
    bool emptied;
  } cases[] = {{5242880, false}, {5242881, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.existing);
    // The same folder that start() gives to the link, created early so that an old log is already
    // there.
    const fs::path dir = tmp_.path() / "data" / "logs";
    fs::create_directories(dir);
    const fs::path log = dir / "core-stderr.log";
    write_file(log, std::string(c.existing, '.'));
    set_env("VMR_SIM_STDERR_BYTES", "1000");
    start();
    ASSERT_TRUE(wait_ready());
    stop();  // the core's pipes close and the copier has written everything
    // The core's pipes have closed; the copier is done once the core's last words are there.
    ASSERT_TRUE(eventually([&] { return read_file(log).find("shutdown asked") != std::string::npos; }));
    const std::string content = read_file(log);
    if (c.emptied) {
      // Far below the old size, so none of the 5 MiB can have been kept.
      EXPECT_LT(content.size(), 100000u);
      // rfind at position 0 tests for a prefix: the new output begins at the first byte.
      EXPECT_EQ(content.rfind("[vmr-core] filler line", 0), 0u);
    } else {
      EXPECT_GT(content.size(), c.existing + 1000);
      // The old content has to survive byte for byte, with the new output only behind it.
      EXPECT_EQ(content.substr(0, c.existing), std::string(c.existing, '.'));
      EXPECT_NE(content.find("[vmr-core] filler line", c.existing), std::string::npos);
    }
  }
}

TEST_F(CoreSupervisorSim, GarbageAfterTheReadyLineIsDrainedWhileTheCoreKeepsWorking) {
  set_env("VMR_SIM_STDOUT_GARBAGE", "1");
  start();
  ASSERT_TRUE(wait_ready());
  const int pid = core_pid();
  // Ten calls spread over about a second give the garbage time to fill the pipe and block the core
  // if nobody were reading it.
  for (int i = 0; i < 10; ++i) {
    auto r = core_call_checked(*link_, "local", "GET", "/v1/status", std::nullopt);
    ASSERT_TRUE(r.ok()) << r.error().to_json().dump();
    std::this_thread::sleep_for(100ms);
  }
  // Still the same core: the garbage neither killed it nor made it restart.
  EXPECT_EQ(core_pid(), pid);
  EXPECT_EQ(recorder_->count(CorePhase::restarting), 0u);
}

TEST_F(CoreSupervisorSim, ACoreThatNeverReadsItsStdinStillStarts) {
  set_env("VMR_SIM_IGNORE_STDIN", "1");
  start();
  ASSERT_TRUE(wait_ready());
  // An authorized call gets through as well, so the link and the core still agree on the bearer.
  auto r = core_call_checked(*link_, "local", "GET", "/v1/status", std::nullopt);
  EXPECT_TRUE(r.ok());
}
