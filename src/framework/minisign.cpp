#include "framework/minisign.hpp"

#include <sodium.h>

#include <optional>
#include <vector>

namespace vfw {

namespace {

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

bool sodium_ready() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}

// Strict Base64 (standard alphabet, padding required); surrounding blanks are dropped.
std::optional<std::string> base64_decode(std::string_view text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::string out(text.size() / 4 * 3 + 3, '\0');
  size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                        nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(len);
  return out;
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(pos, nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    pos = nl + 1;
  }
  return out;
}

constexpr std::string_view kTrusted = "trusted comment: ";

}  // namespace

Result<MinisignKey> parse_minisign_key(std::string_view base64_key_file) {
  if (!sodium_ready()) return vmr::fail_text("libsodium could not be initialised");
  auto file = base64_decode(base64_key_file);
  if (!file) return vmr::fail_text("no usable verification key is configured");
  auto lines = lines_of(*file);
  if (lines.size() < 2 || lines[0].rfind("untrusted comment:", 0) != 0)
    return vmr::fail_text("the verification key is not a minisign public key file");
  auto blob = base64_decode(lines[1]);
  if (!blob || blob->size() != 42 || blob->compare(0, 2, "Ed") != 0)
    return vmr::fail_text("the verification key is not a minisign Ed25519 key");
  return MinisignKey{blob->substr(2, 8), blob->substr(10, 32)};
}

Result<std::string> verify_minisign(const MinisignKey& key, std::string_view base64_signature_file,
                                    std::string_view data) {
  if (!sodium_ready()) return vmr::fail_text("libsodium could not be initialised");
  if (key.key.size() != crypto_sign_PUBLICKEYBYTES || key.key_id.size() != 8)
    return vmr::fail_text("no usable verification key");
  auto file = base64_decode(base64_signature_file);
  if (!file) return vmr::fail_text("the signature is not Base64");
  auto lines = lines_of(*file);
  if (lines.size() < 4 || lines[0].rfind("untrusted comment:", 0) != 0 || lines[2].rfind(kTrusted, 0) != 0)
    return vmr::fail_text("the signature is not a minisign signature file");
  auto sig = base64_decode(lines[1]);
  auto global = base64_decode(lines[3]);
  if (!sig || sig->size() != 74 || !global || global->size() != crypto_sign_BYTES)
    return vmr::fail_text("the signature lines are malformed");
  if (sig->compare(2, 8, key.key_id) != 0) return vmr::fail_text("the package was signed with another key");

  const std::string alg = sig->substr(0, 2);
  const std::string raw = sig->substr(10, 64);
  std::string digest;
  std::string_view signed_data;
  if (alg == "ED") {
    digest.assign(crypto_generichash_BYTES_MAX, '\0');
    crypto_generichash(reinterpret_cast<unsigned char*>(digest.data()), digest.size(), bytes(data), data.size(),
                       nullptr, 0);
    signed_data = digest;
  } else if (alg == "Ed") {
    signed_data = data;
  } else {
    return vmr::fail_text("unknown signature algorithm");
  }
  if (crypto_sign_verify_detached(bytes(raw), bytes(signed_data), signed_data.size(), bytes(key.key)) != 0)
    return vmr::fail_text("the signature does not match the package");

  std::string_view trusted = lines[2].substr(kTrusted.size());
  std::string global_msg = raw + std::string(trusted);
  if (crypto_sign_verify_detached(bytes(*global), bytes(global_msg), global_msg.size(), bytes(key.key)) != 0)
    return vmr::fail_text("the trusted comment's signature does not match");
  return std::string(trusted);
}

}  // namespace vfw
