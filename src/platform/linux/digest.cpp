/*
 * Computes SHA-256 digests through GLib and encodes bytes as URL-friendly base64 without padding.
 * The two functions are independent, but the encoder takes the vector that the digest returns.
 */
#include "platform/digest.hpp"

#include <glib.h>

#include <memory>

namespace vmr::platform {

std::string base64url_nopad(const std::vector<uint8_t>& bytes) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += abc[(v >> 18) & 63];
    out += abc[(v >> 12) & 63];
    out += abc[(v >> 6) & 63];
    out += abc[v & 63];
  }
  // One leftover byte gives two characters and two give three, with the missing low bits as zero:
  // the single byte 0xFF becomes "_w".
  const size_t rest = bytes.size() - i;
  if (rest == 1) {
    const uint32_t v = bytes[i] << 16;
    out += abc[(v >> 18) & 63];
    out += abc[(v >> 12) & 63];
  } else if (rest == 2) {
    const uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out += abc[(v >> 18) & 63];
    out += abc[(v >> 12) & 63];
    out += abc[(v >> 6) & 63];
  }
  return out;
}

std::vector<uint8_t> sha256(std::string_view data) {
  std::unique_ptr<GChecksum, decltype(&g_checksum_free)> sum(g_checksum_new(G_CHECKSUM_SHA256), g_checksum_free);
  g_checksum_update(sum.get(), reinterpret_cast<const guchar*>(data.data()), static_cast<gssize>(data.size()));
  std::vector<uint8_t> out(32);
  // GLib takes the buffer's capacity through len and stores the digest's length there.
  gsize len = out.size();
  g_checksum_get_digest(sum.get(), out.data(), &len);
  out.resize(len);
  return out;
}

}  // namespace vmr::platform
