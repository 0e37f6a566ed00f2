#pragma once
// Single running instance over a Unix socket in the abstract namespace, named after the
// application identifier and the user. The first instance listens; a later start connects,
// sends its argument list and working directory as one JSON line, and ends.
#include <atomic>
#include <thread>

#include "framework/facilities.hpp"

namespace vfw {

class SocketSingleInstance : public SingleInstance {
 public:
  // `name`: the socket's name (e.g. "com.velmora.helper"); the user id is appended.
  explicit SocketSingleInstance(std::string name);
  ~SocketSingleInstance() override;
  Result<bool> acquire(const std::vector<std::string>& argv, const std::string& cwd,
                       std::function<void(std::vector<std::string>, std::string)> on_second) override;

 private:
  void serve(std::function<void(std::vector<std::string>, std::string)> on_second);
  std::string name_;
  int listen_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace vfw
