#pragma once
// Child processes with piped standard streams.
//
// A child runs in a process group of its own, with all three standard streams connected to
// new pipes; the parent's ends of those pipes are never inherited by other children. The
// child's environment is the parent's plus the added variables. Dropping a ChildProcess that
// has not been waited for kills its process group and reaps it, so no zombie is left behind.
//
// The group goes with the child: whenever the child is found to have ended (try_wait, wait)
// every process still in its group is killed before the child is reaped, so nothing the child
// started outlives it. Readers of the child's standard output and error end once the child
// has gone, even when a process that left the group still holds the pipes open.
#include <spawn.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "common/unique_fd.hpp"

namespace vmr::platform {

// A one-way signal that a child process has gone, which any number of threads can wait on
// together with their pipe. Once given it stays given.
class EndNotice {
 public:
  EndNotice();
  EndNotice(const EndNotice&) = delete;
  EndNotice& operator=(const EndNotice&) = delete;

  void give();
  bool given() const;
  int native() const { return fd_.get(); }

 private:
  UniqueFd fd_;
};

// After its child has gone, a reader still takes what the pipe holds, up to this much; a
// process that kept the pipe and goes on writing cannot keep the reader busy for ever.
inline constexpr size_t kReadAfterEndBytes = 1024 * 1024;

// One end of a pipe, owned. Closing is idempotent; the destructor closes.
class PipeHandle {
 public:
  PipeHandle() = default;
  explicit PipeHandle(int fd, std::shared_ptr<const EndNotice> end = nullptr) : fd_(fd), end_(std::move(end)) {}
  ~PipeHandle() { close(); }
  PipeHandle(PipeHandle&& o) noexcept
      : fd_(std::move(o.fd_)), end_(std::move(o.end_)), read_after_end_(std::exchange(o.read_after_end_, 0)) {}
  PipeHandle& operator=(PipeHandle&& o) noexcept {
    if (this != &o) {
      close();
      fd_ = std::move(o.fd_);
      end_ = std::move(o.end_);
      read_after_end_ = std::exchange(o.read_after_end_, 0);
    }
    return *this;
  }
  PipeHandle(const PipeHandle&) = delete;
  PipeHandle& operator=(const PipeHandle&) = delete;

  bool valid() const { return fd_.valid(); }
  int native() const { return fd_.get(); }
  void close();

  // Reads up to `n` bytes; 0 means end of input. Interrupted reads are retried. For a pipe
  // from a child (ChildProcess::take_stdout/take_stderr) the input also ends once the child
  // has gone and the pipe holds nothing more (or kReadAfterEndBytes have been read since).
  Result<size_t> read(char* buf, size_t n);
  // Writes all of `data`; interrupted writes are retried, a write that takes no bytes is an
  // error. Writing to a pipe whose reader has gone fails with "Broken pipe" and never raises
  // SIGPIPE in this process.
  Status write_all(std::string_view data);

 private:
  UniqueFd fd_;
  std::shared_ptr<const EndNotice> end_;
  size_t read_after_end_ = 0;
};

// How a child ended.
struct ExitStatus {
  bool signaled = false;  // ended by a signal rather than by exiting
  int code = 0;           // exit code (when !signaled)
  int signal = 0;         // signal number (when signaled)
};

// The text for an exit status: "exit code: N" (or "exit code: 0x…" in lower-case hex when
// the code's top bit is set), and for a death by signal "signal: N (SIGNAME)".
std::string describe_exit_status(const ExitStatus& status);

struct SpawnRequest {
  std::string program;                                        // path, used as given
  std::vector<std::string> args;                              // after the program name
  std::vector<std::pair<std::string, std::string>> env_add;  // added to (or replacing in) the inherited environment
};

// Makes `attr` the attributes of a child that starts clean, whatever this process uses: a
// process group of its own, default signal handling and an empty signal mask. The caller
// destroys them (posix_spawnattr_destroy).
void init_clean_spawn_attributes(posix_spawnattr_t* attr);

class ChildProcess {
 public:
  // Starts the program. The error text is the system's ("No such file or directory (os error 2)").
  static Result<std::unique_ptr<ChildProcess>> spawn(const SpawnRequest& request);

  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  int pid() const { return pid_; }
  // A descriptor that becomes readable once the child has ended (a process descriptor), or -1
  // where the system offers none. It stays owned by this object: a thread that waits on it
  // without holding this object waits on its own copy.
  int exit_fd() const { return exit_fd_.get(); }

  // Writes to the child's standard input, in full (fails when the stdin handle was taken or closed).
  Status write_stdin(std::string_view data);
  void close_stdin() { stdin_.close(); }

  // Hand the parent's pipe ends over to their new owners (a reader thread, the keeper of the
  // standard input). Each can be taken once; later calls return an invalid handle.
  // The output pipes end for their readers once this child has gone (see PipeHandle::read).
  PipeHandle take_stdin() { return std::move(stdin_); }
  PipeHandle take_stdout() { return std::move(stdout_); }
  PipeHandle take_stderr() { return std::move(stderr_); }

  // Without blocking: the exit status once the child has ended, nothing while it runs. The
  // child's process group is killed before the child is reaped.
  Result<std::optional<ExitStatus>> try_wait();
  // Waits up to `timeout` for the child to end.
  Result<std::optional<ExitStatus>> wait_for(std::chrono::milliseconds timeout);
  // Waits until the child has ended (its group is killed before it is reaped).
  Result<ExitStatus> wait();
  // Kills the child and every process in its group (SIGKILL). Does nothing once the child
  // has been waited for.
  Status terminate();
  // Closes the pipe ends still held; a child still running is terminated and waited for.
  // Readers of its output pipes end.
  void release();

 private:
  ChildProcess() = default;
  // Reaps the child once it has ended (blocking or not), after killing what is left of its
  // group while the child's id still holds the group's id.
  Result<std::optional<ExitStatus>> reap(bool block);

  int pid_ = -1;
  UniqueFd exit_fd_;
  std::optional<ExitStatus> exit_;
  std::shared_ptr<EndNotice> ended_;
  PipeHandle stdin_, stdout_, stderr_;
};

}  // namespace vmr::platform
