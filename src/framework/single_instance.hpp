#pragma once
// Single running instance over a Unix socket that only the user can reach.
//
// The socket lives in a folder of its own, `<runtime dir>/<name>/`, created with mode 0700
// and checked to belong to the user (the runtime dir is $XDG_RUNTIME_DIR, or the user's cache
// folder when that is unset). The first instance listens there; a later start connects,
// checks that the listener runs as the same user (SO_PEERCRED), sends its argument list and
// working directory as one JSON line, and ends. The listener drops any connection from
// another user, and serves connections side by side, each within a short deadline, so a
// silent or slow client never holds up a real second start.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "framework/facilities.hpp"
#include "platform/child_process.hpp"

namespace vfw {

class SocketSingleInstance : public SingleInstance {
 public:
  // `name`: the folder's name (e.g. "com.velmora.helper.<hash>"). `runtime_dir`: where that
  // folder goes; by default $XDG_RUNTIME_DIR, else $XDG_CACHE_HOME or ~/.cache.
  explicit SocketSingleInstance(std::string name, std::optional<std::filesystem::path> runtime_dir = std::nullopt);
  ~SocketSingleInstance() override;
  Result<bool> acquire(const std::vector<std::string>& argv, const std::string& cwd,
                       std::function<void(std::vector<std::string>, std::string)> on_second) override;
  // Stops listening and removes the socket.
  void release() override;

  // The socket's path (known once acquire has chosen the folder).
  const std::filesystem::path& socket_path() const { return socket_path_; }

  // How long one connection may take to deliver its line.
  static constexpr std::chrono::milliseconds kClientDeadline{2000};
  // Connections served at once; more are closed at once.
  static constexpr size_t kMaxClients = 32;

 private:
  Result<std::filesystem::path> prepare_folder() const;
  void serve(std::function<void(std::vector<std::string>, std::string)> on_second);

  std::string name_;
  std::optional<std::filesystem::path> runtime_dir_;
  std::filesystem::path socket_path_;
  vmr::platform::PipeHandle listen_fd_;
  vmr::platform::PipeHandle wake_read_, wake_write_;  // wakes the listener to stop
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace vfw
