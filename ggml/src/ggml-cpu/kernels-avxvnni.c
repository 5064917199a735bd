// AVX2 kernels that need AVX-VNNI (compiled with AVX2 + FMA + F16C + AVX-VNNI); laid over the AVX2 table
// on processors that have it.
#include "kernels.h"

#if defined(__AVX2__) && defined(__FMA__) && defined(__F16C__) && defined(__AVXVNNI__)

#include "kernels-avxvnni-body.h"

const struct ggml_cpu_kernels ggml_cpu_kernels_avxvnni = {
    .name = "avx2-vnni",
    V8_VNNI_ENTRIES
};

#else
const struct ggml_cpu_kernels ggml_cpu_kernels_avxvnni = { 0 };
#endif
