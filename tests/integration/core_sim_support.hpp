#pragma once
// A fixture that runs the core supervisor against the core simulator as a real child process.
// The simulator is steered through VMR_SIM_* variables of this process's environment, which
// the core inherits; its request log tells what reached it.
#include <signal.h>

#include <gtest/gtest.h>

#include <memory>
#include <sstream>

#include "support/test_clocks.hpp"
#include "support/core_test_support.hpp"

namespace vmr::test {

inline const char* sim_core_path() { return VMR_BUILD_DIR "/sim/vmr-core"; }

class CoreSimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(sim_core_path())) << "build the simulator first (target vmr-core)";
    // Nothing from the caller's environment may steer these tests.
    for (const char* name : {"VMR_CORE_URL", "VMR_CORE_TOKEN", "VMR_API_BASE", "VMR_SIM_NO_READY",
                             "VMR_SIM_READY_DELAY_MS", "VMR_SIM_READY_TOKEN", "VMR_SIM_READY_LINE",
                             "VMR_SIM_READY_LINES", "VMR_SIM_EXIT_AFTER_MS", "VMR_SIM_EXIT_CODE",
                             "VMR_SIM_KILL_SIGNAL", "VMR_SIM_HANG_AFTER", "VMR_SIM_SLOW_MS", "VMR_SIM_ERROR_STATUS",
                             "VMR_SIM_NON_JSON", "VMR_SIM_OVERSIZE_BYTES", "VMR_SIM_STDOUT_GARBAGE",
                             "VMR_SIM_STDERR_BYTES", "VMR_SIM_IGNORE_STDIN", "VMR_SIM_IGNORE_SHUTDOWN",
                             "VMR_SIM_PIPE_HOLDER", "VMR_SIM_PIPE_HOLDER_MS", "VMR_SIM_STDERR_FLOOD"}) {
      set_env(name, std::nullopt);
    }
    set_env("VMR_CORE_BIN", sim_core_path());
    request_log_ = tmp_.path() / "requests.log";
    set_env("VMR_SIM_REQUEST_LOG", request_log_.string());
    set_env("VMR_SIM_DIAG_DIR", tmp_.path().string());
    children_before_ = count_children().total;
  }

  void TearDown() override {
    stop();
    // No core process is left behind, not even a zombie.
    EXPECT_TRUE(eventually([&] { return count_children().total == children_before_; }))
        << count_children().total << " children";
  }

  void set_env(const std::string& name, std::optional<std::string> value) {
    envs_.push_back(std::make_unique<ScopedEnv>(name, std::move(value)));
  }

  // Starts the supervisor on `clock` (the real one unless a test needs compressed time), with
  // `program_dir` as the folder of the program's executable.
  void start(Clock& clock = real_clock(), std::optional<std::filesystem::path> program_dir = std::nullopt) {
    link_ = std::make_shared<CoreLink>(tmp_.path() / "data" / "logs", clock);
    recorder_ = std::make_unique<StateRecorder>(*link_);
    CoreSupervisorOptions opts;  // the process environment
    opts.app_version = "0.3.6";
    opts.program_dir = std::move(program_dir);
    run_ = std::make_unique<SupervisorRun>(link_, std::move(opts));
  }

  void stop() {
    if (run_) run_->stop();
  }

  // A compressed-time clock that lives as long as the fixture (the supervisor may still use
  // it while the fixture stops the core after the test body).
  TestClock& new_clock(double speedup = 1000.0) {
    clocks_.push_back(std::make_unique<TestClock>(speedup));
    return *clocks_.back();
  }

  bool wait_ready(size_t times = 1) { return recorder_->wait_for(CorePhase::ready, times); }

  // Lines of the simulator's request log (all processes started in this test).
  std::vector<std::string> log_lines() const {
    std::vector<std::string> out;
    std::istringstream in(read_file(request_log_));
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
  }
  size_t log_count(const std::string& line) const {
    size_t n = 0;
    for (const auto& l : log_lines()) n += l == line;
    return n;
  }
  std::vector<std::string> log_with_prefix(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& l : log_lines()) {
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    }
    return out;
  }

  // Pid of the running core, waiting for one to be there.
  int core_pid() {
    std::optional<int> pid;
    EXPECT_TRUE(eventually([&] { return (pid = core_child_pid(*link_)).has_value(); }));
    return pid.value_or(-1);
  }

  TempDir tmp_;
  std::vector<std::unique_ptr<TestClock>> clocks_;
  std::filesystem::path request_log_;
  std::shared_ptr<CoreLink> link_;
  std::unique_ptr<StateRecorder> recorder_;
  std::unique_ptr<SupervisorRun> run_;

 private:
  std::vector<std::unique_ptr<ScopedEnv>> envs_;
  size_t children_before_ = 0;
};

}  // namespace vmr::test
