// The secret store on the Secret Service (gnome-keyring, KeePassXC, ...) through libsecret.
#pragma once

#include "platform/secret_store.h"

namespace talvora::platform {

// Entries of the schema "org.ossel.Brume.Key" with the attributes "service" and "account".
class LibsecretStore : public SecretStore {
public:
    std::optional<std::string> get(const std::string& service, const std::string& account) override;
    bool set(const std::string& service, const std::string& account, const std::string& secret) override;
    bool remove(const std::string& service, const std::string& account) override;
};

}  // namespace talvora::platform
