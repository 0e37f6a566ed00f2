// Makes the test key that signs update packages of the simulated update server.
//
//   vmr-update-keygen OUTDIR
//
// Writes OUTDIR/velmora-update.key (minisign secret key, not password-protected),
// OUTDIR/velmora-update.pub (minisign public key file) and OUTDIR/velmora-update.pub.b64 (the
// Base64 text of the public key file: the form the companion's build takes as its setting).
// An existing secret key is kept, so the companion and the simulator keep agreeing.
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "common/minisign.hpp"
#include "common/sim_util.hpp"

namespace {

bool write_file(const std::string& path, const std::string& text, mode_t mode) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out << text;
  out.close();
  if (!out) return false;
  ::chmod(path.c_str(), mode);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: vmr-update-keygen OUTDIR\n", stderr);
    return 2;
  }
  std::string dir = argv[1];
  ::mkdir(dir.c_str(), 0755);
  const std::string key_path = dir + "/velmora-update.key";

  std::optional<sim::minisign::KeyPair> key;
  {
    std::ifstream in(key_path, std::ios::binary);
    if (in) {
      std::ostringstream ss;
      ss << in.rdbuf();
      key = sim::minisign::parse_secret_key_file(ss.str());
      if (!key) {
        std::fprintf(stderr, "vmr-update-keygen: %s is not a readable key; not replacing it\n",
                     key_path.c_str());
        return 1;
      }
    }
  }
  if (!key) {
    key = sim::minisign::generate();
    if (!write_file(key_path, sim::minisign::secret_key_file(*key), 0600)) {
      std::fprintf(stderr, "vmr-update-keygen: cannot write %s\n", key_path.c_str());
      return 1;
    }
  }
  const std::string pub = sim::minisign::public_key_file(*key);
  if (!write_file(dir + "/velmora-update.pub", pub, 0644) ||
      !write_file(dir + "/velmora-update.pub.b64", sim::base64_encode(pub), 0644)) {
    std::fprintf(stderr, "vmr-update-keygen: cannot write the public key files in %s\n", dir.c_str());
    return 1;
  }
  return 0;
}
