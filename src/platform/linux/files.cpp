/*
 * Replaces a file's content in one step, keeping symbolic links in place. The path is first
 * followed to the end of its links; the bytes then go to a temporary file beside that target,
 * which is renamed over it once complete. A failure before the rename leaves the old content
 * untouched.
 */
#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "common/unique_fd.hpp"
#include "platform/errors.hpp"

namespace vmr::platform {

namespace {

// As many links as the kernel follows in one path before it gives up with ELOOP.
constexpr int kMaxLinks = 40;

// The text of the link at `path`, whatever its length.
Result<std::string> link_text(const std::filesystem::path& path) {
  std::string buf(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return fail_text(os_error_text(errno));
    // readlink cuts long text without reporting it, so a completely filled buffer may be
    // incomplete and is tried again at double the size.
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

}  // namespace

Result<std::filesystem::path> final_link_target(const std::filesystem::path& path) {
  std::filesystem::path at = path;
  for (int links = 0;; ++links) {
    struct stat st {};
    // Not there (the end of a dangling link) or not to be looked at: the write says why.
    if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return at;
    if (links == kMaxLinks) return fail_text(os_error_text(ELOOP));
    auto text = link_text(at);
    if (!text) return fail(text.error());
    const std::filesystem::path next(*text);
    // A relative link text counts from the folder holding the link, not from the working
    // directory.
    at = next.is_absolute() ? next : at.parent_path() / next;
  }
}

Status write_file_atomically(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  auto target = final_link_target(path);
  if (!target) return fail_text(path.string() + ": " + target.error().text());
  const std::filesystem::path& file = *target;
  const std::string via = file == path ? std::string() : path.string() + " (a link to " + file.string() + "): ";
  const std::filesystem::path dir = file.parent_path().empty() ? std::filesystem::path(".") : file.parent_path();
  // The temporary file shares the target's folder because rename cannot cross file systems.
  std::string tmpl = (dir / (file.filename().string() + ".XXXXXX")).string();
  UniqueFd fd(::mkostemp(tmpl.data(), O_CLOEXEC));
  if (!fd.valid()) return fail_text(via + dir.string() + ": " + os_error_text(errno));
  auto discard = [&](int err) {
    ::unlink(tmpl.c_str());
    return fail_text(via + file.string() + ": " + os_error_text(err));
  };
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return discard(errno);
    }
    done += static_cast<size_t>(n);
  }
  // mkostemp creates the file with mode 0600, so the wanted mode is set explicitly, unaffected by
  // the umask. Syncing before the rename keeps a crash from leaving the new name on unwritten
  // data.
  if (::fchmod(fd.get(), mode) != 0 || ::fsync(fd.get()) != 0) return discard(errno);
  // release() hands the descriptor over, so it is not closed a second time when fd is destroyed.
  if (::close(fd.release()) != 0) return discard(errno);
  if (::rename(tmpl.c_str(), file.c_str()) != 0) return discard(errno);
  return {};
}

}  // namespace vmr::platform
