// Processor feature probes read from CPUID (and XGETBV for the operating system's register
// support), so that every compiler builds them the same way.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// 1 when the processor and the operating system support the feature named as the compilers'
// target names do ("sse3", "avx2", "f16c", "fma", "avx512f", "avx512vnni", "avxvnni", …),
// 0 otherwise, also for an unknown name or on other architectures.
int ggml_cpu_x86_feature(const char * name);

// 1 when the process may use the AMX tiles: the processor has them and the operating system grants
// their state (asked for on Linux), 0 otherwise.
int ggml_cpu_amx_request(void);

#ifdef __cplusplus
}
#endif
