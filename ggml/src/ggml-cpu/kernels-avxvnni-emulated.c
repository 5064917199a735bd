// The AVX-VNNI kernels with their dpbusd done by AVX2 multiply-adds (the same exact sums), laid over the
// AVX2 table as a kernel path of its own, so that their logic is tested on processors without AVX-VNNI.
// Never chosen by detection.
#include "kernels.h"

#if defined(__AVX2__) && defined(__FMA__) && defined(__F16C__)

#define GGML_AVXVNNI_EMULATED 1
#include "kernels-avxvnni-body.h"

const struct ggml_cpu_kernels ggml_cpu_kernels_avxvnni_emulated = {
    .name = "avx2-vnni-emulated",
    V8_VNNI_ENTRIES
};

#else
const struct ggml_cpu_kernels ggml_cpu_kernels_avxvnni_emulated = { 0 };
#endif
