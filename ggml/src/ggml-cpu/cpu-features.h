// Processor feature probes read from CPUID (and XGETBV for the operating system's register
// support), so that every compiler builds them the same way.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Processor levels, in order: a level's features are those of the levels below it and its own.
//   portable    x86-64's base set (SSE2)
//   avx2        SSE3 to SSE4.2, AVX, AVX2, FMA, F16C, BMI2
//   avx512      AVX-512 F, DQ, BW, VL, VBMI and VNNI
//   avx512bf16  AVX512-BF16
//   amx         every feature the processor has (AVX-VNNI and the AMX tiles too)
enum ggml_cpu_level {
    GGML_CPU_LEVEL_PORTABLE = 0,
    GGML_CPU_LEVEL_AVX2,
    GGML_CPU_LEVEL_AVX512,
    GGML_CPU_LEVEL_AVX512BF16,
    GGML_CPU_LEVEL_AMX,
};

// The level the environment variable DRELM_CPU_LEVEL caps the features at, read once: its value is
// one of the level names above. Unset or empty: no cap (GGML_CPU_LEVEL_AMX); any other value: no cap,
// with one warning on stderr.
enum ggml_cpu_level ggml_cpu_level(void);
// The level a value of DRELM_CPU_LEVEL names (GGML_CPU_LEVEL_AMX for NULL or empty), -1 if none.
int ggml_cpu_level_parse(const char * value);
// The level's name as DRELM_CPU_LEVEL spells it, NULL for no level.
const char * ggml_cpu_level_name(enum ggml_cpu_level level);
// 1 when the cap lets the named feature read as present (whether the processor has it or not), 0
// when it reads as absent under the cap, also for an unknown name or on other architectures.
int ggml_cpu_level_allows(const char * name);

// 1 when the processor and the operating system support the feature named as the compilers'
// target names do ("sse3", "avx2", "f16c", "fma", "avx512f", "avx512vnni", "avxvnni", …) and the
// cap (ggml_cpu_level) allows it, 0 otherwise, also for an unknown name or on other architectures.
// Every probe of the library asks here, so a capped feature is absent for all of them.
int ggml_cpu_x86_feature(const char * name);

// 1 when the process may use the AMX tiles: the processor has them and the operating system grants
// their state (asked for on Linux), 0 otherwise.
int ggml_cpu_amx_request(void);

#ifdef __cplusplus
}
#endif
