/*
 * Keeps secrets in the Secret Service through libsecret's blocking calls. Every call passes the
 * same schema and the store's service name, which is what separates one store's items from
 * another's. Errors pass through one function that tells an absent keyring from a failing one, so
 * callers can treat the two differently.
 */
#include <libsecret/secret.h>

#include "foundation/c_handles.h"
#include "signin/secret_store.h"

namespace veltrix {
namespace {

// The name is part of what libsecret matches on, so changing it would hide the items already
// stored. The null entry ends the attribute list.
const SecretSchema* schema() {
  static const SecretSchema kSchema = {
      "com.veltrix.desktop.auth",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
  };
  return &kSchema;
}

// No Secret Service on the bus (none running, none activatable) or no bus.
bool isUnavailable(const GError* error) {
  // G_IO_ERROR_FAILED is a catch-all code, so only the message can tell a missing bus from other
  // failures. A null error matches nothing here.
  return g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SPAWN_EXEC_FAILED) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_FILE_NOT_FOUND) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_SERVER) ||
         g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND) ||
         g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CONNECTION_REFUSED) ||
         (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_FAILED) && error->message != nullptr &&
          g_str_has_prefix(error->message, "Cannot autolaunch D-Bus"));
}

// Serves both Result and Listing, which share the `status` and `error` fields. A null error
// becomes `failed` with a fixed text.
template <class R>
R failure(const GError* error) {
  R result;
  result.status = isUnavailable(error) ? SecretStore::Status::unavailable : SecretStore::Status::failed;
  result.error = error != nullptr && error->message != nullptr ? error->message : "unknown keyring error";
  return result;
}

class LibsecretStore : public SecretStore {
 public:
  explicit LibsecretStore(std::string service) : service_(std::move(service)) {}

  Result read(const std::string& account) override {
    g_autoptr(GError) error = nullptr;
    gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "service", service_.c_str(), "account",
                                                account.c_str(), nullptr);
    if (error != nullptr) return failure<Result>(error);
    // Null without an error means that no item matched.
    if (secret == nullptr) return Result{Status::missing, {}, {}};
    Result result{Status::ok, secret, {}};
    secret_password_free(secret);
    return result;
  }

  Result write(const std::string& account, const std::string& secret) override {
    g_autoptr(GError) error = nullptr;
    const std::string label = "Sign-in of " + account;
    if (!secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(), nullptr,
                                    &error, "service", service_.c_str(), "account", account.c_str(), nullptr)) {
      return failure<Result>(error);
    }
    return {};
  }

  Result remove(const std::string& account) override {
    g_autoptr(GError) error = nullptr;
    secret_password_clear_sync(schema(), nullptr, &error, "service", service_.c_str(), "account", account.c_str(),
                               nullptr);
    // The call returns false both on an error and when nothing matched, so the error alone
    // decides; removing an absent item is ok.
    if (error != nullptr) return failure<Result>(error);
    return {};
  }

  Listing accounts() override {
    g_autoptr(GError) error = nullptr;
    // Without SECRET_SEARCH_ALL only one match would come back. Secrets are not requested, as only
    // the attributes are read.
    auto items = adoptAll<SecretRetrievable>(secret_password_search_sync(schema(), SECRET_SEARCH_ALL, nullptr, &error,
                                                                         "service", service_.c_str(), nullptr));
    if (error != nullptr) return failure<Listing>(error);
    Listing listing;
    for (const auto& item : items) {
      GHashTable* attributes = secret_retrievable_get_attributes(SECRET_RETRIEVABLE(item.get()));
      if (attributes == nullptr) continue;
      if (const auto* account = static_cast<const char*>(g_hash_table_lookup(attributes, "account"))) {
        listing.accounts.emplace_back(account);
      }
      // The table is returned with a reference of its own; the name was copied into the listing
      // before this lets it go.
      g_hash_table_unref(attributes);
    }
    return listing;
  }

 private:
  std::string service_;
};

}  // namespace

std::unique_ptr<SecretStore> makeLibsecretStore(std::string service) {
  return std::make_unique<LibsecretStore>(std::move(service));
}

std::string keyringServiceName(const std::optional<std::string>& profile) {
  std::string service = "com.veltrix.desktop.auth";
  // The profile "work" gives "com.veltrix.desktop.auth.work", so each profile's accounts are
  // listed and removed apart from the others'.
  if (profile) service += "." + *profile;
  return service;
}

}  // namespace veltrix
