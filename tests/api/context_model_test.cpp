// Drawing-context entry points on a small generated SD 1.x model: creation from parameters, what
// the context says of itself, cancellation in every mode, and a request that releases the context.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "api/sd_api.h"
#include "support/draw_test_util.h"
#include "support/log_capture.h"
#include "support/sd1_model_set.h"

namespace {

TEST(ContextModel, ContextOfASmallSd1Model) {
    const std::string path = sd1_set::cached_single_file("sd1");
    sd_ctx_params_t p = sd_test::small_context_params(path.c_str());
    sd_ctx_t* ctx = new_sd_ctx(&p);
    ASSERT_NE(ctx, nullptr);
    EXPECT_STREQ(sd_get_model_version_name(ctx), "SD 1.x");
    EXPECT_TRUE(sd_ctx_supports_image_generation(ctx));
    EXPECT_FALSE(sd_ctx_supports_video_generation(ctx));  // no motion module
    EXPECT_FALSE(sd_ctx_has_control_net(ctx));
    EXPECT_FALSE(sd_ctx_load_control_net(ctx, nullptr));
    for (int mode : {0, 1, 2, 7, -1}) sd_cancel_generation(ctx, static_cast<sd_cancel_mode_t>(mode));

    // Each request takes and gives back the context: the second is served like the first.
    sd_img_gen_params_t req;
    sd_img_gen_params_init(&req);
    req.prompt                     = "a red house";
    req.width                      = 64;
    req.height                     = 64;
    req.sample_params.sample_steps = 2;
    for (int round = 0; round < 2; ++round) {
        sd_image_t sentinel{};
        sd_image_t* images = &sentinel;
        int count          = 3;
        ASSERT_TRUE(generate_image(ctx, &req, &images, &count)) << round;
        EXPECT_EQ(count, 1);
        free_sd_images(images, count);
    }
    free_sd_ctx(ctx);
}

// SD 1.x reads no reference pictures: the context says so, and a request that carries some is drawn
// without them after a warning (they are not encoded).
TEST(ContextModel, ReferencePicturesOfAKindThatTakesNone) {
    EXPECT_EQ(sd_ctx_max_ref_images(nullptr), 0);
    const std::string path = sd1_set::cached_single_file("sd1");
    sd_ctx_params_t p = sd_test::small_context_params(path.c_str());
    sd_ctx_t* ctx = new_sd_ctx(&p);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(sd_ctx_max_ref_images(ctx), 0);
    std::vector<uint8_t> px(64 * 64 * 3, 100);
    std::vector<sd_image_t> refs(20, sd_image_t{64, 64, 3, px.data()});
    sd_img_gen_params_t req;
    sd_img_gen_params_init(&req);
    req.prompt                     = "a red house";
    req.width                      = 64;
    req.height                     = 64;
    req.sample_params.sample_steps = 1;
    req.ref_images                 = refs.data();
    req.ref_images_count           = static_cast<int>(refs.size());
    LogCapture log;
    sd_image_t* images = nullptr;
    int count          = 0;
    ASSERT_TRUE(generate_image(ctx, &req, &images, &count));
    EXPECT_EQ(count, 1);
    free_sd_images(images, count);
    EXPECT_EQ(log.count("SD 1.x takes no reference pictures; the 20 given are left out", SD_LOG_WARN), 1);
    EXPECT_FALSE(log.contains("EDIT mode"));
    free_sd_ctx(ctx);
}

TEST(ContextModel, BadScaleOverridesRefuseTheContext) {
    const std::string path = sd1_set::cached_single_file("sd1");
    for (float scale : {-1.0f, INFINITY}) {
        sd_ctx_params_t p = sd_test::small_context_params(path.c_str());
        p.linear_scale = scale;
        LogCapture log;
        EXPECT_EQ(new_sd_ctx(&p), nullptr) << scale;
        EXPECT_GE(log.count("scale overrides must be finite positive values", SD_LOG_ERROR), 1) << scale;
    }
}

}  // namespace
