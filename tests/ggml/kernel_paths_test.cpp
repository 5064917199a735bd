// The kernel tests run every kernel path the processor offers and leave out only those it cannot
// run: each path is offered exactly when the compiler's own feature probe reports what its
// instructions need (and DRELM_CPU_LEVEL's cap, if set, allows it), and the portable paths always. A
// path lost to a broken probe fails here instead of silently dropping out of every other test.

#include "ops_heavy_util.h"

#include "../../ggml/src/ggml-cpu/cpu-features.h"
#include "../../ggml/src/ggml-cpu/ops-int8.h"

#include <gtest/gtest.h>

#include <functional>

#if defined(__linux__)
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace {

#if defined(__x86_64__) || defined(__i386__)
#define HAS(f) (__builtin_cpu_supports(f) && ggml_cpu_level_allows(f))
#else
#define HAS(f) 0
#endif

// The tile data state is the operating system's to give (asked for on Linux, held once granted).
bool amx_state_granted() {
#if defined(__linux__) && defined(__x86_64__)
    return syscall(SYS_arch_prctl, 0x1023 /* ARCH_REQ_XCOMP_PERM */, 18 /* XFEATURE_XTILEDATA */) == 0;
#else
    return false;
#endif
}

struct PathRow {
    const char * name;
    std::function<bool()> offered;
    std::function<bool()> processor_has;
};

TEST(KernelPaths, OfferedExactlyWhenTheProcessorHasTheFeatures) {
    const PathRow rows[] = {
        {"float portable", [] { return ggml_cpu_kernels_for(GGML_CPU_KERNEL_PORTABLE) != nullptr; }, [] { return true; }},
        {"float avx2", [] { return ggml_cpu_kernels_for(GGML_CPU_KERNEL_AVX2) != nullptr; },
         [] { return HAS("avx2") && HAS("fma") && HAS("f16c"); }},
        {"float avx512", [] { return ggml_cpu_kernels_for(GGML_CPU_KERNEL_AVX512) != nullptr; },
         [] { return HAS("avx2") && HAS("fma") && HAS("f16c") && HAS("avx512f") && HAS("avx512bw") && HAS("avx512vl") && HAS("avx512dq"); }},
        {"float avx512 emulated", [] { return ggml_cpu_kernels_for(GGML_CPU_KERNEL_AVX512_EMULATED) != nullptr; },
         [] { return HAS("avx2") && HAS("fma") && HAS("f16c"); }},
        {"float avx2 vnni emulated", [] { return ggml_cpu_kernels_for(GGML_CPU_KERNEL_AVX2_VNNI_EMULATED) != nullptr; },
         [] { return HAS("avx2") && HAS("fma") && HAS("f16c"); }},
        {"float amx", [] { return ggml_cpu_kernels_for(GGML_CPU_KERNEL_AMX) != nullptr; },
         [] { return HAS("avx512f") && HAS("avx512bw") && HAS("avx512vl") && HAS("avx512dq") && HAS("amx-tile") &&
                     ((HAS("avx512bf16") && HAS("amx-bf16")) || HAS("amx-int8")) && amx_state_granted(); }},
        {"float amx bf16 product", [] { const auto * k = ggml_cpu_kernels_for(GGML_CPU_KERNEL_AMX); return k && k->gemm_bf16; },
         [] { return HAS("avx512f") && HAS("avx512bw") && HAS("avx512vl") && HAS("avx512dq") && HAS("avx512bf16") &&
                     HAS("amx-tile") && HAS("amx-bf16") && amx_state_granted(); }},
        {"float amx int8 product", [] { const auto * k = ggml_cpu_kernels_for(GGML_CPU_KERNEL_AMX); return k && k->gemm_q8; },
         [] { return HAS("avx512f") && HAS("avx512bw") && HAS("avx512vl") && HAS("avx512dq") && HAS("amx-tile") &&
                     HAS("amx-int8") && amx_state_granted(); }},
        {"float amx emulated", [] { return ggml_cpu_kernels_for(GGML_CPU_KERNEL_AMX_EMULATED) != nullptr; },
         [] { return HAS("avx2") && HAS("fma") && HAS("f16c"); }},
        {"int8 portable", [] { return ggml_i8_dot_path_available(GGML_I8_DOT_PORTABLE); }, [] { return true; }},
        {"int8 avx2", [] { return ggml_i8_dot_path_available(GGML_I8_DOT_AVX2); }, [] { return HAS("avx2") != 0; }},
        {"int8 avxvnni", [] { return ggml_i8_dot_path_available(GGML_I8_DOT_AVXVNNI); }, [] { return HAS("avx2") && HAS("avxvnni"); }},
        {"int8 avx512vnni", [] { return ggml_i8_dot_path_available(GGML_I8_DOT_AVX512VNNI); },
         [] { return HAS("avx512f") && HAS("avx512bw") && HAS("avx512vl") && HAS("avx512vnni"); }},
    };
    for (const PathRow & r : rows) EXPECT_EQ(r.offered(), r.processor_has()) << r.name;
}

TEST(KernelPaths, DetectionNeverChoosesTheEmulatedPath) {
    const ggml_cpu_kernel_path p = ggml_cpu_kernel_path_detect();
    EXPECT_NE(p, GGML_CPU_KERNEL_AVX512_EMULATED);
    EXPECT_NE(p, GGML_CPU_KERNEL_AVX2_VNNI_EMULATED);
    EXPECT_NE(p, GGML_CPU_KERNEL_AMX_EMULATED);
    if (ggml_cpu_kernels_for(GGML_CPU_KERNEL_AMX) != nullptr) {
        EXPECT_EQ(p, GGML_CPU_KERNEL_AMX);
        EXPECT_STREQ(ggml_cpu_kernels_for(GGML_CPU_KERNEL_AMX)->name, "amx");
    } else if (HAS("avx512f") && HAS("avx512bw") && HAS("avx512vl") && HAS("avx512dq")) {
        EXPECT_EQ(p, GGML_CPU_KERNEL_AVX512);
    } else if (HAS("avx2") && HAS("fma") && HAS("f16c")) {
        EXPECT_EQ(p, GGML_CPU_KERNEL_AVX2);
    }
    if (const struct ggml_cpu_kernels * k = ggml_cpu_kernels_for(GGML_CPU_KERNEL_AVX512_EMULATED)) {
        EXPECT_STREQ(k->name, "avx512-emulated");
    }
    if (const struct ggml_cpu_kernels * k = ggml_cpu_kernels_for(GGML_CPU_KERNEL_AMX_EMULATED)) {
        EXPECT_STREQ(k->name, "amx-emulated");
        EXPECT_NE(k->gemm_bf16, nullptr);
        EXPECT_NE(k->gemm_bf16, ggml_cpu_kernels_for(GGML_CPU_KERNEL_AVX512_EMULATED)->gemm_bf16);
        EXPECT_NE(k->gemm_q8, nullptr);
    }
    // the int8 tile product belongs to the AMX paths alone
    for (ggml_cpu_kernel_path other : {GGML_CPU_KERNEL_PORTABLE, GGML_CPU_KERNEL_AVX2, GGML_CPU_KERNEL_AVX512,
                                       GGML_CPU_KERNEL_AVX512_EMULATED, GGML_CPU_KERNEL_AVX2_VNNI_EMULATED}) {
        if (const struct ggml_cpu_kernels * k = ggml_cpu_kernels_for(other)) {
            EXPECT_EQ(k->gemm_q8, nullptr) << k->name;
        }
    }
    if (const struct ggml_cpu_kernels * k = ggml_cpu_kernels_for(GGML_CPU_KERNEL_AVX2_VNNI_EMULATED)) {
        EXPECT_STREQ(k->name, "avx2-vnni-emulated");
        EXPECT_STREQ(ggml_cpu_kernels_for(GGML_CPU_KERNEL_AVX2)->name, "avx2");
    }
}

} // namespace
