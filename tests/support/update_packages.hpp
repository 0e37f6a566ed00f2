#pragma once
// Test packages for the updater: ZIP archives built with libzip (names and modes of the test's
// choice, links included) and minisign signatures made with the simulator's signer.
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/minisign.hpp"
#include "common/sim_util.hpp"

namespace update_test {

struct ZipEntry {
  std::string name;
  std::string data;
  unsigned mode = 0100644;  // file type and permissions as a Unix mode; 0: no Unix attributes
};

// The archive's bytes; empty when libzip refused it.
inline std::string make_zip(const std::vector<ZipEntry>& entries) {
  char path[] = "/tmp/vmr-test-zip-XXXXXX";
  int fd = ::mkstemp(path);
  if (fd < 0) return {};
  ::close(fd);
  int err = 0;
  zip_t* z = zip_open(path, ZIP_TRUNCATE, &err);
  std::string out;
  if (z) {
    bool ok = true;
    for (const auto& e : entries) {
      zip_source_t* src = zip_source_buffer(z, e.data.data(), e.data.size(), 0);
      zip_int64_t idx = src ? zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE) : -1;
      if (idx < 0) {
        if (src) zip_source_free(src);
        ok = false;
        break;
      }
      if (e.mode)
        zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX,
                                         static_cast<zip_uint32_t>(e.mode) << 16);
    }
    if (ok && zip_close(z) == 0) {
      std::ifstream in(path, std::ios::binary);
      std::ostringstream ss;
      ss << in.rdbuf();
      out = ss.str();
    } else {
      zip_discard(z);
    }
  }
  ::unlink(path);
  return out;
}

// The key as the companion's configuration holds it (Base64 of the public key file).
inline std::string config_key(const sim::minisign::KeyPair& key) {
  return sim::base64_encode(sim::minisign::public_key_file(key));
}

// The manifest's "signature": Base64 of the signature file.
inline std::string signature_for(const sim::minisign::KeyPair& key, const std::string& data,
                                 const std::string& trusted = "timestamp:1\tfile:pkg.zip\thashed") {
  return sim::base64_encode(sim::minisign::sign(key, data, trusted));
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every file under `dir` (relative path -> contents), to compare a folder before and after;
// without `hidden`, none under a name that starts with a dot.
inline std::vector<std::pair<std::string, std::string>> snapshot(const std::filesystem::path& dir, bool hidden = true) {
  std::vector<std::pair<std::string, std::string>> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec); !ec && it != std::filesystem::recursive_directory_iterator();
       it.increment(ec)) {
    if (!hidden && it->path().filename().string().rfind('.', 0) == 0) {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) out.emplace_back(std::filesystem::relative(it->path(), dir).string(), read_file(it->path()));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A fresh folder under TMPDIR, removed by the destructor.
class TempDir {
 public:
  TempDir() {
    std::string t = (std::filesystem::temp_directory_path() / "vmr-update-test-XXXXXX").string();
    if (::mkdtemp(t.data())) path_ = t;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) {
      // Read-only folders made by a test are opened again before removal.
      for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
           !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        if (it->is_directory()) ::chmod(it->path().c_str(), 0755);
      ::chmod(path_.c_str(), 0755);
      std::filesystem::remove_all(path_, ec);
    }
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace update_test
