// Serving the embedded asset table at the local asset origin.
#include <brotli/decode.h>
#include <sodium.h>

#include <algorithm>
#include <map>
#include <sstream>

#include "framework/app.hpp"

namespace vfw {

namespace {

const PackedAsset* find_asset(const AssetTable& t, std::string_view key) {
  for (const auto& e : t.entries)
    if (e.key == key) return &e;
  return nullptr;
}

std::string mime_for(std::string_view key) {
  auto dot = key.rfind('.');
  std::string ext = dot == std::string_view::npos ? "" : std::string(key.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(), ::tolower);
  if (ext == "html" || ext == "htm") return "text/html";
  if (ext == "js" || ext == "mjs") return "text/javascript";
  if (ext == "css") return "text/css";
  if (ext == "png") return "image/png";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "ico") return "image/vnd.microsoft.icon";
  if (ext == "json") return "application/json";
  if (ext == "woff2") return "font/woff2";
  return "application/octet-stream";
}

bool is_script(std::string_view key) { return mime_for(key) == "text/javascript"; }

// The policy's source text for a body: "'sha256-" + Base64 of its SHA-256 digest + "'".
std::string sha256_source(std::string_view body) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(body.data()), body.size());
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(b64) + "'";
}

}  // namespace

std::optional<std::string> decompress_asset(std::string_view in) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return std::nullopt;
  std::string out;
  const uint8_t* next_in = reinterpret_cast<const uint8_t*>(in.data());
  size_t avail_in = in.size();
  uint8_t buf[4096];
  BrotliDecoderResult r;
  do {
    uint8_t* next_out = buf;
    size_t avail_out = sizeof buf;
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<char*>(buf), sizeof buf - avail_out);
  } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(st);
  // A body is exactly one stream: bytes left after its end are as broken as a stream cut short.
  if (r != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
  return out;
}

std::shared_ptr<const std::string> AssetBodies::body(const PackedAsset& asset) {
  {
    std::lock_guard lk(mu_);
    if (auto it = bodies_.find(&asset); it != bodies_.end()) return it->second;
  }
  // Decompressed outside the lock; two first requests racing for one body both decompress it
  // and keep the first.
  auto bytes = decompress_asset(asset.brotli);
  if (!bytes) return nullptr;
  auto made = std::make_shared<const std::string>(std::move(*bytes));
  std::lock_guard lk(mu_);
  return bodies_.emplace(&asset, std::move(made)).first->second;
}

bool AssetIntegrity::admits(const AssetTable& table, std::string_view key, std::string_view body) {
  {
    std::lock_guard lk(mu_);
    if (auto it = checked_.find(std::string(key)); it != checked_.end()) return it->second;
  }
  const std::string source = sha256_source(body);
  const bool ok = std::find(table.script_hashes.begin(), table.script_hashes.end(), source) != table.script_hashes.end();
  std::lock_guard lk(mu_);
  checked_.emplace(std::string(key), ok);
  return ok;
}

std::string build_csp(const std::string& policy, const std::vector<std::string>& hashes) {
  // Take the policy apart into directives, add the hashes to script-src (created with 'self').
  std::vector<std::pair<std::string, std::vector<std::string>>> directives;
  std::stringstream ss(policy);
  std::string part;
  while (std::getline(ss, part, ';')) {
    std::stringstream ps(part);
    std::string name, src;
    if (!(ps >> name)) continue;
    std::vector<std::string> sources;
    while (ps >> src) sources.push_back(src);
    directives.emplace_back(name, sources);
  }
  auto it = std::find_if(directives.begin(), directives.end(), [](auto& d) { return d.first == "script-src"; });
  if (it == directives.end()) {
    directives.emplace_back("script-src", std::vector<std::string>{"'self'"});
    it = directives.end() - 1;
  }
  for (auto& h : hashes) it->second.push_back(h);
  std::string out;
  for (auto& [name, sources] : directives) {
    if (!out.empty()) out += "; ";
    out += name;
    for (auto& s : sources) out += " " + s;
  }
  return out;
}

Result<AssetResponse> App::serve_asset(std::string_view path) const {
  const AssetTable& table = *context_.assets;
  std::string p(path);
  if (auto q = p.find_first_of("?#"); q != std::string::npos) p.resize(q);
  if (p.empty() || p == "/") p = "/index.html";
  if (p[0] != '/') p = "/" + p;
  const PackedAsset* a = find_asset(table, p);
  if (!a) a = find_asset(table, p + ".html");
  if (!a) a = find_asset(table, p + "/index.html");
  if (!a) a = find_asset(table, "/index.html");
  if (!a) return vmr::fail_text("asset not found: " + std::string(path));
  auto body = asset_bodies_.body(*a);
  if (!body) return vmr::fail_text("failed to decompress asset: corrupt or truncated stream");
  // A script is served only with the bytes whose digest the build recorded: the page's policy
  // admits the whole local origin, so this check is what keeps a changed script from running.
  if (is_script(a->key) && !script_integrity_.admits(table, a->key, *body))
    return vmr::fail_text("asset integrity check failed: " + std::string(a->key));
  AssetResponse r;
  r.body = *body;
  r.mime = mime_for(a->key);
  if (a->key.size() >= 5 && a->key.substr(a->key.size() - 5) == ".html") {
    std::vector<std::string> hashes(table.script_hashes.begin(), table.script_hashes.end());
    for (const auto& ph : table.page_hashes)
      if (ph.key == a->key)
        for (auto h : ph.hashes) hashes.emplace_back(h);
    r.csp = build_csp(context_.csp, hashes);
  }
  return r;
}

}  // namespace vfw
