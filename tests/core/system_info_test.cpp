/*
 * Checks the two texts that describe the engine: the processor feature list and the about text,
 * which must contain that same list.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "api/sd_api.h"

namespace {

TEST(SystemInfo, ListsProcessorFeaturesOnceForTheProcess) {
    const std::string info = sd_get_system_info();
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    EXPECT_EQ(info.rfind("System Info: \n", 0), 0u) << info;
#if defined(__x86_64__) || defined(__i386__)
    for (const char* name : {"SSE3", "AVX", "AVX2", "F16C", "FMA", "AVX512F", "AVX_VNNI", "AVX512_VNNI"}) {
        const std::string entry = std::string("   ") + name + " = ";
        EXPECT_NE(info.find(entry), std::string::npos) << name;
    }
#endif
    EXPECT_EQ(sd_get_system_info(), sd_get_system_info());  // same text every call
}

TEST(SystemInfo, AboutTextNamesVersionFeaturesAndPoolSize) {
    const std::string about = sd_get_about_text();
    EXPECT_EQ(about.rfind("drelm-gen engine library ", 0), 0u) << about;
    EXPECT_NE(about.find(sd_get_system_info()), std::string::npos);
    unsigned threads = std::thread::hardware_concurrency();
    // hardware_concurrency may return 0 when the count is unknown; the text then has to report one
    // thread.
    if (threads == 0) threads = 1;
    EXPECT_NE(about.find("worker pool: " + std::to_string(threads) + " threads\n"), std::string::npos) << about;
}

}  // namespace
