// The credential on the Secret Service through libsecret.
#include <libsecret/secret.h>

#include <memory>

#include "platform/credential_store.hpp"
#include "platform/glib_handles.hpp"

namespace vmr::platform {

namespace {

using ValuePtr = Handle<SecretValue, secret_value_unref>;

// Matching is by the two attributes alone: an item stored by secret-tool or an admin tool
// with the same attributes is the program's credential.
const SecretSchema* schema() {
  // The attribute list ends at the entry with a null name. The name flag makes lookups ignore
  // which schema an item was stored under, which the write below needs because it stores without
  // one.
  static const SecretSchema s = {
      "com.velmora.DesktopSession",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// The table gets no destroy functions, so it only borrows its keys and values; they must be
// constants that outlive the table, and freeing the table leaves them alone.
GHashTablePtr attributes() {
  GHashTable* h = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(h, const_cast<char*>("service"), const_cast<char*>(kCredentialService));
  g_hash_table_insert(h, const_cast<char*>("user"), const_cast<char*>(kCredentialUser));
  return GHashTablePtr(h);
}

CredentialError failed(const GErrorHolder& e, const char* fallback) {
  return CredentialError{CredentialError::Kind::failed, e.text(fallback)};
}

// Each operation opens the service, makes the same two attributes and runs one blocking libsecret
// call. Failure to open is reported as `unavailable`, and a failure of the call itself as `failed`
// with the error's text.
class SecretServiceStore final : public CredentialStore {
 protected:
  Result<std::optional<std::string>, CredentialError> read_impl() override {
    auto service = open();
    if (!service) return fail(unavailable());
    GErrorHolder err;
    auto attrs = attributes();
    ValuePtr value(secret_service_lookup_sync(service.get(), schema(), attrs.get(), nullptr, err.out()));
    // The error must be looked at before the value: a null value without an error means that no
    // item matches, which is an empty optional and not a failure.
    if (err) return fail(failed(err, "读取凭据失败"));
    if (!value) return std::optional<std::string>();
    gsize len = 0;
    const gchar* bytes = secret_value_get(value.get(), &len);
    // Copied by length, so a stored empty value comes back as an empty string, distinct from no
    // item at all.
    return std::optional<std::string>(std::string(bytes ? bytes : "", bytes ? len : 0));
  }

  Result<void, CredentialError> write_impl(const std::string& text) override {
    auto service = open();
    if (!service) return fail(unavailable());
    ValuePtr value(secret_value_new(text.data(), static_cast<gssize>(text.size()), "text/plain"));
    GErrorHolder err;
    auto attrs = attributes();
    // Stored without a schema so the item carries the two attributes and nothing else.
    const gboolean ok = secret_service_store_sync(service.get(), nullptr, attrs.get(), SECRET_COLLECTION_DEFAULT,
                                                  "Velmora desktop session", value.get(), nullptr, err.out());
    if (!ok || err) return fail(failed(err, "写入凭据失败"));
    return {};
  }

  Result<void, CredentialError> remove_impl() override {
    auto service = open();
    if (!service) return fail(unavailable());
    GErrorHolder err;
    auto attrs = attributes();
    (void)secret_service_clear_sync(service.get(), schema(), attrs.get(), nullptr, err.out());
    // The call's result says whether anything was removed, so it is ignored and the error alone
    // decides: removing a credential that is not there succeeds.
    if (err) return fail(failed(err, "删除凭据失败"));
    return {};
  }

 private:
  static CredentialError unavailable() { return {CredentialError::Kind::unavailable, "钥匙串不可用"}; }

  // A connection of our own per call: nothing is shared between threads.
  static GObjectPtr<SecretService> open() {
    GErrorHolder err;
    GObjectPtr<SecretService> s(
        secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, nullptr, err.out()));
    if (err) return nullptr;
    return s;
  }
};

}  // namespace

std::unique_ptr<CredentialStore> make_secret_service_store() { return std::make_unique<SecretServiceStore>(); }

}  // namespace vmr::platform
