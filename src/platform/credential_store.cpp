/*
 * Wraps a backend's virtual calls with shared checks: write measures the text before the backend
 * runs, read measures what the backend returned, and both refuse invalid UTF-8 or an oversized
 * secret.
 */
#include "platform/credential_store.hpp"

#include "platform/utf8.hpp"

namespace vmr::platform {

std::optional<size_t> utf16le_size(const std::string& text) {
  if (!is_valid_utf8(text)) return std::nullopt;
  size_t units = 0;
  // Counting by lead byte relies on the validation above: "aé" plus one emoji is 1 + 1 + 2 units,
  // so 8 bytes.
  for (unsigned char c : text) {
    if ((c & 0xC0) == 0x80) continue;  // continuation byte
    units += c >= 0xF0 ? 2 : 1;        // four-byte sequences become surrogate pairs
  }
  return units * 2;
}

namespace {
std::string too_long_text(size_t bytes) {
  return "凭据内容过长（" + std::to_string(bytes) + " 字节，上限 " + std::to_string(kCredentialSecretLimit) + " 字节）";
}
}  // namespace

Result<std::optional<std::string>, CredentialError> CredentialStore::read() {
  auto got = read_impl();
  // Backend errors and an absent credential pass through unchanged, which makes the double
  // dereference below valid.
  if (!got || !got->has_value()) return got;
  auto size = utf16le_size(**got);
  if (!size) return fail(CredentialError{CredentialError::Kind::failed, "凭据内容不是文本"});
  if (*size > kCredentialSecretLimit) return fail(CredentialError{CredentialError::Kind::failed, too_long_text(*size)});
  return got;
}

Result<void, CredentialError> CredentialStore::write(const std::string& text) {
  auto size = utf16le_size(text);
  if (!size) return fail(CredentialError{CredentialError::Kind::failed, "凭据内容不是文本"});
  // The limit itself is allowed: 1280 ASCII characters give 2560 bytes and pass, 1281 give 2562.
  if (*size > kCredentialSecretLimit) return fail(CredentialError{CredentialError::Kind::failed, too_long_text(*size)});
  return write_impl(text);
}

Result<void, CredentialError> CredentialStore::remove() { return remove_impl(); }

}  // namespace vmr::platform
