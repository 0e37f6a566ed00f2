#include "framework/updater.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "common/unique_fd.hpp"
#include "framework/install_plan.hpp"
#include "framework/minisign.hpp"
#include "framework/update_fetch.hpp"
#include "framework/update_io.hpp"

namespace vfw {

namespace fs = std::filesystem;
using namespace update_detail;

Result<InstallLocation> running_install_location() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return vmr::fail_text("cannot read /proc/self/exe: " + ec.message());
  return InstallLocation{exe.parent_path(), exe.filename()};
}

Result<Updater> Updater::build(UpdaterOptions options) {
  if (options.manifest_url.empty()) return vmr::fail_text("no manifest address");
  auto running = parse_semver(options.current_version);
  if (!running) return vmr::fail_text("the running version is not a semantic version");
  if (!options.restart) options.restart = exec_program;
  return Updater(std::move(options), std::move(*running));
}

Result<std::optional<ReleaseEntry>> Updater::check() const {
  auto body = fetch_manifest(options_);
  if (!body) return vmr::fail(body.error());
  return read_manifest(*body, options_.target, running_);
}

Status Updater::install(const ReleaseEntry& release) const {
  const UpdaterOptions& o = options_;
  // No key, no installation: checked before anything is fetched.
  auto key = parse_minisign_key(o.pubkey);
  if (!key) return vmr::fail(key.error());

  const fs::path installed = o.location.dir;
  std::error_code ec;
  if (installed.empty() || !fs::is_directory(installed, ec)) return vmr::fail_text("the install folder is missing");
  if (::access(installed.c_str(), W_OK) != 0)
    return vmr::fail_text(errno_text("the install folder cannot be written", errno));

  // One installation into the folder at a time: a second one is refused while this one runs,
  // and a start's settling leaves the folder alone. What an installation that ended without a
  // word left is settled first, so that the files this one replaces are those of a version that
  // confirmed its start, and nothing of that installation is undone over this one later.
  auto folder_lock = InstallFolderLock::take(o.location);
  if (!folder_lock) return vmr::fail(folder_lock.error());
  if (!settle_work_folders(o.location).complete)
    return vmr::fail_text("an earlier installation into " + installed.string() + " is not settled yet");

  // The working folder, inside the install folder (so that every move is a rename on one file
  // system), locked for the whole installation; removed on every way out but one: an undo that
  // could not put every old copy back leaves it to the next start.
  std::string templ = (installed / (work_prefix(o.location) + "XXXXXX")).string();
  if (!::mkdtemp(templ.data())) return vmr::fail_text(errno_text("cannot make a folder in " + installed.string(), errno));
  const fs::path work = templ;
  struct Cleanup {
    fs::path p;
    vmr::UniqueFd lock;
    bool keep = false;
    ~Cleanup() {
      if (!keep) remove_quietly(p);
    }
  } cleanup{work, lock_work(work)};
  if (!cleanup.lock.valid()) return vmr::fail_text("cannot lock the working folder " + work.string());
  // The package goes to a file as it arrives and is verified and unpacked from there, so the
  // memory an installation needs does not grow with the package.
  const fs::path package = work / kWorkPackage;
  if (auto st = download_package(release.url, o, package); !st) return st;
  auto verified = verify_minisign_file(*key, release.signature, package);
  if (!verified) return vmr::fail(verified.error());
  const fs::path staged = work / kWorkNew;
  if (::mkdir(staged.c_str(), 0755) != 0 || ::mkdir((work / kWorkOld).c_str(), 0700) != 0)
    return vmr::fail_text(errno_text("cannot prepare the new files", errno));
  if (auto st = unpack_zip_file(package, staged, o.max_unpacked_bytes, o.max_entries); !st) return st;
  (void)::unlink(package.c_str());

  const fs::path new_program = staged / o.location.program;
  struct stat ps {};
  if (::lstat(new_program.c_str(), &ps) != 0 || !S_ISREG(ps.st_mode) || !(ps.st_mode & S_IXUSR))
    return vmr::fail_text("the package does not hold the program " + o.location.program.string());
  auto plan = plan_install(installed, work, o.location.program.lexically_normal());
  if (!plan) return vmr::fail(plan.error());

  const fs::path program = installed / o.location.program;
  std::vector<std::string> argv{program.string()};
  argv.insert(argv.end(), o.restart_args.begin(), o.restart_args.end());
  if (o.before_exit) o.before_exit();

  // The exit work has run (core stopped, tray gone): whatever fails from here, the old program
  // is put back and started again rather than going on without them.
  auto put_back_and_restart_old = [&] {
    // With every file back the working folder goes before the old program starts; otherwise it
    // stays, and the next start finishes putting back.
    if (roll_back(installed, work, *plan)) remove_work(work);
    cleanup.keep = true;
    cleanup.lock.reset();
    folder_lock->release();
    (void)o.restart(program, argv);
  };
  if (auto st = move_in(installed, work, *plan); !st) {
    put_back_and_restart_old();
    return st;
  }
  // The new program runs as this process's child until it confirms its start; the old copies
  // and the locks are kept until then. It records its confirmation in the working folder too.
  const bool own_start = !o.start;
  auto started = own_start ? start_confirmed(program, argv, o.confirm_timeout, work) : o.start(program, argv);
  if (!started) {
    // It cannot start, ended first or did not confirm in time.
    put_back_and_restart_old();
    return vmr::fail(started.error());
  }
  // Confirmed: the installation is done, and the old copies go.
  remove_work(work);
  cleanup.keep = true;
  cleanup.lock.reset();
  folder_lock->release();
  if (own_start) ::_exit(0);  // the new program runs on; only a test's start function comes back
  return {};
}

}  // namespace vfw
