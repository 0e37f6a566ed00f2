#include "platform/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "platform/errors.hpp"

extern char** environ;

namespace vmr::platform {

EndNotice::EndNotice() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void EndNotice::give() {
  if (!fd_.valid()) return;
  const uint64_t one = 1;
  // The counter only has to become non-zero; it is never read back, so it stays readable.
  while (::write(fd_.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
}

bool EndNotice::given() const {
  if (!fd_.valid()) return false;
  pollfd p{fd_.get(), POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

void PipeHandle::close() {
  // Linux always releases the descriptor, even when close reports EINTR: never retry.
  fd_.reset();
  end_.reset();
}

Result<size_t> PipeHandle::read(char* buf, size_t n) {
  if (!fd_.valid()) return fail_text(os_error_text(EBADF));
  for (;;) {
    bool after_end = false;
    if (end_ && end_->native() >= 0) {
      pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {end_->native(), POLLIN, 0}};
      const int r = ::poll(fds, 2, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        return fail_text(os_error_text(errno));
      }
      after_end = (fds[1].revents & POLLIN) != 0;
      // The child has gone and nothing is waiting in the pipe: whoever still holds its other
      // end does not keep this reader.
      if (after_end && fds[0].revents == 0) return size_t{0};
      if (after_end && read_after_end_ >= kReadAfterEndBytes) return size_t{0};
    }
    const ssize_t r = ::read(fd_.get(), buf, n);
    if (r >= 0) {
      if (after_end) read_after_end_ += static_cast<size_t>(r);
      return static_cast<size_t>(r);
    }
    if (errno == EINTR) continue;
    return fail_text(os_error_text(errno));
  }
}

namespace {

// Blocks SIGPIPE on the calling thread for the lifetime of the guard; a SIGPIPE raised by a
// write in between is consumed before the old mask comes back.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_);
  }
  ~SigpipeGuard() {
    if (raised_ && !was_pending_) {
      sigset_t pipe_set;
      sigemptyset(&pipe_set);
      sigaddset(&pipe_set, SIGPIPE);
      const timespec zero{0, 0};
      while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  void note_epipe() { raised_ = true; }

 private:
  sigset_t old_;
  bool was_pending_ = false;
  bool raised_ = false;
};

}  // namespace

Status PipeHandle::write_all(std::string_view data) {
  if (!fd_.valid()) return fail_text(os_error_text(EBADF));
  SigpipeGuard guard;
  while (!data.empty()) {
    const ssize_t w = ::write(fd_.get(), data.data(), data.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      if (err == EPIPE) guard.note_epipe();
      return fail_text(os_error_text(err));
    }
    if (w == 0) return fail_text("failed to write whole buffer");
    data.remove_prefix(static_cast<size_t>(w));
  }
  return {};
}

std::string describe_exit_status(const ExitStatus& status) {
  if (status.signaled) {
    std::string text = "signal: " + std::to_string(status.signal);
    if (const char* abbrev = ::sigabbrev_np(status.signal)) text += std::string(" (SIG") + abbrev + ")";
    return text;
  }
  const auto code = static_cast<uint32_t>(status.code);
  if (code & 0x80000000u) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%x", code);
    return std::string("exit code: 0x") + buf;
  }
  return "exit code: " + std::to_string(status.code);
}

namespace {

struct Pipe {
  UniqueFd read, write;
};

int make_pipe(Pipe& p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  p.read = UniqueFd(fds[0]);
  p.write = UniqueFd(fds[1]);
  return 0;
}

ExitStatus decode_wait_status(int status) {
  ExitStatus s;
  if (WIFSIGNALED(status)) {
    s.signaled = true;
    s.signal = WTERMSIG(status);
  } else {
    s.code = WEXITSTATUS(status);
  }
  return s;
}

}  // namespace

void init_clean_spawn_attributes(posix_spawnattr_t* attr) {
  posix_spawnattr_init(attr);
  posix_spawnattr_setpgroup(attr, 0);
  sigset_t all, none;
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(attr, &all);
  posix_spawnattr_setsigmask(attr, &none);
  posix_spawnattr_setflags(attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
}

Result<std::unique_ptr<ChildProcess>> ChildProcess::spawn(const SpawnRequest& request) {
  Pipe in, out, err;
  for (Pipe* p : {&in, &out, &err}) {
    if (int e = make_pipe(*p)) return fail_text(os_error_text(e));
  }

  // Arguments and environment as C arrays.
  std::vector<std::string> argv_store;
  argv_store.push_back(request.program);
  argv_store.insert(argv_store.end(), request.args.begin(), request.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_store;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    const size_t eq = entry.find('=');
    const std::string_view name = entry.substr(0, eq);
    bool replaced = false;
    for (const auto& [k, v] : request.env_add) {
      if (name == k) replaced = true;
    }
    if (!replaced) env_store.emplace_back(entry);
  }
  for (const auto& [k, v] : request.env_add) env_store.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 clears close-on-exec on the child's copies; everything else above 2 is closed.
  posix_spawn_file_actions_adddup2(&actions, in.read.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out.write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err.write.get(), STDERR_FILENO);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  // Own process group, so that terminating the child reaches whatever it started.
  posix_spawnattr_t attr;
  init_clean_spawn_attributes(&attr);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, request.program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail_text(os_error_text(rc));

  std::unique_ptr<ChildProcess> child(new ChildProcess());
  child->pid_ = pid;
  // Opened before anything can reap the child, so it always names this process.
  child->exit_fd_ = UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  child->ended_ = std::make_shared<EndNotice>();
  child->stdin_ = PipeHandle(in.write.release());
  child->stdout_ = PipeHandle(out.read.release(), child->ended_);
  child->stderr_ = PipeHandle(err.read.release(), child->ended_);
  // The child's ends (in.read, out.write, err.write) close with the Pipe objects.
  return child;
}

ChildProcess::~ChildProcess() {
  release();  // the process descriptor closes after it
}

Status ChildProcess::write_stdin(std::string_view data) { return stdin_.write_all(data); }

Result<std::optional<ExitStatus>> ChildProcess::reap(bool block) {
  if (exit_) return exit_;
  // First only look: the child, even once ended, keeps its id (and so its group's id) until
  // it is reaped, so the group can be killed without hitting a process that took the id over.
  for (;;) {
    siginfo_t info{};
    const int flags = WEXITED | WNOWAIT | (block ? 0 : WNOHANG);
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, flags) != 0) {
      if (errno == EINTR) continue;
      return fail_text(os_error_text(errno));
    }
    if (info.si_pid == 0) return std::optional<ExitStatus>();  // still running
    break;
  }
  // Whatever the child started and left in its group goes with it.
  (void)::kill(-pid_, SIGKILL);
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid_, &status, 0);
    if (r == pid_) break;
    if (r < 0 && errno == EINTR) continue;
    return fail_text(os_error_text(errno));
  }
  exit_ = decode_wait_status(status);
  if (ended_) ended_->give();
  return exit_;
}

Result<std::optional<ExitStatus>> ChildProcess::try_wait() { return reap(false); }

Result<std::optional<ExitStatus>> ChildProcess::wait_for(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    auto r = try_wait();
    if (!r || r->has_value()) return r;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::optional<ExitStatus>();
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    if (exit_fd_.valid()) {
      // Wakes when the child ends (or the time is up), then reaps it above.
      pollfd p{exit_fd_.get(), POLLIN, 0};
      (void)::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 24LL * 3600 * 1000)));
      continue;
    }
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, left));
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

Result<ExitStatus> ChildProcess::wait() {
  auto r = reap(true);
  if (!r) return fail(r.error());
  if (!r->has_value()) return fail_text("the child is still running");
  return **r;
}

Status ChildProcess::terminate() {
  // Once reaped, the pid (and group id) may belong to someone else: leave it alone.
  if (exit_) return {};
  const int group_rc = ::kill(-pid_, SIGKILL);
  const int group_err = errno;
  if (::kill(pid_, SIGKILL) != 0 && group_rc != 0) {
    return fail_text(os_error_text(group_err == ESRCH ? errno : group_err));
  }
  return {};
}

void ChildProcess::release() {
  stdin_.close();
  stdout_.close();
  stderr_.close();
  if (pid_ > 0 && !exit_) {
    (void)terminate();
    (void)wait();
  }
  if (ended_) ended_->give();
}

}  // namespace vmr::platform
