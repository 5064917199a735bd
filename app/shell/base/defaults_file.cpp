#include "shell/base/defaults_file.h"

#include <fstream>
#include <optional>
#include <sstream>

#include <unistd.h>

#include "shell/base/log.h"
#include "shell/base/read_file.h"
#include "shell/base/reply.h"

namespace talvora {

namespace fs = std::filesystem;

DefaultsFile::DefaultsFile(fs::path file) : file_(std::move(file)) {}

nlohmann::json DefaultsFile::load(bool* unusable) const {
    if (unusable) *unusable = false;
    const ReadFile read = read_regular_file(file_, ReadOptions{kMaxBytes});
    if (!read.bytes) {
        if (unusable) *unusable = read.failure != ReadFile::Failure::Missing;
        return nlohmann::json::object();
    }
    auto all = parse_json(*read.bytes);
    if (all.is_object()) return all;
    if (unusable) *unusable = true;
    return nlohmann::json::object();
}

std::optional<nlohmann::json> DefaultsFile::loadForChange() const {
    bool unusable = false;
    nlohmann::json all = load(&unusable);
    if (!unusable) return all;
    // A file that is there but cannot be read as defaults (too large, damaged, not a regular file) is
    // moved aside before the first change is written, never written over.
    const fs::path kept = set_aside_path(file_, ".unreadable-");
    std::error_code ec;
    fs::rename(file_, kept, ec);
    if (ec) {
        Log::w("defaults: " + file_.string() + " cannot be read and could not be set aside (" + ec.message() +
               "); the change is not written");
        return std::nullopt;
    }
    Log::w("defaults: " + file_.string() + " cannot be read; kept as " + kept.string());
    return all;
}

void DefaultsFile::store(const nlohmann::json& all) const {
    std::error_code ec;
    fs::create_directories(file_.parent_path(), ec);
    const fs::path tmp = file_.string() + ".tmp-" + std::to_string(::getpid());
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) return;
        out << all.dump();
        if (!out.flush()) {
            fs::remove(tmp, ec);
            return;
        }
    }
    fs::rename(tmp, file_, ec);
    if (ec) fs::remove(tmp, ec);
}

nlohmann::json DefaultsFile::get(const std::string& key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto all = load();
    auto it = all.find(key);
    return it == all.end() ? nlohmann::json() : *it;
}

void DefaultsFile::set(const std::string& key, const nlohmann::json& value) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::optional<nlohmann::json> all = loadForChange();
    if (!all) return;
    (*all)[key] = value;
    store(*all);
}

void DefaultsFile::remove(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::optional<nlohmann::json> all = loadForChange();
    if (!all) return;
    all->erase(key);
    store(*all);
}

}  // namespace talvora
