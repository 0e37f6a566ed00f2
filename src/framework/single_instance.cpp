/*
 * Decides whether a process is the first of its user, and carries a later start's arguments to
 * that first one. Acquiring first prepares a private folder, then tries to connect to the socket
 * in it: a connection means handing over and returning false, no listener means binding the socket
 * and starting the serving thread. That thread polls a wake pipe, the listening socket and its
 * clients, and passes each complete message to the callback on its own thread. The handles it
 * polls are stored before it starts and closed after it is joined, which is why release stops,
 * wakes, joins and then closes.
 */
#include "framework/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/diag.hpp"
#include "common/threads.hpp"
#include "framework/types.hpp"

namespace vfw {

namespace {

using vmr::platform::PipeHandle;
using Clock = std::chrono::steady_clock;

std::string errno_text(int e) { return std::strerror(e); }

// The structure starts zeroed, so the byte after the copied path is already the terminator that
// `len` counts. With a 30-byte path, `len` is the offset of sun_path plus 31.
Result<sockaddr_un> address_of(const std::filesystem::path& path, socklen_t* len) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string p = path.string();
  // Equality is refused too, because a path that fills sun_path exactly leaves no room for the
  // terminator.
  if (p.size() >= sizeof(addr.sun_path))
    return vmr::fail_text("single instance: the socket path is too long: " + p);
  std::memcpy(addr.sun_path, p.data(), p.size());
  *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + p.size() + 1);
  return addr;
}

// The user id of the process at the other end of a connected socket.
std::optional<uid_t> peer_uid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return cred.uid;
}

// A stream socket may take only part of the data, so the loop goes on from `off`. MSG_NOSIGNAL
// makes a closed peer an error return instead of a SIGPIPE that would end the process.
bool send_all(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// A variable that is unset, empty or relative is passed over: XDG_RUNTIME_DIR=run falls through to
// XDG_CACHE_HOME. The last resort is shared between users, so prepare_folder's ownership check
// matters there.
std::filesystem::path default_runtime_dir() {
  if (const char* d = std::getenv("XDG_RUNTIME_DIR"); d && *d == '/') return d;
  if (const char* c = std::getenv("XDG_CACHE_HOME"); c && *c == '/') return c;
  if (const char* h = std::getenv("HOME"); h && *h == '/') return std::filesystem::path(h) / ".cache";
  return std::filesystem::path("/tmp");
}

// One client of the listener: what it sent so far and until when it may send.
struct Client {
  PipeHandle fd;
  std::string data;
  // Set once on accept and not extended by arriving data, so sending slowly buys no extra time.
  Clock::time_point deadline;
};

// The argument list and folder of a complete message, or nothing for a malformed one.
std::optional<std::pair<std::vector<std::string>, std::string>> parse_message(const std::string& data) {
  // With exceptions turned off, bad JSON yields a discarded value. One element of argv that is not
  // a string rejects the whole message, while a missing or non-string cwd just becomes empty.
  auto j = Json::parse(data, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("argv") || !j["argv"].is_array()) return std::nullopt;
  std::vector<std::string> argv;
  for (auto& a : j["argv"]) {
    if (!a.is_string()) return std::nullopt;
    argv.push_back(a.get<std::string>());
  }
  std::string cwd = j.contains("cwd") && j["cwd"].is_string() ? j["cwd"].get<std::string>() : "";
  return std::make_pair(std::move(argv), std::move(cwd));
}

}  // namespace

SocketSingleInstance::SocketSingleInstance(std::string name, std::optional<std::filesystem::path> runtime_dir)
    : name_(std::move(name)), runtime_dir_(std::move(runtime_dir)) {}

SocketSingleInstance::~SocketSingleInstance() { release(); }

// Must not be called from the on_second callback: that runs on the thread joined here. The stop
// flag is set before the wake byte, so the woken loop sees it.
void SocketSingleInstance::release() {
  stop_ = true;
  if (wake_write_.valid()) (void)wake_write_.write_all("x");
  if (thread_.joinable()) thread_.join();
  // A start that handed over also has socket_path_ set but no listening descriptor; without the
  // first test it would delete the running instance's socket.
  if (listen_fd_.valid() && !socket_path_.empty()) ::unlink(socket_path_.c_str());
  listen_fd_.close();
}

Result<std::filesystem::path> SocketSingleInstance::prepare_folder() const {
  const std::filesystem::path base = runtime_dir_ ? *runtime_dir_ : default_runtime_dir();
  const std::filesystem::path folder = base / name_;
  std::error_code ec;
  // An error here is ignored because the mkdir that follows then fails and reports it.
  std::filesystem::create_directories(base, ec);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return vmr::fail_text("single instance: cannot create " + folder.string() + ": " + errno_text(errno));
  // The folder must be a real folder of this user that nobody else can enter: then nobody
  // else can put a socket where we look for one, nor reach ours.
  struct stat st{};
  // lstat does not follow a symbolic link, so a link put in the folder's place fails the directory
  // test below.
  if (::lstat(folder.c_str(), &st) != 0)
    return vmr::fail_text("single instance: cannot inspect " + folder.string() + ": " + errno_text(errno));
  if (!S_ISDIR(st.st_mode)) return vmr::fail_text("single instance: " + folder.string() + " is not a folder");
  if (st.st_uid != ::geteuid())
    return vmr::fail_text("single instance: " + folder.string() + " belongs to user " + std::to_string(st.st_uid));
  // 0077 selects the group and other bits: an existing folder with mode 0755 gives 0055 and is
  // narrowed, one with 0700 gives 0 and is left alone.
  if ((st.st_mode & 0077) != 0 && ::chmod(folder.c_str(), 0700) != 0)
    return vmr::fail_text("single instance: cannot restrict " + folder.string() + ": " + errno_text(errno));
  return folder / "instance.sock";
}

// True means this process is now the instance and serves later starts; false means the arguments
// were sent to a running one. No reply is awaited, so false does not say they were acted on.
Result<bool> SocketSingleInstance::acquire(const std::vector<std::string>& argv, const std::string& cwd,
                                           std::function<void(std::vector<std::string>, std::string)> on_second) {
  auto path = prepare_folder();
  if (!path) return vmr::fail(path.error());
  socket_path_ = *path;
  socklen_t len = 0;
  auto addr = address_of(socket_path_, &len);
  if (!addr) return vmr::fail(addr.error());

  // Two starts at the same moment may both find no listener; the loser of the bind tries again.
  for (int attempt = 0; attempt < 5; ++attempt) {
    PipeHandle client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!client.valid()) return vmr::fail_text("single instance: " + errno_text(errno));
    if (::connect(client.native(), reinterpret_cast<const sockaddr*>(&*addr), len) == 0) {
      // Someone listens: hand over only to a process of this user.
      auto uid = peer_uid(client.native());
      if (!uid || *uid != ::geteuid())
        return vmr::fail_text("single instance: the socket at " + socket_path_.string() + " is held by user " +
                              (uid ? std::to_string(*uid) : std::string("?")) + "; nothing was handed over");
      // The dump escapes line breaks inside strings, so the newline added at the end is the only
      // raw one and marks the end of the message. Arguments that are not valid UTF-8 get
      // replacement characters instead of making the dump throw.
      Json msg = {{"argv", argv}, {"cwd", cwd}};
      if (!send_all(client.native(), msg.dump(-1, ' ', true, Json::error_handler_t::replace) + "\n"))
        return vmr::fail_text("single instance: could not reach the running instance");
      return false;
    }
    const int connect_err = errno;
    // ECONNREFUSED means a socket file exists but nobody accepts on it, ENOENT that there is no
    // file; both lead on to binding.
    if (connect_err != ECONNREFUSED && connect_err != ENOENT)
      return vmr::fail_text("single instance: " + errno_text(connect_err));
    // Nobody listens: a socket left by an instance that ended goes, then we listen.
    if (connect_err == ECONNREFUSED) ::unlink(socket_path_.c_str());
    PipeHandle server(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!server.valid()) return vmr::fail_text("single instance: " + errno_text(errno));
    if (::bind(server.native(), reinterpret_cast<const sockaddr*>(&*addr), len) != 0) {
      // Another start bound first; the next round tries to connect to it.
      if (errno == EADDRINUSE) continue;
      return vmr::fail_text("single instance: " + errno_text(errno));
    }
    ::chmod(socket_path_.c_str(), 0600);
    if (::listen(server.native(), 16) != 0) return vmr::fail_text("single instance: " + errno_text(errno));
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return vmr::fail_text("single instance: " + errno_text(errno));
    wake_read_ = PipeHandle(wake[0]);
    wake_write_ = PipeHandle(wake[1]);
    listen_fd_ = std::move(server);
    thread_ = std::thread([this, on_second] {
      vmr::set_current_thread_name("single-instance");
      serve(on_second);
    });
    return true;
  }
  return vmr::fail_text("single instance: another start keeps taking the socket");
}

// A long-running on_second delays all other clients, since it is called from this loop.
void SocketSingleInstance::serve(std::function<void(std::vector<std::string>, std::string)> on_second) {
  std::vector<Client> clients;
  const uid_t me = ::geteuid();
  while (!stop_) {
    std::vector<pollfd> fds;
    fds.push_back({wake_read_.native(), POLLIN, 0});
    fds.push_back({listen_fd_.native(), POLLIN, 0});
    for (auto& c : clients) fds.push_back({c.fd.native(), POLLIN, 0});
    int timeout = -1;
    const auto now = Clock::now();
    for (auto& c : clients) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(c.deadline - now).count();
      // The cast drops fractions of a millisecond, so one is added to avoid waking just before the
      // deadline: 1999.6 ms left becomes 1999, then 2000. A deadline already past gives 1. With no
      // clients the timeout stays -1 and poll waits for an event.
      int ms = static_cast<int>(std::max<int64_t>(0, left)) + 1;
      if (timeout < 0 || ms < timeout) timeout = ms;
    }
    int n = ::poll(fds.data(), fds.size(), timeout);
    // An interrupted poll goes on with n at -1: the result flags are skipped, but deadlines are
    // still checked.
    if (n < 0 && errno != EINTR) return;
    if (stop_) return;

    // Clients first (their indexes match the poll list), then new connections.
    std::vector<Client> still;
    // Entries 0 and 1 of the poll list are the wake pipe and the listener, hence i + 2. Survivors
    // move to a second list because erasing in place would shift the indexes.
    for (size_t i = 0; i < clients.size(); ++i) {
      Client& c = clients[i];
      bool done = false;
      if (n > 0 && (fds[i + 2].revents & (POLLIN | POLLHUP | POLLERR))) {
        char buf[4096];
        // At most 4096 bytes are read per round; poll reports the remainder again, so 10000
        // waiting bytes take three rounds.
        ssize_t got = ::recv(c.fd.native(), buf, sizeof buf, MSG_DONTWAIT);
        if (got > 0) c.data.append(buf, static_cast<size_t>(got));
        const bool line = c.data.find('\n') != std::string::npos;
        // A message ends at its first newline, at end of stream, or once 1 MiB has gathered.
        // Without a newline the whole buffer is parsed, so a sender that closes after complete
        // JSON is still heard; anything after the newline is ignored.
        if (got == 0 || line || c.data.size() >= (1u << 20)) {
          done = true;
          if (auto msg = parse_message(c.data.substr(0, c.data.find('\n'))))
            on_second(std::move(msg->first), std::move(msg->second));
        } else if (got < 0 && errno != EAGAIN && errno != EINTR) {
          done = true;
        }
      }
      if (!done && Clock::now() >= c.deadline) done = true;  // silent or slow: dropped
      if (!done) still.push_back(std::move(c));
    }
    clients = std::move(still);

    // Accepting comes last because a new client has no entry in this round's poll list. One is
    // taken per round; others wait in the backlog and make the next poll return at once.
    if (n > 0 && (fds[1].revents & POLLIN)) {
      PipeHandle c(::accept4(listen_fd_.native(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!c.valid()) continue;
      auto uid = peer_uid(c.native());
      if (!uid || *uid != me) {
        vmr::shell_log("单实例通道拒绝了另一个用户的连接（uid " + (uid ? std::to_string(*uid) : std::string("?")) + "）");
        continue;
      }
      if (clients.size() >= kMaxClients) continue;
      clients.push_back(Client{std::move(c), {}, Clock::now() + kClientDeadline});
    }
  }
}

}  // namespace vfw
