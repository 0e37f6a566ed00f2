#pragma once
// Updates: the update channel, the manifest address per channel, one check (`build_updater`),
// the pending update, the commands check_update, pending_update, install_update and
// set_update_channel, and the background check (first after 60 s, then 21600 s after the end
// of each check; one desktop notification per new version).
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/command.hpp"
#include "common/result.hpp"
#include "common/slots.hpp"
#include "framework/app.hpp"
#include "framework/updater.hpp"
#include "state/update_records.hpp"

namespace vmr {

inline constexpr const char* kUpdateAddressInvalid = "更新地址无效";
inline constexpr const char* kUpdaterNotBuilt = "没能检查更新";
inline constexpr const char* kUpdateCheckFailed = "没能检查更新，请检查网络后重试";
inline constexpr const char* kNoPendingUpdate = "请先检查更新";
inline constexpr const char* kUpdateInstallFailed = "更新没有完成，请稍后再试";
inline constexpr const char* kInvalidUpdateChannel = "无效的更新渠道";

// "新版本 {version} 可以更新了，在「这台电脑 → 设置」里更新。"
std::string update_toast_text(const std::string& version);

// UpdateInfo: {"version": text, "notes": text or null}, in that order.
vfw::Json update_info(const PendingUpdate& update);

// The configured endpoint's scheme, host and port with the path "/desktop/{channel}/latest.json".
// The channel goes in as one path segment (characters outside letters, digits and "-._~" are
// percent-encoded). An error when the endpoint does not parse as an http(s) address.
Result<std::string> manifest_address(const std::string& configured_endpoint, const std::string& channel);

// What the updates area asks of the exit paths beside it; filled by `fill_area_hooks` in
// app/wiring.cpp.
struct UpdateHooks {
  static constexpr const char* kName = "UpdateHooks";
  // Run by the updater just before the installed files are replaced (the exit work).
  Slot<void(vfw::AppHandle)> before_exit{"before_exit"};
};

// What the area takes from its surroundings; tests replace parts of it.
struct UpdateEnv {
  std::function<Result<vfw::InstallLocation>()> location = vfw::running_install_location;
  vfw::StartFn start;  // unset: the updater's own (the new program confirms, then this process ends)
  vfw::RestartFn restart = vfw::exec_program;
  std::chrono::milliseconds first_wait{60'000};
  std::chrono::milliseconds period{21'600'000};
  // In place of the configuration's endpoint and key (test programs that run the real
  // companion against the simulated update server); unset in the program.
  std::optional<std::string> endpoint;
  std::optional<std::string> pubkey;
  uint64_t max_package_bytes = 512ull << 20;
  std::chrono::seconds stall_timeout{60};
  std::chrono::seconds download_timeout = vfw::kPackageDownloadLimit;
};
UpdateEnv& update_env();

// One check for the channel in the settings. Errors are the user's texts (kUpdateAddressInvalid,
// kUpdaterNotBuilt, kUpdateCheckFailed). Blocking.
Result<std::optional<PendingUpdate>, std::string> build_updater(vfw::App& app);

// Downloads, verifies and installs the update, then starts the new program with the arguments
// this one was started with; asked for from a window, without "--hidden", so that the program
// comes back with its window. Blocking; answers only on failure or when the start function
// returns.
Status install_pending(vfw::AppHandle app, const PendingUpdate& update, bool from_window);

// The area's commands: check_update and install_update (asynchronous, they start tasks),
// pending_update and set_update_channel.
std::vector<CommandEntry> updates_commands();

// Settles what an earlier installation left in the install folder (remove_update_leftovers),
// on the calling thread: an installation cut short, or whose new program never confirmed its
// start, gets its old files back. When that undid the installation of the program now running,
// the old program is started in its place (UpdateEnv::restart) with the arguments after the
// program in `launch_args`; should that fail, this one goes on, with a line. Set-up runs it
// before anything of the install folder is run or read (the core among them).
void settle_earlier_installation(const std::vector<std::string>& launch_args);

// The background task, started once by set-up on the runtime; it ends only with the
// application. The task works with a copy of update_env() as it is when the task starts.
void spawn_update_task(vfw::AppHandle app);

}  // namespace vmr
