#pragma once
// Writing a whole file so that readers never see a part of it.
#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "common/result.hpp"

namespace vmr::platform {

// Writes `bytes` to `path` as one whole: a new file with a unique name beside it
// ("<file name>.XXXXXX", closed on exec), the bytes, `mode`, a flush to the disk, then a rename
// over `path`. A reader sees the old text or the new one, never a part. The folder must exist.
// On failure the new file is removed, `path` is left as it was, and the error names the file
// (or, when no new file could be made, the folder) and the system's reason.
Status write_file_atomically(const std::filesystem::path& path, std::string_view bytes, mode_t mode);

}  // namespace vmr::platform
