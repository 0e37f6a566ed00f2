#pragma once
// The updater facility: reads a release manifest, and installs a signed ZIP package's files into
// the folder that holds the program, then restarts the program.
//
//   check    GET the manifest (the program's HTTP client, platform/http_client.hpp; the
//            system's proxy settings from the environment are followed), read it
//            (update_rules.hpp) for this machine's target
//   install  take the install folder's lock (another installation into the folder under way:
//            refused with that reason, and nothing is fetched), settle what an installation that
//            ended without a word left there (as remove_update_leftovers does), download the
//            package (size- and time-limited) into a file in a working folder
//            inside the install folder, verify its minisign signature with the configured key
//            (no key: nothing installs) and unpack it from that file beside it (no entry may
//            leave that folder: no "..", no absolute names, no links), so that the memory an
//            installation needs does not grow with the package; check that the program is in it, keep a hard link to every file
//            it replaces, run the before-exit hook, rename each of the package's files over its
//            old copy (the program last), and start the new program. Only the package's own
//            files are replaced or added: whatever else the folder holds (it may be ~/.local/bin)
//            is never touched. Every failure before the hook leaves the folder exactly as it was.
//            The installation counts as done only once the new program has confirmed that it
//            started (confirm_started, at the end of its set-up): until then this process waits
//            for it and keeps the old copies. A failed move, or a new program that cannot start,
//            ends before confirming or does not confirm in time (it is then ended), puts every
//            old copy back, removes what the package added and starts the old program again.
//            The new program also records its confirmation in the working folder, so that a
//            later start can tell a confirmed installation from one whose installing process
//            was killed while it waited. The install folder's lock is held from before the
//            working folder exists until the word or the undo; settling
//            (remove_update_leftovers) leaves the folder alone while it is held.
//
// The pieces: update_fetch (the manifest and package requests), update_archive.cpp (unpacking),
// install_plan (the working folder, the plan, moving in and undoing, settling) and
// start_confirmation.cpp (starting a program and its word that it started); updater.cpp composes
// them.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "framework/types.hpp"
#include "framework/update_rules.hpp"

namespace vfw {

// The package target of this machine, as manifests name it.
inline constexpr const char* kUpdateTarget = "linux-x86_64";

// How long the package download may take in all: a server that keeps the download moving a few
// bytes at a time must not keep the installation busy for days.
inline constexpr std::chrono::seconds kPackageDownloadLimit{30 * 60};

// Where the running program is installed: the folder that holds its executable and the
// executable's name in it.
struct InstallLocation {
  std::filesystem::path dir;
  std::filesystem::path program;  // relative to dir
};
// From /proc/self/exe; an error when it cannot be read.
Result<InstallLocation> running_install_location();

// How long a new program has to confirm its start before the installation is undone.
inline constexpr std::chrono::seconds kStartConfirmLimit{60};
// In a program the updater starts: the environment variable that names the descriptor of the
// confirmation channel, and the one that names the folder where the program records its
// confirmation as well (the installation's working folder).
inline constexpr const char* kStartConfirmEnv = "VFW_UPDATE_CONFIRM_FD";
inline constexpr const char* kStartConfirmFolderEnv = "VFW_UPDATE_CONFIRM_DIR";

// Replaces the process with `program` and the arguments (program path first); answers only on
// failure. Only the standard descriptors go over to the program, whatever else this process has
// open without close-on-exec.
using RestartFn = std::function<Status(const std::filesystem::path& program, const std::vector<std::string>& argv)>;
Status exec_program(const std::filesystem::path& program, const std::vector<std::string>& argv);

// Starts `program` with the arguments (program path first) as a child in a process group of its
// own, with the standard descriptors and the confirmation channel (descriptor 3, named in
// kStartConfirmEnv) and nothing else open, default signal handling and an empty signal mask, and
// waits for it to confirm its start. With a `record_folder`, the program is told (in
// kStartConfirmFolderEnv) to record its confirmation there too. Success: it confirmed, and it
// runs on. An error when it could not be started, ended before confirming, or did not confirm
// within `limit`; it has then been ended (what it started in its group with it) and reaped.
using StartFn = RestartFn;  // answers once the program has confirmed (success) or will not
Status start_confirmed(const std::filesystem::path& program, const std::vector<std::string>& argv,
                       std::chrono::milliseconds limit, const std::filesystem::path& record_folder = {});

// The started program's side of the confirmation. take_start_confirmation takes the channel and
// the record's folder out of the environment and keeps the channel close-on-exec, so that nothing
// the program starts inherits them; call it first thing, before any other thread runs.
// confirm_started then says that the program has started: it writes the record (a file
// "confirmed" in that folder), then sends the word and closes the channel. Both do nothing in a
// program that no updater started, and confirm_started does nothing the second time.
void take_start_confirmation();
void confirm_started();

struct UpdaterOptions {
  std::string manifest_url;
  std::string pubkey;            // Base64 text of a minisign public key file; empty: none
  std::string current_version;   // a semantic version
  std::string target = kUpdateTarget;
  std::string user_agent;
  InstallLocation location;
  std::vector<std::string> restart_args;  // arguments after the program path
  std::function<void()> before_exit;      // run just before the installed files are replaced
  // Starts the new program and answers once it has confirmed its start. Unset: start_confirmed
  // with `confirm_timeout`, and once it has confirmed this process ends (exit code 0); a test's
  // function comes back instead.
  StartFn start;
  std::chrono::milliseconds confirm_timeout{kStartConfirmLimit};
  // Starts the old program again after an undo.
  RestartFn restart = exec_program;

  std::chrono::seconds connect_timeout{30};
  std::chrono::seconds manifest_timeout{60};
  std::chrono::seconds stall_timeout{60};  // a download that moves no byte for this long fails
  std::chrono::seconds download_timeout{kPackageDownloadLimit};  // the whole package download
  uint64_t max_manifest_bytes = 1u << 20;
  uint64_t max_package_bytes = 512ull << 20;
  uint64_t max_unpacked_bytes = 2ull << 30;
  uint64_t max_entries = 50000;
};

class Updater {
 public:
  // Fails when the options cannot work: an empty manifest address or a running version that is
  // not a semantic version.
  static Result<Updater> build(UpdaterOptions options);

  // A newer release with its package entry, or none. Errors are texts for diagnostics.
  Result<std::optional<ReleaseEntry>> check() const;

  // Downloads, verifies and installs the release, then starts the new program. Answers only when
  // the start function returns (a test's) or on failure; a failure leaves the installed files as
  // they were. A failure after `before_exit` has run restarts the old program once its files are
  // back.
  Status install(const ReleaseEntry& release) const;

  const UpdaterOptions& options() const { return options_; }

 private:
  explicit Updater(UpdaterOptions o, SemVer v) : options_(std::move(o)), running_(std::move(v)) {}
  UpdaterOptions options_;
  SemVer running_;
};

// What settling did to the program in the install folder.
enum class Settled {
  kept,    // it is the one that was there
  undone,  // an installation whose new program was in place but never confirmed its start was
           // undone: the program there is the old one again, and a start of the new one gives
           // way to it (exec_program, with the same arguments)
};

// Settles what an earlier installation left: its working folder inside the install folder (the
// old copies) is removed once its new program had confirmed its start; an installation that ended
// before that (cut short before the new program was in place, or its installing process killed
// while it waited for the word) is first undone, so the folder holds the old version again. While
// an installation runs (it holds the install folder's lock: this start is its new program, or
// another copy of the program, started by another login of the same user, installs) the folder is
// left alone. Also removes the folders an earlier updater, which exchanged the whole folder, left
// beside it. Run at start, before anything of the install folder is run or read.
Settled remove_update_leftovers(const InstallLocation& location);

// Unpacks a ZIP archive held in memory into `dest` (an existing, empty folder) by the entry
// rules of update_rules.hpp. Links, devices and other special entries, encrypted entries, more
// than `max_entries` entries or more than `max_bytes` unpacked bytes fail the whole archive.
Status unpack_zip(const std::string& archive, const std::filesystem::path& dest, uint64_t max_bytes,
                  uint64_t max_entries);
// The same for an archive in a file, read from there piece by piece.
Status unpack_zip_file(const std::filesystem::path& archive, const std::filesystem::path& dest, uint64_t max_bytes,
                       uint64_t max_entries);

}  // namespace vfw
