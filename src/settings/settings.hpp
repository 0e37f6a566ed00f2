#pragma once
// The settings file shell.json: where it lives, how it is read and written.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "framework/types.hpp"
#include "settings/records.hpp"

namespace vfw {
class App;
}  // namespace vfw

namespace vmr {

// ---- the file ----

// <roaming application data>/com.velmora.helper/shell.json, or none when the roaming folder
// cannot be worked out.
std::optional<std::filesystem::path> settings_path();

// Where the roaming application-data folder comes from. By default the platform layer's known
// folder ($XDG_CONFIG_HOME when it is an absolute path, else $HOME/.config, else none). Tests
// point it at a folder of their own; an empty function restores the default.
using FolderLookup = std::function<std::optional<std::filesystem::path>()>;
void set_roaming_folder_lookup(FolderLookup lookup);

// Reads a settings text. Any fault (not UTF-8, not JSON, wrong types, a repeated known key,
// a geometry without one of its four numbers, ...) gives the defaults for every field.
ShellSettings parse_settings(std::string_view text);
// The same, telling a fault apart from a valid file (for tests and diagnostics).
std::optional<ShellSettings> parse_settings_strict(std::string_view text);

// The file's text: pretty-printed with two-space indentation, no final newline.
std::string serialize_settings(const ShellSettings& settings);
// One geometry number: shortest round-trip form, a whole number keeps ".0", non-finite → null.
std::string format_geometry_number(double v);

// Largest settings file that is read; a larger one is a read error.
inline constexpr size_t kMaxSettingsFileBytes = 1024 * 1024;

// Reads shell.json (defaults when there is no path or anything is wrong). Never fails and never
// blocks: only a regular file of at most kMaxSettingsFileBytes is read. A file that exists but
// cannot be read is reported on standard error, and save_settings then leaves it alone for
// the rest of the run. load_settings also removes the temporaries that saves of earlier runs
// left behind (see remove_stale_settings_temporaries).
ShellSettings load_settings();
ShellSettings load_settings_from(const std::filesystem::path& path);

// Removes the files "<name>.XXXXXX" beside `path` that an interrupted save left: regular files
// (never links) last changed before `started`, the start of this process.
void remove_stale_settings_temporaries(const std::filesystem::path& path,
                                       std::chrono::system_clock::time_point started);

// Writes the record to shell.json. Called with AppState's settings lock held. Failures are
// ignored (the in-memory record is unchanged either way).
void save_settings(const ShellSettings& settings, vfw::App& app);
// Writes the text to `path` so that the file is always either the old or the new whole text:
// the parent folders are created, then write_file_atomically (a fresh file "<name>.XXXXXX" in
// the same folder, renamed over `path`; when `path` is a symbolic link, both at the link's final
// target, so the link stays). An error names the file and the reason; the old file is then
// untouched.
Status write_settings_file(const std::filesystem::path& path, const ShellSettings& settings);

}  // namespace vmr
