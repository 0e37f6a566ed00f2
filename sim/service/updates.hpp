// The update server: per-channel release manifests and the signed packages they name.
//
// Manifest (GET /desktop/{channel}/latest.json):
//   {"version","notes","pub_date","platforms":{"<target>":{"url","signature"}}}
// with the targets "linux-x86_64" and "windows-x86_64" naming the same package. "signature" is
// the Base64 text of the package's minisign signature file (prehashed "ED" algorithm).
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "common/minisign.hpp"
#include "common/sim_util.hpp"

namespace sim::service {

struct ChannelConfig {
  std::string version;
  std::string notes;
  int manifest_status = 0;     // answer the manifest with this status instead (0: normal)
  bool bad_signature = false;  // sign other bytes than the package
  int package_status = 0;      // answer the package with this status instead (0: normal)
  int package_drip_ms = 0;     // send the package one byte every this many ms (0: at once)
};

class UpdateServer {
 public:
  UpdateServer(minisign::KeyPair key, std::optional<std::string> package_override);

  // Changes a channel; members absent from patch stay. Returns false for an unknown channel or
  // a malformed patch.
  bool configure(const std::string& channel, const json& patch, std::string* error);
  void set(const std::string& channel, ChannelConfig cfg);

  struct Answer {
    int status = 200;
    std::string body;
    std::string content_type;
    int drip_ms = 0;  // send the body one byte every this many ms (0: at once)
  };
  Answer manifest(const std::string& channel, const std::string& base);
  Answer package(const std::string& file_name);

  json key_info() const;
  json state();

 private:
  struct Built {
    std::string file_name, bytes, signature_file;
  };
  const Built& built(const std::string& channel);  // mu_ held

  minisign::KeyPair key_;
  std::optional<std::string> package_override_;
  std::mutex mu_;
  std::map<std::string, ChannelConfig> channels_;
  std::map<std::string, Built> built_;  // by channel
};

}  // namespace sim::service
