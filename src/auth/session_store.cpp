/*
 * Keeps the session in memory in front of the credential store. The first load fills the cache,
 * and saves and deletes update the cache before the credential, so later loads are answered from
 * memory. The mutex covers the cache, and save and delete release it before they touch the
 * credential.
 */
#include "auth/session_store.hpp"

#include "platform/credential_store.hpp"

namespace vmr {

std::optional<StoredSession> CredentialSessionStore::load_session() {
  // Held across the credential read, so callers that arrive during the first load wait for its
  // result instead of reading again.
  std::lock_guard lk(mu_);
  if (state_ == CacheState::not_loaded) {
    // Set before the read so that a failed read is remembered as empty and not retried on each
    // load.
    state_ = CacheState::empty;
    // A credential that cannot be read, or holds anything but a session, counts as absent.
    if (auto text = credential_->read(); text && text->has_value()) {
      if (auto s = parse_stored_session(**text)) {
        cached_ = std::move(*s);
        state_ = CacheState::loaded;
      }
    }
  }
  if (state_ == CacheState::loaded) return cached_;
  return std::nullopt;
}

Result<void, std::string> CredentialSessionStore::save_session(const StoredSession& session) {
  {
    std::lock_guard lk(mu_);
    // Cached before the write, so the session stays usable in this run even if the write below
    // fails.
    cached_ = session;
    state_ = CacheState::loaded;
  }
  auto st = credential_->write(stored_session_text(session));
  if (!st) {
    if (st.error().kind == platform::CredentialError::Kind::unavailable) return fail(std::string(kKeyringUnavailable));
    return fail(st.error().message);
  }
  return {};
}

void CredentialSessionStore::delete_session() {
  {
    std::lock_guard lk(mu_);
    state_ = CacheState::empty;
    cached_ = {};
  }
  (void)credential_->remove();
}

}  // namespace vmr
