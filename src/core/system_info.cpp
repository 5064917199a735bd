// The engine library's self-description: version, processor features, worker-pool size.
#include <string>
#include <thread>

#include "api/sd_api.h"
#include "core/backend_manager.h"
#include "core/log.h"
#include "core/util.h"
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
    // The feature query is looked up by name in the CPU registry, so a missing device, registry or
    // entry point ends in the same null check below.
    ggml_backend_reg_t reg = cpu != nullptr ? ggml_backend_dev_backend_reg(cpu) : nullptr;
    auto get_features      = reg != nullptr ? reinterpret_cast<ggml_backend_get_features_t>(
                                             ggml_backend_reg_get_proc_address(reg, "ggml_backend_get_features"))
                                       : nullptr;
    if (get_features == nullptr) {
        LOG_WARN("unable to get CPU features");
        // The caller still gets a valid text, holding just the heading.
        return text;
    }
    // The list has no count; it ends at the first entry whose name or value is null.
    for (const ggml_backend_feature* f = get_features(reg); f != nullptr && f->name != nullptr && f->value != nullptr;
         ++f) {
        text += std::string("   ") + f->name + " = " + f->value + " | ";
    }
    return text;
}

// The worker pool runs one thread per hardware thread.
unsigned worker_pool_size() {
    const unsigned n = std::thread::hardware_concurrency();
    // The standard library may report 0 when the number is unknown, which counts as one thread.
    return n == 0 ? 1 : n;
}

}  // namespace

extern "C" const char* sd_get_system_info(void) {
    // Built once on the first call and kept, so the returned pointer stays valid between calls and
    // the caller must not free it. A heading-only result is kept as well.
    static const std::string text = build_system_info();
    return text.c_str();
}

extern "C" const char* sd_get_about_text(void) {
    // The nested call fills its own static first, so asking for this text also fixes the system
    // information.
    static const std::string text = sd_format("drelm-gen engine library %s\n%s\nworker pool: %u threads\n",
                                              SD_VERSION_TEXT, sd_get_system_info(), worker_pool_size());
    return text.c_str();
}
