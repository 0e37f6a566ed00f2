// Ed25519 keys and signatures in the minisign file formats, for the simulated update server.
//
// Public key file: "untrusted comment: minisign public key <KEYID>" and a line holding the
// Base64 of "Ed" || key id (8 bytes) || public key (32 bytes).
// Signature file: an untrusted comment line; Base64 of "ED" || key id || signature (64 bytes)
// where the signature covers the BLAKE2b-512 digest of the file ("ED" = prehashed, minisign's
// default); "trusted comment: ..." ; Base64 of the global signature over signature || trusted
// comment text.
// Secret key file: minisign's layout without a password (key derivation algorithm bytes 0,0).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sim::minisign {

struct KeyPair {
  std::string key_id;  // 8 bytes
  std::string pk;      // 32 bytes
  std::string sk;      // 64 bytes (libsodium layout: seed || public key)
};

KeyPair generate();
// Upper-case hexadecimal of the key id read as a little-endian 64-bit number (minisign's form).
std::string key_id_text(const KeyPair& key);
std::string public_key_file(const KeyPair& key);
std::string public_key_line(const KeyPair& key);  // the Base64 line alone
std::string secret_key_file(const KeyPair& key);
std::optional<KeyPair> parse_secret_key_file(std::string_view text);

// The detached signature file for data.
std::string sign(const KeyPair& key, std::string_view data, std::string_view trusted_comment);

// Checks a signature file against a public key file (both as text). Accepts "Ed" and "ED".
bool verify(std::string_view public_key_file_text, std::string_view signature_file_text,
            std::string_view data);

}  // namespace sim::minisign
