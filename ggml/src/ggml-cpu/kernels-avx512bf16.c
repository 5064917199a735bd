// AVX-512 kernels that need BF16 dot products (compiled with AVX-512 F/BW/VL/DQ and BF16); laid over
// the AVX-512 table on processors that have it.
#include "kernels.h"

#if defined(__AVX512F__) && defined(__AVX512BW__) && defined(__AVX512VL__) && defined(__AVX512DQ__) && defined(__AVX512BF16__)

#define S5_BF16 1
#include "kernels-avx512-body.h"

const struct ggml_cpu_kernels ggml_cpu_kernels_avx512_bf16 = {
    .name = "avx512-bf16",
    S5_BF16_ENTRIES
};

#else
const struct ggml_cpu_kernels ggml_cpu_kernels_avx512_bf16 = { 0 };
#endif
