#pragma once
// Keeping the core alive: the supervisor loop, the core's ready line and its standard error log.
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "common/result.hpp"
#include "core/core_link.hpp"
#include "platform/child_process.hpp"
#include "platform/env.hpp"

namespace vmr {

// The core's ready record.
struct Handshake {
  uint16_t port = 0;
  std::optional<std::string> token;  // the bearer token to use instead of ours
  bool operator==(const Handshake&) const = default;
};

// Tests one line of the core's standard output (valid UTF-8, line ending removed) and returns
// the handshake it carries, or nothing when the line is to be skipped.
std::optional<Handshake> parse_ready_line(std::string_view line);

// Carries at most one handshake from the standard-output reader to the supervisor.
class HandshakeChannel {
 public:
  // Stores the handshake (only the first counts) and wakes the receiver.
  void send(const Handshake& h);
  // The reader is done; a receiver still waiting gives up.
  void close();
  // Waits until a handshake arrives (returned), the sender closes or `deadline` passes (nothing).
  std::optional<Handshake> receive(Clock& clock, Clock::TimePoint deadline);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Handshake> value_;
  bool closed_ = false;
};

// The sending end: closes the channel when dropped.
class HandshakeSender {
 public:
  explicit HandshakeSender(std::shared_ptr<HandshakeChannel> ch) : ch_(std::move(ch)) {}
  HandshakeSender(HandshakeSender&&) = default;
  HandshakeSender& operator=(HandshakeSender&& other) {
    if (this != &other) {
      if (ch_) ch_->close();
      ch_ = std::move(other.ch_);
    }
    return *this;
  }
  ~HandshakeSender() {
    if (ch_) ch_->close();
  }
  void send(const Handshake& h) { ch_->send(h); }

 private:
  std::shared_ptr<HandshakeChannel> ch_;
};

// Longest line that is still tested as a ready line; longer lines are skipped whole, so a
// core that writes without line breaks cannot make the reader grow without bound.
inline constexpr size_t kMaxReadyLineBytes = 64 * 1024;

// Body of the standard-output reader: sends the first ready line's handshake, then reads and
// drops everything else. Ends at end of input, on a read error, or on a line (before the
// handshake) that is not valid UTF-8; closes the pipe and the sender.
void read_core_stdout(platform::PipeHandle pipe, HandshakeSender sender);

// Size above which core-stderr.log is emptied at a start (5 MiB).
inline constexpr uint64_t kCoreStderrLogLimit = 5ull * 1024 * 1024;

// Most that one run writes past the limit: the chunk that crosses it.
inline constexpr uint64_t kCoreStderrChunkBytes = 4096;

// Body of the standard-error reader: copies the pipe into `log_path` (appended to, or
// emptied first when larger than 5 MiB) until end of input. Once this run has written more
// than 5 MiB nothing more is written (the file is then over the limit and the next start
// empties it); the pipe is still read to its end. A file that cannot be opened or written
// does not stop the reading.
void copy_core_stderr(const std::filesystem::path& log_path, platform::PipeHandle pipe);

// 32 bytes from the system random source as 64 lower-case hex digits.
Result<std::string> make_core_token();

struct CoreSupervisorOptions {
  // Where the core's executable is looked for when VMR_CORE_BIN is unset; nothing when the
  // folder cannot be resolved.
  std::optional<std::filesystem::path> resource_dir;
  std::optional<std::filesystem::path> program_dir;
  platform::EnvLookup env = platform::process_env();
  std::string app_version;  // VMR_APP_VERSION handed to the core
  std::function<Result<std::string>()> make_token = make_core_token;
};

// The program's folders (resource folder, folder of the executable) and version.
CoreSupervisorOptions default_core_supervisor_options();

// VMR_CORE_BIN when set (unchecked); else the first regular file among vmr-core and
// vmr-core.exe in <resource>/vmr-core, then in <program>/vmr-core, then in <program>.
std::optional<std::filesystem::path> locate_core_executable(const CoreSupervisorOptions& options);

// The core's exit status as written in the reason line.
std::string core_exit_status_text(const platform::ExitStatus& status);

// The supervisor loop: starts the core, hands it its token, waits for its ready line,
// watches it and starts it again with back-off until the link's shutting_down flag is set
// (then the state becomes "stopped") or no executable is found ("failed").
void run_core_supervisor(std::shared_ptr<CoreLink> link, CoreSupervisorOptions options);

// Starts the thread "core-supervisor" running run_core_supervisor (detached).
Status spawn_core_supervisor(std::shared_ptr<CoreLink> link, CoreSupervisorOptions options = default_core_supervisor_options());

}  // namespace vmr
