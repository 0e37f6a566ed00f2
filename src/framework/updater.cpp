#include "framework/updater.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>

#include "framework/minisign.hpp"
#include "platform/curl_handles.hpp"

namespace vfw {

namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------- HTTP

struct Sink {
  std::string body;
  uint64_t limit = 0;
  bool over = false;
};

size_t on_body(char* p, size_t sz, size_t n, void* ud) {
  auto* sink = static_cast<Sink*>(ud);
  size_t len = sz * n;
  if (sink->body.size() + len > sink->limit) {
    sink->over = true;
    return 0;  // ends the transfer with a write error
  }
  sink->body.append(p, len);
  return len;
}

struct Fetched {
  long status = 0;
  std::string body;
};

struct FetchLimits {
  std::chrono::seconds connect, total{0}, stall;
  uint64_t max_bytes;
};

Result<Fetched> http_get(const std::string& url, const std::string& user_agent, const FetchLimits& limits) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  const vmr::platform::CurlEasy curl(curl_easy_init());
  if (!curl) return vmr::fail_text("curl init failed");
  CURL* c = curl.get();
  Sink sink;
  sink.limit = limits.max_bytes;
  const bool https = url.rfind("https://", 0) == 0;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // A download host may hand the package to a mirror; an https address never leaves https.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https");
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count() * 1000));
  if (limits.total.count() > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total.count() * 1000));
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.stall.count()));
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_bytes));
  curl_easy_setopt(c, CURLOPT_USERAGENT, user_agent.c_str());
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  CURLcode rc = curl_easy_perform(c);
  if (sink.over || rc == CURLE_FILESIZE_EXCEEDED) return vmr::fail_text("the answer is larger than allowed");
  if (rc != CURLE_OK) return vmr::fail_text(curl_easy_strerror(rc));
  Fetched out;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.status);
  out.body = std::move(sink.body);
  return out;
}

std::string errno_text(const std::string& what, int err) { return what + ": " + std::strerror(err); }

// ---------------------------------------------------------------- ZIP

struct ZipDeleter {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileDeleter {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

bool write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// ---------------------------------------------------------------- folders

// A fresh, empty folder beside `dir` whose name starts with ".<name>.<tag>-".
Result<fs::path> sibling_temp_dir(const fs::path& dir, const std::string& tag) {
  std::string templ = (dir.parent_path() / ("." + dir.filename().string() + "." + tag + "-XXXXXX")).string();
  if (!::mkdtemp(templ.data())) return vmr::fail_text(errno_text("cannot make a folder beside " + dir.string(), errno));
  return fs::path(templ);
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

// Puts `staged` where `installed` is and the old folder where `staged` was.
Status exchange_folders(const fs::path& staged, const fs::path& installed) {
  if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, installed.c_str(), RENAME_EXCHANGE) == 0) return {};
  int err = errno;
  if (err != EINVAL && err != ENOSYS && err != ENOTSUP) return vmr::fail_text(errno_text("cannot swap the folders", err));
  // No atomic exchange on this file system: the old folder moves aside, the new one in, and
  // the old one back should the second rename fail.
  auto aside = sibling_temp_dir(installed, "old");
  if (!aside) return vmr::fail(aside.error());
  if (::rename(installed.c_str(), aside->c_str()) != 0) {
    int e = errno;
    remove_quietly(*aside);
    return vmr::fail_text(errno_text("cannot move the installed folder", e));
  }
  if (::rename(staged.c_str(), installed.c_str()) != 0) {
    int e = errno;
    (void)::rename(aside->c_str(), installed.c_str());
    return vmr::fail_text(errno_text("cannot move the new folder in", e));
  }
  if (::rename(aside->c_str(), staged.c_str()) != 0) remove_quietly(*aside);
  return {};
}

}  // namespace

// ---------------------------------------------------------------- public

Result<InstallLocation> running_install_location() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return vmr::fail_text("cannot read /proc/self/exe: " + ec.message());
  return InstallLocation{exe.parent_path(), exe.filename()};
}

void remove_update_leftovers(const InstallLocation& location) {
  if (location.dir.empty()) return;
  const std::string name = location.dir.filename().string();
  const std::string a = "." + name + ".update-", b = "." + name + ".old-";
  std::error_code ec;
  for (fs::directory_iterator it(location.dir.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string n = it->path().filename().string();
    if ((n.rfind(a, 0) == 0 && n.size() == a.size() + 6) || (n.rfind(b, 0) == 0 && n.size() == b.size() + 6))
      remove_quietly(it->path());
  }
}

Status exec_program(const fs::path& program, const std::vector<std::string>& argv) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  ::execv(program.c_str(), args.data());
  return vmr::fail_text(errno_text("cannot start " + program.string(), errno));
}

Status unpack_zip(const std::string& archive, const fs::path& dest, uint64_t max_bytes, uint64_t max_entries) {
  zip_error_t zerr;
  zip_error_init(&zerr);
  zip_source_t* src = zip_source_buffer_create(archive.data(), archive.size(), 0, &zerr);
  if (!src) {
    zip_error_fini(&zerr);
    return vmr::fail_text("cannot read the package");
  }
  std::unique_ptr<zip_t, ZipDeleter> z(zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &zerr));
  if (!z) {
    std::string why = zip_error_strerror(&zerr);
    zip_source_free(src);
    zip_error_fini(&zerr);
    return vmr::fail_text("the package is not a readable ZIP archive: " + why);
  }
  zip_error_fini(&zerr);

  const zip_int64_t count = zip_get_num_entries(z.get(), 0);
  if (count <= 0) return vmr::fail_text("the package is empty");
  if (static_cast<uint64_t>(count) > max_entries) return vmr::fail_text("the package has too many entries");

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
    if (zip_file_get_external_attributes(z.get(), idx, 0, &opsys, &attrs) == 0 && opsys == ZIP_OPSYS_UNIX)
      mode = static_cast<mode_t>(attrs >> 16);
    const mode_t type = mode & S_IFMT;
    if (type != 0 && type != S_IFREG && type != S_IFDIR)
      return vmr::fail_text(std::string("the package holds a link or special file: ") + raw_name);
    const bool is_dir = entry->is_dir || type == S_IFDIR;

    const fs::path target = dest / entry->rel;
    std::error_code ec;
    if (is_dir) {
      fs::create_directories(target, ec);
      if (ec || !fs::is_directory(fs::symlink_status(target))) return vmr::fail_text("cannot make " + target.string());
      continue;
    }
    fs::create_directories(target.parent_path(), ec);
    if (ec) return vmr::fail_text("cannot make " + target.parent_path().string() + ": " + ec.message());

    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(z.get(), idx, 0, &st) != 0) return vmr::fail_text("cannot read an entry of the package");
    if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE)
      return vmr::fail_text("the package holds an encrypted entry");
    if ((st.valid & ZIP_STAT_SIZE) && (st.size > max_bytes || total + st.size > max_bytes))
      return vmr::fail_text("the package unpacks to more than allowed");

    std::unique_ptr<zip_file_t, ZipFileDeleter> f(zip_fopen_index(z.get(), idx, 0));
    if (!f) return vmr::fail_text(std::string("cannot open the entry ") + raw_name);
    const mode_t file_mode = (mode & 0111) ? 0755 : 0644;
    Fd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, file_mode));
    if (out.get() < 0) return vmr::fail_text(errno_text("cannot write " + target.string(), errno));
    for (;;) {
      zip_int64_t n = zip_fread(f.get(), buf.data(), buf.size());
      if (n < 0) return vmr::fail_text(std::string("the entry is damaged: ") + raw_name);
      if (n == 0) break;
      total += static_cast<uint64_t>(n);
      if (total > max_bytes) return vmr::fail_text("the package unpacks to more than allowed");
      if (!write_all(out.get(), buf.data(), static_cast<size_t>(n)))
        return vmr::fail_text(errno_text("cannot write " + target.string(), errno));
    }
    // The CRC is checked when the entry is closed.
    if (zip_fclose(f.release()) != 0) return vmr::fail_text(std::string("the entry is damaged: ") + raw_name);
    if (::fchmod(out.get(), file_mode) != 0 || ::fsync(out.get()) != 0)
      return vmr::fail_text(errno_text("cannot write " + target.string(), errno));
    if (::close(out.release()) != 0) return vmr::fail_text(errno_text("cannot write " + target.string(), errno));
  }
  return {};
}

Result<Updater> Updater::build(UpdaterOptions options) {
  if (options.manifest_url.empty()) return vmr::fail_text("no manifest address");
  auto running = parse_semver(options.current_version);
  if (!running) return vmr::fail_text("the running version is not a semantic version");
  if (!options.restart) options.restart = exec_program;
  return Updater(std::move(options), std::move(*running));
}

Result<std::optional<ReleaseEntry>> Updater::check() const {
  auto got = http_get(options_.manifest_url, options_.user_agent,
                      {options_.connect_timeout, options_.manifest_timeout, options_.stall_timeout,
                       options_.max_manifest_bytes});
  if (!got) return vmr::fail(got.error());
  if (got->status != 200) return vmr::fail_text("the manifest answered HTTP " + std::to_string(got->status));
  return read_manifest(got->body, options_.target, running_);
}

Status Updater::install(const ReleaseEntry& release) const {
  const UpdaterOptions& o = options_;
  // No key, no installation: checked before anything is fetched.
  auto key = parse_minisign_key(o.pubkey);
  if (!key) return vmr::fail(key.error());

  const fs::path installed = o.location.dir;
  std::error_code ec;
  if (installed.empty() || !fs::is_directory(installed, ec)) return vmr::fail_text("the install folder is missing");
  if (::access(installed.c_str(), W_OK) != 0 || ::access(installed.parent_path().c_str(), W_OK) != 0)
    return vmr::fail_text(errno_text("the install folder cannot be written", errno));

  auto package = http_get(release.url, o.user_agent, {o.connect_timeout, std::chrono::seconds(0), o.stall_timeout,
                                                      o.max_package_bytes});
  if (!package) return vmr::fail(package.error());
  if (package->status != 200) return vmr::fail_text("the package answered HTTP " + std::to_string(package->status));
  auto verified = verify_minisign(*key, release.signature, package->body);
  if (!verified) return vmr::fail(verified.error());

  auto staged = sibling_temp_dir(installed, "update");
  if (!staged) return vmr::fail(staged.error());
  struct Cleanup {
    fs::path p;
    bool keep = false;
    ~Cleanup() {
      if (!keep) remove_quietly(p);
    }
  } cleanup{*staged};
  if (::chmod(staged->c_str(), 0755) != 0) return vmr::fail_text(errno_text("cannot prepare the new folder", errno));
  if (auto st = unpack_zip(package->body, *staged, o.max_unpacked_bytes, o.max_entries); !st) return st;
  package->body.clear();

  const fs::path new_program = *staged / o.location.program;
  struct stat ps {};
  if (::lstat(new_program.c_str(), &ps) != 0 || !S_ISREG(ps.st_mode) || !(ps.st_mode & S_IXUSR))
    return vmr::fail_text("the package does not hold the program " + o.location.program.string());

  std::vector<std::string> argv{(installed / o.location.program).string()};
  argv.insert(argv.end(), o.restart_args.begin(), o.restart_args.end());
  if (o.before_exit) o.before_exit();

  if (auto st = exchange_folders(*staged, installed); !st) {
    // The exit work has run (core stopped, tray gone): the old program, still in place, starts
    // again rather than going on without them.
    (void)o.restart(installed / o.location.program, argv);
    return st;
  }
  // From here `staged` names the old folder.
  auto restarted = o.restart(installed / o.location.program, argv);
  if (restarted) return {};  // only a test's restart function comes back
  // The new program cannot start: the old folder goes back and the old program starts again.
  if (exchange_folders(*staged, installed)) {
    argv[0] = (installed / o.location.program).string();
    (void)o.restart(installed / o.location.program, argv);
  } else {
    cleanup.keep = true;
  }
  return vmr::fail(restarted.error());
}

}  // namespace vfw
