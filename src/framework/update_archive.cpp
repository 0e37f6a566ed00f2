// Unpacking a ZIP package (unpack_zip, unpack_zip_file in updater.hpp).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <memory>
#include <string>
#include <vector>

#include "common/unique_fd.hpp"
#include "framework/update_io.hpp"
#include "framework/updater.hpp"

namespace vfw {

namespace fs = std::filesystem;
using update_detail::errno_text;
using update_detail::write_all;

namespace {

// zip_discard closes the archive without writing anything back and also frees the source the
// archive took over on opening.
struct ZipDeleter {
  void operator()(zip_t* z) const { zip_discard(z); }
};
// Covers the early returns, where the result of closing no longer matters; the normal path
// releases the entry and checks it.
struct ZipFileDeleter {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// Unpacks the archive that `src` reads (taken over: freed on every way out).
Status unpack_zip_source(zip_source_t* src, zip_error_t& zerr, const fs::path& dest, uint64_t max_bytes,
                         uint64_t max_entries) {
  if (!src) {
    zip_error_fini(&zerr);
    return vmr::fail_text("cannot read the package");
  }
  std::unique_ptr<zip_t, ZipDeleter> z(zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &zerr));
  if (!z) {
    std::string why = zip_error_strerror(&zerr);
    // A failed open leaves the source with the caller, whereas a successful one hands it to the
    // archive. The message is copied first because its text belongs to zerr.
    zip_source_free(src);
    zip_error_fini(&zerr);
    return vmr::fail_text("the package is not a readable ZIP archive: " + why);
  }
  zip_error_fini(&zerr);

  const zip_int64_t count = zip_get_num_entries(z.get(), 0);
  if (count <= 0) return vmr::fail_text("the package is empty");
  if (static_cast<uint64_t>(count) > max_entries) return vmr::fail_text("the package has too many entries");

  // Bytes actually unpacked over all entries, so max_bytes limits the whole package and not each
  // file.
  uint64_t total = 0;
  std::vector<char> buf(64 * 1024);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_uint64_t idx = static_cast<zip_uint64_t>(i);
    const char* raw_name = zip_get_name(z.get(), idx, ZIP_FL_ENC_GUESS);
    if (!raw_name) return vmr::fail_text("an entry of the package has no name");
    auto entry = safe_entry_path(raw_name);
    if (!entry) return vmr::fail_text(std::string("the package holds an entry that would leave its folder: ") + raw_name);

    mode_t mode = 0;
    zip_uint8_t opsys = 0;
    zip_uint32_t attrs = 0;
    // Unix archivers keep the file mode in the upper 16 bits: 0x81ED0000 gives 0100755, a regular
    // executable file. For other systems mode stays 0 and the entry's path alone decides whether
    // it is a folder.
    if (zip_file_get_external_attributes(z.get(), idx, 0, &opsys, &attrs) == 0 && opsys == ZIP_OPSYS_UNIX)
      mode = static_cast<mode_t>(attrs >> 16);
    const mode_t type = mode & S_IFMT;
    // A link unpacked here could redirect a later entry to a place outside dest.
    if (type != 0 && type != S_IFREG && type != S_IFDIR)
      return vmr::fail_text(std::string("the package holds a link or special file: ") + raw_name);
    const bool is_dir = entry->is_dir || type == S_IFDIR;

    const fs::path target = dest / entry->rel;
    std::error_code ec;
    if (is_dir) {
      fs::create_directories(target, ec);
      // create_directories accepts an existing link to a folder; symlink_status does not follow
      // it, so such a target is refused.
      if (ec || !fs::is_directory(fs::symlink_status(target))) return vmr::fail_text("cannot make " + target.string());
      continue;
    }
    // An archive may hold "a/b.txt" without an entry for "a".
    fs::create_directories(target.parent_path(), ec);
    if (ec) return vmr::fail_text("cannot make " + target.parent_path().string() + ": " + ec.message());

    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(z.get(), idx, 0, &st) != 0) return vmr::fail_text("cannot read an entry of the package");
    if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE)
      return vmr::fail_text("the package holds an encrypted entry");
    // Refuses early on the declared size: with a limit of 100 and 70 already unpacked, an entry of
    // 40 fails before its file is created. The size may be absent or untrue, so the read loop
    // counts again.
    if ((st.valid & ZIP_STAT_SIZE) && (st.size > max_bytes || total + st.size > max_bytes))
      return vmr::fail_text("the package unpacks to more than allowed");

    std::unique_ptr<zip_file_t, ZipFileDeleter> f(zip_fopen_index(z.get(), idx, 0));
    if (!f) return vmr::fail_text(std::string("cannot open the entry ") + raw_name);
    // Only the execute bits count: 0700 becomes 0755 and 0640 becomes 0644.
    const mode_t file_mode = (mode & 0111) ? 0755 : 0644;
    // O_EXCL makes an existing file an error, so a package cannot write the same path twice and
    // dest must not already hold its files.
    vmr::UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, file_mode));
    if (out.get() < 0) return vmr::fail_text(errno_text("cannot write " + target.string(), errno));
    for (;;) {
      zip_int64_t n = zip_fread(f.get(), buf.data(), buf.size());
      if (n < 0) return vmr::fail_text(std::string("the entry is damaged: ") + raw_name);
      if (n == 0) break;
      total += static_cast<uint64_t>(n);
      // Tested before the write, so the bytes over the limit never reach the disk.
      if (total > max_bytes) return vmr::fail_text("the package unpacks to more than allowed");
      if (!write_all(out.get(), buf.data(), static_cast<size_t>(n)))
        return vmr::fail_text(errno_text("cannot write " + target.string(), errno));
    }
    // The CRC is checked when the entry is closed.
    if (zip_fclose(f.release()) != 0) return vmr::fail_text(std::string("the entry is damaged: ") + raw_name);
    // The mode given to open is cut down by the umask (077 would turn 0755 into 0700), so it is
    // set again here.
    if (::fchmod(out.get(), file_mode) != 0 || ::fsync(out.get()) != 0)
      return vmr::fail_text(errno_text("cannot write " + target.string(), errno));
    // release comes first so that the destructor does not close the descriptor a second time, and
    // a late write error is still reported.
    if (::close(out.release()) != 0) return vmr::fail_text(errno_text("cannot write " + target.string(), errno));
  }
  return {};
}

}  // namespace

// The 0 tells libzip not to free the buffer, which stays the caller's and is read in place until
// this returns. After a failure, entries already unpacked remain in dest.
Status unpack_zip(const std::string& archive, const fs::path& dest, uint64_t max_bytes, uint64_t max_entries) {
  zip_error_t zerr;
  zip_error_init(&zerr);
  return unpack_zip_source(zip_source_buffer_create(archive.data(), archive.size(), 0, &zerr), zerr, dest, max_bytes,
                           max_entries);
}

// Start 0 and length -1 mean the whole file, read as needed instead of being loaded first.
// unpack_zip_source finishes zerr on every path, so it must not be finished here.
Status unpack_zip_file(const fs::path& archive, const fs::path& dest, uint64_t max_bytes, uint64_t max_entries) {
  zip_error_t zerr;
  zip_error_init(&zerr);
  return unpack_zip_source(zip_source_file_create(archive.c_str(), 0, -1, &zerr), zerr, dest, max_bytes,
                           max_entries);
}

}  // namespace vfw
