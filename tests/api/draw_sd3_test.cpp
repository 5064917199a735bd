// Drawing an SD3 picture through the library functions on a small generated model file: the
// context builds the three-encoder conditioner, the MMDiT and the 16-channel autoencoder from the
// file, and one guided Euler step gives a picture of the asked size.
#include <gtest/gtest.h>

#include <string>

#include "api/sd_api.h"
#include "support/draw_test_util.h"
#include "support/log_capture.h"
#include "support/sd3_model_set.h"

namespace {

TEST(DrawSd3Test, OneStepThroughTheContext) {
    const std::string path = sd3_set::cached_single_file("sd3-small");
    LogCapture log;
    sd_ctx_params_t p = sd_test::small_context_params(path.c_str());
    sd_ctx_t* ctx = new_sd_ctx(&p);
    if (ctx == nullptr) {
        for (const auto& l : log.lines()) if (l.level >= SD_LOG_WARN) ADD_FAILURE() << l.text;
    }
    ASSERT_NE(ctx, nullptr);
    EXPECT_TRUE(log.contains("Version: SD3.x", SD_LOG_INFO));
    EXPECT_TRUE(log.contains("mmdit: num_layers = 24, num_mmdit_x_layers = 0, hidden_size = 96, patch_size = 2, "
                             "in_channels = 16, out_channels = 16, context_size = 4096, adm_in_channels = 2048",
                             SD_LOG_DEBUG));

    sd_img_gen_params_t r;
    sd_img_gen_params_init(&r);
    r.prompt                         = "a red circle";
    r.negative_prompt                = "blur";
    r.width                          = 64;
    r.height                         = 96;
    r.seed                           = 7;
    r.sample_params.sample_steps     = 1;
    r.sample_params.sample_method    = EULER_SAMPLE_METHOD;
    r.sample_params.guidance.txt_cfg = 2.0f;
    sd_image_t* images = nullptr;
    int count          = 0;
    ASSERT_TRUE(generate_image(ctx, &r, &images, &count));
    ASSERT_EQ(count, 1);
    EXPECT_EQ(images[0].width, 64u);
    EXPECT_EQ(images[0].height, 96u);
    EXPECT_EQ(images[0].channel, 3u);
    ASSERT_NE(images[0].data, nullptr);
    free_sd_images(images, count);
    free_sd_ctx(ctx);
    for (const auto& l : log.lines()) {
        if (l.level >= SD_LOG_ERROR) ADD_FAILURE() << l.text;
    }
}

}  // namespace
