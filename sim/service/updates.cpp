/*
 * Answers manifest and package requests for simulated release channels out of one signed package
 * per channel, so the signature a client reads normally fits the bytes it downloads next. A
 * package is built on first need and kept in built_. Changing a channel's settings drops its
 * entry, and the next manifest, package or state call that reaches the channel builds it anew. The
 * channel table and this cache share mu_, which the public methods lock before they touch either
 * one.
 */
#include "updates.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace sim::service {

namespace {

// A small zip standing in for a release package: a version file and a note.
std::string make_package(const std::string& version) {
  std::string dir = env("TMPDIR").value_or("/tmp");
  std::string path = dir + "/service-sim-package-XXXXXX";
  // mkstemp creates the file and writes the final name over the X's in path, so the archive is
  // then opened over an existing empty file.
  int fd = ::mkstemp(path.data());
  if (fd < 0) return "VELMORA TEST PACKAGE " + version + "\n";
  ::close(fd);
  std::string out;
  int err = 0;
  if (zip_t* z = zip_open(path.c_str(), ZIP_TRUNCATE, &err)) {
    std::string v = version + "\n";
    std::string readme = "Velmora " + version + " test package made by the web service simulator.\n";
    // The 0 leaves ownership of the buffers here, and libzip reads them only when zip_close writes
    // the archive, so v and readme must outlive that call.
    zip_source_t* a = zip_source_buffer(z, v.data(), v.size(), 0);
    zip_source_t* b = zip_source_buffer(z, readme.data(), readme.size(), 0);
    bool ok = a && zip_file_add(z, "VERSION", a, ZIP_FL_ENC_UTF_8) >= 0;
    ok = ok && b && zip_file_add(z, "README.txt", b, ZIP_FL_ENC_UTF_8) >= 0;
    // A failed zip_close leaves the handle open, so that case and a failed add both end in
    // zip_discard, which frees the handle without writing.
    if (ok && zip_close(z) == 0) {
      std::ifstream in(path, std::ios::binary);
      std::ostringstream ss;
      ss << in.rdbuf();
      out = ss.str();
    } else {
      zip_discard(z);
    }
  }
  ::unlink(path.c_str());
  // An archive that could not be opened, written or read back leaves out empty; the plain text
  // still gives the caller something to sign and serve.
  if (out.empty()) out = "VELMORA TEST PACKAGE " + version + "\n";
  return out;
}

}  // namespace

UpdateServer::UpdateServer(minisign::KeyPair key, std::optional<std::string> package_override)
    : key_(std::move(key)), package_override_(std::move(package_override)) {
  channels_["stable"] = ChannelConfig{"0.3.7", "修复了若干问题，提升了稳定性。"};
  channels_["beta"] = ChannelConfig{"0.4.0-beta.1", "提前体验：新的任务列表。"};
}

// Unlike configure, this creates a channel that does not exist yet and replaces all of its
// settings without checking them.
void UpdateServer::set(const std::string& channel, ChannelConfig cfg) {
  std::lock_guard lk(mu_);
  channels_[channel] = std::move(cfg);
  built_.erase(channel);
}

bool UpdateServer::configure(const std::string& channel, const json& patch, std::string* error) {
  std::lock_guard lk(mu_);
  auto it = channels_.find(channel);
  if (it == channels_.end()) {
    *error = "unknown channel";
    return false;
  }
  // The patch is applied to a copy, so a bad member leaves the channel as it was:
  // {"version":"0.3.8","package_drip_ms":-1} fails on the drip and the version stays 0.3.7.
  ChannelConfig c = it->second;
  auto str = [&](const char* k, std::string& dst) {
    if (!patch.contains(k)) return true;
    if (!patch[k].is_string()) return false;
    dst = patch[k].get<std::string>();
    return true;
  };
  auto num = [&](const char* k, int& dst) {
    if (!patch.contains(k)) return true;
    if (!patch[k].is_number_integer()) return false;
    dst = patch[k].get<int>();
    return true;
  };
  bool ok = str("version", c.version) && str("notes", c.notes) &&
            num("manifest_status", c.manifest_status) && num("package_status", c.package_status) &&
            num("package_drip_ms", c.package_drip_ms) && c.package_drip_ms >= 0;
  if (patch.contains("bad_signature")) {
    if (!patch["bad_signature"].is_boolean()) ok = false;
    else c.bad_signature = patch["bad_signature"].get<bool>();
  }
  if (!ok) {
    *error = "malformed update settings";
    return false;
  }
  it->second = c;
  // Version and bad_signature shape the built package, so the cached one is dropped; this also
  // happens when only a status or the drip changed.
  built_.erase(channel);
  return true;
}

// Callers must know the channel exists, because channels_[channel] would otherwise add a default
// one. The reference points into built_ and holds until the entry is erased, so it is used only
// under the lock.
const UpdateServer::Built& UpdateServer::built(const std::string& channel) {
  auto it = built_.find(channel);
  if (it != built_.end()) return it->second;
  const ChannelConfig& c = channels_[channel];
  Built b;
  b.file_name = "velmora-helper_" + c.version + "_x64.zip";
  b.bytes = package_override_ ? *package_override_ : make_package(c.version);
  std::string trusted = "timestamp:" + std::to_string(unix_now()) + "\tfile:" + b.file_name + "\thashed";
  // With bad_signature the result is a well-formed signature over longer bytes than those served,
  // so it parses but does not verify against the package.
  std::string signed_bytes = c.bad_signature ? b.bytes + "tampered" : b.bytes;
  b.signature_file = minisign::sign(key_, signed_bytes, trusted);
  return built_[channel] = std::move(b);
}

UpdateServer::Answer UpdateServer::manifest(const std::string& channel, const std::string& base) {
  std::lock_guard lk(mu_);
  auto it = channels_.find(channel);
  if (it == channels_.end()) {
    return {404, dump({{"code", "not_found"}, {"message", "no such channel"}}), "application/json"};
  }
  if (it->second.manifest_status) {
    return {it->second.manifest_status,
            dump({{"code", "simulated_error"}, {"message", "manifest unavailable"}}),
            "application/json"};
  }
  const Built& b = built(channel);
  json entry = {{"url", base + "/desktop/packages/" + b.file_name},
                {"signature", base64_encode(b.signature_file)}};
  json m = {{"version", it->second.version},
            {"notes", it->second.notes},
            {"pub_date", iso_now()},
            {"platforms", {{"linux-x86_64", entry}, {"windows-x86_64", entry}}}};
  return {200, dump(m), "application/json"};
}

// Goes through the channels in name order, building packages as needed, until a file name matches;
// a package can thus be fetched before its manifest was ever asked for.
UpdateServer::Answer UpdateServer::package(const std::string& file_name) {
  std::lock_guard lk(mu_);
  for (auto& [channel, cfg] : channels_) {
    const Built& b = built(channel);
    if (b.file_name != file_name) continue;
    if (cfg.package_status) return {cfg.package_status, "package unavailable\n", "text/plain"};
    return {200, b.bytes, "application/zip", cfg.package_drip_ms};
  }
  return {404, "no such package\n", "text/plain"};
}

// Takes no lock because key_ is not changed after construction.
json UpdateServer::key_info() const {
  std::string file = minisign::public_key_file(key_);
  return {{"public_key_file", file},
          {"public_key_base64", base64_encode(file)},
          {"key_id", minisign::key_id_text(key_)}};
}

json UpdateServer::state() {
  std::lock_guard lk(mu_);
  json out = json::object();
  for (auto& [channel, c] : channels_) {
    out[channel] = {{"version", c.version},
                    {"notes", c.notes},
                    {"manifest_status", c.manifest_status},
                    {"bad_signature", c.bad_signature},
                    {"package_status", c.package_status},
                    {"package_drip_ms", c.package_drip_ms},
                    {"package", built(channel).file_name}};
  }
  return out;
}

}  // namespace sim::service
