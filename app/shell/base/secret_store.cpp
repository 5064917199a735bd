#include "platform/secret_store.h"

#include <atomic>

namespace talvora::platform {

namespace {

class NoSecretStore : public SecretStore {
public:
    std::optional<std::string> get(const std::string&, const std::string&) override { return std::nullopt; }
    bool set(const std::string&, const std::string&, const std::string&) override { return false; }
    bool remove(const std::string&, const std::string&) override { return false; }
};

std::atomic<SecretStore*> g_store{nullptr};

}  // namespace

void install_secret_store(SecretStore* store) { g_store.store(store); }

SecretStore& secret_store() {
    static NoSecretStore none;
    SecretStore* s = g_store.load();
    return s ? *s : none;
}

}  // namespace talvora::platform
