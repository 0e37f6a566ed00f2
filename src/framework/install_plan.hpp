#pragma once
// Installing a package file by file: the working folder, the plan of what moves, the move-in and
// its undo.
//
// The package's files go into the install folder one by one, each renamed over its old copy;
// nothing else in the folder is touched, so a folder the program shares with other programs and
// the user's files (~/.local/bin) keeps them. A working folder inside the install folder,
// ".<program>.update-XXXXXX", holds while the installation runs:
//   package the package as downloaded (removed once unpacked)
//   new/    the unpacked package
//   old/    a hard link to each file the package replaces, at the same relative path
//   record  what the package brings: its folders the install folder lacked, its files, and which
//           of them had an old copy (written before anything moves)
//   lock    locked (flock) by the installation from the moment the folder exists until the new
//           program has confirmed its start or the installation is undone; whoever settles a
//           working folder takes the lock first, so the two never meet
// Folders come first, the program last: a folder whose program is the new one holds all of the
// new version. The old copies stay until the new program has confirmed its start; the installing
// process then removes the working folder. Undoing (a move failed, the new program cannot start,
// ended or hung before confirming, or the next start finds an installation cut short before its
// program was moved in) puts each moved file's old copy back over it, removes the files that had
// none and the folders made for them. A working folder that an installation cut short after its
// program was moved in leaves (the installing process was killed while it waited) is removed
// by the next start: the new version stays.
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

// Puts back what move_in did, the program first. A file still in work/new was never moved; a
// moved file whose old copy is gone from work/old was put back already. Safe to run again.
Status roll_back(const std::filesystem::path& installed, const std::filesystem::path& work, const Plan& plan);

}  // namespace vfw::update_detail
