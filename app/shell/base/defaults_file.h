// User defaults kept as one JSON object in a file ("defaults.json" in the support folder). Every change
// is written whole beside the file and renamed over it, so a crash leaves the old or the new contents.
// A missing or unreadable file, or one that is not a regular file, reads as empty; one that is there but
// unreadable is moved aside ("defaults.json.unreadable-<date and time>") before a change is written.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>

#include "platform/defaults.h"

namespace talvora {

class DefaultsFile : public platform::Defaults {
public:
    explicit DefaultsFile(std::filesystem::path file);
    nlohmann::json get(const std::string& key) const override;
    void set(const std::string& key, const nlohmann::json& value) override;
    void remove(const std::string& key) override;

    // A defaults file larger than this reads as empty.
    static constexpr size_t kMaxBytes = 4u << 20;

private:
    nlohmann::json load(bool* unusable = nullptr) const;
    // The defaults to change, after moving aside a file that is there but unreadable; none when that fails.
    std::optional<nlohmann::json> loadForChange() const;
    void store(const nlohmann::json& all) const;

    std::filesystem::path file_;
    mutable std::mutex mutex_;
};

}  // namespace talvora
