#pragma once
// The stored session (refresh token and session id) in the system's credential store, with
// one in-memory copy so that the credential is read at most once per run.
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "auth/auth_records.hpp"
#include "common/result.hpp"

namespace vmr::platform {
class CredentialStore;
}

namespace vmr {

// The text of a save when the credential store cannot be reached.
inline constexpr const char* kKeyringUnavailable = "钥匙串不可用";

class SessionStore {
 public:
  virtual ~SessionStore() = default;
  virtual std::optional<StoredSession> load_session() = 0;
  // Nothing, or the error text.
  virtual Result<void, std::string> save_session(const StoredSession& session) = 0;
  virtual void delete_session() = 0;

  // True when a session is stored (load_session gives one).
  bool has_session() { return load_session().has_value(); }
};

// The session store over a credential store.
class CredentialSessionStore final : public SessionStore {
 public:
  explicit CredentialSessionStore(std::shared_ptr<platform::CredentialStore> credential)
      : credential_(std::move(credential)) {}

  std::optional<StoredSession> load_session() override;
  Result<void, std::string> save_session(const StoredSession& session) override;
  void delete_session() override;

 private:
  enum class CacheState { not_loaded, empty, loaded };
  std::shared_ptr<platform::CredentialStore> credential_;
  std::mutex mu_;  // guards the cache
  CacheState state_ = CacheState::not_loaded;
  StoredSession cached_;
};

}  // namespace vmr
