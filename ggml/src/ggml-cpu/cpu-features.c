#include "cpu-features.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static const char * const k_level_names[] = {"portable", "avx2", "avx512", "avx512bf16", "amx"};
#define LEVEL_COUNT ((int) (sizeof(k_level_names) / sizeof(k_level_names[0])))

static int g_level = GGML_CPU_LEVEL_AMX;
static pthread_once_t g_level_once = PTHREAD_ONCE_INIT;

int ggml_cpu_level_parse(const char * value) {
    if (value == NULL || value[0] == '\0') return GGML_CPU_LEVEL_AMX;
    for (int i = 0; i < LEVEL_COUNT; i++) {
        if (strcmp(value, k_level_names[i]) == 0) return i;
    }
    return -1;
}

static void read_level(void) {
    const char * value = getenv("DRELM_CPU_LEVEL");
    const int level = ggml_cpu_level_parse(value);
    if (level < 0) {
        fprintf(stderr, "ggml: DRELM_CPU_LEVEL=%s is not one of portable, avx2, avx512, avx512bf16, amx; "
                        "the processor's own features are used\n", value);
        return;
    }
    g_level = level;
}

enum ggml_cpu_level ggml_cpu_level(void) {
    pthread_once(&g_level_once, read_level);
    return (enum ggml_cpu_level) g_level;
}

const char * ggml_cpu_level_name(enum ggml_cpu_level level) {
    return (int) level >= 0 && (int) level < LEVEL_COUNT ? k_level_names[level] : NULL;
}

#define LEVEL_AVX2 GGML_CPU_LEVEL_AVX2
#define LEVEL_AVX512 GGML_CPU_LEVEL_AVX512
#define LEVEL_AVX512BF16 GGML_CPU_LEVEL_AVX512BF16
#define LEVEL_AMX GGML_CPU_LEVEL_AMX

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>

enum { REG_EAX, REG_EBX, REG_ECX, REG_EDX };
enum { NEEDS_NONE, NEEDS_YMM, NEEDS_ZMM, NEEDS_TILE };

struct x86_feature {
    const char * name;
    unsigned leaf, subleaf;
    int reg, bit;
    int needs;
    int level;   // the lowest DRELM_CPU_LEVEL at which the feature may read as present
};

static const struct x86_feature k_features[] = {
    {"sse3", 1, 0, REG_ECX, 0, NEEDS_NONE, LEVEL_AVX2},
    {"ssse3", 1, 0, REG_ECX, 9, NEEDS_NONE, LEVEL_AVX2},
    {"fma", 1, 0, REG_ECX, 12, NEEDS_YMM, LEVEL_AVX2},
    {"sse4.1", 1, 0, REG_ECX, 19, NEEDS_NONE, LEVEL_AVX2},
    {"sse4.2", 1, 0, REG_ECX, 20, NEEDS_NONE, LEVEL_AVX2},
    {"avx", 1, 0, REG_ECX, 28, NEEDS_YMM, LEVEL_AVX2},
    {"f16c", 1, 0, REG_ECX, 29, NEEDS_YMM, LEVEL_AVX2},
    {"avx2", 7, 0, REG_EBX, 5, NEEDS_YMM, LEVEL_AVX2},
    {"bmi2", 7, 0, REG_EBX, 8, NEEDS_NONE, LEVEL_AVX2},
    {"avx512f", 7, 0, REG_EBX, 16, NEEDS_ZMM, LEVEL_AVX512},
    {"avx512dq", 7, 0, REG_EBX, 17, NEEDS_ZMM, LEVEL_AVX512},
    {"avx512bw", 7, 0, REG_EBX, 30, NEEDS_ZMM, LEVEL_AVX512},
    {"avx512vl", 7, 0, REG_EBX, 31, NEEDS_ZMM, LEVEL_AVX512},
    {"avx512vbmi", 7, 0, REG_ECX, 1, NEEDS_ZMM, LEVEL_AVX512},
    {"avx512vnni", 7, 0, REG_ECX, 11, NEEDS_ZMM, LEVEL_AVX512},
    {"avxvnni", 7, 1, REG_EAX, 4, NEEDS_YMM, LEVEL_AMX},
    {"avx512bf16", 7, 1, REG_EAX, 5, NEEDS_ZMM, LEVEL_AVX512BF16},
    {"amx-bf16", 7, 0, REG_EDX, 22, NEEDS_TILE, LEVEL_AMX},
    {"amx-tile", 7, 0, REG_EDX, 24, NEEDS_TILE, LEVEL_AMX},
    {"amx-int8", 7, 0, REG_EDX, 25, NEEDS_TILE, LEVEL_AMX},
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

static const struct x86_feature * find_feature(const char * name) {
    if (name == NULL) return NULL;
    for (size_t i = 0; i < sizeof(k_features) / sizeof(k_features[0]); i++) {
        if (strcmp(k_features[i].name, name) == 0) return &k_features[i];
    }
    return NULL;
}

int ggml_cpu_level_allows(const char * name) {
    const struct x86_feature * f = find_feature(name);
    return f != NULL && (int) ggml_cpu_level() >= f->level;
}

int ggml_cpu_x86_feature(const char * name) {
    const struct x86_feature * f = find_feature(name);
    if (f == NULL || (int) ggml_cpu_level() < f->level) return 0;
    if (!cpuid_bit(f->leaf, f->subleaf, f->reg, f->bit)) return 0;
    const unsigned long long xcr0 = f->needs == NEEDS_NONE ? 0 : os_saved_state();
    if (f->needs == NEEDS_YMM && (xcr0 & 0x6) != 0x6) return 0;
    if (f->needs == NEEDS_ZMM && (xcr0 & 0xE6) != 0xE6) return 0;
    if (f->needs == NEEDS_TILE && (xcr0 & 0x60000) != 0x60000) return 0;
    return 1;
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

int ggml_cpu_level_allows(const char * name) {
    (void) name;
    return 0;
}

int ggml_cpu_amx_request(void) { return 0; }

#endif
