/*
 * Stores, reads and deletes secrets through libsecret's synchronous calls, which block the calling
 * thread until the service answers. The three methods find an entry by the same schema and the
 * same service and account pair, so these have to stay in step. Error details are freed and
 * reduced to an empty or false result.
 */
#include "platform/linux/secret/libsecret_store.h"

#include <libsecret/secret.h>

namespace talvora::platform {

namespace {

const SecretSchema* keySchema() {
    // Static because callers get a pointer to it. The entry with a null name ends the attribute
    // list.
    static const SecretSchema schema = {
        "org.ossel.Brume.Key",
        SECRET_SCHEMA_NONE,
        {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SecretSchemaAttributeType(0)}},
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &schema;
}

}  // namespace

std::optional<std::string> LibsecretStore::get(const std::string& service, const std::string& account) {
    GError* error = nullptr;
    gchar* value = secret_password_lookup_sync(keySchema(), nullptr, &error, "service", service.c_str(), "account",
                                               account.c_str(), nullptr);
    if (error) g_error_free(error);
    // A missing entry and a failed lookup look the same to the caller.
    if (!value) return std::nullopt;
    std::string out(value);
    secret_password_free(value);
    return out;
}

bool LibsecretStore::set(const std::string& service, const std::string& account, const std::string& secret) {
    GError* error = nullptr;
    const std::string label = "TALVORA " + service + " key";
    const gboolean ok = secret_password_store_sync(keySchema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(),
                                                   nullptr, &error, "service", service.c_str(), "account",
                                                   account.c_str(), nullptr);
    if (error) g_error_free(error);
    return ok;
}

bool LibsecretStore::remove(const std::string& service, const std::string& account) {
    GError* error = nullptr;
    // Also false when no entry matched, not just on an error.
    const gboolean ok = secret_password_clear_sync(keySchema(), nullptr, &error, "service", service.c_str(), "account",
                                                   account.c_str(), nullptr);
    if (error) g_error_free(error);
    return ok;
}

}  // namespace talvora::platform
