#include "shell/base/defaults_file.h"

#include <fstream>
#include <sstream>

#include <unistd.h>

#include "shell/base/read_file.h"
#include "shell/base/reply.h"

namespace talvora {

namespace fs = std::filesystem;

DefaultsFile::DefaultsFile(fs::path file) : file_(std::move(file)) {}

nlohmann::json DefaultsFile::load() const {
    const std::optional<std::string> text = read_regular_bytes(file_, kMaxBytes);
    if (!text) return nlohmann::json::object();
    auto all = parse_json(*text);
    return all.is_object() ? all : nlohmann::json::object();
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
    auto all = load();
    all[key] = value;
    store(all);
}

void DefaultsFile::remove(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto all = load();
    all.erase(key);
    store(all);
}

}  // namespace talvora
