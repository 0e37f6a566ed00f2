#pragma once
// Verification of minisign signatures (Ed25519, libsodium).
//
// Public key: the Base64 text of a minisign public key file, that is a comment line and the
// line holding Base64 of "Ed" || key id (8 bytes) || public key (32 bytes).
// Signature: the Base64 text of a minisign signature file: an untrusted comment; Base64 of
// algorithm (2) || key id (8) || signature (64); "trusted comment: <text>"; Base64 of the global
// signature over signature || trusted comment text. Algorithm "ED" signs the BLAKE2b-512 digest
// of the file, "Ed" (legacy) the file itself.
#include <filesystem>
#include <string>
#include <string_view>

#include "framework/types.hpp"

namespace vfw {

struct MinisignKey {
  std::string key_id;  // 8 bytes
  std::string key;     // 32 bytes
};

// Reads the configured key (Base64 of the key file). An empty text is an error: no key, nothing
// verifies.
Result<MinisignKey> parse_minisign_key(std::string_view base64_key_file);

// Checks the signature (Base64 of the signature file) over `data`: the key id, the signature over
// the file and the global signature over the trusted comment must all match. On success answers
// the trusted comment.
Result<std::string> verify_minisign(const MinisignKey& key, std::string_view base64_signature_file,
                                    std::string_view data);

// The same check over the file at `path`, read piece by piece, so that a package of any size
// needs no more memory than a small buffer (a legacy "Ed" signature, over the file itself, is
// checked on the file mapped into memory).
Result<std::string> verify_minisign_file(const MinisignKey& key, std::string_view base64_signature_file,
                                         const std::filesystem::path& path);

}  // namespace vfw
