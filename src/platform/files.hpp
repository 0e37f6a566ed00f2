#pragma once
// Writing a whole file so that readers never see a part of it.
#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "common/result.hpp"

namespace vmr::platform {

// The file that a write to `path` lands in: `path` itself, or, when `path` is a symbolic link,
// the last target of its chain of links (a relative link is read from the link's own folder).
// The file found need not exist. Fails with the system's reason when a link cannot be read or
// the chain does not end (a loop).
Result<std::filesystem::path> final_link_target(const std::filesystem::path& path);

// Writes `bytes` to `path` as one whole: a new file with a unique name beside it
// ("<file name>.XXXXXX", closed on exec), the bytes, `mode`, a flush to the disk, then a rename
// over `path`. A reader sees the old text or the new one, never a part. The folder must exist.
// When `path` is a symbolic link, all of this happens at its final target (final_link_target):
// the links stay as they are and the target, made if it is missing, holds the bytes.
// On failure the new file is removed, the files are left as they were, and the error names
// the file (or, when no new file could be made, the folder) and the system's reason; for a
// link it first names `path` and its target.
Status write_file_atomically(const std::filesystem::path& path, std::string_view bytes, mode_t mode);

}  // namespace vmr::platform
