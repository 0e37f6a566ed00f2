/*
 * Finds, reads, writes and removes desktop entries in autostart folders, and builds and examines
 * the entry text. Reading, writing and removing first check the entry name, then take their
 * folders from one lookup that turns environment variables into paths. Reads go through the
 * folders in order and stop at the first one holding the entry, while writes and removals touch
 * just the user's folder. The text builder passes the program and its arguments through one
 * quoting function, so that both levels of escaping in an Exec line are applied in a single place.
 */
#include "platform/autostart_entries.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/unique_fd.hpp"
#include "platform/errors.hpp"
#include "platform/files.hpp"
#include "platform/utf8.hpp"

namespace fs = std::filesystem;

namespace vmr::platform {

namespace {

// More than any desktop entry needs; reading stops there (a link to an endless file).
constexpr size_t kMaxEntryBytes = 1 << 20;

// An empty or relative value gives nothing, so callers can treat it like an unset variable.
std::optional<fs::path> absolute_dir(std::string_view v) {
  if (v.empty() || v[0] != '/') return std::nullopt;
  return fs::path(std::string(v));
}

// The name becomes a single file name inside an autostart folder. A slash could lead out of that
// folder, and a NUL would cut the path short once it is passed as a C string.
bool valid_name(const std::string& name) {
  return !name.empty() && name.find('/') == std::string::npos && name != "." && name != ".." &&
         name.find('\0') == std::string::npos;
}

std::string path_error(const fs::path& p, int err) { return p.string() + ": " + os_error_text(err); }

}  // namespace

// On success the list holds at least one folder, and for the user root exactly one; the write and
// remove methods rely on this when they call front(). Folders are not checked for existence here.
Result<std::vector<fs::path>> LinuxAutostartEntries::folders(AutostartRoot root) const {
  std::vector<fs::path> out;
  if (root == AutostartRoot::User) {
    auto config = env_("XDG_CONFIG_HOME");
    if (auto d = config ? absolute_dir(*config) : std::nullopt) {
      out.push_back(*d / "autostart");
      return out;
    }
    auto home = env_("HOME");
    if (!home || home->empty() || (*home)[0] != '/') return fail_text("HOME is not set to an absolute path");
    out.push_back(fs::path(*home) / ".config" / "autostart");
    return out;
  }
  if (auto dirs = env_("XDG_CONFIG_DIRS")) {
    std::string_view rest = *dirs;
    while (true) {
      const size_t colon = rest.find(':');
      // Without a further colon, substr takes the whole remainder. "/a:rel:/b" yields /a/autostart
      // and /b/autostart, in that order; the relative part is dropped.
      if (auto d = absolute_dir(rest.substr(0, colon))) out.push_back(*d / "autostart");
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  if (out.empty()) out.push_back("/etc/xdg/autostart");
  return out;
}

// Has three outcomes: an error, an empty optional when no folder has the entry, or the text. An
// error other than a missing file ends the search, so a later folder's entry is not returned in
// place of one that could not be read.
Result<std::optional<std::string>> LinuxAutostartEntries::read_impl(AutostartRoot root, const std::string& name) const {
  if (!valid_name(name)) return fail_text("bad entry name: " + name);
  auto dirs = folders(root);
  if (!dirs) return fail(dirs.error());
  for (const auto& dir : *dirs) {
    const fs::path file = dir / (name + ".desktop");
    // O_NONBLOCK keeps the open from hanging when the path turns out to be a FIFO without a
    // writer.
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid()) {
      if (errno == ENOENT || errno == ENOTDIR) continue;  // no such entry in this folder
      return fail_text(path_error(file, errno));
    }
    std::string text;
    char buf[8192];
    // The size is tested before each read, so the text can pass the cap by less than one buffer.
    // Longer files are cut there and returned without an error.
    while (text.size() < kMaxEntryBytes) {
      const ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail_text(path_error(file, errno));
      }
      if (n == 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    return std::optional<std::string>(std::move(text));
  }
  return std::optional<std::string>();
}

Status LinuxAutostartEntries::write_user_impl(const std::string& name, const std::string& text) {
  if (!valid_name(name)) return fail_text("bad entry name: " + name);
  auto dirs = folders(AutostartRoot::User);
  if (!dirs) return fail(dirs.error());
  const fs::path dir = dirs->front();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail_text(dir.string() + ": " + ec.message());
  return write_file_atomically(dir / (name + ".desktop"), text, 0644);
}

Status LinuxAutostartEntries::remove_user_impl(const std::string& name) {
  if (!valid_name(name)) return fail_text("bad entry name: " + name);
  auto dirs = folders(AutostartRoot::User);
  if (!dirs) return fail(dirs.error());
  const fs::path file = dirs->front() / (name + ".desktop");
  // A missing file or folder counts as success, so removing an entry twice is harmless.
  if (::unlink(file.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR) return fail_text(path_error(file, errno));
  return {};
}

// Just the keys in the [Desktop Entry] group count. One matching line is enough, and no later line
// sets the result back. The comparison is exact, so "Hidden=True" does not switch the entry off.
bool autostart_switched_off(std::string_view text) {
  // A byte order mark would otherwise stick to the first line and hide a group header there.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  bool in_main = false, off = false;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      in_main = line == "[Desktop Entry]";
      continue;
    }
    if (!in_main) continue;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.remove_suffix(1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    if (key == "Hidden" && value == "true") off = true;
    if (key == "X-GNOME-Autostart-enabled" && value == "false") off = true;
  }
  return off;
}

Result<std::string> desktop_exec_argument(std::string_view arg) {
  if (!is_valid_utf8(arg)) return fail_text("not UTF-8 text");
  std::string quoted = "\"";
  for (char c : arg) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return fail_text("a control character cannot stand in an Exec line");
    // Inside quotes: ", `, $ and \ take a backslash; % is doubled (field codes).
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  // The Exec value is also a string value, whose own escape for a backslash is "\\".
  std::string out;
  // The second pass doubles the backslashes the first one added: an argument of $ becomes \$
  // inside the quotes and then \\$ in the file, while a single backslash ends up as four.
  for (char c : quoted) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

Result<std::string> autostart_entry_text(const std::string& name, const fs::path& program,
                                         const std::vector<std::string>& args, bool hidden) {
  // A line break in the name would end the Name line and let the remainder be read as further
  // keys.
  if (!is_valid_utf8(name) || name.find_first_of("\r\n") != std::string::npos) return fail_text("bad entry name");
  if (!program.is_absolute()) return fail_text("the program path is not absolute: " + program.string());
  auto exec = desktop_exec_argument(program.string());
  if (!exec) return fail_text(program.string() + ": " + exec.error().text());
  std::string line = *exec;
  for (const auto& a : args) {
    auto q = desktop_exec_argument(a);
    if (!q) return fail_text(a + ": " + q.error().text());
    // Plain arguments such as "--hidden" need no quotes.
    const bool plain = !a.empty() && a.find_first_not_of(
                                         "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_=./,:+@") ==
                                         std::string::npos;
    // A plain argument has no character that either escaping step changes, so it can stand as it
    // is. An empty one is written as "", since without quotes it would vanish from the command
    // line.
    line += " " + (plain ? a : *q);
  }
  std::string text = "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + line +
                     "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
  if (hidden) text += "Hidden=true\n";
  return text;
}

}  // namespace vmr::platform
