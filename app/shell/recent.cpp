#include "shell/recent.h"

#include <algorithm>

namespace talvora::Recent {

namespace fs = std::filesystem;

namespace {

platform::Defaults* g_defaults = nullptr;
platform::RecentDocuments* g_desktop = nullptr;

std::vector<std::string> stored() {
    std::vector<std::string> paths;
    if (!g_defaults) return paths;
    const auto v = g_defaults->get(key);
    if (!v.is_array()) return paths;
    for (const auto& item : v) {
        if (!item.is_string()) return {};  // not an array of texts
        paths.push_back(item.get<std::string>());
    }
    return paths;
}

}  // namespace

void use(platform::Defaults* defaults, platform::RecentDocuments* desktop) {
    g_defaults = defaults;
    g_desktop = desktop;
}

std::vector<std::string> list() {
    std::vector<std::string> out;
    for (auto& p : stored()) {
        std::error_code ec;
        if (fs::exists(p, ec)) out.push_back(std::move(p));
    }
    return out;
}

void add(const fs::path& file) {
    if (file.empty() || !file.is_absolute() || !g_defaults) return;
    const std::string path = file.string();
    auto paths = stored();
    paths.erase(std::remove(paths.begin(), paths.end(), path), paths.end());
    paths.insert(paths.begin(), path);
    if (paths.size() > 20) paths.resize(20);
    g_defaults->set(key, paths);
    if (g_desktop) g_desktop->add(path);
}

void clear() {
    if (g_defaults) g_defaults->remove(key);
    if (g_desktop) g_desktop->clear();
}

Dict web() {
    Dict out = Dict::array();
    const auto paths = list();
    for (size_t i = 0; i < paths.size() && i < 15; ++i) {
        const fs::path p(paths[i]);
        out.push_back(Dict{{"path", paths[i]},
                           {"name", p.filename().string()},
                           {"dir", p.parent_path().filename().string()}});
    }
    return out;
}

}  // namespace talvora::Recent
