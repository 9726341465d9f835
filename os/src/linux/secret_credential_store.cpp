/*
 * Stores credentials in the desktop's secret service through libsecret, one item for each pair of
 * service and entry. Reading, writing and removing all use the same schema and the same two
 * attributes, which is how a later call finds what an earlier one stored. The calls are
 * synchronous and may block for as long as the service takes, for example while the user unlocks
 * the keyring. Values travel as C strings, so a credential ends at its first NUL byte.
 */
#include <libsecret/secret.h>

#include <mutex>
#include <string>

#include "qel/os/credential_store.hpp"

namespace qel::os {
namespace {

// With SECRET_SCHEMA_NONE the schema name takes part in matching, so changing it or an attribute
// name would leave items already stored out of reach. The null attribute ends the list.
const SecretSchema* schema() {
  static const SecretSchema s = {"io.kestrune.qel.Credential",
                                 SECRET_SCHEMA_NONE,
                                 {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"entry", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                 0,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr};
  return &s;
}

struct SecretDeleter {
  void operator()(gchar* p) const { secret_password_free(p); }  // wipes the memory
};
using SecretText = std::unique_ptr<gchar, SecretDeleter>;

// `error` may be null, when a call failed without giving a reason; it stays the caller's to free.
Error store_error(std::string_view what, GError* error) {
  std::string text = "credential store " + std::string(what) + " failed";
  if (error && error->message) return Error(text, Error(error->message));
  return Error(text);
}

class SecretServiceStore final : public CredentialStore {
 public:
  Result<std::optional<std::string>> read(std::string_view service,
                                          std::string_view entry) override {
    std::string svc(service), ent(entry);
    g_autoptr(GError) error = nullptr;
    // The views need not end in NUL, hence the string copies. The last nullptr ends the attribute
    // list.
    SecretText secret(secret_password_lookup_sync(schema(), nullptr, &error, "service", svc.c_str(),
                                                  "entry", ent.c_str(), nullptr));
    // Tested first, because the result is null both on an error and when no item matches; only the
    // latter is an empty optional.
    if (error) return fail(store_error("read", error));
    if (!secret) return std::optional<std::string>{};
    return std::optional<std::string>(std::string(secret.get()));
  }

  // An item with the same service and entry is replaced, not duplicated.
  Result<void> write(std::string_view service, std::string_view entry,
                     std::string_view secret) override {
    std::string svc(service), ent(entry), value(secret);
    std::string label = "Kestrune QEL: " + svc + " / " + ent;
    g_autoptr(GError) error = nullptr;
    gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                             value.c_str(), nullptr, &error, "service", svc.c_str(),
                                             "entry", ent.c_str(), nullptr);
    // Wipe our copy of the secret.
    std::fill(value.begin(), value.end(), '\0');
    // Checked after the wipe, so a failed write goes through it too.
    if (error || !ok) return fail(store_error("write", error));
    return {};
  }

  Result<void> remove(std::string_view service, std::string_view entry) override {
    std::string svc(service), ent(entry);
    g_autoptr(GError) error = nullptr;
    // FALSE without an error means there was nothing to remove.
    secret_password_clear_sync(schema(), nullptr, &error, "service", svc.c_str(), "entry",
                               ent.c_str(), nullptr);
    if (error) return fail(store_error("remove", error));
    return {};
  }
};

}  // namespace

std::shared_ptr<CredentialStore> make_credential_store() {
  return std::make_shared<SecretServiceStore>();
}

}  // namespace qel::os
