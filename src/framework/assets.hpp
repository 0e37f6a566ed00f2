#pragma once
// The embedded asset table: the front end's build output, packed into the executable.
//
// The packer (tools/pack-assets.mjs) writes one generated C++ source that defines
// `velmora_embedded_assets()`. Each body is the file's bytes as one Brotli stream; the
// script hashes are the "'sha256-<base64>'" texts of every ".js" file, sorted by byte order.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vfw {

struct PackedAsset {
  std::string_view key;      // "/index.html", "/assets/main-abc.js", ...
  std::string_view brotli;   // compressed body
};

struct PageHashes {
  std::string_view key;                       // "/index.html"
  std::span<const std::string_view> hashes;   // inline script/style hashes (empty in this build)
};

struct AssetTable {
  std::span<const PackedAsset> entries;
  std::span<const std::string_view> script_hashes;  // global, sorted
  std::span<const PageHashes> page_hashes;
};

// The bytes of one packed body: exactly one whole Brotli stream (a stream cut short, or bytes
// after its end, are an error). Nothing when it does not decompress.
std::optional<std::string> decompress_asset(std::string_view brotli);

}  // namespace vfw

// Defined by the generated source (target velmora_assets).
const vfw::AssetTable& velmora_embedded_assets();
