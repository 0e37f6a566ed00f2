/*
 * Turns an untrusted name or address into a path for saving a download. The steps chain:
 * download_source_name picks raw text, safe_download_name cleans it, and choose_download_path
 * joins it to a folder such as the one from download_folder. Only the cleaning step strips
 * separators, so a name must pass through it before it is joined. An empty source is fine, since
 * cleaning replaces it with the fallback name.
 */
#include "downloads/download_name.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

#include "common/url.hpp"
#include "platform/errors.hpp"
#include "platform/utf8.hpp"

namespace fs = std::filesystem;

namespace vmr {

namespace {

constexpr size_t kMaxScalars = 120;
// Binds before kMaxScalars for wide text: 80 three-byte characters fill it. The longest suffix, "
// (99999)", adds 8 bytes, giving 248.
constexpr size_t kMaxBytes = 240;
constexpr int kMaxNumber = 999;
// Numbers tried for an exclusively created name once all numbered names are taken.
constexpr int kMaxCreatedNumber = 99999;
constexpr const char* kFallbackName = "下载的文件";

// Length of the UTF-8 sequence starting at `i`, or 0 when it is not well-formed there.
size_t sequence_at(std::string_view s, size_t i, uint32_t& cp) {
  const auto c = static_cast<unsigned char>(s[i]);
  size_t len = c < 0x80 ? 1 : (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3 : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
  if (len == 0 || i + len > s.size()) return 0;
  // The lead byte alone does not rule out overlong forms or surrogates, such as E0 80 80.
  if (!platform::is_valid_utf8(s.substr(i, len))) return 0;
  // Keeps the lead byte's payload bits, then adds six per continuation byte: E4 B8 8B gives 4,
  // 0x138, then 0x4E0B.
  cp = len == 1 ? c : len == 2 ? (c & 0x1Fu) : len == 3 ? (c & 0x0Fu) : (c & 0x07u);
  for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3Fu);
  return len;
}

bool removed_character(uint32_t cp) {
  if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) return true;
  switch (cp) {
    case '<': case '>': case ':': case '"': case '|': case '?': case '*':
      return true;
    default:
      return false;
  }
}

bool only_space_and_dots(std::string_view s) {
  for (;;) {
    std::string_view t = platform::trim_unicode_space(s);
    while (!t.empty() && t.front() == '.') t.remove_prefix(1);
    if (t.empty()) return true;
    // A pass that removed nothing has met a real character. Otherwise repeat, since stripping dots
    // can expose more space: " . .." becomes " ..", then empty.
    if (t.size() == s.size()) return false;
    s = t;
  }
}

bool taken(const fs::path& p) {
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link also counts as taken.
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

}  // namespace

std::string download_source_name(const std::optional<fs::path>& proposed, std::string_view url) {
  if (proposed) {
    const std::string name = proposed->filename().string();
    if (!name.empty() && platform::is_valid_utf8(name)) return name;
  }
  auto parsed = Url::parse(url);
  if (!parsed || parsed->cannot_be_a_base()) return "";
  const std::string& path = parsed->path();
  if (path.empty() || path[0] != '/') return "";
  // A path ending in "/" yields the empty text.
  return path.substr(path.rfind('/') + 1);
}

std::string safe_download_name(std::string_view source) {
  const size_t sep = source.find_last_of("/\\");
  if (sep != std::string_view::npos) source.remove_prefix(sep + 1);

  std::string kept;
  for (size_t i = 0; i < source.size();) {
    uint32_t cp = 0;
    const size_t len = sequence_at(source, i, cp);
    if (len == 0) {  // not UTF-8: the byte is dropped
      ++i;
      continue;
    }
    if (!removed_character(cp)) kept.append(source.substr(i, len));
    i += len;
  }

  std::string_view trimmed = platform::trim_unicode_space(kept);
  while (!trimmed.empty() && trimmed.front() == '.') trimmed.remove_prefix(1);
  // What is left after the leading dots may be white space and dots only (" . .."): that is
  // no name either.
  if (only_space_and_dots(trimmed)) return kFallbackName;

  // Cuts only between whole sequences. kept holds nothing malformed, so len is never 0 here and
  // the loop always advances.
  size_t end = 0, scalars = 0;
  while (end < trimmed.size() && scalars < kMaxScalars) {
    uint32_t cp = 0;
    const size_t len = sequence_at(trimmed, end, cp);
    if (end + len > kMaxBytes) break;
    end += len;
    ++scalars;
  }
  return std::string(trimmed.substr(0, end));
}

fs::path download_folder(const platform::KnownFolders& folders) {
  if (auto d = folders.downloads()) {
    std::error_code ec;
    if (fs::is_directory(*d, ec)) return *d;
    // create_directories returns false for a folder that already exists, so the second check
    // accepts one made meanwhile by another process.
    if (fs::create_directories(*d, ec) || fs::is_directory(*d, ec)) return *d;
  }
  auto t = folders.temp();
  return t ? *t : fs::temp_directory_path();
}

Result<ChosenDownloadPath> choose_download_path(const fs::path& folder, const std::string& name) {
  const fs::path plain = folder / name;
  if (!taken(plain)) return ChosenDownloadPath{plain, false};

  const size_t dot = name.rfind('.');
  // A leading dot starts no extension. Only the last dot splits: "a.tar.gz" becomes "a.tar
  // (1).gz".
  const bool split = dot != std::string::npos && dot != 0;
  const std::string stem = split ? name.substr(0, dot) : name;
  const std::string ext = split ? name.substr(dot) : "";
  auto numbered = [&](int n) { return folder / (stem + " (" + std::to_string(n) + ")" + ext); };

  for (int n = 1; n <= kMaxNumber; ++n) {
    fs::path p = numbered(n);
    if (!taken(p)) return ChosenDownloadPath{std::move(p), false};
  }
  for (int n = kMaxNumber + 1; n <= kMaxCreatedNumber; ++n) {
    fs::path p = numbered(n);
    // O_EXCL tests and creates in one step, so a name taken by someone else fails with EEXIST and
    // the next number is tried.
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd >= 0) {
      ::close(fd);
      return ChosenDownloadPath{std::move(p), true};
    }
    // Other errors, such as a read-only folder, would recur for every number, so the search ends
    // at once.
    if (errno != EEXIST) return fail_text(p.string() + ": " + platform::os_error_text(errno));
  }
  return fail_text("no free file name for " + name + " in " + folder.string());
}

}  // namespace vmr
