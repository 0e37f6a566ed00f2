#pragma once
// The system's credential store, holding one secret text for the program. On Linux it is an
// item of the Secret Service (libsecret); tests use the in-memory store of platform/fake.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "common/result.hpp"

namespace vmr::platform {

// Largest secret: 2560 bytes in its UTF-16LE form (1280 UTF-16 code units).
inline constexpr size_t kCredentialSecretLimit = 2560;

// Bytes of `text`'s UTF-16LE form, or nothing when `text` is not valid UTF-8.
std::optional<size_t> utf16le_size(const std::string& text);

struct CredentialError {
  enum class Kind {
    unavailable,  // the store cannot be reached (opened)
    failed,       // the store answered with a failure; `message` is its description
  };
  Kind kind = Kind::failed;
  std::string message;
};

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  // The stored secret text; nothing when no credential is stored. A stored secret that is not
  // UTF-8 text or whose UTF-16LE form is over the limit cannot be read (an error).
  Result<std::optional<std::string>, CredentialError> read();
  // Stores `text` as the secret, replacing any earlier one. Text over the limit is refused
  // before the store is touched.
  Result<void, CredentialError> write(const std::string& text);
  // Deletes the credential; deleting an absent one succeeds.
  Result<void, CredentialError> remove();

 protected:
  virtual Result<std::optional<std::string>, CredentialError> read_impl() = 0;
  virtual Result<void, CredentialError> write_impl(const std::string& text) = 0;
  virtual Result<void, CredentialError> remove_impl() = 0;
};

// The Secret Service item with the attributes service=velmora-desktop-shell and
// user=desktop-session, in the default collection.
std::unique_ptr<CredentialStore> make_secret_service_store();

inline constexpr const char* kCredentialService = "velmora-desktop-shell";
inline constexpr const char* kCredentialUser = "desktop-session";

}  // namespace vmr::platform
