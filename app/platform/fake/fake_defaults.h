// In-memory user defaults and recent-documents list for tests.
#pragma once

#include <map>
#include <vector>

#include "platform/defaults.h"

namespace talvora::platform {

// Keeps settings in a map and recent documents in a list, both public so that a test can prepare
// or inspect them.
class FakeDefaults : public Defaults {
public:
    nlohmann::json get(const std::string& key) const override {
        auto it = values.find(key);
        // A missing key gives a null JSON value, just as a stored null does; `find` avoids
        // inserting the key.
        return it == values.end() ? nlohmann::json() : it->second;
    }
    void set(const std::string& key, const nlohmann::json& value) override { values[key] = value; }
    void remove(const std::string& key) override { values.erase(key); }
    std::map<std::string, nlohmann::json> values;
};

class FakeRecentDocuments : public RecentDocuments {
public:
    void add(const std::string& path) override { added.push_back(path); }
    void clear() override {
        added.clear();
        ++clears;
    }
    std::vector<std::string> added;
    int clears = 0;
};

}  // namespace talvora::platform
