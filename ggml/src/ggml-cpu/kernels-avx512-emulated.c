// The AVX-512 kernels, VNNI and BF16 ones included, compiled on pairs of AVX2 registers: the same code
// as the AVX-512 tables, run lane for lane, so that their logic is tested on processors without
// AVX-512. Offered as a kernel path of its own that is never chosen by detection.
#include "kernels.h"

#if defined(__AVX2__) && defined(__FMA__) && defined(__F16C__)

#define GGML_SIMD512_EMULATED 1
#define S5_BASE 1
#define S5_VNNI 1
#define S5_BF16 1
#include "kernels-avx512-body.h"

const struct ggml_cpu_kernels ggml_cpu_kernels_avx512_emulated = {
    .name = "avx512-emulated",
    S5_BASE_ENTRIES
    S5_VNNI_ENTRIES
    S5_BF16_ENTRIES
};

#else
const struct ggml_cpu_kernels ggml_cpu_kernels_avx512_emulated = { 0 };
#endif
