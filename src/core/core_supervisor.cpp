#include "core/core_supervisor.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <system_error>

#include "common/diag.hpp"
#include "common/threads.hpp"
#include "common/unique_fd.hpp"
#include "core/core_client.hpp"
#include "platform/known_folders.hpp"
#include "platform/random.hpp"
#include "platform/utf8.hpp"

#ifndef VMR_VERSION
#define VMR_VERSION "0.0.0"
#endif

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace vmr {

namespace {

constexpr std::string_view kReadyPrefix = "VMR-CORE-READY";
constexpr auto kReadyWait = 45s;
constexpr auto kWatchInterval = 500ms;
// Longest single wait on the core's process descriptor before looking again.
constexpr auto kExitWaitLimit = std::chrono::hours(1);
constexpr auto kLongRun = 120s;
constexpr uint32_t kMaxBackoffSecs = 60;

}  // namespace

// ---- ready line ---------------------------------------------------------------------------

std::optional<Handshake> parse_ready_line(std::string_view line) {
  std::string_view text = platform::trim_unicode_space(line);
  if (text.size() >= kReadyPrefix.size() && text.substr(0, kReadyPrefix.size()) == kReadyPrefix) {
    text = platform::trim_unicode_space(text.substr(kReadyPrefix.size()));
  }
  if (text.empty() || text.front() != '{') return std::nullopt;

  // The handshake's own members must not be given twice; other members are not looked at.
  bool duplicate = false;
  std::set<std::string> seen;
  nlohmann::json::parser_callback_t cb = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    if (event == nlohmann::json::parse_event_t::key && depth == 1 && parsed.is_string()) {
      const auto& key = parsed.get_ref<const std::string&>();
      if ((key == "port" || key == "token") && !seen.insert(key).second) duplicate = true;
    }
    return true;
  };
  nlohmann::json value = nlohmann::json::parse(text, cb, /*allow_exceptions=*/false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;

  if (auto ev = value.find("event"); ev != value.end() && ev->is_string() && ev->get_ref<const std::string&>() != "ready") {
    return std::nullopt;
  }
  if (duplicate) return std::nullopt;

  Handshake h;
  auto port = value.find("port");
  if (port == value.end()) return std::nullopt;
  if (port->is_number_unsigned()) {
    const auto p = port->get<uint64_t>();
    if (p > 65535) return std::nullopt;
    h.port = static_cast<uint16_t>(p);
  } else if (port->is_number_integer()) {
    const auto p = port->get<int64_t>();
    if (p < 0 || p > 65535) return std::nullopt;
    h.port = static_cast<uint16_t>(p);
  } else {
    return std::nullopt;
  }
  if (auto tok = value.find("token"); tok != value.end() && !tok->is_null()) {
    if (!tok->is_string()) return std::nullopt;
    h.token = tok->get<std::string>();
  }
  return h;
}

void HandshakeChannel::send(const Handshake& h) {
  {
    std::lock_guard lk(mu_);
    if (!value_) value_ = h;
  }
  cv_.notify_all();
}

void HandshakeChannel::close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

std::optional<Handshake> HandshakeChannel::receive(Clock& clock, Clock::TimePoint deadline) {
  std::unique_lock lk(mu_);
  clock.wait_until(lk, cv_, deadline, [&] { return value_.has_value() || closed_; });
  return value_;
}

void read_core_stdout(platform::PipeHandle pipe, HandshakeSender sender) {
  char buf[8192];
  std::string line;
  bool overlong = false;  // the current line passed kMaxReadyLineBytes and is being skipped
  bool sent = false;

  // Returns false when the reader must end (a line that is not valid UTF-8).
  auto test_line = [&](std::string& l) -> bool {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    if (!platform::is_valid_utf8(l)) return false;
    if (auto h = parse_ready_line(l)) {
      sender.send(*h);
      sent = true;
    }
    return true;
  };

  for (;;) {
    auto n = pipe.read(buf, sizeof buf);
    if (!n || *n == 0) break;
    if (sent) continue;  // after the handshake, output is read and dropped unseen
    std::string_view chunk(buf, *n);
    bool stop = false;
    while (!chunk.empty() && !sent) {
      const size_t nl = chunk.find('\n');
      const std::string_view part = chunk.substr(0, nl);
      if (!overlong) {
        if (line.size() + part.size() > kMaxReadyLineBytes) {
          overlong = true;
          line.clear();
          line.shrink_to_fit();
        } else {
          line.append(part);
        }
      }
      if (nl == std::string_view::npos) break;
      chunk.remove_prefix(nl + 1);
      if (!overlong && !test_line(line)) {
        stop = true;
        break;
      }
      overlong = false;
      line.clear();
    }
    if (stop) break;
  }
  // A last line without a line feed still counts.
  if (!sent && !overlong && !line.empty()) (void)test_line(line);
  pipe.close();
}

// ---- standard error log -------------------------------------------------------------------

void copy_core_stderr(const fs::path& log_path, platform::PipeHandle pipe) {
  std::error_code ec;
  const auto size = fs::file_size(log_path, ec);
  int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC;
  if (!ec && size > kCoreStderrLogLimit) flags |= O_TRUNC;
  UniqueFd fd(::open(log_path.c_str(), flags, 0644));
  // What this run has added: the limit applies during the run as well, so a core that floods
  // its standard error cannot fill the disk. The chunk that passes the limit is the last one
  // written; the file is then over the limit, so the next start empties it. (A file kept at
  // the start holds at most the limit, so it never grows past twice the limit and a chunk.)
  uint64_t written = 0;

  char buf[kCoreStderrChunkBytes];
  for (;;) {
    auto n = pipe.read(buf, sizeof buf);
    if (!n || *n == 0) break;
    if (!fd.valid()) continue;  // the pipe is still drained, so the core never blocks on it
    const char* p = buf;
    size_t left = *n;
    while (left > 0) {
      const ssize_t w = ::write(fd.get(), p, left);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;  // write errors are ignored
      p += w;
      left -= static_cast<size_t>(w);
      written += static_cast<uint64_t>(w);
    }
    if (written > kCoreStderrLogLimit) {
      fd.reset();
      core_log("core-stderr.log 本次已写入超过 " + std::to_string(kCoreStderrLogLimit) + " 字节，不再写入，下次启动时清空");
    }
  }
  fd.reset();
  pipe.close();
}

// ---- token, executable, exit status -------------------------------------------------------

Result<std::string> make_core_token() {
  auto bytes = platform::random_bytes(32);
  if (!bytes) return fail(bytes.error());
  static const char* digits = "0123456789abcdef";
  std::string token;
  token.reserve(64);
  for (uint8_t b : *bytes) {
    token.push_back(digits[b >> 4]);
    token.push_back(digits[b & 0x0F]);
  }
  return token;
}

CoreSupervisorOptions default_core_supervisor_options() {
  CoreSupervisorOptions o;
  const auto& folders = platform::system_known_folders();
  if (auto r = folders.resource_dir()) o.resource_dir = *r;
  if (auto p = folders.program_dir()) o.program_dir = *p;
  o.app_version = VMR_VERSION;
  return o;
}

std::optional<fs::path> locate_core_executable(const CoreSupervisorOptions& options) {
  if (auto bin = options.env("VMR_CORE_BIN")) return fs::path(*bin);
  // The core is installed in a vmr-core folder (in the resources or beside the program), or
  // straight beside the program.
  std::vector<fs::path> places;
  if (options.resource_dir) places.push_back(*options.resource_dir / "vmr-core");
  if (options.program_dir) {
    places.push_back(*options.program_dir / "vmr-core");
    places.push_back(*options.program_dir);
  }
  std::vector<fs::path> candidates;
  for (const auto& dir : places) {
    candidates.push_back(dir / "vmr-core");
    candidates.push_back(dir / "vmr-core.exe");
  }
  for (const auto& c : candidates) {
    std::error_code ec;
    if (fs::is_regular_file(c, ec)) return c;
  }
  return std::nullopt;
}

std::string core_exit_status_text(const platform::ExitStatus& status) {
  return platform::describe_exit_status(status);
}

// ---- supervisor ---------------------------------------------------------------------------

namespace {

// The core's command line and environment: "serve --token-stdin", "--api-base" when
// VMR_API_BASE is set, and VMR_APP_VERSION.
platform::SpawnRequest core_spawn_request(const fs::path& exe, const CoreSupervisorOptions& options) {
  platform::SpawnRequest req;
  req.program = exe.string();
  req.args = {"serve", "--token-stdin"};
  if (auto api = options.env("VMR_API_BASE")) {
    req.args.push_back("--api-base");
    req.args.push_back(*api);
  }
  req.env_add = {{"VMR_APP_VERSION", options.app_version}};
  return req;
}

// The core's standard input and the child go into the link, where the stop sequence finds them.
void keep_in_link(CoreLink& link, std::unique_ptr<platform::ChildProcess> child) {
  {
    auto in = link.child_stdin.lock();
    *in = child->take_stdin();
  }
  auto slot = link.child.lock();
  *slot = std::move(child);  // an earlier child left there is terminated and reaped
}

// The two unnamed reader threads: standard error into core-stderr.log, standard output to the
// ready line's channel. The reason line's text when one cannot start.
std::optional<std::string> start_readers(CoreLink& link, platform::PipeHandle out, platform::PipeHandle err,
                                         const std::shared_ptr<HandshakeChannel>& channel) {
  const fs::path log_path = link.log_dir / "core-stderr.log";
  auto err_holder = std::make_shared<platform::PipeHandle>(std::move(err));
  if (auto s = spawn_thread("", [log_path, err_holder] { copy_core_stderr(log_path, std::move(*err_holder)); }); !s)
    return "启动失败：" + s.error().text();

  auto out_holder = std::make_shared<platform::PipeHandle>(std::move(out));
  auto sender_holder = std::make_shared<std::optional<HandshakeSender>>(HandshakeSender(channel));
  if (auto s = spawn_thread("", [out_holder, sender_holder] {
        read_core_stdout(std::move(*out_holder), std::move(**sender_holder));
        sender_holder->reset();
      });
      !s) {
    sender_holder->reset();
    return "启动失败：" + s.error().text();
  }
  // The thread holds the only sender now (closing it closes the channel).
  return std::nullopt;
}

// Watches the ready core until it has gone: its exit status as the reason line's text, or
// nothing when it was taken away by release_core_process.
std::optional<std::string> watch_core(CoreLink& link) {
  Clock& clock = link.clock();
  for (;;) {
    UniqueFd exit_fd;
    {
      auto slot = link.child.lock();
      if (!*slot) return std::nullopt;
      auto status = (*slot)->try_wait();
      if (!status) return status.error().text();
      if (status->has_value()) {
        const std::string text = core_exit_status_text(**status);
        slot->reset();
        {
          auto in = link.child_stdin.lock();
          in->close();
        }
        return "进程退出：" + text;
      }
      exit_fd = UniqueFd::dup_of((*slot)->exit_fd());
    }
    // Sleeps until the core ends (whoever ends it); without a process descriptor, looks again
    // every half second.
    if (exit_fd.valid()) (void)clock.wait_readable(exit_fd.get(), kExitWaitLimit);
    else clock.sleep_for(kWatchInterval);
  }
}

// One start of the core, steps "make the token" to "the core has gone". Returns the reason
// line's text, or nothing when the core was taken away by release_core_process.
std::optional<std::string> run_core_once(CoreLink& link, const fs::path& exe, const CoreSupervisorOptions& options) {
  Clock& clock = link.clock();

  auto token = options.make_token();
  if (!token) return std::string("系统随机数不可用");
  {
    std::error_code ec;
    fs::create_directories(link.log_dir, ec);  // a failure only loses the log
  }

  const platform::SpawnRequest req = core_spawn_request(exe, options);
  // A stop that began since the last check: start nothing.
  if (link.shutting_down.load()) return std::nullopt;
  auto spawned = platform::ChildProcess::spawn(req);
  if (!spawned) return "启动失败：" + spawned.error().text();
  std::unique_ptr<platform::ChildProcess> child = std::move(*spawned);

  const std::string token_line = Json{{"token", *token}}.dump() + "\n";
  if (auto w = child->write_stdin(token_line); !w) {
    child->release();  // terminates, waits and closes the pipe ends
    return "交令牌失败：" + w.error().text();
  }

  platform::PipeHandle out = child->take_stdout();
  platform::PipeHandle err = child->take_stderr();
  keep_in_link(link, std::move(child));
  // The stop sequence sets the flag before it looks for a child: either it found this one,
  // or the flag is visible here and the core is ended at once instead of waiting 45 s.
  if (link.shutting_down.load()) {
    release_core_process(link);
    return std::nullopt;
  }

  auto channel = std::make_shared<HandshakeChannel>();
  if (auto failed = start_readers(link, std::move(out), std::move(err), channel)) {
    release_core_process(link);
    return failed;
  }
  auto handshake = channel->receive(clock, clock.now() + kReadyWait);
  if (!handshake) {
    release_core_process(link);
    return std::string("等待就绪超时");
  }

  {
    auto ep = link.endpoint.lock();
    *ep = CoreEndpoint{"http://127.0.0.1:" + std::to_string(handshake->port), handshake->token.value_or(*token)};
  }
  link.failed_polls.store(0);
  set_core_state(link, CorePhase::ready);
  return watch_core(link);
}

}  // namespace

void run_core_supervisor(std::shared_ptr<CoreLink> link_ptr, CoreSupervisorOptions options) {
  CoreLink& link = *link_ptr;
  Clock& clock = link.clock();
  if (link.shutting_down.load()) return;
  uint32_t delay = 1;
  for (;;) {
    auto exe = locate_core_executable(options);
    if (!exe) {
      set_core_state(link, CorePhase::failed, std::string(kCoreMissingMessage));
      return;
    }
    const auto started = clock.now();
    set_core_state(link, link.restarts.load() > 0 ? CorePhase::restarting : CorePhase::starting);

    auto reason = run_core_once(link, *exe, options);

    if (reason) core_log(*reason);
    {
      auto ep = link.endpoint.lock();
      ep->reset();
    }
    if (link.shutting_down.load()) {
      set_core_state(link, CorePhase::stopped);
      return;
    }
    if (clock.now() - started > kLongRun) delay = 1;
    const uint32_t n = link.restarts.fetch_add(1) + 1;
    set_core_state(link, CorePhase::restarting, std::string(kCoreRestartingMessage));
    core_log("第 " + std::to_string(n) + " 次重启，" + std::to_string(delay) + "s 后");
    clock.sleep_for(std::chrono::seconds(delay));
    delay = std::min(delay * 2, kMaxBackoffSecs);
    if (link.shutting_down.load()) return;
  }
}

Status spawn_core_supervisor(std::shared_ptr<CoreLink> link, CoreSupervisorOptions options) {
  return spawn_thread("core-supervisor", [link = std::move(link), options = std::move(options)]() mutable {
    run_core_supervisor(std::move(link), std::move(options));
  });
}

}  // namespace vmr
