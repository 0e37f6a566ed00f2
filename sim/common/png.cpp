/*
 * Builds an RGB gradient picture as PNG bytes without a compression library. make_png lays out the
 * pixel rows, wraps them uncompressed in a zlib stream that ends in a checksum, and passes header,
 * image data and end marker to chunk, which appends each to the output with its length and CRC.
 * The chunks have to be added in that order.
 */
#include "png.hpp"

#include <array>

namespace sim {

namespace {

std::uint32_t crc32(const std::string& data, std::size_t from = 0) {
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::size_t i = from; i < data.size(); ++i) {
    c = table[(c ^ static_cast<unsigned char>(data[i])) & 0xFF] ^ (c >> 8);
  }
  return c ^ 0xFFFFFFFFu;
}

void put32(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

void chunk(std::string& out, const char* type, const std::string& data) {
  put32(out, static_cast<std::uint32_t>(data.size()));
  // The CRC covers the type and the data but not the length, so the two are joined first.
  std::string body = type + data;
  out += body;
  put32(out, crc32(body));
}

}  // namespace

std::string make_png(std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
  std::string raw;
  raw.reserve(static_cast<std::size_t>(h) * (1 + 3 * w));
  for (std::uint32_t y = 0; y < h; ++y) {
    raw.push_back('\0');  // filter: none
    for (std::uint32_t x = 0; x < w; ++x) {
      raw.push_back(static_cast<char>((x * 255 / (w ? w : 1) + seed * 40) & 0xFF));
      raw.push_back(static_cast<char>((y * 255 / (h ? h : 1) + seed * 90) & 0xFF));
      raw.push_back(static_cast<char>(((x + y) * 128 / ((w + h) ? (w + h) : 1) + seed * 17) & 0xFF));
    }
  }
  // zlib stream made of stored blocks.
  std::string z;
  z.push_back(0x78);
  z.push_back(0x01);
  std::size_t pos = 0;
  // A stored block holds at most 65535 bytes, so 70000 bytes become blocks of 65535 and 4465. The
  // body runs once even when there are no pixels, since the stream needs a final block.
  do {
    std::size_t n = std::min<std::size_t>(65535, raw.size() - pos);
    bool last = pos + n == raw.size();
    z.push_back(last ? 1 : 0);
    z.push_back(static_cast<char>(n & 0xFF));
    z.push_back(static_cast<char>(n >> 8));
    z.push_back(static_cast<char>(~n & 0xFF));
    z.push_back(static_cast<char>((~n >> 8) & 0xFF));
    z.append(raw, pos, n);
    pos += n;
  } while (pos < raw.size());
  std::uint32_t a = 1, b = 0;
  for (unsigned char c : raw) {
    // Both sums are reduced at every step, so each stays below 65521 and fits its 16-bit half of
    // the checksum.
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  put32(z, (b << 16) | a);

  std::string png("\x89PNG\r\n\x1a\n", 8);
  std::string ihdr;
  put32(ihdr, w);
  put32(ihdr, h);
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB, no interlace
  chunk(png, "IHDR", ihdr);
  chunk(png, "IDAT", z);
  chunk(png, "IEND", "");
  return png;
}

}  // namespace sim
