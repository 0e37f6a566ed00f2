// Starting a program and its confirmation of its start (exec_program, start_confirmed,
// take_start_confirmation, confirm_started in updater.hpp).
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include "common/unique_fd.hpp"
#include "framework/install_plan.hpp"
#include "framework/update_io.hpp"
#include "framework/updater.hpp"
#include "platform/child_process.hpp"

namespace vfw {

namespace fs = std::filesystem;
using update_detail::errno_text;

namespace {

extern "C" char** environ;

// Marks every descriptor from `first` up close-on-exec (a library may have left some without).
void close_on_exec_from(int first) {
  if (::close_range(static_cast<unsigned>(first), ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  // Without close_range: the descriptors the process has open.
  std::vector<int> fds;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(d)) {
      char* end = nullptr;
      const long fd = std::strtol(e->d_name, &end, 10);
      if (end != e->d_name && *end == '\0' && fd >= first) fds.push_back(static_cast<int>(fd));
    }
    ::closedir(d);
  }
  for (int fd : fds)
    if (int flags = ::fcntl(fd, F_GETFD); flags >= 0) (void)::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

std::string exit_text(int status) {
  return vmr::platform::describe_exit_status({WIFSIGNALED(status), WEXITSTATUS(status), WTERMSIG(status)});
}

// A started program that has not confirmed: what it started in its process group goes with it.
void signal_program(pid_t pid, int sig) {
  (void)::kill(-pid, sig);
  (void)::kill(pid, sig);
}

// Whether the child has ended, without reaping it (so that its group keeps its id).
bool has_ended(pid_t pid) {
  siginfo_t info{};
  for (;;) {
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) return info.si_pid != 0;
    if (errno != EINTR) return true;  // no such child any more
  }
}

// Ends what is left of the child's process group and reaps the child; its wait status.
int end_and_reap(pid_t pid) {
  signal_program(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// A started program that has not confirmed in time: asked to end, then made to.
void end_unconfirmed(pid_t pid, int pidfd) {
  signal_program(pid, SIGTERM);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!has_ended(pid) && std::chrono::steady_clock::now() < until) {
    pollfd p{pidfd, POLLIN, 0};
    (void)::poll(&p, pidfd >= 0 ? 1 : 0, 50);
  }
}

// The confirmation channel in a program the updater started (-1: none, or said already).
std::atomic<int> g_confirm_fd{-1};
// Where that program records its confirmation (empty: nowhere, or recorded already).
struct {
  std::mutex mutex;
  fs::path path;
} g_record_folder;

// Writes the record of the confirmation into the installation's working folder: a folder of this
// user's, named by the updater.
void record_confirmation(const fs::path& folder) {
  struct stat st {};
  if (!folder.is_absolute() || ::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    return;
  const fs::path file = folder / update_detail::kWorkConfirmed;
  vmr::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return;
  (void)::fsync(fd.get());
  fd.reset();
  vmr::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid()) (void)::fsync(dir.get());
}

}  // namespace

Status exec_program(const fs::path& program, const std::vector<std::string>& argv) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  close_on_exec_from(3);
  ::execv(program.c_str(), args.data());
  return vmr::fail_text(errno_text("cannot start " + program.string(), errno));
}

Status start_confirmed(const fs::path& program, const std::vector<std::string>& argv,
                       std::chrono::milliseconds limit, const fs::path& record_folder) {
  // The channel: our end and the child's, which becomes its descriptor 3. Both are kept above 3
  // here so that moving the child's end there always makes a new descriptor.
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
    return vmr::fail_text(errno_text("cannot make the confirmation channel", errno));
  vmr::UniqueFd ours_low(pair[0]), theirs_low(pair[1]);
  vmr::UniqueFd ours(::fcntl(ours_low.get(), F_DUPFD_CLOEXEC, 10)), theirs(::fcntl(theirs_low.get(), F_DUPFD_CLOEXEC, 10));
  if (!ours.valid() || !theirs.valid()) return vmr::fail_text(errno_text("cannot make the confirmation channel", errno));
  ours_low.reset();
  theirs_low.reset();

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const std::string named = std::string(kStartConfirmEnv) + "=3";
  const std::string prefix = std::string(kStartConfirmEnv) + "=";
  const std::string folder_prefix = std::string(kStartConfirmFolderEnv) + "=";
  const std::string folder_named = folder_prefix + record_folder.string();
  std::vector<char*> envp;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e)
    if (std::strncmp(*e, prefix.c_str(), prefix.size()) != 0 &&
        std::strncmp(*e, folder_prefix.c_str(), folder_prefix.size()) != 0)
      envp.push_back(*e);
  envp.push_back(const_cast<char*>(named.c_str()));
  if (!record_folder.empty()) envp.push_back(const_cast<char*>(folder_named.c_str()));
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, theirs.get(), 3);  // the copy is not close-on-exec
  posix_spawn_file_actions_addclosefrom_np(&actions, 4);
  posix_spawnattr_t attr;
  vmr::platform::init_clean_spawn_attributes(&attr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return vmr::fail_text(errno_text("cannot start " + program.string(), rc));
  theirs.reset();  // the channel ends once the child and whatever inherited it have let go
  const vmr::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

  const auto until = std::chrono::steady_clock::now() + limit;
  bool channel_open = true;
  // The word, when it came; a program that said it and ended at once has still confirmed.
  auto heard = [&] {
    char c = 0;
    for (;;) {
      const ssize_t n = ::recv(ours.get(), &c, 1, MSG_DONTWAIT);
      if (n == 1) return true;
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) channel_open = false;
      return false;
    }
  };
  for (;;) {
    if (channel_open && heard()) return {};
    if (has_ended(pid)) {
      if (channel_open && heard()) return {};
      return vmr::fail_text("the new program did not confirm its start: " + exit_text(end_and_reap(pid)));
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    // Without a process descriptor the child's end is looked for every 100 ms.
    pollfd fds[2] = {{channel_open ? ours.get() : -1, POLLIN, 0}, {pidfd.get(), POLLIN, 0}};
    const auto wait = pidfd.valid() ? left : std::min(left, std::chrono::milliseconds(100));
    (void)::poll(fds, 2, static_cast<int>(std::min<int64_t>(wait.count(), 60'000)));
  }
  end_unconfirmed(pid, pidfd.get());
  const int status = end_and_reap(pid);
  return vmr::fail_text("the new program did not confirm its start within " + std::to_string(limit.count()) +
                        " ms, and was ended (" + exit_text(status) + ")");
}

void take_start_confirmation() {
  if (const char* folder = std::getenv(kStartConfirmFolderEnv)) {
    std::string taken = folder;
    ::unsetenv(kStartConfirmFolderEnv);
    const std::lock_guard<std::mutex> hold(g_record_folder.mutex);
    g_record_folder.path = std::move(taken);
  }
  const char* text = std::getenv(kStartConfirmEnv);
  if (!text) return;  // none, or taken already
  char* end = nullptr;
  const long fd = std::strtol(text, &end, 10);
  ::unsetenv(kStartConfirmEnv);
  struct stat st {};
  if (end == text || *end != '\0' || fd < 3 || fd > 65535 || ::fstat(static_cast<int>(fd), &st) != 0 ||
      !S_ISSOCK(st.st_mode))
    return;
  (void)::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  if (const int earlier = g_confirm_fd.exchange(static_cast<int>(fd)); earlier >= 0 && earlier != fd) ::close(earlier);
}

void confirm_started() {
  take_start_confirmation();
  const int fd = g_confirm_fd.exchange(-1);
  fs::path folder;
  {
    const std::lock_guard<std::mutex> hold(g_record_folder.mutex);
    folder = std::exchange(g_record_folder.path, {});
  }
  if (fd < 0) return;
  // The record first: once the word is out, the installing process may remove the folder.
  if (!folder.empty()) record_confirmation(folder);
  const char word = '1';
  while (::send(fd, &word, 1, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
  ::close(fd);
}

}  // namespace vfw
