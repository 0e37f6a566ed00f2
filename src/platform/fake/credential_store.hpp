#pragma once
// An in-memory credential store for unit tests: keeps what was written and can be told to fail.
#include <mutex>

#include "platform/credential_store.hpp"

namespace vmr::platform {

class FakeCredentialStore final : public CredentialStore {
 public:
  std::optional<std::string> secret;  // what the store holds
  bool unreachable = false;           // every call fails as "cannot be opened"
  std::optional<std::string> write_failure;  // write fails with this description
  int reads = 0, writes = 0, removes = 0;

 protected:
  Result<std::optional<std::string>, CredentialError> read_impl() override {
    std::lock_guard lk(mu_);
    ++reads;
    if (unreachable) return fail(CredentialError{CredentialError::Kind::unavailable, "unreachable"});
    return secret;
  }
  Result<void, CredentialError> write_impl(const std::string& text) override {
    std::lock_guard lk(mu_);
    ++writes;
    if (unreachable) return fail(CredentialError{CredentialError::Kind::unavailable, "unreachable"});
    if (write_failure) return fail(CredentialError{CredentialError::Kind::failed, *write_failure});
    secret = text;
    return {};
  }
  Result<void, CredentialError> remove_impl() override {
    std::lock_guard lk(mu_);
    ++removes;
    if (unreachable) return fail(CredentialError{CredentialError::Kind::unavailable, "unreachable"});
    secret.reset();
    return {};
  }

 private:
  std::mutex mu_;
};

}  // namespace vmr::platform
