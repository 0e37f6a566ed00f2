/*
 * Installs an unpacked package file by file, so that an interrupted run can be undone.
 * plan_install keeps hard links to the files about to be replaced and writes a record, move_in
 * renames the new files into place, and roll_back reverses that by looking at what is on disk. At
 * a later start remove_update_leftovers takes the install folder's lock, and settle_work_folders
 * decides from each record whether to keep the new version or put the old one back. The order
 * matters: the record must be on disk before the first file moves.
 */
#include "framework/install_plan.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "framework/update_io.hpp"

namespace vfw {

namespace fs = std::filesystem;

namespace update_detail {

// Takes the working folder's lock without waiting. The result is invalid when the file cannot be
// opened, when someone else holds the lock, or when the path no longer names the locked file. The
// lock lasts as long as the descriptor, so the caller must keep the result while it works in the
// folder.
vmr::UniqueFd lock_work(const fs::path& work) {
  const fs::path path = work / kWorkLock;
  vmr::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid() || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return {};
  // flock binds to the open file, not to its name. If the file was removed and made anew in
  // between, this lock would exclude nobody, so device and inode are compared with what is at the
  // path now.
  struct stat held {}, there {};
  if (::fstat(fd.get(), &held) != 0 || ::lstat(path.c_str(), &there) != 0 || held.st_dev != there.st_dev ||
      held.st_ino != there.st_ino)
    return {};
  return fd;
}

// For a program file `app` this gives `.app.update-`, to which work_folders expects six more
// characters. The lock file `.app.update.lock` does not begin with it, so it is not taken for a
// working folder.
std::string work_prefix(const InstallLocation& loc) { return "." + loc.program.filename().string() + ".update-"; }

namespace {

fs::path folder_lock_path(const InstallLocation& loc) {
  return loc.dir / ("." + loc.program.filename().string() + ".update.lock");
}

}  // namespace

InstallFolderLock& InstallFolderLock::operator=(InstallFolderLock&& o) noexcept {
  if (this != &o) {
    // The lock held so far is given up first, while path_ still names its file.
    release();
    path_ = std::move(o.path_);
    fd_ = std::move(o.fd_);
  }
  return *this;
}

Result<InstallFolderLock> InstallFolderLock::take(const InstallLocation& loc) {
  const fs::path path = folder_lock_path(loc);
  // A holder removes the file before it lets go: a lock taken on a file that is no longer the one
  // at the path is taken again on the one there now.
  for (int attempt = 0; attempt < 10; ++attempt) {
    // O_NOFOLLOW makes a symbolic link at this path an error, and O_CLOEXEC keeps a program
    // started meanwhile from inheriting the descriptor and holding the lock on.
    vmr::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) return vmr::fail_text(errno_text("cannot make the lock " + path.string(), errno));
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      // Only this errno means that another holder exists; other failures are reported as they are.
      if (errno == EWOULDBLOCK) return vmr::fail_text("another installation into " + loc.dir.string() + " is under way");
      return vmr::fail_text(errno_text("cannot lock " + path.string(), errno));
    }
    struct stat held {}, there {};
    if (::fstat(fd.get(), &held) == 0 && ::lstat(path.c_str(), &there) == 0 && held.st_dev == there.st_dev &&
        held.st_ino == there.st_ino) {
      InstallFolderLock lock;
      lock.path_ = path;
      lock.fd_ = std::move(fd);
      return lock;
    }
  }
  return vmr::fail_text("another installation into " + loc.dir.string() + " is under way");
}

bool InstallFolderLock::file_exists(const InstallLocation& loc) { return exists_no_follow(folder_lock_path(loc)); }

// The name goes while the lock is still held. With the descriptor closed first, another process
// could lock the file and then lose its name to this unlink, and a third could lock a fresh file
// beside it. Without a valid descriptor nothing is removed, so a second call does no harm.
void InstallFolderLock::release() {
  if (!fd_.valid()) return;
  (void)::unlink(path_.c_str());
  fd_.reset();
}

namespace {

std::string rel_text(const fs::path& rel) { return rel.generic_string(); }

Status write_record(const fs::path& work, const Plan& plan) {
  Json j = Json::object();
  j["dirs"] = Json::array();
  for (const auto& d : plan.new_dirs) j["dirs"].push_back(rel_text(d));
  j["files"] = Json::array();
  for (const auto& f : plan.files) j["files"].push_back({{"path", rel_text(f.rel)}, {"had_old", f.had_old}});
  const std::string text = j.dump();
  const fs::path path = work / kWorkRecord;
  // O_EXCL refuses a second record in the same folder. The file is flushed here and its folder
  // entry below, so that a crash during the moves still finds the record.
  vmr::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid() || !write_all(fd.get(), text.data(), text.size()) || ::fsync(fd.get()) != 0)
    return vmr::fail_text(errno_text("cannot write " + path.string(), errno));
  vmr::UniqueFd dir(::open(work.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid()) (void)::fsync(dir.get());
  return {};
}

// The record of a working folder; none when it is missing or unreadable (the installation ended
// before anything moved). Each path must be one that a package entry could have.
std::optional<Plan> read_record(const fs::path& work) {
  std::ifstream in(work / kWorkRecord, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  // With exceptions turned off, broken text gives a value that is not an object, so the next test
  // turns it away.
  Json j = Json::parse(ss.str(), nullptr, false);
  if (!j.is_object() || !j.contains("dirs") || !j["dirs"].is_array() || !j.contains("files") || !j["files"].is_array())
    return std::nullopt;
  Plan plan;
  // roll_back renames and deletes at these paths, so each goes through the same check as a package
  // entry, and one bad path rejects the whole record.
  auto safe = [](const Json& v) -> std::optional<fs::path> {
    if (!v.is_string()) return std::nullopt;
    auto e = safe_entry_path(v.get<std::string>());
    if (!e || e->rel.empty()) return std::nullopt;
    return e->rel;
  };
  for (const auto& d : j["dirs"]) {
    auto rel = safe(d);
    if (!rel) return std::nullopt;
    plan.new_dirs.push_back(*rel);
  }
  for (const auto& f : j["files"]) {
    if (!f.is_object() || !f.contains("path") || !f.contains("had_old") || !f["had_old"].is_boolean()) return std::nullopt;
    auto rel = safe(f["path"]);
    if (!rel) return std::nullopt;
    plan.files.push_back({*rel, f["had_old"].get<bool>()});
  }
  // program_moved_in takes the last file of the plan, which needs at least one.
  if (plan.files.empty()) return std::nullopt;
  return plan;
}

// Whether the new program has been moved in (and its old copy is still kept).
bool program_moved_in(const fs::path& work, const Plan& plan) {
  // plan_install sorts the program to the end and move_in follows that order, so once the program
  // has left the staging folder, the files before it have left too. If it replaced an old one, the
  // kept copy must also still be there: after roll_back has put it back, the answer is no.
  const PlannedFile& program = plan.files.back();
  return !exists_no_follow(work / kWorkNew / program.rel) &&
         (!program.had_old || exists_no_follow(work / kWorkOld / program.rel));
}

}  // namespace

Result<Plan> plan_install(const fs::path& installed, const fs::path& work, const fs::path& program) {
  const fs::path staged = work / kWorkNew;
  std::vector<fs::path> dirs, files;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(staged, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path rel = it->path().lexically_relative(staged);
    // Looks at the entry itself, so a symbolic link is refused instead of being followed.
    const auto st = it->symlink_status();
    if (fs::is_directory(st)) dirs.push_back(rel);
    else if (fs::is_regular_file(st)) files.push_back(rel);
    else return vmr::fail_text("the unpacked package holds something that is no file: " + rel_text(rel));
  }
  if (ec) return vmr::fail_text("cannot read the unpacked package: " + ec.message());
  // Parents sort before their children, `lib` before `lib/x`, which move_in needs because mkdir
  // makes one level at a time.
  std::sort(dirs.begin(), dirs.end());
  // With the program `app`, the files `app`, `zlib` and `lib/a` end up as `lib/a`, `zlib`, `app`.
  std::sort(files.begin(), files.end(), [&](const fs::path& a, const fs::path& b) {
    // The program goes last.
    if ((a == program) != (b == program)) return b == program;
    return a < b;
  });

  Plan plan;
  for (const auto& rel : dirs) {
    struct stat st {};
    const fs::path target = installed / rel;
    if (::lstat(target.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode))
        return vmr::fail_text("安装目录里的 " + rel_text(rel) + " 不是文件夹，但更新包要往里面放文件，不能安全更新");
    } else if (errno == ENOENT) {
      // Only folders that are missing now are listed, so roll_back does not try to remove one that
      // was there before.
      plan.new_dirs.push_back(rel);
    } else {
      return vmr::fail_text(errno_text("cannot look at " + target.string(), errno));
    }
  }
  for (const auto& rel : files) {
    struct stat st {};
    const fs::path target = installed / rel;
    if (::lstat(target.c_str(), &st) != 0) {
      if (errno != ENOENT) return vmr::fail_text(errno_text("cannot look at " + target.string(), errno));
      plan.files.push_back({rel, false});
      continue;
    }
    if (!S_ISREG(st.st_mode))
      return vmr::fail_text("安装目录里的 " + rel_text(rel) + " 不是普通文件，更新包里的同名文件不能安全替换它");
    const fs::path keep = work / kWorkOld / rel;
    fs::create_directories(keep.parent_path(), ec);
    if (ec) return vmr::fail_text("cannot make " + keep.parent_path().string() + ": " + ec.message());
    // A hard link keeps the old content under a second name without copying it; the later rename
    // replaces only the name in the install folder. It requires the working folder to be on the
    // same file system, and it fails if the kept name is already taken.
    if (::link(target.c_str(), keep.c_str()) != 0)
      return vmr::fail_text("没能在安装目录里留下 " + rel_text(rel) + " 的旧副本（" + std::strerror(errno) +
                            "），不能安全更新");
    plan.files.push_back({rel, true});
  }
  // Written last, when every old file has its link. A folder without a record is therefore one
  // where nothing has moved yet.
  if (auto st = write_record(work, plan); !st) return vmr::fail(st.error());
  return plan;
}

// Moves the package's files in, after making the folders it brings. Stops at the first failure;
// roll_back undoes what was done.
Status move_in(const fs::path& installed, const fs::path& work, const Plan& plan) {
  // A folder that appeared since the planning makes mkdir fail and stops the installation.
  for (const auto& rel : plan.new_dirs)
    if (::mkdir((installed / rel).c_str(), 0755) != 0)
      return vmr::fail_text(errno_text("cannot make " + (installed / rel).string(), errno));
  for (const auto& f : plan.files) {
    const fs::path from = work / kWorkNew / f.rel, to = installed / f.rel;
    // A file that had no old copy never takes the place of one that appeared since.
    int rc = f.had_old ? ::rename(from.c_str(), to.c_str())
                       : ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
    if (rc != 0 && !f.had_old && (errno == EINVAL || errno == ENOSYS)) {
      // No such rename on this file system: look first.
      if (exists_no_follow(to)) return vmr::fail_text("cannot move " + to.string() + " into place: it appeared meanwhile");
      rc = ::rename(from.c_str(), to.c_str());
    }
    if (rc != 0) return vmr::fail_text(errno_text("cannot move " + to.string() + " into place", errno));
  }
  vmr::UniqueFd dir(::open(installed.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid()) (void)::fsync(dir.get());
  return {};
}

// Judges each file by what is on disk, so it works after a move_in that stopped halfway and can be
// repeated after a failure of its own. It carries on past an error to restore as much as it can,
// and returns the first one.
Status roll_back(const fs::path& installed, const fs::path& work, const Plan& plan) {
  Status out;
  for (auto it = plan.files.rbegin(); it != plan.files.rend(); ++it) {
    // Still staged means never moved. If move_in stopped at the second of three files, the second
    // and third are skipped here and only the first is reversed.
    if (exists_no_follow(work / kWorkNew / it->rel)) continue;
    const fs::path at = installed / it->rel, keep = work / kWorkOld / it->rel;
    if (it->had_old) {
      // A missing kept copy means that an earlier attempt has already put it back.
      if (exists_no_follow(keep) && ::rename(keep.c_str(), at.c_str()) != 0 && out)
        out = vmr::fail_text(errno_text("cannot put back " + at.string(), errno));
    } else if (::unlink(at.c_str()) != 0 && errno != ENOENT && out) {
      out = vmr::fail_text(errno_text("cannot remove " + at.string(), errno));
    }
  }
  // Backwards, so that children go before their parents. rmdir refuses a folder that is not empty,
  // so one that has gained other files stays.
  for (auto it = plan.new_dirs.rbegin(); it != plan.new_dirs.rend(); ++it) (void)::rmdir((installed / *it).c_str());
  return out;
}

void remove_work(const fs::path& work) {
  // The record goes first and its removal is flushed. If the deletion below is cut short, the next
  // start finds no record and just deletes the rest, instead of rolling back from half of the kept
  // copies.
  if (::unlink((work / kWorkRecord).c_str()) == 0) {
    vmr::UniqueFd dir(::open(work.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.valid()) (void)::fsync(dir.get());
  }
  remove_quietly(work);
}

namespace {

// This program's working folders in the install folder.
std::vector<fs::path> work_folders(const InstallLocation& loc) {
  std::vector<fs::path> out;
  std::error_code ec;
  const std::string prefix = work_prefix(loc);
  for (fs::directory_iterator it(loc.dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string n = it->path().filename().string();
    struct stat st {};
    // For `app` the name `.app.update-Ab12Cd` fits and `.app.update-old` does not. It must also be
    // a real folder, not a link to one, and belong to the user this process runs as.
    if (n.rfind(prefix, 0) == 0 && n.size() == prefix.size() + 6 && ::lstat(it->path().c_str(), &st) == 0 &&
        S_ISDIR(st.st_mode) && st.st_uid == ::geteuid())
      out.push_back(it->path());
  }
  return out;
}

}  // namespace

// The caller should hold the install folder's lock. A folder without a usable record is simply
// deleted; one whose new program is in place and confirmed is deleted too, which leaves the new
// version installed; any other is rolled back first. `complete` turns false when a folder had to
// be left for later.
SettledFolders settle_work_folders(const InstallLocation& loc) {
  SettledFolders out;
  for (const fs::path& work : work_folders(loc)) {
    // An installer of an earlier version, which knew no install folder lock, still runs.
    const vmr::UniqueFd lock = lock_work(work);
    if (!lock.valid()) {
      out.complete = false;
      continue;
    }
    if (auto plan = read_record(work)) {
      const bool moved_in = program_moved_in(work, *plan);
      // Done only once its new program has confirmed its start; the old version is put back
      // otherwise.
      if (!moved_in || !exists_no_follow(work / kWorkConfirmed)) {
        if (!roll_back(loc.dir, work, *plan)) {
          out.complete = false;  // tried again at the next start
          continue;
        }
        // Reported only when the new program had been in place; reversing a half-done installation
        // does not count as undoing a version.
        if (moved_in) out.undone = true;
      }
    }
    remove_work(work);
  }
  return out;
}

}  // namespace update_detail

using namespace update_detail;

Settled remove_update_leftovers(const InstallLocation& location) {
  // Without a known install folder there is nothing to search.
  if (location.dir.empty()) return Settled::kept;
  Settled settled = Settled::kept;
  std::error_code ec;
  // While an installation (or another start's settling) holds the install folder's lock, the
  // folder is left alone.
  if (!work_folders(location).empty() || InstallFolderLock::file_exists(location)) {
    // Failing to get the lock is no error here: the result stays `kept` and a later start can try
    // again.
    if (auto lock = InstallFolderLock::take(location)) {
      if (settle_work_folders(location).undone) settled = Settled::undone;
    }
  }
  // What an earlier updater, which exchanged the whole folder, left beside it.
  const std::string name = location.dir.filename().string();
  // For an install folder named `App` these are `.App.update-` and `.App.old-`, again followed by
  // exactly six characters, looked for in the parent folder.
  const std::string a = "." + name + ".update-", b = "." + name + ".old-";
  for (fs::directory_iterator it(location.dir.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string n = it->path().filename().string();
    if ((n.rfind(a, 0) == 0 && n.size() == a.size() + 6) || (n.rfind(b, 0) == 0 && n.size() == b.size() + 6))
      remove_quietly(it->path());
  }
  return settled;
}

}  // namespace vfw
