// Choice of the kernel table by processor features.
#include "cpu-features.h"
#include "kernels.h"

#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <string.h>

static struct ggml_cpu_kernels g_avx2;     // AVX2 table with the AVX-VNNI entries laid over it where present
static struct ggml_cpu_kernels g_avx512;   // that table with the AVX-512 entries laid over it
static struct ggml_cpu_kernels g_avx512_emulated;
static struct ggml_cpu_kernels g_avx2_vnni_emulated;
static struct ggml_cpu_kernels g_amx;               // the AVX-512 table with the AMX products laid over it
static struct ggml_cpu_kernels g_amx_emulated;
static bool g_has[GGML_CPU_KERNEL_COUNT];
static _Atomic int g_path = -1;
static pthread_once_t g_once = PTHREAD_ONCE_INIT;

static void overlay(struct ggml_cpu_kernels * dst, const struct ggml_cpu_kernels * over) {
    const void * const * o = (const void * const *)(const void *)over;
    void ** d = (void **)(void *)dst;
    for (size_t i = 0; i < sizeof(*dst) / sizeof(void *); ++i) {
        if (o[i]) d[i] = (void *)o[i];
    }
}

// Best detected path: the emulated ones only stand in for tests.
static int best_path(void) {
    static const int order[] = {GGML_CPU_KERNEL_AMX, GGML_CPU_KERNEL_AVX512, GGML_CPU_KERNEL_AVX2};
    for (size_t i = 0; i < sizeof(order) / sizeof(order[0]); ++i) {
        if (g_has[order[i]]) return order[i];
    }
    return GGML_CPU_KERNEL_PORTABLE;
}

static void detect(void) {
    bool amx_bf16 = false, amx_int8 = false;   // which AMX products the processor has
    g_has[GGML_CPU_KERNEL_PORTABLE] = true;
#if defined(__x86_64__) || defined(__i386__)
    g_has[GGML_CPU_KERNEL_AVX2] = ggml_cpu_kernels_avx2.name != NULL && ggml_cpu_x86_feature("avx2") &&
                                  ggml_cpu_x86_feature("fma") && ggml_cpu_x86_feature("f16c");
    g_has[GGML_CPU_KERNEL_AVX512] = g_has[GGML_CPU_KERNEL_AVX2] && ggml_cpu_kernels_avx512.name != NULL &&
                                    ggml_cpu_x86_feature("avx512f") && ggml_cpu_x86_feature("avx512bw") &&
                                    ggml_cpu_x86_feature("avx512vl") && ggml_cpu_x86_feature("avx512dq");
    g_has[GGML_CPU_KERNEL_AVX512_EMULATED] = g_has[GGML_CPU_KERNEL_AVX2] && ggml_cpu_kernels_avx512_emulated.name != NULL;
    g_has[GGML_CPU_KERNEL_AVX2_VNNI_EMULATED] = g_has[GGML_CPU_KERNEL_AVX2] && ggml_cpu_kernels_avxvnni_emulated.name != NULL;
    g_has[GGML_CPU_KERNEL_AMX_EMULATED] = g_has[GGML_CPU_KERNEL_AVX512_EMULATED] && ggml_cpu_kernels_amx_emulated.name != NULL;
    const bool amx_tile = g_has[GGML_CPU_KERNEL_AVX512] && ggml_cpu_x86_feature("amx-tile");
    amx_bf16 = amx_tile && ggml_cpu_kernels_amx.name != NULL && ggml_cpu_kernels_avx512_bf16.name != NULL &&
               ggml_cpu_x86_feature("avx512bf16") && ggml_cpu_x86_feature("amx-bf16");
    amx_int8 = amx_tile && ggml_cpu_kernels_amx_int8.name != NULL && ggml_cpu_x86_feature("amx-int8");
    if (amx_bf16 || amx_int8) {
        g_has[GGML_CPU_KERNEL_AMX] = ggml_cpu_amx_request() != 0;
        if (!g_has[GGML_CPU_KERNEL_AMX]) {
            fprintf(stderr, "ggml: the operating system refused the AMX tile state; BF16 products use AVX512-BF16, "
                            "quantised ones AVX-512\n");
        }
    }
#endif
    if (g_has[GGML_CPU_KERNEL_AVX2]) {
        g_avx2 = ggml_cpu_kernels_avx2;
#if defined(__x86_64__) || defined(__i386__)
        if (ggml_cpu_kernels_avxvnni.name != NULL && ggml_cpu_x86_feature("avxvnni")) overlay(&g_avx2, &ggml_cpu_kernels_avxvnni);
#endif
        g_avx2.name = ggml_cpu_kernels_avx2.name;
    }
    if (g_has[GGML_CPU_KERNEL_AVX512]) {
        g_avx512 = g_avx2;
        overlay(&g_avx512, &ggml_cpu_kernels_avx512);
#if defined(__x86_64__) || defined(__i386__)
        if (ggml_cpu_kernels_avx512_vnni.name != NULL && ggml_cpu_x86_feature("avx512vnni")) overlay(&g_avx512, &ggml_cpu_kernels_avx512_vnni);
        if (ggml_cpu_kernels_avx512_bf16.name != NULL && ggml_cpu_x86_feature("avx512bf16")) overlay(&g_avx512, &ggml_cpu_kernels_avx512_bf16);
#endif
        g_avx512.name = ggml_cpu_kernels_avx512.name;
    }
    if (g_has[GGML_CPU_KERNEL_AMX]) {
        g_amx = g_avx512;
        if (amx_bf16) {
            overlay(&g_amx, &ggml_cpu_kernels_amx);
            g_amx.packed_bf16 = NULL;   // convolutions and products take the AMX product
            g_amx.gemm_bf16_packed = NULL;
            g_amx.gemm_bf16_bcast = NULL;
        }
        if (amx_int8) overlay(&g_amx, &ggml_cpu_kernels_amx_int8);
        g_amx.name = "amx";
    }
    if (g_has[GGML_CPU_KERNEL_AVX512_EMULATED]) {
        g_avx512_emulated = ggml_cpu_kernels_avx2;
        overlay(&g_avx512_emulated, &ggml_cpu_kernels_avx512_emulated);
    }
    if (g_has[GGML_CPU_KERNEL_AMX_EMULATED]) {
        g_amx_emulated = g_avx512_emulated;
        overlay(&g_amx_emulated, &ggml_cpu_kernels_amx_emulated);
        g_amx_emulated.packed_bf16 = NULL;
        g_amx_emulated.gemm_bf16_packed = NULL;
        g_amx_emulated.gemm_bf16_bcast = NULL;
    }
    if (g_has[GGML_CPU_KERNEL_AVX2_VNNI_EMULATED]) {
        g_avx2_vnni_emulated = ggml_cpu_kernels_avx2;
        overlay(&g_avx2_vnni_emulated, &ggml_cpu_kernels_avxvnni_emulated);
    }
    const int best = best_path();
    int expected = -1;
    atomic_compare_exchange_strong(&g_path, &expected, best);
}

static const struct ggml_cpu_kernels * table(int path) {
    switch (path) {
        case GGML_CPU_KERNEL_AVX2:   return &g_avx2;
        case GGML_CPU_KERNEL_AVX512: return &g_avx512;
        case GGML_CPU_KERNEL_AVX512_EMULATED: return &g_avx512_emulated;
        case GGML_CPU_KERNEL_AVX2_VNNI_EMULATED: return &g_avx2_vnni_emulated;
        case GGML_CPU_KERNEL_AMX:    return &g_amx;
        case GGML_CPU_KERNEL_AMX_EMULATED: return &g_amx_emulated;
        default:                     return &ggml_cpu_kernels_portable;
    }
}

enum ggml_cpu_kernel_path ggml_cpu_kernel_path_detect(void) {
    pthread_once(&g_once, detect);
    return (enum ggml_cpu_kernel_path)best_path();
}

enum ggml_cpu_kernel_path ggml_cpu_kernel_path_get(void) {
    pthread_once(&g_once, detect);
    return (enum ggml_cpu_kernel_path)atomic_load(&g_path);
}

bool ggml_cpu_kernel_path_set(enum ggml_cpu_kernel_path path) {
    pthread_once(&g_once, detect);
    if ((int)path < 0 || path >= GGML_CPU_KERNEL_COUNT || !g_has[path]) return false;
    atomic_store(&g_path, (int)path);
    return true;
}

const struct ggml_cpu_kernels * ggml_cpu_kernels(void) {
    pthread_once(&g_once, detect);
    return table(atomic_load_explicit(&g_path, memory_order_relaxed));
}

const struct ggml_cpu_kernels * ggml_cpu_kernels_for(enum ggml_cpu_kernel_path path) {
    pthread_once(&g_once, detect);
    if ((int)path < 0 || path >= GGML_CPU_KERNEL_COUNT || !g_has[path]) return NULL;
    return table(path);
}
