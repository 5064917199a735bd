#include "core/backend/system_info.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include "../../../ggml/src/ggml-cpu/cpu-features.h"
#include "api/sd_api.h"
#include "core/base/cpu_cores.h"

namespace {

// The flags the kernel reports for the first processor.
std::set<std::string> cpuinfo_flags() {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("flags", 0) != 0) continue;
        std::istringstream words(line.substr(line.find(':') + 1));
        std::set<std::string> out;
        for (std::string w; words >> w;) out.insert(w);
        return out;
    }
    return {};
}

TEST(SystemInfo, FeaturesAgreeWithTheKernelsProcessorFlags) {
    const std::string info = sd_get_system_info();
    ASSERT_EQ(info.rfind("System Info: \n", 0), 0u) << info;
    const auto flags = cpuinfo_flags();
    if (flags.empty()) GTEST_SKIP() << "no /proc/cpuinfo flags on this machine";
    // Feature name in the listing -> the kernel's flag for it and the compilers' name (which
    // DRELM_CPU_LEVEL's cap, if set, may hold back).
    const std::map<std::string, std::pair<std::string, std::string>> kernel_flag = {
        {"SSE3", {"pni", "sse3"}},      {"SSSE3", {"ssse3", "ssse3"}},  {"AVX", {"avx", "avx"}},
        {"AVX2", {"avx2", "avx2"}},     {"F16C", {"f16c", "f16c"}},     {"FMA", {"fma", "fma"}},
        {"BMI2", {"bmi2", "bmi2"}},     {"AVX512", {"avx512f", "avx512f"}},
        {"AVX512_VNNI", {"avx512_vnni", "avx512vnni"}}, {"AVX512_BF16", {"avx512_bf16", "avx512bf16"}},
    };
    const std::regex entry(R"(   ([A-Z0-9_]+) = ([^ |]+) \| )");
    int seen = 0;
    for (std::sregex_iterator it(info.begin(), info.end(), entry), end; it != end; ++it, ++seen) {
        const std::string name = (*it)[1], value = (*it)[2];
        const auto k = kernel_flag.find(name);
        if (k == kernel_flag.end()) continue;
        const bool present = flags.count(k->second.first) == 1 && ggml_cpu_level_allows(k->second.second.c_str());
        EXPECT_EQ(value == "1", present) << name << " = " << value;
    }
    // capped at the portable level, the processor has no feature to list
    if (ggml_cpu_level() != GGML_CPU_LEVEL_PORTABLE) EXPECT_GT(seen, 0) << info;
    EXPECT_EQ(sd_get_system_info(), sd_get_system_info());  // computed once
}

TEST(SystemInfo, AboutTextNamesVersionFeaturesAndThePoolTheEngineWillUse) {
    const std::string about = sd_get_about_text();
    EXPECT_EQ(about.rfind("drelm-gen engine library 0.", 0), 0u) << about;
    EXPECT_NE(about.find(sd_get_system_info()), std::string::npos);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(about, m, std::regex("worker pool: ([0-9]+) threads\n$"))) << about;
    const int pool = std::stoi(m[1]);
    // The default compute thread count: at least one, never more than the hardware threads.
    EXPECT_EQ(pool, sd_get_num_physical_cores());
    EXPECT_GE(pool, 1);
    const unsigned hw = std::thread::hardware_concurrency();
    if (hw > 0) { EXPECT_LE(pool, static_cast<int>(hw)); }
}

// The free memory a process is told of is no more than its address-space limit leaves it: in a
// child limited to 256 MB beyond what it maps, both answers lie a little below 256 MB.
TEST(SystemInfo, AvailableMemoryKeepsWithinTheAddressSpaceLimit) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        uint64_t mapped = 0;
        std::ifstream status("/proc/self/status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("VmSize:", 0) == 0) mapped = std::stoull(line.substr(7)) * 1024;
        }
        const rlimit cap{mapped + (256u << 20), mapped + (256u << 20)};
        if (mapped == 0 || ::setrlimit(RLIMIT_AS, &cap) != 0) ::_exit(2);
        const int64_t headroom = sd_process_memory_headroom_bytes();
        const int64_t free     = sd_available_ram_bytes();
        const bool ok = headroom > (200 << 20) && headroom <= (256 << 20) && free >= 0 && free <= headroom;
        ::_exit(ok ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_GT(sd_available_ram_bytes(), 0);  // unlimited here: the system's own figure
}

TEST(SystemInfo, DeviceListingHasOneLinePerDeviceWithTheCpuAmongThem) {
    const std::string listing = device_listing();
    EXPECT_NE(listing.find("CPU\t"), std::string::npos) << listing;
    EXPECT_EQ(listing.back(), '\n');
}

}  // namespace
