// The single-instance channel: hand-over between two starts of one user, strangers kept out,
// silent clients unable to hold up a real second start.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>

#include "framework/single_instance.hpp"

namespace fs = std::filesystem;

namespace {

constexpr uid_t kStranger = 65534;

struct TempDir {
  fs::path path;
  explicit TempDir(mode_t mode = 0700) {
    char tmpl[] = "/tmp/vmr-si-XXXXXX";
    path = ::mkdtemp(tmpl);
    ::chmod(path.c_str(), mode);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

struct Delivered {
  std::mutex mu;
  std::vector<std::vector<std::string>> argvs;
  std::promise<void> first;
  bool signalled = false;
  std::function<void(std::vector<std::string>, std::string)> callback(std::function<void()> on_each = nullptr) {
    return [this, on_each](std::vector<std::string> argv, std::string) {
      if (on_each) on_each();
      std::lock_guard lk(mu);
      argvs.push_back(std::move(argv));
      if (!signalled) {
        signalled = true;
        first.set_value();
      }
    };
  }
};

int connect_to(const fs::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Still open from the server's side: no hang-up seen.
bool server_keeps(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

// Starts `body` in a child process as the unprivileged user; its exit code is body's answer.
pid_t fork_as_stranger(const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setresgid(kStranger, kStranger, kStranger) != 0 || ::setresuid(kStranger, kStranger, kStranger) != 0)
      ::_exit(90);
    ::_exit(body());
  }
  return pid;
}

int exit_code_of(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

// Runs `body` in a child process as the unprivileged user; answers its exit code.
int as_stranger(const std::function<int()>& body) { return exit_code_of(fork_as_stranger(body)); }

// A socket bound to `path` (-1 when binding fails).
int bind_unix(const fs::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The unprivileged user listening at `socket` (open to all) in a child process: `prepare` runs
// first, then `watch` gets the listening socket and answers the child's exit code. Once
// constructed, it listens (or `listening()` says it could not).
class StrangerListener {
 public:
  StrangerListener(const fs::path& socket, const std::function<void()>& prepare,
                   const std::function<int(int)>& watch) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = fork_as_stranger([&] {
      prepare();
      int fd = bind_unix(socket);
      if (fd < 0 || ::listen(fd, 4) != 0) return 91;
      ::chmod(socket.c_str(), 0777);
      (void)!::write(ready[1], "r", 1);
      return watch(fd);
    });
    ::close(ready[1]);
    char c;
    listening_ = ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
  }
  ~StrangerListener() {
    if (pid_ > 0) exit_code();
  }
  bool listening() const { return listening_; }
  int exit_code() {
    if (code_ < 0 && pid_ > 0) code_ = exit_code_of(pid_);
    return code_;
  }

 private:
  pid_t pid_ = -1;
  bool listening_ = false;
  int code_ = -1;
};

}  // namespace

TEST(SingleInstance, ASecondStartHandsItsCommandLineToTheFirst) {
  TempDir dir;
  Delivered got;
  vfw::SocketSingleInstance first("app.test", dir.path);
  auto a = first.acquire({"/bin/app"}, "/", got.callback());
  ASSERT_TRUE(a.ok()) << a.error().text();
  EXPECT_TRUE(*a);
  struct stat st{};
  ASSERT_EQ(::lstat((dir.path / "app.test").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(first.socket_path(), dir.path / "app.test" / "instance.sock");

  vfw::SocketSingleInstance second("app.test", dir.path);
  auto b = second.acquire({"/bin/app", "velmora://open?path=/x"}, "/home", nullptr);
  ASSERT_TRUE(b.ok()) << b.error().text();
  EXPECT_FALSE(*b);
  ASSERT_EQ(got.first.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  std::lock_guard lk(got.mu);
  EXPECT_THAT(got.argvs[0], ::testing::ElementsAre("/bin/app", "velmora://open?path=/x"));
}

// An instance that gives the channel up (before an update starts the new program in its place)
// while it still runs: the next start is the first instance, not a second one handing over.
TEST(SingleInstance, AfterReleaseTheNextStartIsTheFirstInstance) {
  TempDir dir;
  Delivered got;
  vfw::SocketSingleInstance old_one("app.test", dir.path);
  auto a = old_one.acquire({"/bin/app"}, "/", got.callback());
  ASSERT_TRUE(a.ok()) << a.error().text();
  ASSERT_TRUE(*a);
  old_one.release();
  vfw::SocketSingleInstance new_one("app.test", dir.path);
  auto b = new_one.acquire({"/bin/app"}, "/", got.callback());
  ASSERT_TRUE(b.ok()) << b.error().text();
  EXPECT_TRUE(*b);
  std::lock_guard lk(got.mu);
  EXPECT_TRUE(got.argvs.empty());
}

TEST(SingleInstance, AFolderWithLooseRightsIsTightenedAndAStaleSocketReplaced) {
  TempDir dir;
  fs::create_directory(dir.path / "app.test");
  ::chmod((dir.path / "app.test").c_str(), 0755);
  {
    vfw::SocketSingleInstance crashed("app.test", dir.path);
    ASSERT_TRUE(*crashed.acquire({"/bin/app"}, "/", [](auto, auto) {}));
  }
  // What an instance that was killed leaves behind: a socket file nobody listens on.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, (dir.path / "app.test" / "instance.sock").c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  vfw::SocketSingleInstance next("app.test", dir.path);
  auto r = next.acquire({"/bin/app"}, "/", [](auto, auto) {});
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_TRUE(*r);
  struct stat st{};
  ASSERT_EQ(::lstat((dir.path / "app.test").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(SingleInstance, SilentClientsDoNotHoldUpARealSecondStart) {
  TempDir dir;
  Delivered got;
  std::vector<int> silent;
  bool all_silent_still_open = false;
  vfw::SocketSingleInstance first("app.test", dir.path);
  ASSERT_TRUE(*first.acquire({"/bin/app"}, "/", got.callback([&] {
    all_silent_still_open = true;
    for (int fd : silent) all_silent_still_open = all_silent_still_open && server_keeps(fd);
  })));
  for (int i = 0; i < 8; ++i) {
    int fd = connect_to(first.socket_path());
    ASSERT_GE(fd, 0);
    silent.push_back(fd);
  }
  vfw::SocketSingleInstance second("app.test", dir.path);
  auto b = second.acquire({"/bin/app", "--x"}, "/", nullptr);
  ASSERT_TRUE(b.ok()) << b.error().text();
  EXPECT_FALSE(*b);
  ASSERT_EQ(got.first.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // The hand-over arrived while every silent client was still connected, so it did not wait for
  // any of them to be given up.
  EXPECT_TRUE(all_silent_still_open);
  // And the silent ones are let go after their deadline.
  for (int fd : silent) {
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 10000), 1);
    ::close(fd);
  }
}

TEST(SingleInstance, AnotherUserCanNeitherSquatNorDriveTheChannel) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a process as uid 65534 (setresuid)";
  TempDir shared(01777);  // a runtime folder others can write to, the worst case

  // Squatting: the stranger made our folder first and listens in it. We refuse to start the
  // channel there and hand nothing over.
  {
    const fs::path folder = shared.path / "squat.test";
    StrangerListener stranger(
        folder / "instance.sock",
        [&] {
          ::mkdir(folder.c_str(), 0777);
          ::chmod(folder.c_str(), 0777);
        },
        [](int fd) {
          // Whatever connects within a few seconds is counted in the exit code.
          pollfd p{fd, POLLIN, 0};
          return ::poll(&p, 1, 3000) > 0 ? 1 : 0;
        });
    ASSERT_TRUE(stranger.listening());
    vfw::SocketSingleInstance mine("squat.test", shared.path);
    auto r = mine.acquire({"/bin/app", "velmora://auth/callback?code=secret"}, "/", nullptr);
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().text(), ::testing::HasSubstr("belongs to user 65534"));
    EXPECT_EQ(stranger.exit_code(), 0) << "the stranger's socket was contacted";
  }

  // Driving: the stranger can neither reach our socket nor take its place.
  Delivered got;
  vfw::SocketSingleInstance first("app.test", shared.path);
  ASSERT_TRUE(*first.acquire({"/bin/app"}, "/", got.callback()));
  const fs::path sock = first.socket_path();
  EXPECT_EQ(as_stranger([&] {
              if (connect_to(sock) >= 0) return 1;
              ::unlink(sock.c_str());
              return bind_unix(sock) >= 0 ? 2 : 0;
            }),
            0);

  // Even where the folder's rights let the stranger in, the listener drops the connection unread.
  ::chmod(sock.parent_path().c_str(), 0711);
  ::chmod(sock.c_str(), 0777);
  EXPECT_EQ(as_stranger([&] {
              int fd = connect_to(sock);
              if (fd < 0) return 1;
              const char msg[] = "{\"argv\":[\"/bin/app\",\"--shown-by-stranger\"],\"cwd\":\"/\"}\n";
              (void)!::send(fd, msg, sizeof msg - 1, MSG_NOSIGNAL);
              // The listener closes the connection at once.
              pollfd p{fd, POLLIN, 0};
              if (::poll(&p, 1, 10000) != 1) return 2;
              char b;
              ssize_t n = ::recv(fd, &b, 1, 0);
              // Closed unread: an orderly end, or a reset because our line was never read.
              return n == 0 || (n < 0 && errno == ECONNRESET) ? 0 : 3;
            }),
            0);
  // A real second start is still served, and it is the only thing delivered.
  vfw::SocketSingleInstance second("app.test", shared.path);
  ASSERT_FALSE(*second.acquire({"/bin/app", "--mine"}, "/", nullptr));
  ASSERT_EQ(got.first.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  std::lock_guard lk(got.mu);
  ASSERT_EQ(got.argvs.size(), 1u);
  EXPECT_THAT(got.argvs[0], ::testing::ElementsAre("/bin/app", "--mine"));
}

TEST(SingleInstance, ASecondStartNeverHandsOverToAnotherUsersListener) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a process as uid 65534 (setresuid)";
  TempDir dir(0755);  // the stranger may pass through, not write
  const fs::path folder = dir.path / "app.test";
  ASSERT_EQ(::mkdir(folder.c_str(), 0777), 0);
  ::chmod(folder.c_str(), 0777);
  StrangerListener stranger(folder / "instance.sock", [] {}, [](int fd) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return 0;
    int c = ::accept(fd, nullptr, nullptr);
    char buf[256];
    pollfd q{c, POLLIN, 0};
    // Anything sent to the stranger counts as a leak.
    return ::poll(&q, 1, 2000) == 1 && ::recv(c, buf, sizeof buf, 0) > 0 ? 1 : 0;
  });
  ASSERT_TRUE(stranger.listening());
  // The folder is ours (made by this user) and is closed again: only the socket inside is not.
  ::chmod(folder.c_str(), 0700);
  vfw::SocketSingleInstance mine("app.test", dir.path);
  auto r = mine.acquire({"/bin/app", "velmora://auth/callback?code=secret"}, "/", nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().text(), ::testing::HasSubstr("held by user 65534"));
  EXPECT_EQ(stranger.exit_code(), 0) << "the command line reached the stranger";
}
