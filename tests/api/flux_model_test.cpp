// A drawing context on a small Flux model file (the Flux network at a small width under the real
// tensor names, the 16-channel KL autoencoder at a quarter of its widths, a one-block T5 of width
// 64 and no CLIP-L): the kind is detected, the Flux row builds its runners, and a text-to-image
// request runs through the sampling loop's denoising calls of the Flux runner to a picture.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "api/sd_api.h"
#include "flux_model_files.h"
#include "support/draw_test_util.h"
#include "support/log_capture.h"
#include "support/sd1_model_set.h"
#include "support/temp_dir.h"

namespace {

using flux_files::flux_tensors;
using flux_files::flux_vae_tensors;
using flux_files::t5_tensors;

TEST(FluxModel, SmallFluxFileDrawsAPicture) {
    const auto dir = sd_test::temp_dir("flux-model");
    const std::string path = (dir / "flux.gguf").string();
    std::vector<sd1_set::TensorSpec> specs = flux_tensors();
    for (const auto& v : flux_vae_tensors()) specs.push_back(v);
    for (const auto& v : t5_tensors()) specs.push_back(v);
    ASSERT_TRUE(sd1_set::write_single_file(path, specs));

    sd_ctx_params_t p = sd_test::small_context_params(path.c_str());
    LogCapture log;
    sd_ctx_t* ctx = new_sd_ctx(&p);
    ASSERT_NE(ctx, nullptr);
    EXPECT_STREQ(sd_get_model_version_name(ctx), "Flux");
    EXPECT_TRUE(sd_ctx_supports_image_generation(ctx));

    const sd_img_gen_params_t req = sd_test::small_draw_request("a red house");
    ASSERT_NO_FATAL_FAILURE(sd_test::draw_one_picture(ctx, req, log));
    EXPECT_GE(log.count("flux executing"), 2);  // one denoising call per step at least
    free_sd_ctx(ctx);
    EXPECT_EQ(log.count("failed", SD_LOG_ERROR), 0);
    std::filesystem::remove_all(dir);
}

}  // namespace
