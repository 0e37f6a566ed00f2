// The core's ready line: which lines count, and the standard-output reader around it.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "core/core_supervisor.hpp"
#include "support/core_test_support.hpp"
#include "support/test_clocks.hpp"

using namespace vmr;
using vmr::test::TestClock;
using vmr::platform::PipeHandle;

// Single lines go to parse_ready_line, byte streams go through real pipes to read_core_stdout, and
// the last test works on HandshakeChannel directly. In the stream tests a second thread runs the
// reader, which takes over the read end and passes the first valid handshake to the channel
// through a HandshakeSender, while the test thread writes. The reader runs until end of input, so
// the write end has to be closed before the thread is joined.
TEST(CoreReadyLine, Variants) {
  // The marker is optional but case-sensitive, and blanks around the line are trimmed, U+3000
  // included. Wrong types are treated differently by member: a numeric event is ignored, a numeric
  // token rejects the line. An empty token is kept as an empty string, unlike null, which means
  // none. The port must be written as an integer from 0 to 65535, so 65536 and even 80.0 fail. A
  // repeated port or token rejects the line; repeats of other members, or inside a nested object,
  // do not matter.
  struct Case {
    std::string line;
    std::optional<Handshake> expect;
  } cases[] = {
      {"VMR-CORE-READY {\"port\":8123}", Handshake{8123, std::nullopt}},
      {"{\"port\":8123}", Handshake{8123, std::nullopt}},
      {"VMR-CORE-READY{\"port\":1}", Handshake{1, std::nullopt}},
      {"  \t VMR-CORE-READY   {\"port\":2}  \u3000", Handshake{2, std::nullopt}},
      {"VMR-CORE-READY", std::nullopt},
      {"VMR-CORE-READY ", std::nullopt},
      {"", std::nullopt},
      {"starting up...", std::nullopt},
      {"VMR-CORE-READYX {\"port\":1}", std::nullopt},
      {"vmr-core-ready {\"port\":1}", std::nullopt},
      {"[\"port\",1]", std::nullopt},
      {"{\"port\":1", std::nullopt},
      {"{\"port\":1} trailing", std::nullopt},
      // event
      {R"({"port":3,"event":"ready"})", Handshake{3, std::nullopt}},
      {R"({"port":3,"event":"starting"})", std::nullopt},
      {R"({"port":3,"event":"Ready"})", std::nullopt},
      {R"({"port":3,"event":7})", Handshake{3, std::nullopt}},
      {R"({"port":3,"event":null})", Handshake{3, std::nullopt}},
      // token
      {R"({"port":4,"token":"abc"})", Handshake{4, std::string("abc")}},
      {R"({"port":4,"token":""})", Handshake{4, std::string("")}},
      {R"({"port":4,"token":null})", Handshake{4, std::nullopt}},
      {R"({"port":4,"token":5})", std::nullopt},
      // port
      {R"({"port":0})", Handshake{0, std::nullopt}},
      {R"({"port":65535})", Handshake{65535, std::nullopt}},
      {R"({"port":65536})", std::nullopt},
      {R"({"port":18446744073709551616})", std::nullopt},
      {R"({"port":-1})", std::nullopt},
      {R"({"port":80.5})", std::nullopt},
      {R"({"port":80.0})", std::nullopt},
      {R"({"port":"80"})", std::nullopt},
      {R"({"port":null})", std::nullopt},
      {R"({"token":"abc"})", std::nullopt},
      // members given twice
      {R"({"port":5,"port":6})", std::nullopt},
      {R"({"port":5,"token":"a","token":"b"})", std::nullopt},
      {R"({"port":5,"extra":1,"extra":2})", Handshake{5, std::nullopt}},
      {R"({"port":5,"nested":{"port":1,"port":2}})", Handshake{5, std::nullopt}},
      // other members are ignored
      {R"({"port":5,"version":"1.2.3","pid":99})", Handshake{5, std::nullopt}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_ready_line(c.line), c.expect) << c.line;
}

namespace {

// Owns both ends until the read end is moved into a reader. The write end is a plain descriptor,
// with -1 meaning closed.
struct PipePair {
  PipeHandle read;
  int write = -1;
  PipePair() {
    int fds[2];
    // O_CLOEXEC keeps the ends out of programs started meanwhile; an inherited write end would
    // hold the pipe open and the reader would not see end of input.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    read = PipeHandle(fds[0]);
    write = fds[1];
  }
  ~PipePair() { close_write(); }
  void send(const std::string& s) {
    size_t off = 0;
    // A write may accept fewer bytes than offered, so the loop goes on from off until all are
    // gone. It blocks while the pipe is full.
    while (off < s.size()) {
      ssize_t n = ::write(write, s.data() + off, s.size() - off);
      if (n <= 0) throw std::runtime_error("write to the reader failed");
      off += static_cast<size_t>(n);
    }
  }
  void close_write() {
    if (write >= 0) ::close(write);
    // Marks the end as closed, so that the destructor does not close the same number again after
    // it may have been reused.
    write = -1;
  }
};

// Runs read_core_stdout over `chunks` (each written separately), then closes the pipe and
// returns what arrived on the channel.
std::optional<Handshake> run_reader(const std::vector<std::string>& chunks) {
  PipePair p;
  auto ch = std::make_shared<HandshakeChannel>();
  std::thread reader(read_core_stdout, std::move(p.read), HandshakeSender(ch));
  // Separate writes do not promise separate reads; the reader may find several chunks joined.
  for (const auto& c : chunks) p.send(c);
  // Must come before join, which would otherwise wait for a reader that is still waiting for
  // input.
  p.close_write();
  reader.join();
  // The reader has ended: its sender is gone, so a wait ends at once.
  return ch->receive(real_clock(), std::chrono::steady_clock::now() + std::chrono::seconds(30));
}

}  // namespace

// In "after chatter" a plain line, a bare marker and a line with the wrong event are passed over
// before port 2 is taken. A bad byte in a line of normal length ends the search, so port 8 is not
// found. A line above kMaxReadyLineBytes is dropped whole, bad bytes included, and the search
// resumes after its line feed: port 11 is skipped and 12 found.
TEST(CoreStdoutReader, FindsTheReadyLineInTheStream) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::optional<Handshake> expect;
  } cases[] = {
      {"plain", {"VMR-CORE-READY {\"port\":9000}\n"}, Handshake{9000, std::nullopt}},
      {"after chatter", {"loading\n", "VMR-CORE-READY\n", "{\"port\":1,\"event\":\"x\"}\n", "{\"port\":2}\n"},
       Handshake{2, std::nullopt}},
      {"crlf", {"{\"port\":3}\r\n"}, Handshake{3, std::nullopt}},
      {"split across reads", {"VMR-CORE-", "READY {\"po", "rt\":4}", "\n"}, Handshake{4, std::nullopt}},
      {"last line without a line feed", {"noise\n{\"port\":5}"}, Handshake{5, std::nullopt}},
      {"only the first one counts", {"{\"port\":6}\n{\"port\":7}\n"}, Handshake{6, std::nullopt}},
      {"nothing", {"no ready here\n"}, std::nullopt},
      {"empty", {}, std::nullopt},
      {"invalid UTF-8 ends the reader", {"bad \xFF line\n{\"port\":8}\n"}, std::nullopt},
      {"invalid UTF-8 after the handshake is ignored", {"{\"port\":9}\n\xFF\xFE\n"}, Handshake{9, std::nullopt}},
      {"megabytes without a line feed, then a ready line",
       {std::string(3 * 1024 * 1024, 'x'), "\n{\"port\":10}\n"}, Handshake{10, std::nullopt}},
      {"an over-long line that would be valid is skipped",
       {"{\"port\":11" + std::string(kMaxReadyLineBytes, ' ') + "}\n{\"port\":12}\n"}, Handshake{12, std::nullopt}},
      {"invalid UTF-8 inside an over-long line is skipped with it",
       {std::string(kMaxReadyLineBytes + 1, '\xFF') + "\n{\"port\":13}\n"}, Handshake{13, std::nullopt}},
  };
  for (const auto& c : cases) EXPECT_EQ(run_reader(c.chunks), c.expect) << c.name;
}

TEST(CoreStdoutReader, KeepsDrainingAfterTheHandshakeUntilEndOfInput) {
  PipePair p;
  auto ch = std::make_shared<HandshakeChannel>();
  // Atomic because the reader thread sets it while the test thread reads it.
  std::atomic<bool> ended{false};
  // Mutable, since the captured pipe has to be moved on out of the closure.
  std::thread reader([&, pipe = std::move(p.read)]() mutable {
    read_core_stdout(std::move(pipe), HandshakeSender(ch));
    ended = true;
  });
  p.send("{\"port\":77}\n");
  auto h = ch->receive(real_clock(), std::chrono::steady_clock::now() + std::chrono::seconds(30));
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->port, 77);
  // Far more than a pipe holds, garbage and no line feeds: the writer never blocks for good
  // because the reader drains it.
  const std::string garbage(1024 * 1024, '\xFF');
  // 16 MiB in all. A Linux pipe holds 64 KiB by default, so these sends can finish only if the
  // reader keeps reading.
  for (int i = 0; i < 16; ++i) p.send(garbage);
  // The write end is still open, so neither the handshake nor the invalid bytes may have ended the
  // reader.
  EXPECT_FALSE(ended.load());
  p.close_write();
  reader.join();
  EXPECT_TRUE(ended.load());
}

namespace {

// Resident memory of this process in KiB.
long resident_kib() {
  std::istringstream in(test::read_file("/proc/self/status"));
  std::string line;
  while (std::getline(in, line)) {
    // rfind at position 0 tests for a prefix. stol skips the blanks after the label and stops at
    // the unit: "VmRSS:   5120 kB" gives 5120.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

}  // namespace

TEST(CoreStdoutReader, OutputWithoutLineFeedsDoesNotGrowMemory) {
  PipePair p;
  auto ch = std::make_shared<HandshakeChannel>();
  std::thread reader(read_core_stdout, std::move(p.read), HandshakeSender(ch));
  const long before = resident_kib();
  const std::string chunk(1024 * 1024, 'x');
  for (int i = 0; i < 256; ++i) p.send(chunk);  // 256 MiB, one unfinished line
  // Taken before the line feed is sent, while a reader that collected the line would still be
  // holding it.
  const long during = resident_kib();
  p.send("\n{\"port\":5}\n");
  p.close_write();
  reader.join();
  // The limit is 64 MiB against 256 MiB sent, which leaves room for ordinary growth but not for
  // keeping the line.
  EXPECT_LT(during - before, 64 * 1024) << "KiB grown while reading one endless line";
  // A deadline of now is enough: the reader has ended, so the handshake is already in the channel.
  // It also shows that the endless line did not stop the search.
  EXPECT_EQ(ch->receive(real_clock(), std::chrono::steady_clock::now()), (Handshake{5, std::nullopt}));
}

TEST(CoreStdoutReader, ClosesItsEndOfThePipe) {
  PipePair p;
  auto ch = std::make_shared<HandshakeChannel>();
  // Noted before the move, after which p.read no longer stands for this descriptor.
  const int fd = p.read.native();
  std::thread reader(read_core_stdout, std::move(p.read), HandshakeSender(ch));
  p.send("{\"port\":1}\n");
  p.close_write();
  reader.join();
  // fcntl fails with -1 on a closed descriptor. The check has to follow join, when the reader is
  // done with the pipe.
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);  // no longer open
}

TEST(CoreHandshakeChannel, TimesOutOnTheClockOrEndsWhenTheSenderGoes) {
  TestClock clock;
  auto ch = std::make_shared<HandshakeChannel>();
  auto sender = std::make_unique<HandshakeSender>(ch);
  // Virtual time past the deadline: nothing arrives.
  EXPECT_FALSE(ch->receive(clock, clock.now() - std::chrono::seconds(1)).has_value());

  std::thread waiter([&] { EXPECT_FALSE(ch->receive(clock, clock.now() + std::chrono::seconds(45)).has_value()); });
  // Makes sure receive is already blocked, so that dropping the sender has to wake it. Virtual
  // time stands still here, so the deadline cannot be what ends the wait.
  ASSERT_TRUE(test::eventually([&] { return clock.waiters() == 1; }));
  sender.reset();  // the reader ended without a handshake
  waiter.join();

  auto ch2 = std::make_shared<HandshakeChannel>();
  // Stays alive through the wait, which leaves the clock as the only thing that can end it.
  HandshakeSender s2(ch2);
  std::thread waiter2([&] { EXPECT_FALSE(ch2->receive(clock, clock.now() + std::chrono::seconds(45)).has_value()); });
  ASSERT_TRUE(test::eventually([&] { return clock.waiters() == 1; }));
  // Read before the clock moves, so that later checks can be told from earlier ones.
  const long checks = clock.deadline_checks();
  clock.advance(std::chrono::seconds(44));
  ASSERT_TRUE(test::eventually([&] { return clock.deadline_checks() >= checks + 2; }));
  EXPECT_EQ(clock.waiters(), 1);  // 44 s is not 45 s: the waiter saw the time and waits on
  // 44 s and 1 s reach the deadline exactly, and that is enough to end the wait.
  clock.advance(std::chrono::seconds(1));
  waiter2.join();

  auto ch3 = std::make_shared<HandshakeChannel>();
  HandshakeSender s3(ch3);
  s3.send(Handshake{1, std::nullopt});
  // The channel keeps the first handshake; this second one has no effect.
  s3.send(Handshake{2, std::nullopt});
  // The deadline is already reached, yet a handshake that has arrived is still handed over.
  EXPECT_EQ(ch3->receive(clock, clock.now()), (Handshake{1, std::nullopt}));
}
