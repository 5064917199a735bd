/*
 * Builds the text that describes the engine and its devices, and works out how much memory the
 * process may still take. The feature text comes from the tensor library's CPU registry and is
 * built once, while the device list and the memory figures are read afresh on each call.
 * sd_available_ram_bytes takes the system-wide figure and lowers it to the process's own headroom,
 * which is the smaller of its cgroup and address-space allowances. In these results -1 means
 * unknown or unlimited and 0 means nothing left, so negatives are sorted out before a minimum is
 * taken.
 */
#include "core/backend/system_info.h"

#include <sys/resource.h>

#include <algorithm>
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
    // Must come before the device lookup, which finds only back ends that are already registered.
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
    // The feature array carries no length; an entry with a null name or value ends it.
    for (const ggml_backend_feature* f = get_features(reg); f != nullptr && f->name != nullptr && f->value != nullptr;
         ++f) {
        text += std::string("   ") + f->name + " = " + f->value + " | ";
    }
    return text;
}

// The first number of a one-line file, or -1 (absent, unreadable, or "max").
int64_t file_number(const std::string& path) {
    std::ifstream in(path);
    int64_t value = -1;
    // The stream test has to stay: a failed parse of "max" stores 0 in value, which would
    // otherwise pass for a limit of zero bytes.
    if (!(in >> value) || value < 0) return -1;
    return value;
}

// The process's mapped address space in bytes (VmSize of /proc/self/status), or -1.
int64_t mapped_bytes() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmSize:", 0) != 0) continue;
        std::istringstream ls(line.substr(7));
        int64_t kb = -1;
        if (ls >> kb && kb >= 0) return kb * 1024;
    }
    return -1;
}

// The value of `key` in a memory.stat file, or 0.
int64_t stat_value(const std::string& path, const std::string& key) {
    std::ifstream in(path);
    std::string name;
    int64_t value = 0;
    while (in >> name >> value) {
        // 0 also stands for a missing key or file, so the caller then deducts no page cache.
        if (name == key) return std::max<int64_t>(value, 0);
    }
    return 0;
}

// The memory cgroup of the process (v2, or v1's memory controller): its limit less its use, the
// page cache it could drop not counted as used; -1 without a limit.
int64_t cgroup_headroom() {
    std::ifstream in("/proc/self/cgroup");
    std::string line;
    int64_t headroom = -1;
    auto take        = [&](int64_t limit, int64_t used, int64_t reclaimable) {
        // v1 writes a page-rounded INT64_MAX for no limit.
        if (limit < 0 || used < 0 || limit >= (int64_t{1} << 62)) return;
        // With a limit of 8 GiB, 6 GiB used and 1 GiB reclaimable, 5 GiB count as used and 3 GiB
        // are left. The inner clamp covers a cache figure above the usage, the outer one usage
        // above the limit.
        const int64_t left = std::max<int64_t>(limit - std::max<int64_t>(used - reclaimable, 0), 0);
        headroom           = headroom < 0 ? left : std::min(headroom, left);
    };
    // Each line reads id:controllers:path. "0::/app" has no controllers and leads to
    // /sys/fs/cgroup/app, "5:memory:/app" to /sys/fs/cgroup/memory/app. If both kinds give a
    // limit, the smaller headroom wins.
    while (std::getline(in, line)) {
        const size_t first = line.find(':');
        const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos) continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const std::string path        = line.substr(second + 1);
        if (controllers.empty()) {
            const std::string dir = "/sys/fs/cgroup" + path;
            take(file_number(dir + "/memory.max"), file_number(dir + "/memory.current"),
                 stat_value(dir + "/memory.stat", "inactive_file"));
        } else if (controllers == "memory") {
            const std::string dir = "/sys/fs/cgroup/memory" + path;
            take(file_number(dir + "/memory.limit_in_bytes"), file_number(dir + "/memory.usage_in_bytes"),
                 stat_value(dir + "/memory.stat", "total_inactive_file"));
        }
    }
    return headroom;
}

}  // namespace

int64_t sd_process_memory_headroom_bytes() {
    int64_t headroom = cgroup_headroom();
    rlimit limit{};
    if (::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        const int64_t mapped = mapped_bytes();
        // Clamped while still unsigned, so a huge limit can't turn negative in the cast.
        const auto cap       = static_cast<int64_t>(std::min<rlim_t>(limit.rlim_cur, INT64_MAX));
        // When the mapped size is unknown, the address-space limit is left out and the cgroup
        // result stands.
        if (mapped >= 0) {
            const int64_t left = std::max<int64_t>(cap - mapped, 0);
            headroom           = headroom < 0 ? left : std::min(headroom, left);
        }
    }
    return headroom;
}

const std::string& system_info_text() {
    // Initialised by the first call, thread-safely; even a text without features is kept for the
    // life of the process.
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
        // A null name or description becomes empty text, so every device still gives one line with
        // one tab.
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
    // Largest kB count that can be multiplied by 1024 without overflow; the fallback allows each
    // addend half of it so that their sum fits too.
    const int64_t max_kb = std::numeric_limits<int64_t>::max() / 1024;
    int64_t system       = -1;
    if (available >= 0 && available <= max_kb) {
        system = available * 1024;
    } else if (free_kb >= 0 && inactive_kb >= 0 && free_kb <= max_kb / 2 && inactive_kb <= max_kb / 2) {
        // Stands in when MemAvailable is absent or too large: 1000 kB free and 500 kB inactive
        // give 1,536,000 bytes.
        system = (free_kb + inactive_kb) * 1024;
    }
    const int64_t headroom = sd_process_memory_headroom_bytes();
    if (system < 0) return headroom;
    return headroom < 0 ? system : std::min(system, headroom);
}
