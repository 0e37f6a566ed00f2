// The supervisor without a working core: where it looks for the executable, what it does
// when there is none, and its back-off when the core cannot be started.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <mutex>

#include "core/core_supervisor.hpp"
#include "support/core_test_support.hpp"
#include "support/test_clocks.hpp"

using namespace vmr;
using vmr::test::TestClock;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Tests the search for the executable on a folder tree rebuilt for each case, and the supervisor
// loop when starts fail. The loop tests pass in their own environment lookup, token source or
// clock, and judge the run by the recorded states, the captured standard error and the link's
// restart count. Where SupervisorRun is used, its scope bounds the run: the captured output is
// read only after it has ended, so the lines are complete.
void make_executable(const fs::path& p, const std::string& script) {
  test::write_file(p, script);
  ::chmod(p.c_str(), 0755);
}

}  // namespace

TEST(CoreLocate, SearchOrderAndOverride) {
  test::TempDir tmp;
  const fs::path res = tmp.path() / "resources";
  const fs::path prog = tmp.path() / "bin";
  fs::create_directories(res);
  fs::create_directories(prog);
  // The expected path is empty when nothing should be found. With resource_known false the
  // resource folder is left out of the options although it exists on disk, so a file there must be
  // ignored.
  struct Case {
    const char* name;
    std::vector<fs::path> files;  // regular files to create
    std::vector<fs::path> dirs;   // folders to create
    bool resource_known;
    std::optional<std::string> core_bin;
    std::optional<fs::path> expect;
  } cases[] = {
      {"nothing", {}, {}, true, std::nullopt, std::nullopt},
      {"the resource folder's vmr-core folder first",
       {res / "vmr-core" / "vmr-core", res / "vmr-core" / "vmr-core.exe", prog / "vmr-core" / "vmr-core"},
       {},
       true,
       std::nullopt,
       res / "vmr-core" / "vmr-core"},
      {"the resource folder's vmr-core folder, .exe", {res / "vmr-core" / "vmr-core.exe", prog / "vmr-core"}, {}, true,
       std::nullopt, res / "vmr-core" / "vmr-core.exe"},
      {"the program's vmr-core folder before the file beside the program",
       {prog / "vmr-core" / "vmr-core", prog / "vmr-core.exe"},
       {},
       true,
       std::nullopt,
       prog / "vmr-core" / "vmr-core"},
      {"the program's vmr-core folder, .exe", {prog / "vmr-core" / "vmr-core.exe", prog / "vmr-core.exe"}, {}, true,
       std::nullopt, prog / "vmr-core" / "vmr-core.exe"},
      {"beside the program", {prog / "vmr-core", prog / "vmr-core.exe"}, {}, true, std::nullopt, prog / "vmr-core"},
      {"beside the program .exe", {prog / "vmr-core.exe"}, {}, true, std::nullopt, prog / "vmr-core.exe"},
      {"a file straight in the resource folder is not the core", {res / "vmr-core", res / "vmr-core.exe"}, {}, true,
       std::nullopt, std::nullopt},
      {"a folder is not a file",
       {prog / "vmr-core.exe"},
       {res / "vmr-core" / "vmr-core", prog / "vmr-core" / "vmr-core"},
       true,
       std::nullopt,
       prog / "vmr-core.exe"},
      {"an empty vmr-core folder is not the core", {}, {prog / "vmr-core"}, true, std::nullopt, std::nullopt},
      {"unknown resource folder is skipped", {res / "vmr-core" / "vmr-core", prog / "vmr-core"}, {}, false,
       std::nullopt, prog / "vmr-core"},
      {"VMR_CORE_BIN is taken unchecked", {res / "vmr-core"}, {}, true, "/no/such/core", fs::path("/no/such/core")},
      {"VMR_CORE_BIN relative", {}, {}, true, "rel/core", fs::path("rel/core")},
  };
  for (const auto& c : cases) {
    for (const auto& d : {res, prog}) {
      // Both folders are emptied first, because a name such as bin/vmr-core is a file in one case
      // and a folder in another, and leftovers could satisfy a later search.
      fs::remove_all(d);
      fs::create_directories(d);
    }
    for (const auto& f : c.files) {
      // Some files lie one level deeper, as in resources/vmr-core/vmr-core, and their folder must
      // exist before they can be written.
      fs::create_directories(f.parent_path());
      test::write_file(f, "x");
    }
    for (const auto& d : c.dirs) fs::create_directories(d);
    std::map<std::string, std::string> env;
    // Without an override the variable is absent, not empty, so the search through the folders is
    // what gets tested.
    if (c.core_bin) env["VMR_CORE_BIN"] = *c.core_bin;
    auto opts = test::options_with_env(env);
    if (c.resource_known) opts.resource_dir = res;
    opts.program_dir = prog;
    EXPECT_EQ(locate_core_executable(opts), c.expect) << c.name;
  }
}

TEST(CoreSupervisor, NoExecutableFailsAtOnceWithoutRetry) {
  test::TempDir tmp;
  // The log folder lies in the temporary folder so that the last check can tell whether the
  // supervisor created it.
  auto link = std::make_shared<CoreLink>(tmp.path() / "logs");
  test::StateRecorder rec(*link);
  testing::internal::CaptureStderr();
  run_core_supervisor(link, test::options_with_env({}, tmp.path()));  // returns: the loop has ended
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_EQ(rec.states().size(), 1u);
  EXPECT_EQ(rec.states()[0], (CoreState{CorePhase::failed, 0, std::string("程序文件不完整，请重新安装Velmora")}));
  // A missing file is final: no restart is counted, nothing is logged and no log folder appears.
  // The failed state alone carries the message.
  EXPECT_EQ(link->restarts.load(), 0u);
  EXPECT_TRUE(test::core_lines(err).empty()) << err;
  EXPECT_FALSE(fs::exists(tmp.path() / "logs"));
}

TEST(CoreSupervisor, DoesNothingOnceShuttingDown) {
  auto link = std::make_shared<CoreLink>("/nonexistent/logs");
  test::StateRecorder rec(*link);
  // Set before the run, so the supervisor must notice it before reporting even starting. An
  // executable is configured, so its absence cannot be the reason for the empty list.
  link->shutting_down = true;
  run_core_supervisor(link, test::options_with_env({{"VMR_CORE_BIN", "/bin/true"}}));
  EXPECT_TRUE(rec.states().empty());
}

TEST(CoreSupervisor, StartFailuresBackOffAndTheVariableIsReadBeforeEveryStart) {
  test::TempDir tmp;
  // A stand-in core: hands back a ready line, then waits for its standard input to close.
  const fs::path fake = tmp.path() / "fake-core";
  // read takes one line from standard input before the ready line is printed. exec then replaces
  // the shell with cat, which ends when its input closes, so no shell stays behind. Port 1 is only
  // reported, never listened on.
  make_executable(fake, "#!/bin/sh\nread line\necho 'VMR-CORE-READY {\"port\":1}'\nexec cat >/dev/null\n");

  // Guards core_bin, which the test changes while the supervisor's thread reads it through
  // opts.env. Both are captured by reference and so are declared before the run.
  std::mutex mu;
  std::string core_bin = (tmp.path() / "missing-core").string();
  auto opts = test::options_with_env({});
  opts.env = [&](const std::string& name) -> std::optional<std::string> {
    std::lock_guard lk(mu);
    if (name == "VMR_CORE_BIN") return core_bin;
    return std::nullopt;
  };

  TestClock clock;
  auto link = std::make_shared<CoreLink>(tmp.path() / "logs", clock);
  test::StateRecorder rec(*link);
  testing::internal::CaptureStderr();
  {
    test::SupervisorRun run(link, opts);
    // Nine restarts are enough to see the delay double up to its ceiling and then stay there.
    ASSERT_TRUE(test::eventually([&] { return link->restarts.load() >= 9; }));
    {
      std::lock_guard lk(mu);
      // The supervisor is not told of the change. It can reach ready only by asking for the
      // variable again before a later start.
      core_bin = fake.string();
    }
    ASSERT_TRUE(rec.wait_for(CorePhase::ready));
    // Checked inside the block, because the endpoint is gone once the run has ended.
    EXPECT_EQ(core_endpoint(*link)->base_url, "http://127.0.0.1:1");
  }
  const std::string err = testing::internal::GetCapturedStderr();
  const auto lines = test::core_lines(err);
  ASSERT_GE(lines.size(), 4u) << err;
  EXPECT_EQ(lines[0], "[core] 启动失败：No such file or directory (os error 2)");
  EXPECT_EQ(lines[1], "[core] 第 1 次重启，1s 后");
  EXPECT_EQ(lines[2], "[core] 启动失败：No such file or directory (os error 2)");
  EXPECT_EQ(lines[3], "[core] 第 2 次重启，2s 后");
  const auto delays = test::restart_delays(lines);
  // At least nine, not exactly: further attempts may fail before the new path is picked up.
  ASSERT_GE(delays.size(), 9u);
  // Each delay is twice the one before, held at 60: after 32 comes 60 and not 64.
  const std::vector<int> expected = {1, 2, 4, 8, 16, 32, 60, 60, 60};
  EXPECT_EQ(std::vector<int>(delays.begin(), delays.begin() + 9), expected);
  // The back-off sleeps happened on the clock.
  std::vector<int> slept;
  for (auto d : clock.sleeps()) {
    // Shorter sleeps on the same clock are no back-off steps and would shift the comparison, so
    // only those of a second or more are kept.
    if (d >= 1s) slept.push_back(static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(d).count()));
  }
  ASSERT_GE(slept.size(), 9u);
  EXPECT_EQ(std::vector<int>(slept.begin(), slept.begin() + 9), expected);

  // States: starting, then for each failure the restart message and a fresh start.
  const auto states = rec.states();
  ASSERT_GE(states.size(), 5u);
  EXPECT_EQ(states[0], (CoreState{CorePhase::starting, 0, std::nullopt}));
  // Each failure gives two states with the same count: one with the message when the restart is
  // announced, and one without it when the new start begins. The phase stays restarting; starting
  // is seen only for the first attempt.
  EXPECT_EQ(states[1], (CoreState{CorePhase::restarting, 1, std::string("后台服务意外停止，正在重新启动")}));
  EXPECT_EQ(states[2], (CoreState{CorePhase::restarting, 1, std::nullopt}));
  EXPECT_EQ(states[3], (CoreState{CorePhase::restarting, 2, std::string("后台服务意外停止，正在重新启动")}));
  // Ending the run leaves stopped as the last state and clears the endpoint, so later calls on
  // this link find no address.
  EXPECT_EQ(states.back().phase, CorePhase::stopped);
  EXPECT_EQ(core_endpoint(*link), std::nullopt);
}

TEST(CoreSupervisor, RandomSourceFailureIsReportedAndRetried) {
  TestClock clock;
  auto link = std::make_shared<CoreLink>("/nonexistent/logs", clock);
  auto opts = test::options_with_env({{"VMR_CORE_BIN", "/bin/true"}});
  // Atomic because the supervisor's thread raises it while the test's thread owns it.
  std::atomic<int> calls{0};
  // Each attempt fails here, so the configured program is beside the point. The error's own text
  // does not appear in the log; the lines below show a fixed message in its place.
  opts.make_token = [&]() -> Result<std::string> {
    ++calls;
    return fail_text("getrandom failed");
  };
  testing::internal::CaptureStderr();
  {
    test::SupervisorRun run(link, opts);
    ASSERT_TRUE(test::eventually([&] { return link->restarts.load() >= 2; }));
  }
  const auto lines = test::core_lines(testing::internal::GetCapturedStderr());
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "[core] 系统随机数不可用");
  // A failed token follows the same path as a failed start: it is logged, counted as a restart and
  // delayed by 1 s the first time.
  EXPECT_EQ(lines[1], "[core] 第 1 次重启，1s 后");
  EXPECT_EQ(lines[2], "[core] 系统随机数不可用");
  // Every start asks for a new token, so two restarts need at least two calls; a token kept from
  // the first attempt would leave the count at one.
  EXPECT_GE(calls.load(), 2);
}
