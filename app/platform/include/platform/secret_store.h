// The user's secret store (the Secret Service on Linux): one secret text per (service, account),
// readable only by the user's account.
#pragma once

#include <optional>
#include <string>

namespace talvora::platform {

class SecretStore {
public:
    virtual ~SecretStore() = default;
    virtual std::optional<std::string> get(const std::string& service, const std::string& account) = 0;
    // Stores `secret`, replacing an earlier one; false when the store refuses.
    virtual bool set(const std::string& service, const std::string& account, const std::string& secret) = 0;
    // Removes the entry; false when there was none or the store refused.
    virtual bool remove(const std::string& service, const std::string& account) = 0;
};

// The installed store; without one, a store that holds nothing and refuses every write.
void install_secret_store(SecretStore* store);
SecretStore& secret_store();

}  // namespace talvora::platform
