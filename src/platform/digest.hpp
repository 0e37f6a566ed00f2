#pragma once
// Encodings and digests for the values of a sign-in.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vmr::platform {

// URL-safe Base64 (RFC 4648 section 5) without trailing "=".
std::string base64url_nopad(const std::vector<uint8_t>& bytes);

// SHA-256 of `data`.
std::vector<uint8_t> sha256(std::string_view data);

}  // namespace vmr::platform
