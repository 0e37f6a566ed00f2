/*
 * Creates Ed25519 key pairs, writes and reads them in minisign's text formats, and signs and
 * verifies data, with libsodium doing the cryptography. Keys and ids are held as raw byte strings;
 * the text forms are base64 under a comment line, and reading them back means splitting into
 * lines, decoding, checking the exact size and cutting fields at fixed offsets. Writer and reader
 * therefore have to change together. Signatures form a chain: the first covers the data's digest,
 * the second covers the first plus the trusted comment.
 */
#include "minisign.hpp"

#include <sodium.h>

#include <cinttypes>
#include <cstdio>
#include <vector>

#include "sim_util.hpp"

namespace sim::minisign {

namespace {

const unsigned char* u(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* u(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

std::string blake2b(std::string_view data, std::size_t out_len) {
  std::string out(out_len, '\0');
  crypto_generichash(u(out), out.size(), u(data), data.size(), nullptr, 0);
  return out;
}

// The views point into `text`, which must outlive them. A final newline adds no empty line:
// "a\r\nb\n" gives "a" and "b".
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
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

KeyPair generate() {
  KeyPair k;
  k.pk.assign(crypto_sign_PUBLICKEYBYTES, '\0');
  k.sk.assign(crypto_sign_SECRETKEYBYTES, '\0');
  random_bytes(0);  // makes sure libsodium is initialised
  crypto_sign_keypair(u(k.pk), u(k.sk));
  k.key_id = random_bytes(8);
  return k;
}

std::string key_id_text(const KeyPair& key) {
  std::uint64_t v = 0;
  // Reads the id as little-endian, so bytes 01 00 00 00 00 00 00 00 print as 0000000000000001. The
  // cast stops bytes from 0x80 up being sign-extended over the digits already gathered.
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(key.key_id[i]);
  char buf[24];
  std::snprintf(buf, sizeof buf, "%016" PRIX64, v);
  return buf;
}

std::string public_key_line(const KeyPair& key) { return base64_encode("Ed" + key.key_id + key.pk); }

std::string public_key_file(const KeyPair& key) {
  return "untrusted comment: minisign public key " + key_id_text(key) + "\n" + public_key_line(key) +
         "\n";
}

std::string secret_key_file(const KeyPair& key) {
  std::string blob;
  blob += "Ed";
  blob += std::string("\0\0", 2);  // no key derivation: the key is stored unencrypted
  blob += "B2";
  blob += std::string(32 + 8 + 8, '\0');  // salt, opslimit, memlimit (unused)
  blob += key.key_id;
  blob += key.sk;
  // The checksum covers algorithm, id and key. The whole blob is 2+2+2+48+8+64+32 = 158 bytes, the
  // size the parser insists on.
  blob += blake2b("Ed" + key.key_id + key.sk, 32);
  return "untrusted comment: minisign secret key (test key, not protected)\n" + base64_encode(blob) +
         "\n";
}

std::optional<KeyPair> parse_secret_key_file(std::string_view text) {
  auto ls = lines(text);
  if (ls.size() < 2) return std::nullopt;
  auto blob = base64_decode(ls[1]);
  if (!blob || blob->size() != 158) return std::nullopt;
  std::string_view b(*blob);
  if (b.substr(0, 2) != "Ed" || b.substr(2, 2) != std::string_view("\0\0", 2) ||
      b.substr(4, 2) != "B2") {
    return std::nullopt;
  }
  KeyPair k;
  // The id starts at 54: three 2-byte tags, then 48 bytes of derivation fields, which are skipped
  // unchecked.
  k.key_id = std::string(b.substr(54, 8));
  k.sk = std::string(b.substr(62, 64));
  if (blake2b("Ed" + k.key_id + k.sk, 32) != b.substr(126, 32)) return std::nullopt;
  // libsodium's 64-byte secret key is the seed followed by the public key, so the public half
  // needs no field of its own.
  k.pk = k.sk.substr(32, 32);
  return k;
}

std::string sign(const KeyPair& key, std::string_view data, std::string_view trusted_comment) {
  std::string digest = blake2b(data, crypto_generichash_BYTES_MAX);
  std::string sig(crypto_sign_BYTES, '\0');
  crypto_sign_detached(u(sig), nullptr, u(digest), digest.size(), u(key.sk));
  // Binds the comment to this signature. The comment must not contain a newline, because `verify`
  // takes it from a single line.
  std::string global_msg = sig + std::string(trusted_comment);
  std::string global(crypto_sign_BYTES, '\0');
  crypto_sign_detached(u(global), nullptr, u(global_msg), global_msg.size(), u(key.sk));
  return "untrusted comment: signature from minisign secret key\n" + base64_encode("ED" + key.key_id + sig) +
         "\n" + std::string(kTrusted) + std::string(trusted_comment) + "\n" + base64_encode(global) + "\n";
}

bool verify(std::string_view public_key_file_text, std::string_view signature_file_text,
            std::string_view data) {
  auto pl = lines(public_key_file_text);
  auto sl = lines(signature_file_text);
  if (pl.size() < 2 || sl.size() < 4) return false;
  auto pk = base64_decode(pl[1]);
  auto sig = base64_decode(sl[1]);
  auto global = base64_decode(sl[3]);
  if (!pk || pk->size() != 42 || pk->substr(0, 2) != "Ed") return false;
  // libsodium reads keys and signatures through bare pointers, so these sizes guarantee the 32 and
  // 64 bytes it expects: 42-10 and 74-10.
  if (!sig || sig->size() != 74 || !global || global->size() != 64) return false;
  if (sig->substr(2, 8) != pk->substr(2, 8)) return false;
  if (sl[2].substr(0, kTrusted.size()) != kTrusted) return false;
  std::string_view trusted = sl[2].substr(kTrusted.size());
  std::string alg = sig->substr(0, 2);
  std::string signed_data;
  // "ED" means the digest was signed, as `sign` does; "Ed" means the data itself was.
  if (alg == "ED") {
    signed_data = blake2b(data, crypto_generichash_BYTES_MAX);
  } else if (alg == "Ed") {
    signed_data = std::string(data);
  } else {
    return false;
  }
  std::string key = pk->substr(10);
  std::string raw_sig = sig->substr(10);
  if (crypto_sign_verify_detached(u(raw_sig), u(signed_data), signed_data.size(), u(key)) != 0) {
    return false;
  }
  std::string global_msg = raw_sig + std::string(trusted);
  return crypto_sign_verify_detached(u(*global), u(global_msg), global_msg.size(), u(key)) == 0;
}

}  // namespace sim::minisign
