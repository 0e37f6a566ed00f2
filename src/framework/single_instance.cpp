#include "framework/single_instance.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/threads.hpp"
#include "framework/types.hpp"

namespace vfw {

namespace {
sockaddr_un address_for(const std::string& name, socklen_t* len) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string full = name + "." + std::to_string(::getuid());
  full = full.substr(0, sizeof(addr.sun_path) - 2);
  addr.sun_path[0] = '\0';  // abstract namespace: nothing on disk to clean up
  std::memcpy(addr.sun_path + 1, full.data(), full.size());
  *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + full.size());
  return addr;
}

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
}  // namespace

SocketSingleInstance::SocketSingleInstance(std::string name) : name_(std::move(name)) {}

SocketSingleInstance::~SocketSingleInstance() {
  stop_ = true;
  if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

Result<bool> SocketSingleInstance::acquire(const std::vector<std::string>& argv, const std::string& cwd,
                                           std::function<void(std::vector<std::string>, std::string)> on_second) {
  socklen_t len;
  sockaddr_un addr = address_for(name_, &len);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return vmr::fail_text(std::strerror(errno));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0) {
    if (::listen(fd, 8) != 0) {
      int e = errno;
      ::close(fd);
      return vmr::fail_text(std::strerror(e));
    }
    listen_fd_ = fd;
    thread_ = std::thread([this, on_second] {
      vmr::set_current_thread_name("single-instance");
      serve(on_second);
    });
    return true;
  }
  int bind_err = errno;
  ::close(fd);
  if (bind_err != EADDRINUSE) return vmr::fail_text(std::strerror(bind_err));
  // Another instance runs: hand it our command line.
  fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return vmr::fail_text(std::strerror(errno));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    int e = errno;
    ::close(fd);
    return vmr::fail_text(std::string("single instance: ") + std::strerror(e));
  }
  Json msg = {{"argv", argv}, {"cwd", cwd}};
  bool ok = send_all(fd, msg.dump(-1, ' ', true, Json::error_handler_t::replace) + "\n");
  ::close(fd);
  if (!ok) return vmr::fail_text("single instance: could not reach the running instance");
  return false;
}

void SocketSingleInstance::serve(std::function<void(std::vector<std::string>, std::string)> on_second) {
  while (!stop_) {
    int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR) continue;
      if (stop_) return;
      if (errno == EINVAL || errno == EBADF) return;
      continue;
    }
    // Only the same user can connect to our name, but a message is still outside input:
    // bounded size, bounded time, parsed strictly.
    std::string data;
    char buf[4096];
    while (data.size() < (1u << 20)) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 2000) <= 0) break;
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      data.append(buf, static_cast<size_t>(n));
      if (data.find('\n') != std::string::npos) break;
    }
    ::close(c);
    auto j = Json::parse(data, nullptr, false);
    if (j.is_discarded() || !j.is_object() || !j.contains("argv") || !j["argv"].is_array()) continue;
    std::vector<std::string> argv;
    bool ok = true;
    for (auto& a : j["argv"]) {
      if (!a.is_string()) ok = false;
      else argv.push_back(a.get<std::string>());
    }
    if (!ok) continue;
    std::string cwd = j.contains("cwd") && j["cwd"].is_string() ? j["cwd"].get<std::string>() : "";
    on_second(std::move(argv), std::move(cwd));
  }
}

}  // namespace vfw
