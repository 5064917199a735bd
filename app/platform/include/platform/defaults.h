// The user defaults: a small store of JSON values by key that survives restarts, and the desktop's own
// list of recently used documents.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace talvora::platform {

class Defaults {
public:
    virtual ~Defaults() = default;
    // The stored value, or a null value when the key is absent.
    virtual nlohmann::json get(const std::string& key) const = 0;
    virtual void set(const std::string& key, const nlohmann::json& value) = 0;
    virtual void remove(const std::string& key) = 0;
};

class RecentDocuments {
public:
    virtual ~RecentDocuments() = default;
    virtual void add(const std::string& path) = 0;
    virtual void clear() = 0;
};

}  // namespace talvora::platform
