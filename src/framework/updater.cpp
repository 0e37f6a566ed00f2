#include "framework/updater.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <system_error>

#include "common/unique_fd.hpp"
#include "framework/minisign.hpp"
#include "platform/child_process.hpp"
#include "platform/http_client.hpp"

namespace vfw {

namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------- HTTP

struct FetchLimits {
  std::chrono::seconds connect, total, stall;
  uint64_t max_bytes;
};

// The updater's requests: the environment's proxy settings are followed, a download host may
// hand over to a mirror (at most 5 redirects; an https address never leaves https), compressed
// answers are taken, and a body over the limit is refused (by its declared length before it is
// read).
vmr::platform::HttpPolicy fetch_policy(const std::string& user_agent, const FetchLimits& limits) {
  vmr::platform::HttpPolicy p;
  p.connect_timeout = limits.connect;
  p.deadline = limits.total;
  p.stall_limit = limits.stall;
  p.max_redirects = 5;
  p.redirects_keep_https = true;
  p.use_proxy = true;
  p.user_agent = user_agent;
  p.max_body = limits.max_bytes;
  p.refuse_declared_over_max = true;
  p.accept_compressed = true;
  return p;
}

// What a GET that did not end whole says.
std::string fetch_failure(const vmr::platform::HttpAnswer& answer) {
  using End = vmr::platform::HttpAnswer::End;
  if (answer.end == End::out_of_time) return "the overall time limit ran out";
  if (answer.end == End::body_too_large) return "the answer is larger than allowed";
  return answer.error;
}

std::string errno_text(const std::string& what, int err) { return what + ": " + std::strerror(err); }

// ---------------------------------------------------------------- ZIP

struct ZipDeleter {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileDeleter {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

bool write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// ---------------------------------------------------------------- folders

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

// ---------------------------------------------------------------- starting programs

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

// ---------------------------------------------------------------- installing file by file
//
// The package's files go into the install folder one by one, each renamed over its old copy;
// nothing else in the folder is touched, so a folder the program shares with other programs and
// the user's files (~/.local/bin) keeps them. A working folder inside the install folder,
// ".<program>.update-XXXXXX", holds while the installation runs:
//   package the package as downloaded (removed once unpacked)
//   new/    the unpacked package
//   old/    a hard link to each file the package replaces, at the same relative path
//   record  what the package brings: its folders the install folder lacked, its files, and which
//           of them had an old copy (written before anything moves)
//   lock    locked (flock) by the installation from the moment the folder exists until the new
//           program has confirmed its start or the installation is undone; whoever settles a
//           working folder takes the lock first, so the two never meet
// Folders come first, the program last: a folder whose program is the new one holds all of the
// new version. The old copies stay until the new program has confirmed its start; the installing
// process then removes the working folder. Undoing (a move failed, the new program cannot start,
// ended or hung before confirming, or the next start finds an installation cut short before its
// program was moved in) puts each moved file's old copy back over it, removes the files that had
// none and the folders made for them. A working folder that an installation cut short after its
// program was moved in leaves (the installing process was killed while it waited) is removed
// by the next start: the new version stays.

constexpr const char* kWorkNew = "new";
constexpr const char* kWorkOld = "old";
constexpr const char* kWorkRecord = "record";
constexpr const char* kWorkPackage = "package";
constexpr const char* kWorkLock = "lock";

// The lock of a working folder, taken without waiting; invalid when someone else holds it or the
// folder is gone (a settling removed it while we looked).
vmr::UniqueFd lock_work(const fs::path& work) {
  const fs::path path = work / kWorkLock;
  vmr::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid() || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return {};
  struct stat held {}, there {};
  if (::fstat(fd.get(), &held) != 0 || ::lstat(path.c_str(), &there) != 0 || held.st_dev != there.st_dev ||
      held.st_ino != there.st_ino)
    return {};
  return fd;
}

std::string work_prefix(const InstallLocation& loc) { return "." + loc.program.filename().string() + ".update-"; }

struct PlannedFile {
  fs::path rel;
  bool had_old = false;
};
struct Plan {
  std::vector<fs::path> new_dirs;  // parents first
  std::vector<PlannedFile> files;  // the program last
};

std::string rel_text(const fs::path& rel) { return rel.generic_string(); }

Status write_record(const fs::path& work, const Plan& plan) {
  Json j = Json::object();
  j["dirs"] = Json::array();
  for (const auto& d : plan.new_dirs) j["dirs"].push_back(rel_text(d));
  j["files"] = Json::array();
  for (const auto& f : plan.files) j["files"].push_back({{"path", rel_text(f.rel)}, {"had_old", f.had_old}});
  const std::string text = j.dump();
  const fs::path path = work / kWorkRecord;
  vmr::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid() || !write_all(fd.get(), text.data(), text.size()) || ::fsync(fd.get()) != 0)
    return vmr::fail_text(errno_text("cannot write " + path.string(), errno));
  vmr::UniqueFd dir(::open(work.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid()) (void)::fsync(dir.get());
  return {};
}

// The record of a working folder; none when it is missing or unreadable (the installation ended
// before anything moved). Each path must be one that a package entry could have.
std::optional<Plan> read_record(const fs::path& work) {
  std::ifstream in(work / kWorkRecord, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  Json j = Json::parse(ss.str(), nullptr, false);
  if (!j.is_object() || !j.contains("dirs") || !j["dirs"].is_array() || !j.contains("files") || !j["files"].is_array())
    return std::nullopt;
  Plan plan;
  auto safe = [](const Json& v) -> std::optional<fs::path> {
    if (!v.is_string()) return std::nullopt;
    auto e = safe_entry_path(v.get<std::string>());
    if (!e || e->rel.empty()) return std::nullopt;
    return e->rel;
  };
  for (const auto& d : j["dirs"]) {
    auto rel = safe(d);
    if (!rel) return std::nullopt;
    plan.new_dirs.push_back(*rel);
  }
  for (const auto& f : j["files"]) {
    if (!f.is_object() || !f.contains("path") || !f.contains("had_old") || !f["had_old"].is_boolean()) return std::nullopt;
    auto rel = safe(f["path"]);
    if (!rel) return std::nullopt;
    plan.files.push_back({*rel, f["had_old"].get<bool>()});
  }
  if (plan.files.empty()) return std::nullopt;
  return plan;
}

bool exists_no_follow(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// Decides what the unpacked package (work/new) does to the install folder and keeps a hard link
// to every file it replaces (work/old), then writes the record. Nothing in the install folder
// changes here. Refuses, with the reason, what cannot be done safely: a package folder where the
// install folder has something other than a folder, a package file where it has something other
// than a plain file, or an old copy that cannot be kept.
Result<Plan> plan_install(const fs::path& installed, const fs::path& work, const fs::path& program) {
  const fs::path staged = work / kWorkNew;
  std::vector<fs::path> dirs, files;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(staged, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path rel = it->path().lexically_relative(staged);
    const auto st = it->symlink_status();
    if (fs::is_directory(st)) dirs.push_back(rel);
    else if (fs::is_regular_file(st)) files.push_back(rel);
    else return vmr::fail_text("the unpacked package holds something that is no file: " + rel_text(rel));
  }
  if (ec) return vmr::fail_text("cannot read the unpacked package: " + ec.message());
  std::sort(dirs.begin(), dirs.end());
  std::sort(files.begin(), files.end(), [&](const fs::path& a, const fs::path& b) {
    // The program goes last.
    if ((a == program) != (b == program)) return b == program;
    return a < b;
  });

  Plan plan;
  for (const auto& rel : dirs) {
    struct stat st {};
    const fs::path target = installed / rel;
    if (::lstat(target.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode))
        return vmr::fail_text("安装目录里的 " + rel_text(rel) + " 不是文件夹，但更新包要往里面放文件，不能安全更新");
    } else if (errno == ENOENT) {
      plan.new_dirs.push_back(rel);
    } else {
      return vmr::fail_text(errno_text("cannot look at " + target.string(), errno));
    }
  }
  for (const auto& rel : files) {
    struct stat st {};
    const fs::path target = installed / rel;
    if (::lstat(target.c_str(), &st) != 0) {
      if (errno != ENOENT) return vmr::fail_text(errno_text("cannot look at " + target.string(), errno));
      plan.files.push_back({rel, false});
      continue;
    }
    if (!S_ISREG(st.st_mode))
      return vmr::fail_text("安装目录里的 " + rel_text(rel) + " 不是普通文件，更新包里的同名文件不能安全替换它");
    const fs::path keep = work / kWorkOld / rel;
    fs::create_directories(keep.parent_path(), ec);
    if (ec) return vmr::fail_text("cannot make " + keep.parent_path().string() + ": " + ec.message());
    if (::link(target.c_str(), keep.c_str()) != 0)
      return vmr::fail_text("没能在安装目录里留下 " + rel_text(rel) + " 的旧副本（" + std::strerror(errno) +
                            "），不能安全更新");
    plan.files.push_back({rel, true});
  }
  if (auto st = write_record(work, plan); !st) return vmr::fail(st.error());
  return plan;
}

// Moves the package's files in, after making the folders it brings. Stops at the first failure;
// roll_back undoes what was done.
Status move_in(const fs::path& installed, const fs::path& work, const Plan& plan) {
  for (const auto& rel : plan.new_dirs)
    if (::mkdir((installed / rel).c_str(), 0755) != 0)
      return vmr::fail_text(errno_text("cannot make " + (installed / rel).string(), errno));
  for (const auto& f : plan.files) {
    const fs::path from = work / kWorkNew / f.rel, to = installed / f.rel;
    // A file that had no old copy never takes the place of one that appeared since.
    int rc = f.had_old ? ::rename(from.c_str(), to.c_str())
                       : ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
    if (rc != 0 && !f.had_old && (errno == EINVAL || errno == ENOSYS)) {
      // No such rename on this file system: look first.
      if (exists_no_follow(to)) return vmr::fail_text("cannot move " + to.string() + " into place: it appeared meanwhile");
      rc = ::rename(from.c_str(), to.c_str());
    }
    if (rc != 0) return vmr::fail_text(errno_text("cannot move " + to.string() + " into place", errno));
  }
  vmr::UniqueFd dir(::open(installed.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid()) (void)::fsync(dir.get());
  return {};
}

// Whether the new program has been moved in (and its old copy is still kept).
bool program_moved_in(const fs::path& work, const Plan& plan) {
  const PlannedFile& program = plan.files.back();
  return !exists_no_follow(work / kWorkNew / program.rel) &&
         (!program.had_old || exists_no_follow(work / kWorkOld / program.rel));
}

// Puts back what move_in did, the program first. A file still in work/new was never moved; a
// moved file whose old copy is gone from work/old was put back already. Safe to run again.
Status roll_back(const fs::path& installed, const fs::path& work, const Plan& plan) {
  Status out;
  for (auto it = plan.files.rbegin(); it != plan.files.rend(); ++it) {
    if (exists_no_follow(work / kWorkNew / it->rel)) continue;
    const fs::path at = installed / it->rel, keep = work / kWorkOld / it->rel;
    if (it->had_old) {
      if (exists_no_follow(keep) && ::rename(keep.c_str(), at.c_str()) != 0 && out)
        out = vmr::fail_text(errno_text("cannot put back " + at.string(), errno));
    } else if (::unlink(at.c_str()) != 0 && errno != ENOENT && out) {
      out = vmr::fail_text(errno_text("cannot remove " + at.string(), errno));
    }
  }
  for (auto it = plan.new_dirs.rbegin(); it != plan.new_dirs.rend(); ++it) (void)::rmdir((installed / *it).c_str());
  return out;
}

// Downloads the package into `file` (made here, in the working folder) within the options'
// limits: its size, the time without a byte, the time in all.
Status download_package(const std::string& url, const UpdaterOptions& o, const fs::path& file) {
  vmr::UniqueFd out(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out.valid()) return vmr::fail_text(errno_text("cannot write " + file.string(), errno));
  int write_error = 0;
  vmr::platform::HttpSink sink;
  sink.on_body = [&](std::string_view piece) {
    if (write_all(out.get(), piece.data(), piece.size())) return true;
    write_error = errno;
    return false;
  };
  vmr::platform::HttpCall call;
  call.url = url;
  const auto got = vmr::platform::send_http(
      fetch_policy(o.user_agent, {o.connect_timeout, o.download_timeout, o.stall_timeout, o.max_package_bytes}), call,
      sink);
  if (got.end == vmr::platform::HttpAnswer::End::out_of_time) {
    const auto s = o.download_timeout.count();
    return vmr::fail_text("下载更新包超过 " + (s % 60 == 0 ? std::to_string(s / 60) + " 分钟" : std::to_string(s) + " 秒") +
                          "还没有完成，已停止下载");
  }
  if (write_error != 0) return vmr::fail_text(errno_text("cannot write " + file.string(), write_error));
  if (!got.complete()) return vmr::fail_text(fetch_failure(got));
  if (got.status != 200) return vmr::fail_text("the package answered HTTP " + std::to_string(got.status));
  if (::close(out.release()) != 0) return vmr::fail_text(errno_text("cannot write " + file.string(), errno));
  return {};
}

}  // namespace

// ---------------------------------------------------------------- public

Result<InstallLocation> running_install_location() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return vmr::fail_text("cannot read /proc/self/exe: " + ec.message());
  return InstallLocation{exe.parent_path(), exe.filename()};
}

void remove_update_leftovers(const InstallLocation& location) {
  if (location.dir.empty()) return;
  std::error_code ec;
  // The working folders of this program's installations, inside the install folder.
  const std::string prefix = work_prefix(location);
  for (fs::directory_iterator it(location.dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string n = it->path().filename().string();
    struct stat st {};
    if (n.rfind(prefix, 0) != 0 || n.size() != prefix.size() + 6 || ::lstat(it->path().c_str(), &st) != 0 ||
        !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
      continue;
    // An installation that still runs holds the lock; ours is held until the folder is gone.
    const vmr::UniqueFd lock = lock_work(it->path());
    if (!lock.valid()) continue;
    // Cut short before the new program was in place: the old version is put back.
    if (auto plan = read_record(it->path()); plan && !program_moved_in(it->path(), *plan))
      if (!roll_back(location.dir, it->path(), *plan)) continue;  // tried again at the next start
    remove_quietly(it->path());
  }
  // What an earlier updater, which exchanged the whole folder, left beside it.
  const std::string name = location.dir.filename().string();
  const std::string a = "." + name + ".update-", b = "." + name + ".old-";
  for (fs::directory_iterator it(location.dir.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string n = it->path().filename().string();
    if ((n.rfind(a, 0) == 0 && n.size() == a.size() + 6) || (n.rfind(b, 0) == 0 && n.size() == b.size() + 6))
      remove_quietly(it->path());
  }
}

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
                       std::chrono::milliseconds limit) {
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
  std::vector<char*> envp;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e)
    if (std::strncmp(*e, prefix.c_str(), prefix.size()) != 0) envp.push_back(*e);
  envp.push_back(const_cast<char*>(named.c_str()));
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
  if (fd < 0) return;
  const char word = '1';
  while (::send(fd, &word, 1, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
  ::close(fd);
}

namespace {

// Unpacks the archive that `src` reads (taken over: freed on every way out).
Status unpack_zip_source(zip_source_t* src, zip_error_t& zerr, const fs::path& dest, uint64_t max_bytes,
                         uint64_t max_entries) {
  if (!src) {
    zip_error_fini(&zerr);
    return vmr::fail_text("cannot read the package");
  }
  std::unique_ptr<zip_t, ZipDeleter> z(zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &zerr));
  if (!z) {
    std::string why = zip_error_strerror(&zerr);
    zip_source_free(src);
    zip_error_fini(&zerr);
    return vmr::fail_text("the package is not a readable ZIP archive: " + why);
  }
  zip_error_fini(&zerr);

  const zip_int64_t count = zip_get_num_entries(z.get(), 0);
  if (count <= 0) return vmr::fail_text("the package is empty");
  if (static_cast<uint64_t>(count) > max_entries) return vmr::fail_text("the package has too many entries");

  uint64_t total = 0;
  std::vector<char> buf(64 * 1024);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_uint64_t idx = static_cast<zip_uint64_t>(i);
    const char* raw_name = zip_get_name(z.get(), idx, ZIP_FL_ENC_GUESS);
    if (!raw_name) return vmr::fail_text("an entry of the package has no name");
    auto entry = safe_entry_path(raw_name);
    if (!entry) return vmr::fail_text(std::string("the package holds an entry that would leave its folder: ") + raw_name);

    mode_t mode = 0;
    zip_uint8_t opsys = 0;
    zip_uint32_t attrs = 0;
    if (zip_file_get_external_attributes(z.get(), idx, 0, &opsys, &attrs) == 0 && opsys == ZIP_OPSYS_UNIX)
      mode = static_cast<mode_t>(attrs >> 16);
    const mode_t type = mode & S_IFMT;
    if (type != 0 && type != S_IFREG && type != S_IFDIR)
      return vmr::fail_text(std::string("the package holds a link or special file: ") + raw_name);
    const bool is_dir = entry->is_dir || type == S_IFDIR;

    const fs::path target = dest / entry->rel;
    std::error_code ec;
    if (is_dir) {
      fs::create_directories(target, ec);
      if (ec || !fs::is_directory(fs::symlink_status(target))) return vmr::fail_text("cannot make " + target.string());
      continue;
    }
    fs::create_directories(target.parent_path(), ec);
    if (ec) return vmr::fail_text("cannot make " + target.parent_path().string() + ": " + ec.message());

    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(z.get(), idx, 0, &st) != 0) return vmr::fail_text("cannot read an entry of the package");
    if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE)
      return vmr::fail_text("the package holds an encrypted entry");
    if ((st.valid & ZIP_STAT_SIZE) && (st.size > max_bytes || total + st.size > max_bytes))
      return vmr::fail_text("the package unpacks to more than allowed");

    std::unique_ptr<zip_file_t, ZipFileDeleter> f(zip_fopen_index(z.get(), idx, 0));
    if (!f) return vmr::fail_text(std::string("cannot open the entry ") + raw_name);
    const mode_t file_mode = (mode & 0111) ? 0755 : 0644;
    vmr::UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, file_mode));
    if (out.get() < 0) return vmr::fail_text(errno_text("cannot write " + target.string(), errno));
    for (;;) {
      zip_int64_t n = zip_fread(f.get(), buf.data(), buf.size());
      if (n < 0) return vmr::fail_text(std::string("the entry is damaged: ") + raw_name);
      if (n == 0) break;
      total += static_cast<uint64_t>(n);
      if (total > max_bytes) return vmr::fail_text("the package unpacks to more than allowed");
      if (!write_all(out.get(), buf.data(), static_cast<size_t>(n)))
        return vmr::fail_text(errno_text("cannot write " + target.string(), errno));
    }
    // The CRC is checked when the entry is closed.
    if (zip_fclose(f.release()) != 0) return vmr::fail_text(std::string("the entry is damaged: ") + raw_name);
    if (::fchmod(out.get(), file_mode) != 0 || ::fsync(out.get()) != 0)
      return vmr::fail_text(errno_text("cannot write " + target.string(), errno));
    if (::close(out.release()) != 0) return vmr::fail_text(errno_text("cannot write " + target.string(), errno));
  }
  return {};
}

}  // namespace

Status unpack_zip(const std::string& archive, const fs::path& dest, uint64_t max_bytes, uint64_t max_entries) {
  zip_error_t zerr;
  zip_error_init(&zerr);
  return unpack_zip_source(zip_source_buffer_create(archive.data(), archive.size(), 0, &zerr), zerr, dest, max_bytes,
                           max_entries);
}

Status unpack_zip_file(const fs::path& archive, const fs::path& dest, uint64_t max_bytes, uint64_t max_entries) {
  zip_error_t zerr;
  zip_error_init(&zerr);
  return unpack_zip_source(zip_source_file_create(archive.c_str(), 0, -1, &zerr), zerr, dest, max_bytes,
                           max_entries);
}

Result<Updater> Updater::build(UpdaterOptions options) {
  if (options.manifest_url.empty()) return vmr::fail_text("no manifest address");
  auto running = parse_semver(options.current_version);
  if (!running) return vmr::fail_text("the running version is not a semantic version");
  if (!options.restart) options.restart = exec_program;
  return Updater(std::move(options), std::move(*running));
}

Result<std::optional<ReleaseEntry>> Updater::check() const {
  vmr::platform::HttpCall call;
  call.url = options_.manifest_url;
  const auto got = vmr::platform::send_http(
      fetch_policy(options_.user_agent, {options_.connect_timeout, options_.manifest_timeout, options_.stall_timeout,
                                         options_.max_manifest_bytes}),
      call);
  if (!got.complete()) return vmr::fail_text(fetch_failure(got));
  if (got.status != 200) return vmr::fail_text("the manifest answered HTTP " + std::to_string(got.status));
  return read_manifest(got.body, options_.target, running_);
}

Status Updater::install(const ReleaseEntry& release) const {
  const UpdaterOptions& o = options_;
  // No key, no installation: checked before anything is fetched.
  auto key = parse_minisign_key(o.pubkey);
  if (!key) return vmr::fail(key.error());

  const fs::path installed = o.location.dir;
  std::error_code ec;
  if (installed.empty() || !fs::is_directory(installed, ec)) return vmr::fail_text("the install folder is missing");
  if (::access(installed.c_str(), W_OK) != 0)
    return vmr::fail_text(errno_text("the install folder cannot be written", errno));

  // The working folder, inside the install folder (so that every move is a rename on one file
  // system), locked for the whole installation; removed on every way out but one: an undo that
  // could not put every old copy back leaves it to the next start.
  std::string templ = (installed / (work_prefix(o.location) + "XXXXXX")).string();
  if (!::mkdtemp(templ.data())) return vmr::fail_text(errno_text("cannot make a folder in " + installed.string(), errno));
  const fs::path work = templ;
  struct Cleanup {
    fs::path p;
    vmr::UniqueFd lock;
    bool keep = false;
    ~Cleanup() {
      if (!keep) remove_quietly(p);
    }
  } cleanup{work, lock_work(work)};
  if (!cleanup.lock.valid()) return vmr::fail_text("cannot lock the working folder " + work.string());
  // The package goes to a file as it arrives and is verified and unpacked from there, so the
  // memory an installation needs does not grow with the package.
  const fs::path package = work / kWorkPackage;
  if (auto st = download_package(release.url, o, package); !st) return st;
  auto verified = verify_minisign_file(*key, release.signature, package);
  if (!verified) return vmr::fail(verified.error());
  const fs::path staged = work / kWorkNew;
  if (::mkdir(staged.c_str(), 0755) != 0 || ::mkdir((work / kWorkOld).c_str(), 0700) != 0)
    return vmr::fail_text(errno_text("cannot prepare the new files", errno));
  if (auto st = unpack_zip_file(package, staged, o.max_unpacked_bytes, o.max_entries); !st) return st;
  (void)::unlink(package.c_str());

  const fs::path new_program = staged / o.location.program;
  struct stat ps {};
  if (::lstat(new_program.c_str(), &ps) != 0 || !S_ISREG(ps.st_mode) || !(ps.st_mode & S_IXUSR))
    return vmr::fail_text("the package does not hold the program " + o.location.program.string());
  auto plan = plan_install(installed, work, o.location.program.lexically_normal());
  if (!plan) return vmr::fail(plan.error());

  const fs::path program = installed / o.location.program;
  std::vector<std::string> argv{program.string()};
  argv.insert(argv.end(), o.restart_args.begin(), o.restart_args.end());
  if (o.before_exit) o.before_exit();

  // The exit work has run (core stopped, tray gone): whatever fails from here, the old program
  // is put back and started again rather than going on without them.
  auto put_back_and_restart_old = [&] {
    // With every file back the working folder goes before the old program starts; otherwise it
    // stays, and the next start finishes putting back.
    if (roll_back(installed, work, *plan)) remove_quietly(work);
    cleanup.keep = true;
    cleanup.lock.reset();
    (void)o.restart(program, argv);
  };
  if (auto st = move_in(installed, work, *plan); !st) {
    put_back_and_restart_old();
    return st;
  }
  // The new program runs as this process's child until it confirms its start; the old copies
  // and the lock are kept until then.
  const bool own_start = !o.start;
  auto started = own_start ? start_confirmed(program, argv, o.confirm_timeout) : o.start(program, argv);
  if (!started) {
    // It cannot start, ended first or did not confirm in time.
    put_back_and_restart_old();
    return vmr::fail(started.error());
  }
  // Confirmed: the installation is done, and the old copies go.
  remove_quietly(work);
  cleanup.keep = true;
  cleanup.lock.reset();
  if (own_start) ::_exit(0);  // the new program runs on; only a test's start function comes back
  return {};
}

}  // namespace vfw
