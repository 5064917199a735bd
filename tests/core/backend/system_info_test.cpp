#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "api/sd_api.h"
#include "ggml-backend.h"

namespace {

TEST(SystemInfo, ListsProcessorFeaturesOnceForTheProcess) {
    const std::string info = sd_get_system_info();
    // The heading, then exactly the CPU registry's own feature list.
    std::string expected   = "System Info: \n";
    ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU));
    auto get_features      = reinterpret_cast<ggml_backend_get_features_t>(
        ggml_backend_reg_get_proc_address(reg, "ggml_backend_get_features"));
    ASSERT_NE(get_features, nullptr);
    for (const ggml_backend_feature* f = get_features(reg); f->name != nullptr && f->value != nullptr; ++f) {
        expected += std::string("   ") + f->name + " = " + f->value + " | ";
    }
    EXPECT_EQ(info, expected);
    EXPECT_EQ(sd_get_system_info(), sd_get_system_info());  // same text every call
}

TEST(SystemInfo, AboutTextNamesVersionFeaturesAndPoolSize) {
    const std::string about = sd_get_about_text();
    EXPECT_EQ(about.rfind("drelm-gen engine library ", 0), 0u) << about;
    EXPECT_NE(about.find(sd_get_system_info()), std::string::npos);
    unsigned threads = std::thread::hardware_concurrency();
    if (threads == 0) threads = 1;
    EXPECT_NE(about.find("worker pool: " + std::to_string(threads) + " threads\n"), std::string::npos) << about;
}

}  // namespace
