// AVX-512 F/BW/VL/DQ kernels (this file is compiled with those instruction sets enabled). Entries left
// NULL fall back to the AVX2 ones.
#include "kernels.h"

#if defined(__AVX512F__) && defined(__AVX512BW__) && defined(__AVX512VL__) && defined(__AVX512DQ__)

#define S5_BASE 1
#include "kernels-avx512-body.h"

const struct ggml_cpu_kernels ggml_cpu_kernels_avx512 = {
    .name = "avx512",
    S5_BASE_ENTRIES
};

#else
const struct ggml_cpu_kernels ggml_cpu_kernels_avx512 = { 0 };
#endif
