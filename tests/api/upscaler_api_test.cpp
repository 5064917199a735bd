// The upscaler's library functions: handles from good and bad files, pictures in and out, the
// result pointers, and null handles.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "api/sd_api.h"
#include "support/esrgan_files.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

class UpscalerApi : public ::testing::Test {
protected:
    std::filesystem::path dir = sd_test::temp_dir("upscaler-api");
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::string file(int scale) {
        std::string name = std::to_string(scale);
        name.append("x.safetensors");
        return esrgan_test::write_esrgan_file(dir / name, esrgan_test::FileSpec{scale, 1});
    }
};

TEST_F(UpscalerApi, HandleUpscalesPictures) {
    upscaler_ctx_t* handle = new_upscaler_ctx(file(2).c_str(), false, 2, 256, nullptr, nullptr);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(get_upscale_factor(handle), 2);

    std::vector<uint8_t> pixels(4 * 3 * 3);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(11 * i);
    const sd_image_t input = {4, 3, 3, pixels.data()};
    sd_image_t* result     = reinterpret_cast<sd_image_t*>(0x1);
    int count              = -1;
    ASSERT_TRUE(upscale(handle, input, 4, &result, &count));
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(result[0].width, 8u);  // the model's scale, not the factor asked for
    EXPECT_EQ(result[0].height, 6u);
    EXPECT_EQ(result[0].channel, 3u);
    ASSERT_NE(result[0].data, nullptr);
    std::free(result[0].data);
    std::free(result);

    // Without a result pointer the picture is made and freed.
    count = -1;
    EXPECT_TRUE(upscale(handle, input, 2, nullptr, &count));
    EXPECT_EQ(count, 1);
    EXPECT_TRUE(upscale(handle, input, 2, nullptr, nullptr));

    // A picture that cannot be upscaled clears the results and answers false.
    result = reinterpret_cast<sd_image_t*>(0x1);
    count  = -1;
    EXPECT_FALSE(upscale(handle, sd_image_t{4, 3, 3, nullptr}, 2, &result, &count));
    EXPECT_EQ(result, nullptr);
    EXPECT_EQ(count, 0);
    EXPECT_FALSE(upscale(handle, sd_image_t{4, 3, 1, pixels.data()}, 2, &result, &count));
    free_upscaler_ctx(handle);
}

TEST_F(UpscalerApi, NullHandlesAndBadFiles) {
    sd_image_t* result = reinterpret_cast<sd_image_t*>(0x1);
    int count          = -1;
    std::vector<uint8_t> pixels(12, 7);
    EXPECT_FALSE(upscale(nullptr, sd_image_t{2, 2, 3, pixels.data()}, 4, &result, &count));
    EXPECT_EQ(result, nullptr);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(get_upscale_factor(nullptr), 1);

    LogCapture log;
    EXPECT_EQ(new_upscaler_ctx((dir / "absent.safetensors").string().c_str(), false, 2, 0, "", ""), nullptr);
    EXPECT_EQ(new_upscaler_ctx(nullptr, false, 2, 0, nullptr, nullptr), nullptr);
    EXPECT_EQ(new_upscaler_ctx(dir.string().c_str(), false, 2, 0, nullptr, nullptr), nullptr);
    EXPECT_EQ(new_upscaler_ctx(file(4).c_str(), false, 2, 0, "upscaler=nosuchdevice", nullptr), nullptr);
    EXPECT_TRUE(log.contains("init model loader from file failed", SD_LOG_ERROR));
    EXPECT_TRUE(log.contains("upscaler backend config failed: ", SD_LOG_ERROR));
}

TEST_F(UpscalerApi, ThreadCountZeroMeansThePhysicalCores) {
    upscaler_ctx_t* handle = new_upscaler_ctx(file(1).c_str(), true, 0, 0, "", "");
    ASSERT_NE(handle, nullptr);
    std::vector<uint8_t> pixels(3 * 3 * 4, 90);
    sd_image_t* result = nullptr;
    int count          = 0;
    ASSERT_TRUE(upscale(handle, sd_image_t{3, 3, 4, pixels.data()}, 1, &result, &count));
    EXPECT_EQ(result[0].width, 3u);
    EXPECT_EQ(result[0].channel, 4u);
    EXPECT_EQ(result[0].data[3], 90);  // alpha carried through
    std::free(result[0].data);
    std::free(result);
    free_upscaler_ctx(handle);
}

TEST_F(UpscalerApi, ModelScaleOfAFile) {
    EXPECT_EQ(get_upscaler_model_scale(file(4).c_str()), 4);
    EXPECT_EQ(get_upscaler_model_scale(file(1).c_str()), 1);
    EXPECT_EQ(get_upscaler_model_scale(nullptr), 0);
    EXPECT_EQ(get_upscaler_model_scale(""), 0);
    EXPECT_EQ(get_upscaler_model_scale(dir.string().c_str()), 0);
}

}  // namespace
