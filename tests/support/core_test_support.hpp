#pragma once
// Helpers shared by the core link's tests: environment and temp-folder scopes, counts of the
// process's open descriptors, threads and child processes, and a recorder of core states.
#include <dirent.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/core_client.hpp"
#include "core/core_link.hpp"
#include "core/core_supervisor.hpp"

namespace vmr::test {

// Sets (or unsets) an environment variable for the scope; the old value comes back after.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = ::getenv(name_.c_str())) old_ = old;
    if (value) ::setenv(name_.c_str(), value->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A fresh folder, removed with everything in it at the end of the scope.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vmr-core-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline size_t count_dir_entries(const char* dir) {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    (void)e;
    ++n;
  }
  return n;
}

inline size_t count_open_fds() { return count_dir_entries("/proc/self/fd"); }
inline size_t count_threads() { return count_dir_entries("/proc/self/task"); }
// The process's threads before a test starts any of its own. A thread is started and joined
// first, so that a thread a runtime starts along with a process's first thread (the thread
// sanitizer's background thread) is counted already and never taken for one the test left.
// The joined thread's task can still be listed for a moment after the join returns (the join
// wakes once the thread has let go of its stack, before the kernel has removed it), so the count
// is taken once its entry has gone.
inline size_t count_threads_before_test() {
  pid_t tid = 0;
  std::thread([&tid] { tid = static_cast<pid_t>(::syscall(SYS_gettid)); }).join();
  const std::string entry = "/proc/self/task/" + std::to_string(tid);
  for (int i = 0; i < 1000 && std::filesystem::exists(entry); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return count_threads();
}

// Child processes of this process, and how many of them are zombies.
struct ChildCounts {
  size_t total = 0;
  size_t zombies = 0;
};

inline ChildCounts count_children() {
  ChildCounts c;
  const pid_t me = ::getpid();
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    // pid (comm) state ppid ...; comm may hold blanks and parentheses.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid != me) continue;
    ++c.total;
    if (state == 'Z') ++c.zombies;
  }
  return c;
}

// True when `pred` holds within `timeout` (checked every few milliseconds).
inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

// Records every state the link reports through its listener.
class StateRecorder {
 public:
  explicit StateRecorder(CoreLink& link) {
    link.set_state_listener([this](const CoreState& s) {
      {
        std::lock_guard lk(mu_);
        states_.push_back(s);
      }
      cv_.notify_all();
    });
  }

  std::vector<CoreState> states() const {
    std::lock_guard lk(mu_);
    return states_;
  }

  size_t count(CorePhase phase) const {
    std::lock_guard lk(mu_);
    size_t n = 0;
    for (const auto& s : states_) n += s.phase == phase;
    return n;
  }

  // Waits until `phase` has been reported at least `times` times.
  bool wait_for(CorePhase phase, size_t times = 1, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] {
      size_t n = 0;
      for (const auto& s : states_) n += s.phase == phase;
      return n >= times;
    });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<CoreState> states_;
};

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_file(const std::filesystem::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

// Runs the supervisor loop on a thread of the test; the end of the scope stops the core (the
// stop sequence, as at exit) and waits for the loop to end.
class SupervisorRun {
 public:
  SupervisorRun(std::shared_ptr<CoreLink> link, CoreSupervisorOptions options) : link_(std::move(link)) {
    thread_ = std::thread([link = link_, options = std::move(options)]() mutable {
      run_core_supervisor(std::move(link), std::move(options));
    });
  }
  ~SupervisorRun() { stop(); }
  SupervisorRun(const SupervisorRun&) = delete;
  SupervisorRun& operator=(const SupervisorRun&) = delete;

  void stop() {
    if (!thread_.joinable()) return;
    shutdown_core(*link_, [](const std::string&) { return std::optional<std::string>(); });
    thread_.join();
  }
  bool running() const { return thread_.joinable(); }

 private:
  std::shared_ptr<CoreLink> link_;
  std::thread thread_;
};

// Options whose executable lookup and environment come from `vars` (nothing else is set).
inline CoreSupervisorOptions options_with_env(std::map<std::string, std::string> vars,
                                              std::optional<std::filesystem::path> search_dir = std::nullopt) {
  CoreSupervisorOptions o;
  o.resource_dir = search_dir;
  o.program_dir = search_dir;
  o.app_version = "0.3.6";
  o.env = [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  return o;
}

// Lines of captured standard error that start with "[core] ".
inline std::vector<std::string> core_lines(const std::string& captured) {
  std::vector<std::string> out;
  std::istringstream in(captured);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("[core] ", 0) == 0) out.push_back(line);
  }
  return out;
}

// Back-off delays, in whole seconds, from the restart lines "[core] 第 n 次重启，ds 后".
inline std::vector<int> restart_delays(const std::vector<std::string>& lines) {
  std::vector<int> out;
  for (const auto& l : lines) {
    const std::string mark = "次重启，";
    auto p = l.find(mark);
    if (p == std::string::npos) continue;
    out.push_back(std::stoi(l.substr(p + mark.size())));
  }
  return out;
}

}  // namespace vmr::test
