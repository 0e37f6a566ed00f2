// The platform layer's child processes: pipes, environment, exit statuses, process groups,
// and that nothing (descriptors, zombies) is left behind.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <sstream>
#include <string>

#include "platform/child_process.hpp"
#include "support/test_clocks.hpp"
#include "support/core_test_support.hpp"

using vmr::platform::ChildProcess;
using vmr::platform::ExitStatus;
using vmr::platform::PipeHandle;
using vmr::platform::SpawnRequest;

namespace {

std::unique_ptr<ChildProcess> spawn_sh(const std::string& script, std::vector<std::pair<std::string, std::string>> env = {}) {
  SpawnRequest req{"/bin/sh", {"-c", script, "sh"}, std::move(env)};
  auto r = ChildProcess::spawn(req);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text());
  return r.ok() ? std::move(*r) : nullptr;
}

std::string read_all(PipeHandle& p) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = p.read(buf, sizeof buf);
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

// Process state letter from /proc, or 0 when the process no longer exists.
char proc_state(pid_t pid) {
  std::string stat = vmr::test::read_file("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return 0;
  return stat[close + 2];
}

}  // namespace

TEST(CoreChildProcess, PassesArgumentsAndAddsOrReplacesEnvironment) {
  vmr::test::ScopedEnv keep("VMR_TEST_INHERITED", "from-parent");
  vmr::test::ScopedEnv replace("VMR_TEST_REPLACED", "old");
  // The script's $1 is the first argument after "sh".
  SpawnRequest req{"/bin/sh",
                   {"-c",
                    "printf '%s|%s|%s|%s|' \"$1\" \"$VMR_TEST_INHERITED\" \"$VMR_TEST_ADDED\" \"$VMR_TEST_REPLACED\";"
                    " env | grep -c '^VMR_TEST_REPLACED='",
                    "sh", "first arg"},
                   {{"VMR_TEST_ADDED", "added value"}, {"VMR_TEST_REPLACED", "new"}}};
  auto r = ChildProcess::spawn(req);
  ASSERT_TRUE(r.ok());
  auto out = (*r)->take_stdout();
  EXPECT_EQ(read_all(out), "first arg|from-parent|added value|new|1\n");
  auto st = (*r)->wait();
  ASSERT_TRUE(st.ok());
  EXPECT_FALSE(st->signaled);
  EXPECT_EQ(st->code, 0);
}

TEST(CoreChildProcess, StdinRoundTripAndSeparateStderr) {
  auto child = spawn_sh("cat; echo to-stderr >&2");
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->write_stdin("hello\nworld\n").ok());
  child->close_stdin();
  auto out = child->take_stdout();
  auto err = child->take_stderr();
  EXPECT_EQ(read_all(out), "hello\nworld\n");
  EXPECT_EQ(read_all(err), "to-stderr\n");
  auto st = child->wait_for(std::chrono::seconds(20));
  ASSERT_TRUE(st.ok());
  ASSERT_TRUE(st->has_value());
  EXPECT_EQ((*st)->code, 0);
}

TEST(CoreChildProcess, MissingProgramFailsWithTheSystemText) {
  auto r = ChildProcess::spawn(SpawnRequest{"/nonexistent/vmr-core", {"serve"}, {}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "No such file or directory (os error 2)");
}

TEST(CoreChildProcess, TryWaitReportsRunningThenTheExitCode) {
  auto child = spawn_sh("read line; exit 3");
  ASSERT_TRUE(child);
  auto running = child->try_wait();
  ASSERT_TRUE(running.ok());
  EXPECT_FALSE(running->has_value());
  auto timed_out = child->wait_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(timed_out.ok());
  EXPECT_FALSE(timed_out->has_value());
  ASSERT_TRUE(child->write_stdin("go\n").ok());
  auto st = child->wait_for(std::chrono::seconds(20));
  ASSERT_TRUE(st.ok() && st->has_value());
  EXPECT_EQ(vmr::platform::describe_exit_status(**st), "exit code: 3");
  // Asking again gives the same answer (the child was reaped once).
  auto again = child->try_wait();
  ASSERT_TRUE(again.ok() && again->has_value());
  EXPECT_EQ((*again)->code, 3);
}

TEST(CoreChildProcess, ExitStatusTexts) {
  struct Case {
    ExitStatus status;
    const char* text;
  } cases[] = {
      {{false, 0, 0}, "exit code: 0"},
      {{false, 1, 0}, "exit code: 1"},
      {{false, 255, 0}, "exit code: 255"},
      {{false, static_cast<int>(0xC0000005u), 0}, "exit code: 0xc0000005"},
      {{false, static_cast<int>(0x80000000u), 0}, "exit code: 0x80000000"},
      {{false, 0x7FFFFFFF, 0}, "exit code: 2147483647"},
      {{true, 0, SIGKILL}, "signal: 9 (SIGKILL)"},
      {{true, 0, SIGSEGV}, "signal: 11 (SIGSEGV)"},
      {{true, 0, SIGTERM}, "signal: 15 (SIGTERM)"},
  };
  for (const auto& c : cases) EXPECT_EQ(vmr::platform::describe_exit_status(c.status), c.text);
}

TEST(CoreChildProcess, TerminateKillsTheWholeProcessGroup) {
  // The child starts a grandchild in the background and reports its pid.
  auto child = spawn_sh("sleep 600 & echo $!; wait");
  ASSERT_TRUE(child);
  EXPECT_EQ(::getpgid(child->pid()), child->pid());
  auto out = child->take_stdout();
  char buf[64];
  std::string line;
  while (line.find('\n') == std::string::npos) {
    auto n = out.read(buf, sizeof buf);
    ASSERT_TRUE(n.ok() && *n > 0);
    line.append(buf, *n);
  }
  const pid_t grandchild = std::stoi(line);
  EXPECT_EQ(::getpgid(grandchild), child->pid());

  ASSERT_TRUE(child->terminate().ok());
  auto st = child->wait();
  ASSERT_TRUE(st.ok());
  EXPECT_TRUE(st->signaled);
  EXPECT_EQ(vmr::platform::describe_exit_status(*st), "signal: 9 (SIGKILL)");
  // The grandchild is gone too (or a zombie waiting for its new parent to reap it).
  EXPECT_TRUE(vmr::test::eventually([&] {
    const char s = proc_state(grandchild);
    return s == 0 || s == 'Z';
  }));
  // Terminating an ended child is harmless.
  EXPECT_TRUE(child->terminate().ok());
}

TEST(CoreChildProcess, ParentEndsAreCloseOnExecAndChildrenInheritNothingElse) {
  auto first = spawn_sh("cat");
  ASSERT_TRUE(first);
  auto in = first->take_stdin();
  auto out = first->take_stdout();
  auto err = first->take_stderr();
  for (const PipeHandle* h : {&in, &out, &err}) {
    ASSERT_TRUE(h->valid());
    EXPECT_TRUE(::fcntl(h->native(), F_GETFD) & FD_CLOEXEC);
  }
  // A descriptor of ours without close-on-exec is not inherited either.
  const int plain = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(plain, 0);

  auto second = spawn_sh("ls /proc/$$/fd");
  ASSERT_TRUE(second);
  auto second_out = second->take_stdout();
  std::string listing = read_all(second_out);
  ASSERT_TRUE(second->wait().ok());
  ::close(plain);
  std::istringstream ss(listing);
  std::string fd;
  std::vector<int> fds;
  while (ss >> fd) fds.push_back(std::stoi(fd));
  for (int f : fds) EXPECT_LE(f, 2) << "inherited descriptor " << f << " in: " << listing;

  in.close();  // cat ends
  auto st = first->wait();
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->code, 0);
}

TEST(CoreChildProcess, WritingToAChildThatClosedItsStdinFailsWithoutSigpipe) {
  auto child = spawn_sh("exec 0<&-; exit 0");
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->wait().ok());
  // The pipe's reader is gone: the write must fail with EPIPE and this process must live on.
  auto w = child->write_stdin(std::string(70000, 'x'));
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().text(), "Broken pipe (os error 32)");
  sigset_t pending;
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
}

TEST(CoreChildProcess, TakenHandlesAreGoneFromTheChild) {
  auto child = spawn_sh("cat");
  ASSERT_TRUE(child);
  auto in = child->take_stdin();
  EXPECT_TRUE(in.valid());
  EXPECT_FALSE(child->take_stdin().valid());
  EXPECT_FALSE(child->write_stdin("x").ok());
  in.close();
  ASSERT_TRUE(child->wait().ok());
}

TEST(CoreChildProcess, DroppingAChildLeavesNoDescriptorOrZombie) {
  const size_t fds_before = vmr::test::count_open_fds();
  const auto children_before = vmr::test::count_children();
  std::vector<pid_t> pids;
  for (int i = 0; i < 40; ++i) {
    auto child = spawn_sh(i % 2 ? "exec sleep 600" : "exit 7");
    ASSERT_TRUE(child);
    pids.push_back(child->pid());
    if (i % 4 == 0) {
      // Half of the quick ones have ended (unreaped) before they are dropped.
      ::usleep(20000);
    }
    if (i % 3 == 0) (void)child->take_stdout();  // a taken handle closes on its own
  }
  EXPECT_EQ(vmr::test::count_open_fds(), fds_before);
  const auto after = vmr::test::count_children();
  EXPECT_EQ(after.total, children_before.total);
  EXPECT_EQ(after.zombies, children_before.zombies);
  for (pid_t p : pids) EXPECT_EQ(::waitpid(p, nullptr, WNOHANG), -1);  // already reaped: ECHILD
}

namespace {

// Session id of a process from /proc, or -1 when it is gone.
long session_of(pid_t pid) {
  std::string stat = vmr::test::read_file("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(stat.substr(close + 2));
  std::string state;
  long ppid = 0, pgrp = 0, session = -1;
  rest >> state >> ppid >> pgrp >> session;
  return session;
}

}  // namespace

TEST(CoreChildProcess, WhatTheChildLeavesInItsGroupEndsWithItAndReadersLetGoOfHeldPipes) {
  for (const bool exits_by_itself : {true, false}) {
    SCOPED_TRACE(exits_by_itself ? "the child exits by itself" : "the child is terminated");
    const size_t fds_before = vmr::test::count_open_fds();
    // Two sleepers hold the child's standard output and error: one in the child's group, one
    // that left it for a session of its own. Their ids come first on standard output.
    auto child = spawn_sh("sleep 60 & echo $!; setsid sleep 60 & echo $!; read go; exit 0");
    ASSERT_TRUE(child);
    auto out = std::make_shared<PipeHandle>(child->take_stdout());
    auto err = std::make_shared<PipeHandle>(child->take_stderr());
    std::mutex mu;
    std::string text;
    auto out_reader = std::async(std::launch::async, [&, out] {
      char buf[256];
      for (;;) {
        auto n = out->read(buf, sizeof buf);
        if (!n || *n == 0) break;
        std::lock_guard lk(mu);
        text.append(buf, *n);
      }
      out->close();
    });
    auto err_reader = std::async(std::launch::async, [err] {
      char buf[256];
      for (;;) {
        auto n = err->read(buf, sizeof buf);
        if (!n || *n == 0) break;
      }
      err->close();
    });
    pid_t in_group = 0, escaped = 0;
    ASSERT_TRUE(vmr::test::eventually([&] {
      std::lock_guard lk(mu);
      std::istringstream in(text);
      return static_cast<bool>(in >> in_group >> escaped);
    }));
    ASSERT_TRUE(vmr::test::eventually([&] { return session_of(escaped) == escaped; }));
    if (exits_by_itself) {
      ASSERT_TRUE(child->write_stdin("go\n").ok());
      auto st = child->wait_for(std::chrono::seconds(20));
      ASSERT_TRUE(st.ok() && st->has_value());
      EXPECT_EQ((*st)->code, 0);
    } else {
      child->release();
    }
    // The readers end although the escaped sleeper still holds both pipes.
    EXPECT_EQ(out_reader.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(err_reader.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_TRUE(vmr::test::eventually([&] { return proc_state(in_group) == 0 || proc_state(in_group) == 'Z'; }))
        << "the sleeper in the child's group outlived it";
    EXPECT_NE(session_of(escaped), -1);
    ::kill(escaped, SIGKILL);
    child.reset();
    EXPECT_EQ(vmr::test::count_open_fds(), fds_before);
  }
}

TEST(CoreChildProcess, ExitDescriptorWakesAWaiterWhenTheChildEnds) {
  auto child = spawn_sh("read line; exit 4");
  ASSERT_TRUE(child);
  const int fd = child->exit_fd();
  ASSERT_GE(fd, 0) << "this kernel offers process descriptors";
  vmr::RealClock clock;
  // A waiter on another thread, with a limit far beyond what the test needs.
  auto woke = std::async(std::launch::async, [&] { return clock.wait_readable(fd, std::chrono::minutes(5)); });
  ASSERT_TRUE(child->write_stdin("go\n").ok());
  ASSERT_EQ(woke.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the waiter slept on";
  EXPECT_TRUE(woke.get());
  auto st = child->try_wait();
  ASSERT_TRUE(st.ok() && st->has_value()) << "readable means ended";
  EXPECT_EQ((*st)->code, 4);
  // Once reaped, the descriptor stays readable.
  EXPECT_TRUE(clock.wait_readable(fd, std::chrono::seconds(0)));
}

TEST(CoreChildProcess, TestClockWaitsOnADescriptorInItsOwnTime) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  vmr::test::TestClock clock;
  // Nothing to read: the whole limit passes on the clock, in slices.
  EXPECT_FALSE(clock.wait_readable(fds[0], std::chrono::seconds(1)));
  std::chrono::nanoseconds slept{0};
  for (auto d : clock.sleeps()) slept += d;
  EXPECT_EQ(slept, std::chrono::seconds(1));
  EXPECT_GT(clock.sleeps().size(), 1u);
  // Something to read: true at once, without sleeping.
  ASSERT_EQ(::write(fds[1], "x", 1), 1);
  const size_t before = clock.sleeps().size();
  EXPECT_TRUE(clock.wait_readable(fds[0], std::chrono::seconds(1)));
  EXPECT_EQ(clock.sleeps().size(), before);
  ::close(fds[0]);
  ::close(fds[1]);
}
