// The engine library's self-description: version, processor features, worker-pool size.
#include <string>
#include <thread>

#include "api/sd_api.h"
#include "core/util.h"

#ifndef SD_VERSION_TEXT
#define SD_VERSION_TEXT "unknown"
#endif

namespace {

struct CpuFeature {
    const char* name;
    bool present;
};

std::string build_system_info() {
    std::string text = "System Info: \n";
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    const CpuFeature features[] = {
        {"SSE3", __builtin_cpu_supports("sse3") != 0},
        {"AVX", __builtin_cpu_supports("avx") != 0},
        {"AVX2", __builtin_cpu_supports("avx2") != 0},
        {"F16C", __builtin_cpu_supports("f16c") != 0},
        {"FMA", __builtin_cpu_supports("fma") != 0},
        {"AVX512F", __builtin_cpu_supports("avx512f") != 0},
        {"AVX_VNNI", __builtin_cpu_supports("avxvnni") != 0},
        {"AVX512_VNNI", __builtin_cpu_supports("avx512vnni") != 0},
    };
    for (const CpuFeature& f : features) {
        text += sd_format("   %s = %d | ", f.name, f.present ? 1 : 0);
    }
#endif
    return text;
}

// The worker pool runs one thread per hardware thread.
unsigned worker_pool_size() {
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
}

}  // namespace

extern "C" const char* sd_get_system_info(void) {
    static const std::string text = build_system_info();
    return text.c_str();
}

extern "C" const char* sd_get_about_text(void) {
    static const std::string text = sd_format("drelm-gen engine library %s\n%s\nworker pool: %u threads\n",
                                              SD_VERSION_TEXT, sd_get_system_info(), worker_pool_size());
    return text.c_str();
}
