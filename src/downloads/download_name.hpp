#pragma once
// Where a download of the main window is saved: a safe file name derived from what the web view
// proposes (or the address), the user's Downloads folder, and a path that overwrites nothing.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "platform/known_folders.hpp"

namespace vmr {

// The name a download starts from: the file-name part of the proposed destination when there is
// one that is UTF-8 and not empty; otherwise the last segment of the address's path exactly as
// written (percent escapes kept); otherwise the empty text.
std::string download_source_name(const std::optional<std::filesystem::path>& proposed, std::string_view url);

// The safe file name: only what follows the last "/" or "\", control characters and <>:"|?*
// removed, white space trimmed, leading dots removed, "下载的文件" when nothing but white space
// and dots is left, at most 120 characters (Unicode scalar values). The result is also kept
// within 240 bytes of UTF-8, so that it and a " (n)" suffix fit the 255-byte name limit of
// Linux file systems.
// `source` that is not UTF-8 has its bad bytes removed first.
std::string safe_download_name(std::string_view source);

// The user's Downloads folder (XDG user directories), made when it does not exist yet; the
// temporary folder when it cannot be resolved or made.
std::filesystem::path download_folder(const platform::KnownFolders& folders);

struct ChosenDownloadPath {
  std::filesystem::path path;
  // True when the path was created here (an empty file) because every plain and numbered name
  // was taken; the web view must then be allowed to write into that file.
  bool created = false;
};

// The first free path of `name`, "stem (1).ext" ... "stem (999).ext" in `folder`. A path is
// taken when anything exists there (a file, a folder, a link). When all are taken, a further
// numbered name is created exclusively, so that no existing file is ever overwritten.
Result<ChosenDownloadPath> choose_download_path(const std::filesystem::path& folder, const std::string& name);

}  // namespace vmr
