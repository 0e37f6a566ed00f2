// A child process with three pipes for the simulator tests. The child dies with the test
// process (parent-death signal) and is killed and reaped by the destructor, so no test leaves
// a process behind.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace simtest {

// Owns the process and the test's ends of its pipes, and so cannot be copied. One buffer for each
// output stream keeps text that was read but not yet returned.
class Child {
 public:
  Child(const std::string& exe, const std::vector<std::string>& args,
        const std::map<std::string, std::string>& env_set = {}) {
    int in[2], out[2], err[2];
    // Close-on-exec keeps the original pipe ends out of the new program; the copies made by dup2
    // lack the flag and stay open. Otherwise the child would hold the write end of its own input
    // and never see it end.
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) return;

    std::vector<std::string> env_strings;
    // An inherited variable that env_set also names is left out, so the test's value is the only
    // one. The lists are built before the fork, which leaves the child only system calls to make.
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      std::string key = kv.substr(0, kv.find('='));
      // Test steering comes only from the test itself.
      if (key.rfind("VMR_SIM_", 0) == 0 || env_set.count(key)) continue;
      env_strings.push_back(kv);
    }
    for (const auto& [k, v] : env_set) env_strings.push_back(k + "=" + v);
    std::vector<char*> envp;
    // The pointers refer to the strings' own storage, so they are taken only once the list is
    // complete; a later push_back could move the strings.
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_strings = {exe};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argv_strings) argv.push_back(s.data());
    argv.push_back(nullptr);

    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      // The parent may have died before the death signal was set, and then it would never come. A
      // changed parent id shows this, so the child leaves by itself.
      if (::getppid() != parent) ::_exit(127);
      ::setpgid(0, 0);
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    stderr_ = err[0];
  }

  ~Child() {
    close_stdin();
    // A process already reaped is left alone, since its id may by now belong to another one.
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
    if (stdout_ >= 0) ::close(stdout_);
    if (stderr_ >= 0) ::close(stderr_);
  }

  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }

  // True only if one write call took the whole string.
  bool write_stdin(const std::string& s) {
    if (stdin_ < 0) return false;
    return ::write(stdin_, s.data(), s.size()) == static_cast<ssize_t>(s.size());
  }

  // Ends the child's input. It may be called again, and the destructor does so, because the
  // descriptor is reset to -1.
  void close_stdin() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }

  // One line of standard output (without "\n"), or nullopt on time-out / end of output.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout) {
    return read_line_from(stdout_, out_buf_, timeout);
  }
  std::optional<std::string> read_err_line(std::chrono::milliseconds timeout) {
    return read_line_from(stderr_, err_buf_, timeout);
  }

  // Waits for the process to end; returns its wait status, or nullopt on time-out.
  std::optional<int> wait(std::chrono::milliseconds timeout) {
    // The system hands out the status of an ended process only once, so later calls get the stored
    // one.
    if (status_) return status_;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      int st = 0;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        status_ = st;
        return status_;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      ::usleep(10000);
    }
  }

  // Not a pure query: it reaps an ended process and stores its status for wait() and the
  // destructor.
  bool running() {
    if (status_) return false;
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = st;
      return false;
    }
    return true;
  }

 private:
  static std::optional<std::string> read_line_from(int fd, std::string& buf,
                                                   std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // The buffer is searched before the clock is read, so a line already received is returned
      // even with a time-out of zero.
      auto nl = buf.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || fd < 0) return std::nullopt;
      pollfd p{fd, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(left.count()));
      // Covers both a time-out and an interrupted poll; the next round checks the deadline and
      // decides.
      if (r <= 0) continue;
      char chunk[4096];
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      // End of output or a read error. An unfinished last line is not returned and stays in the
      // buffer.
      if (n <= 0) return std::nullopt;
      buf.append(chunk, static_cast<std::size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1, stderr_ = -1;
  std::string out_buf_, err_buf_;
  // Empty until the process has been reaped by wait() or running().
  std::optional<int> status_;
};

}  // namespace simtest
