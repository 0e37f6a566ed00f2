#pragma once
// The core link: the one record through which the program reaches the core service, and the
// core state that pages see.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/clock.hpp"
#include "common/locked.hpp"
#include "platform/child_process.hpp"
#include "platform/env.hpp"

namespace vmr {

using Json = nlohmann::ordered_json;

// Where and how to reach the core: "http://127.0.0.1:<port>" (no trailing "/") and the bearer token.
struct CoreEndpoint {
  std::string base_url;
  std::string token;  // may be empty
  bool operator==(const CoreEndpoint&) const = default;
};

enum class CorePhase : uint8_t { starting = 0, ready = 1, restarting = 2, failed = 3, stopped = 4 };

const char* core_phase_name(CorePhase phase);

struct CoreState {
  CorePhase phase = CorePhase::starting;
  uint32_t restarts = 0;               // the link's restart count when the state was set
  std::optional<std::string> message;  // shown to the user
  bool operator==(const CoreState&) const = default;
};

// Texts of the core link shown to the user.
inline constexpr const char* kCoreMissingMessage = "程序文件不完整，请重新安装Velmora";
inline constexpr const char* kCoreRestartingMessage = "后台服务意外停止，正在重新启动";

struct CoreLink {
 public:
  // `clock` drives every wait of the supervisor and the stop sequence (tests pass a clock of their own).
  explicit CoreLink(std::filesystem::path log_dir, Clock& clock = real_clock())
      : log_dir(std::move(log_dir)), clock_(&clock) {}
  CoreLink(const CoreLink&) = delete;
  CoreLink& operator=(const CoreLink&) = delete;

  const std::filesystem::path log_dir;                  // holds core-stderr.log
  Locked<std::optional<CoreEndpoint>> endpoint;           // set only while a core is ready
  Locked<CoreState> state;                                // starting, 0 restarts, no message
  Locked<std::unique_ptr<platform::ChildProcess>> child;  // the running core process
  Locked<platform::PipeHandle> child_stdin;               // our end of its standard input
  std::atomic<uint32_t> restarts{0};                    // never reset
  std::atomic<uint32_t> failed_polls{0};                // consecutive unreachable status polls
  std::atomic<bool> shutting_down{false};               // no core is started once set

  Clock& clock() const { return *clock_; }

  // Called by set_core_state after each change, outside every lock of the link. Set-up
  // installs it to emit "core://state" to every page and refresh the tray.
  void set_state_listener(std::function<void(const CoreState&)> listener);
  std::function<void(const CoreState&)> state_listener() const;

 private:
  Clock* clock_;
  mutable std::mutex listener_mu_;
  std::function<void(const CoreState&)> listener_;
};

// Stores a new state (phase, message and the link's current restart count), then calls the
// link's state listener with it.
void set_core_state(CoreLink& link, CorePhase phase, std::optional<std::string> message = std::nullopt);

// A copy of the current state.
CoreState core_state_snapshot(const CoreLink& link);

// {"phase": "<word>", "restarts": N, "message": text or null}, in that order.
Json serialize_core_state(const CoreState& state);

// A copy of the endpoint, if a core is reachable.
std::optional<CoreEndpoint> core_endpoint(const CoreLink& link);

// Process id of the running core, if any.
std::optional<int> core_child_pid(CoreLink& link);

// External core: when VMR_CORE_URL is set (as text), stores the endpoint (that value with
// every trailing "/" removed, token VMR_CORE_TOKEN or empty), sets the state ready and returns
// true; the caller then starts no supervisor. Returns false when the variable is unset.
bool connect_external_core(CoreLink& link, const platform::EnvLookup& env = platform::process_env());

}  // namespace vmr
