#pragma once
// The rules the updater facility decides by, free of any I/O: semantic-version order, reading a
// release manifest, and which names of a package's ZIP entries may be unpacked.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/types.hpp"

namespace vfw {

// A semantic version: MAJOR.MINOR.PATCH, optional "-" pre-release identifiers and "+" build
// metadata. Numeric parts carry no leading zeros.
struct SemVer {
  uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // pre-release identifiers, in order
  std::string build;             // ignored by the order
};

std::optional<SemVer> parse_semver(std::string_view text);
// <0, 0, >0 in semantic-version precedence (build metadata ignored; a pre-release sorts before
// its release; identifiers compare numerically when both are numeric, numeric before text).
int compare_semver(const SemVer& a, const SemVer& b);

// The release a manifest describes for one target.
struct ReleaseEntry {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;        // package address
  std::string signature;  // Base64 text of the minisign signature file
  std::string target;
};

// What a manifest says about this program: a newer release with its package entry, or none.
// Errors name what was wrong (for diagnostics only): not JSON, not an object, a missing or
// non-semantic `version`, or a newer release without a usable entry for `target`.
Result<std::optional<ReleaseEntry>> read_manifest(std::string_view text, const std::string& target,
                                                  const SemVer& running);

// The relative path a ZIP entry name unpacks to, or none when the name must not be unpacked:
// empty, absolute, holding a backslash, a NUL or a control character, or a ".." component.
// "." and empty components (a doubled "/") are dropped; a trailing "/" marks a folder, which
// `is_dir` reports.
struct EntryPath {
  std::filesystem::path rel;
  bool is_dir = false;
};
std::optional<EntryPath> safe_entry_path(std::string_view name);

}  // namespace vfw
