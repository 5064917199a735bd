// AVX-512 kernels that need VNNI (compiled with AVX-512 F/BW/VL/DQ and VNNI); laid over the AVX-512
// table on processors that have it.
#include "kernels.h"

#if defined(__AVX512F__) && defined(__AVX512BW__) && defined(__AVX512VL__) && defined(__AVX512DQ__) && defined(__AVX512VNNI__)

#define S5_VNNI 1
#include "kernels-avx512-body.h"

const struct ggml_cpu_kernels ggml_cpu_kernels_avx512_vnni = {
    .name = "avx512-vnni",
    S5_VNNI_ENTRIES
};

#else
const struct ggml_cpu_kernels ggml_cpu_kernels_avx512_vnni = { 0 };
#endif
