#include "core/backend/system_info.h"

#include <fstream>
#include <limits>
#include <sstream>
#include <string>

#include "core/backend/backend_manager.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "ggml-backend.h"

#ifndef SD_VERSION_TEXT
#define SD_VERSION_TEXT "unknown"
#endif

namespace {

// The CPU registry's own feature list, "   NAME = VALUE | " per entry.
std::string build_system_info() {
    sd_backend_load_if_needed();
    std::string text       = "System Info: \n";
    ggml_backend_dev_t cpu = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
    ggml_backend_reg_t reg = cpu != nullptr ? ggml_backend_dev_backend_reg(cpu) : nullptr;
    auto get_features      = reg != nullptr ? reinterpret_cast<ggml_backend_get_features_t>(
                                             ggml_backend_reg_get_proc_address(reg, "ggml_backend_get_features"))
                                       : nullptr;
    if (get_features == nullptr) {
        LOG_WARN("unable to get CPU features");
        return text;
    }
    for (const ggml_backend_feature* f = get_features(reg); f != nullptr && f->name != nullptr && f->value != nullptr;
         ++f) {
        text += std::string("   ") + f->name + " = " + f->value + " | ";
    }
    return text;
}

}  // namespace

const std::string& system_info_text() {
    static const std::string text = build_system_info();
    return text;
}

std::string about_text(int worker_threads) {
    return sd_format("drelm-gen engine library %s\n%s\nworker pool: %d threads\n", SD_VERSION_TEXT,
                     system_info_text().c_str(), worker_threads);
}

std::string device_listing() {
    if (ggml_backend_dev_count() == 0) ggml_backend_load_all();
    std::string listing;
    for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
        ggml_backend_dev_t dev = ggml_backend_dev_get(i);
        const char* name       = dev ? ggml_backend_dev_name(dev) : nullptr;
        const char* desc       = dev ? ggml_backend_dev_description(dev) : nullptr;
        listing += name ? name : "";
        listing += '\t';
        listing += desc ? desc : "";
        listing += '\n';
    }
    return listing;
}

int64_t sd_available_ram_bytes() {
    std::ifstream in("/proc/meminfo");
    if (!in) return -1;
    int64_t available = -1, free_kb = -1, inactive_kb = -1;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string key;
        int64_t value = -1;
        if (!(ls >> key >> value) || value < 0) continue;
        if (key == "MemAvailable:") available = value;
        if (key == "MemFree:") free_kb = value;
        if (key == "Inactive:") inactive_kb = value;
    }
    const int64_t max_kb = std::numeric_limits<int64_t>::max() / 1024;
    if (available >= 0 && available <= max_kb) return available * 1024;
    if (free_kb >= 0 && inactive_kb >= 0 && free_kb <= max_kb / 2 && inactive_kb <= max_kb / 2) {
        return (free_kb + inactive_kb) * 1024;
    }
    return -1;
}
