// Prints what the tensor library makes of this processor: the kernel path its detection chooses, the
// name of the table in use, whether large float products go through OpenBLAS, and every feature
// probe's answer ("name=0|1" a line). The tests run it under each DRELM_CPU_LEVEL, which is read
// once, at the first probe.
#include "../../../ggml/src/ggml-cpu/cpu-features.h"
#include "../../../ggml/src/ggml-cpu/kernels.h"
#include "../../../ggml/src/ggml-cpu/ops-int8.h"

#include <cstdio>

int main() {
    static const char* const names[] = {"sse3",     "ssse3",    "sse4.1",     "sse4.2",   "avx",        "avx2",
                                        "fma",      "f16c",     "bmi2",       "avx512f",  "avx512dq",   "avx512bw",
                                        "avx512vl", "avx512vbmi", "avx512vnni", "avxvnni", "avx512bf16", "amx-tile",
                                        "amx-bf16", "amx-int8"};
    std::printf("path=%d\n", static_cast<int>(ggml_cpu_kernel_path_detect()));
    std::printf("table=%s\n", ggml_cpu_kernels()->name);
    std::printf("own-large-f32=%d\n", ggml_cpu_kernels()->gemm_f32_large != nullptr ? 1 : 0);
    std::printf("int8-avxvnni=%d\n", ggml_i8_dot_path_available(GGML_I8_DOT_AVXVNNI) ? 1 : 0);
    std::printf("int8-avx512vnni=%d\n", ggml_i8_dot_path_available(GGML_I8_DOT_AVX512VNNI) ? 1 : 0);
    for (const char* name : names) std::printf("%s=%d\n", name, ggml_cpu_x86_feature(name));
    std::printf("level=%s\n", ggml_cpu_level_name(ggml_cpu_level()));
    return 0;
}
