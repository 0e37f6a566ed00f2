/*
 * Works out the folders from environment variables, the user-dirs.dirs file and the link to the
 * running executable. Settings and data folders try their XDG variable first and need HOME only as
 * a fallback. The downloads lookup builds on the settings folder, and the resource folder on the
 * program folder. Nothing is created or checked for existence, so callers may receive paths that
 * are not there yet.
 */
#include "platform/known_folders.hpp"

#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

#include "platform/errors.hpp"

namespace fs = std::filesystem;

namespace vmr::platform {

namespace {

// An XDG variable counts only when it holds an absolute path.
std::optional<fs::path> xdg_dir(const EnvLookup& env, const std::string& name) {
  auto v = env(name);
  if (!v || v->empty() || (*v)[0] != '/') return std::nullopt;
  return fs::path(*v);
}

// Reads XDG_DOWNLOAD_DIR from a user-dirs.dirs file: a line XDG_DOWNLOAD_DIR="$HOME/..." or
// an absolute path in quotes. Returns nothing when the file or the line is missing or bad.
std::optional<fs::path> download_dir_from_user_dirs(const fs::path& file, const fs::path& home) {
  // Bad lines are skipped rather than ending the search, and when several lines are valid the last
  // one wins.
  std::ifstream in(file);
  if (!in) return std::nullopt;
  std::string line;
  std::optional<fs::path> found;
  while (std::getline(in, line)) {
    size_t i = line.find_first_not_of(" \t");
    if (i == std::string::npos || line[i] == '#') continue;
    static const std::string key = "XDG_DOWNLOAD_DIR=";
    if (line.compare(i, key.size(), key) != 0) continue;
    std::string v = line.substr(i + key.size());
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r')) v.pop_back();
    if (v.size() < 2 || v.front() != '"' || v.back() != '"') continue;
    v = v.substr(1, v.size() - 2);
    // Undo the file's backslash escapes.
    std::string unescaped;
    for (size_t k = 0; k < v.size(); ++k) {
      if (v[k] == '\\' && k + 1 < v.size()) ++k;
      unescaped.push_back(v[k]);
    }
    if (unescaped.rfind("$HOME", 0) == 0) {
      std::string rest = unescaped.substr(5);
      // Rejects text such as $HOMEwork, where $HOME is merely the start of a longer word.
      if (!rest.empty() && rest[0] != '/') continue;
      // "$HOME/" alone means the home folder itself, which the XDG rules treat as disabled.
      if (rest.find_first_not_of('/') == std::string::npos) continue;
      // relative_path() drops the leading slash; joining an absolute path would replace home
      // altogether. With home /home/u, "$HOME/Files" has the rest "/Files" and gives
      // /home/u/Files.
      found = home / fs::path(rest).relative_path();
    } else if (!unescaped.empty() && unescaped[0] == '/') {
      found = fs::path(unescaped);
    }
  }
  return found;
}

}  // namespace

Result<fs::path> LinuxKnownFolders::home() const {
  auto h = env_("HOME");
  if (!h || h->empty()) return fail_text("HOME is not set");
  if ((*h)[0] != '/') return fail_text("HOME is not an absolute path");
  return fs::path(*h);
}

Result<fs::path> LinuxKnownFolders::roaming_app_data_impl() const {
  if (auto x = xdg_dir(env_, "XDG_CONFIG_HOME")) return *x;
  auto h = home();
  if (!h) return fail(h.error());
  return *h / ".config";
}

Result<fs::path> LinuxKnownFolders::local_app_data_impl() const {
  if (auto x = xdg_dir(env_, "XDG_DATA_HOME")) return *x;
  auto h = home();
  if (!h) return fail(h.error());
  return *h / ".local" / "share";
}

// HOME is required even when XDG_CONFIG_HOME is set, since both the $HOME prefix in the file and
// the final fallback depend on it.
Result<fs::path> LinuxKnownFolders::downloads_impl() const {
  auto h = home();
  if (!h) return fail(h.error());
  auto config = roaming_app_data_impl();
  if (config) {
    if (auto d = download_dir_from_user_dirs(*config / "user-dirs.dirs", *h)) return *d;
  }
  return *h / "Downloads";
}

Result<fs::path> LinuxKnownFolders::temp_impl() const {
  if (auto t = env_("TMPDIR"); t && !t->empty() && (*t)[0] == '/') return fs::path(*t);
  return fs::path("/tmp");
}

Result<fs::path> LinuxKnownFolders::program_dir_impl() const {
  std::vector<char> buf(4096);
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return fail_text(os_error_text(errno));
    // readlink adds no terminating NUL, so the length is passed along explicitly. A full buffer
    // may hold a truncated path and leads to a larger retry.
    if (static_cast<size_t>(n) < buf.size()) return fs::path(std::string(buf.data(), static_cast<size_t>(n))).parent_path();
    buf.resize(buf.size() * 2);
  }
}

Result<fs::path> LinuxKnownFolders::resource_dir_impl() const {
  auto dir = program_dir_impl();
  if (!dir) return fail(dir.error());
  return *dir / "resources";
}

// Built on the first call, with thread-safe initialisation guaranteed by the language; the
// reference stays valid until static objects are destroyed at exit.
const KnownFolders& system_known_folders() {
  static const LinuxKnownFolders folders;
  return folders;
}

}  // namespace vmr::platform
