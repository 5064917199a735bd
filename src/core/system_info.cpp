// The engine library's self-description: version, processor features, worker-pool size.
#include <string>
#include <thread>

#include "api/sd_api.h"
#include "ggml-cpu.h"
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
    const CpuFeature features[] = {
        {"SSE3", ggml_cpu_has_sse3() != 0},
        {"AVX", ggml_cpu_has_avx() != 0},
        {"AVX2", ggml_cpu_has_avx2() != 0},
        {"F16C", ggml_cpu_has_f16c() != 0},
        {"FMA", ggml_cpu_has_fma() != 0},
        {"AVX512F", ggml_cpu_has_avx512() != 0},
        {"AVX_VNNI", ggml_cpu_has_avx_vnni() != 0},
        {"AVX512_VNNI", ggml_cpu_has_avx512_vnni() != 0},
    };
    for (const CpuFeature& f : features) {
        text += sd_format("   %s = %d | ", f.name, f.present ? 1 : 0);
    }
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
