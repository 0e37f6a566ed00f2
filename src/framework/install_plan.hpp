#pragma once
// Installing a package file by file: the working folder, the plan of what moves, the move-in and
// its undo.
//
// The package's files go into the install folder one by one, each renamed over its old copy;
// nothing else in the folder is touched, so a folder the program shares with other programs and
// the user's files (~/.local/bin) keeps them.
//
// One installation at a time: the install folder's lock, a file ".<program>.update.lock" in the
// install folder locked (flock) by the installation from before its working folder exists until
// the new program has confirmed its start or the installation is undone, and by whoever settles
// the folder while it settles. A second installation is refused while the lock is held, and
// settling leaves the folder alone. Whoever holds the lock removes the file before letting go.
//
// A working folder inside the install folder, ".<program>.update-XXXXXX", holds while the
// installation runs:
//   package   the package as downloaded (removed once unpacked)
//   new/      the unpacked package
//   old/      a hard link to each file the package replaces, at the same relative path
//   record    what the package brings: its folders the install folder lacked, its files, and which
//             of them had an old copy (written before anything moves)
//   confirmed written by the new program when it confirms its start, before it says so to the
//             installing process (start_confirmed names the folder to it)
//   lock      locked (flock) by the installation for as long as the folder exists; settling
//             leaves a working folder whose lock is held alone (an installer of an earlier
//             version, which knew no install folder lock, still runs)
// Folders come first, the program last: a folder whose program is the new one holds all of the
// new version. The old copies stay until the new program has confirmed its start; the installing
// process then removes the working folder (the record first). Undoing puts each moved file's old
// copy back over it, removes the files that had none and the folders made for them. It is done
// by the installation when a move failed or the new program cannot start, ended or hung before
// confirming; and by settling, for an installation that ended without a word (the installing
// process was killed) before its new program confirmed: with its program moved in and no
// "confirmed" in its working folder, or cut short before its program was moved in. A working
// folder whose new program confirmed is removed by settling: the new version stays.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/unique_fd.hpp"
#include "framework/types.hpp"
#include "framework/updater.hpp"

namespace vfw::update_detail {

constexpr const char* kWorkNew = "new";
constexpr const char* kWorkOld = "old";
constexpr const char* kWorkRecord = "record";
constexpr const char* kWorkPackage = "package";
constexpr const char* kWorkLock = "lock";
constexpr const char* kWorkConfirmed = "confirmed";

// The install folder's lock, held while an installation or a settling runs; let go (its file
// removed first) when it goes.
class InstallFolderLock {
 public:
  InstallFolderLock() = default;
  InstallFolderLock(InstallFolderLock&&) noexcept = default;
  InstallFolderLock& operator=(InstallFolderLock&& o) noexcept;
  ~InstallFolderLock() { release(); }

  // Taken without waiting. An error when another installation or settling holds it ("another
  // installation into <folder> is under way"), or when the lock file cannot be made.
  static Result<InstallFolderLock> take(const InstallLocation& loc);
  // Whether a lock file is there (held, or left by an installation that ended without a word).
  static bool file_exists(const InstallLocation& loc);

  void release();

 private:
  std::filesystem::path path_;
  vmr::UniqueFd fd_;
};

// The lock of a working folder, taken without waiting; invalid when someone else holds it or the
// folder is gone (a settling removed it while we looked).
vmr::UniqueFd lock_work(const std::filesystem::path& work);

// The start of the names of this program's working folders.
std::string work_prefix(const InstallLocation& loc);

struct PlannedFile {
  std::filesystem::path rel;
  bool had_old = false;
};
struct Plan {
  std::vector<std::filesystem::path> new_dirs;  // parents first
  std::vector<PlannedFile> files;               // the program last
};

// Decides what the unpacked package (work/new) does to the install folder and keeps a hard link
// to every file it replaces (work/old), then writes the record. Nothing in the install folder
// changes here. Refuses, with the reason, what cannot be done safely: a package folder where the
// install folder has something other than a folder, a package file where it has something other
// than a plain file, or an old copy that cannot be kept.
Result<Plan> plan_install(const std::filesystem::path& installed, const std::filesystem::path& work,
                          const std::filesystem::path& program);

// Moves the package's files in, after making the folders it brings. Stops at the first failure;
// roll_back undoes what was done.
Status move_in(const std::filesystem::path& installed, const std::filesystem::path& work, const Plan& plan);

// Removes a working folder, its record first: a folder cut short while it goes is never undone.
void remove_work(const std::filesystem::path& work);

// What settling found in the install folder.
struct SettledFolders {
  bool complete = true;  // every working folder was dealt with (else some are left to the next start)
  bool undone = false;   // an installation whose new program was moved in but never confirmed was undone
};
// Settles the working folders of `loc` as described above; the caller holds the install folder's
// lock.
SettledFolders settle_work_folders(const InstallLocation& loc);

// Puts back what move_in did, the program first. A file still in work/new was never moved; a
// moved file whose old copy is gone from work/old was put back already. Safe to run again.
Status roll_back(const std::filesystem::path& installed, const std::filesystem::path& work, const Plan& plan);

}  // namespace vfw::update_detail
