// DRELM_CPU_LEVEL caps the processor the tensor library sees: under each level every feature probe,
// the detected kernel path, the int8 dot paths and the route of large float products are those of a
// processor of that level (the features it has and the level allows), whatever this processor has.
// Each level runs in a program of its own, since the variable is read once per process.

#include "../../ggml/src/ggml-cpu/kernels.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>

#if defined(__linux__)
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace {

#if defined(__x86_64__) || defined(__i386__)
#define HAS(f) (__builtin_cpu_supports(f) != 0)
#else
#define HAS(f) false
#endif

bool amx_state_granted() {
#if defined(__linux__) && defined(__x86_64__)
    return syscall(SYS_arch_prctl, 0x1023 /* ARCH_REQ_XCOMP_PERM */, 18 /* XFEATURE_XTILEDATA */) == 0;
#else
    return false;
#endif
}

// The probe's "key=value" lines, and everything it wrote to stderr under "stderr".
std::map<std::string, std::string> probe(const std::string& env) {
    const std::string err = ::testing::TempDir() + "cpu_level_probe." + std::to_string(::getpid()) + ".err";
    const std::string cmd = "env " + env + " " CPU_LEVEL_PROBE " 2>" + err;
    std::map<std::string, std::string> out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char line[256];
    while (std::fgets(line, sizeof line, p)) {
        std::string s(line);
        if (!s.empty() && s.back() == '\n') s.pop_back();
        const size_t eq = s.find('=');
        if (eq != std::string::npos) out[s.substr(0, eq)] = s.substr(eq + 1);
    }
    out["status"] = std::to_string(::pclose(p));
    std::string text;
    if (FILE* f = std::fopen(err.c_str(), "r")) {
        while (std::fgets(line, sizeof line, f)) text += line;
        std::fclose(f);
    }
    std::remove(err.c_str());
    out["stderr"] = text;
    return out;
}

enum Level { PORTABLE, AVX2, AVX512, AVX512BF16, AMX };

// The lowest level at which each feature the library probes may be present.
const std::map<std::string, Level> kFeatureLevel = {
    {"sse3", AVX2},         {"ssse3", AVX2},      {"sse4.1", AVX2},     {"sse4.2", AVX2},    {"avx", AVX2},
    {"avx2", AVX2},         {"fma", AVX2},        {"f16c", AVX2},       {"bmi2", AVX2},      {"avx512f", AVX512},
    {"avx512dq", AVX512},   {"avx512bw", AVX512}, {"avx512vl", AVX512}, {"avx512vbmi", AVX512},
    {"avx512vnni", AVX512}, {"avxvnni", AMX},     {"avx512bf16", AVX512BF16}, {"amx-tile", AMX},
    {"amx-bf16", AMX},      {"amx-int8", AMX},
};

bool has_at(const std::string& feature, Level level) {
    const auto f = kFeatureLevel.find(feature);
    if (f == kFeatureLevel.end() || level < f->second) return false;
#if defined(__x86_64__) || defined(__i386__)
    // the compilers' probe takes a literal name only
    static const std::map<std::string, bool> processor = {
        {"sse3", HAS("sse3")},         {"ssse3", HAS("ssse3")},       {"sse4.1", HAS("sse4.1")},
        {"sse4.2", HAS("sse4.2")},     {"avx", HAS("avx")},           {"avx2", HAS("avx2")},
        {"fma", HAS("fma")},           {"f16c", HAS("f16c")},         {"bmi2", HAS("bmi2")},
        {"avx512f", HAS("avx512f")},   {"avx512dq", HAS("avx512dq")}, {"avx512bw", HAS("avx512bw")},
        {"avx512vl", HAS("avx512vl")}, {"avx512vbmi", HAS("avx512vbmi")}, {"avx512vnni", HAS("avx512vnni")},
        {"avxvnni", HAS("avxvnni")},   {"avx512bf16", HAS("avx512bf16")}, {"amx-tile", HAS("amx-tile")},
        {"amx-bf16", HAS("amx-bf16")}, {"amx-int8", HAS("amx-int8")},
    };
    return processor.at(feature);
#else
    return false;
#endif
}

int expected_path(Level level) {
    const auto has = [&](const char* f) { return has_at(f, level); };
    const bool avx2 = has("avx2") && has("fma") && has("f16c");
    const bool avx512 = avx2 && has("avx512f") && has("avx512bw") && has("avx512vl") && has("avx512dq");
    const bool amx = avx512 && has("amx-tile") && ((has("avx512bf16") && has("amx-bf16")) || has("amx-int8")) &&
                     amx_state_granted();
    return amx ? GGML_CPU_KERNEL_AMX : avx512 ? GGML_CPU_KERNEL_AVX512 : avx2 ? GGML_CPU_KERNEL_AVX2 : GGML_CPU_KERNEL_PORTABLE;
}

TEST(CpuLevel, EachLevelSeesTheProcessorOfThatLevel) {
    struct Row {
        const char* env;   // for env(1)
        Level level;       // what the library must see
        const char* name;  // the level it reports
        bool warned;       // a warning on stderr names the value
    };
    const Row rows[] = {
        {"-u DRELM_CPU_LEVEL", AMX, "amx", false},
        {"DRELM_CPU_LEVEL=", AMX, "amx", false},
        {"DRELM_CPU_LEVEL=portable", PORTABLE, "portable", false},
        {"DRELM_CPU_LEVEL=avx2", AVX2, "avx2", false},
        {"DRELM_CPU_LEVEL=avx512", AVX512, "avx512", false},
        {"DRELM_CPU_LEVEL=avx512bf16", AVX512BF16, "avx512bf16", false},
        {"DRELM_CPU_LEVEL=amx", AMX, "amx", false},
        {"DRELM_CPU_LEVEL=AVX2", AMX, "amx", true},  // names are lower case: unknown, no cap
        {"DRELM_CPU_LEVEL=avx3", AMX, "amx", true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.env);
        auto got = probe(r.env);
        ASSERT_EQ(got["status"], "0") << got["stderr"];
        EXPECT_EQ(got["level"], r.name);
        EXPECT_EQ(got["stderr"].find("is not one of portable, avx2, avx512, avx512bf16, amx") != std::string::npos, r.warned)
            << got["stderr"];
        const int path = expected_path(r.level);
        EXPECT_EQ(got["path"], std::to_string(path));
        // the large float products go through OpenBLAS exactly where the table has no own large product:
        // on the portable and AVX2 paths
        EXPECT_EQ(got["own-large-f32"], path == GGML_CPU_KERNEL_AVX512 || path == GGML_CPU_KERNEL_AMX ? "1" : "0");
        EXPECT_EQ(got["int8-avxvnni"], has_at("avx2", r.level) && has_at("avxvnni", r.level) ? "1" : "0");
        EXPECT_EQ(got["int8-avx512vnni"], has_at("avx512f", r.level) && has_at("avx512bw", r.level) &&
                                                  has_at("avx512vl", r.level) && has_at("avx512vnni", r.level)
                                              ? "1"
                                              : "0");
        for (const auto& [feature, level] : kFeatureLevel) {
            EXPECT_EQ(got[feature], has_at(feature, r.level) ? "1" : "0") << feature;
        }
    }
}

}  // namespace
