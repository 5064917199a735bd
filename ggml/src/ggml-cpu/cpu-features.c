#include "cpu-features.h"

#include <string.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>

enum { REG_EAX, REG_EBX, REG_ECX, REG_EDX };
enum { NEEDS_NONE, NEEDS_YMM, NEEDS_ZMM, NEEDS_TILE };

struct x86_feature {
    const char * name;
    unsigned leaf, subleaf;
    int reg, bit;
    int needs;
};

static const struct x86_feature k_features[] = {
    {"sse3", 1, 0, REG_ECX, 0, NEEDS_NONE},
    {"ssse3", 1, 0, REG_ECX, 9, NEEDS_NONE},
    {"fma", 1, 0, REG_ECX, 12, NEEDS_YMM},
    {"sse4.1", 1, 0, REG_ECX, 19, NEEDS_NONE},
    {"sse4.2", 1, 0, REG_ECX, 20, NEEDS_NONE},
    {"avx", 1, 0, REG_ECX, 28, NEEDS_YMM},
    {"f16c", 1, 0, REG_ECX, 29, NEEDS_YMM},
    {"avx2", 7, 0, REG_EBX, 5, NEEDS_YMM},
    {"bmi2", 7, 0, REG_EBX, 8, NEEDS_NONE},
    {"avx512f", 7, 0, REG_EBX, 16, NEEDS_ZMM},
    {"avx512dq", 7, 0, REG_EBX, 17, NEEDS_ZMM},
    {"avx512bw", 7, 0, REG_EBX, 30, NEEDS_ZMM},
    {"avx512vl", 7, 0, REG_EBX, 31, NEEDS_ZMM},
    {"avx512vbmi", 7, 0, REG_ECX, 1, NEEDS_ZMM},
    {"avx512vnni", 7, 0, REG_ECX, 11, NEEDS_ZMM},
    {"avxvnni", 7, 1, REG_EAX, 4, NEEDS_YMM},
    {"avx512bf16", 7, 1, REG_EAX, 5, NEEDS_ZMM},
    {"amx-bf16", 7, 0, REG_EDX, 22, NEEDS_TILE},
    {"amx-tile", 7, 0, REG_EDX, 24, NEEDS_TILE},
    {"amx-int8", 7, 0, REG_EDX, 25, NEEDS_TILE},
};

static int cpuid_bit(unsigned leaf, unsigned subleaf, int reg, int bit) {
    unsigned r[4] = {0, 0, 0, 0};
    if ((unsigned) __get_cpuid_max(leaf & 0x80000000u, NULL) < leaf) return 0;
    __cpuid_count(leaf, subleaf, r[0], r[1], r[2], r[3]);
    return (int) ((r[reg] >> bit) & 1u);
}

// Register state the operating system saves: bit 1 SSE, 2 AVX (YMM), 5-7 AVX-512 (opmask, ZMM),
// 17-18 AMX (tile configuration, tile data).
static unsigned long long os_saved_state(void) {
    if (!cpuid_bit(1, 0, REG_ECX, 27)) return 0; /* OSXSAVE */
    unsigned lo, hi;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return ((unsigned long long) hi << 32) | lo;
}

int ggml_cpu_x86_feature(const char * name) {
    if (name == NULL) return 0;
    for (size_t i = 0; i < sizeof(k_features) / sizeof(k_features[0]); i++) {
        const struct x86_feature * f = &k_features[i];
        if (strcmp(f->name, name) != 0) continue;
        if (!cpuid_bit(f->leaf, f->subleaf, f->reg, f->bit)) return 0;
        const unsigned long long xcr0 = f->needs == NEEDS_NONE ? 0 : os_saved_state();
        if (f->needs == NEEDS_YMM && (xcr0 & 0x6) != 0x6) return 0;
        if (f->needs == NEEDS_ZMM && (xcr0 & 0xE6) != 0xE6) return 0;
        if (f->needs == NEEDS_TILE && (xcr0 & 0x60000) != 0x60000) return 0;
        return 1;
    }
    return 0;
}

#if defined(__linux__)
#include <sys/syscall.h>
#include <unistd.h>

// Linux gives a process the AMX tile data state only on request (ARCH_REQ_XCOMP_PERM for
// XFEATURE_XTILEDATA); the permission holds for the whole process once granted.
int ggml_cpu_amx_request(void) {
    if (!ggml_cpu_x86_feature("amx-tile")) return 0;
    return syscall(SYS_arch_prctl, 0x1023 /* ARCH_REQ_XCOMP_PERM */, 18 /* XFEATURE_XTILEDATA */) == 0;
}
#else
int ggml_cpu_amx_request(void) { return ggml_cpu_x86_feature("amx-tile"); }
#endif

#else

int ggml_cpu_x86_feature(const char * name) {
    (void) name;
    return 0;
}

int ggml_cpu_amx_request(void) { return 0; }

#endif
