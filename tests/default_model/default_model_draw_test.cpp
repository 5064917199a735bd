// The default model drawn through the library functions against the PyTorch reference run
// (tools/default_model/sample_reference.py): the same noise (the CPU generator draws what
// torch.randn draws for the seed), Euler over 8 steps with guidance 7 against the empty prompt.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "api/sd_api.h"
#include "support/golden_file.h"

namespace {

TEST(DefaultModelDraw, EulerRunMatchesThePyTorchPicture) {
    const auto records = load_golden_records<double>("default_model/reference_run.txt");
    const std::vector<double>& expected = records.at("final_picture");
    const std::string model = std::string(SD_DEFAULT_MODELS_DIR) + "/drelm-default-sd1.safetensors";

    sd_ctx_params_t p;
    sd_ctx_params_init(&p);
    p.model_path       = model.c_str();
    p.n_threads        = 2;
    p.auto_fit         = false;
    p.rng_type         = CPU_RNG;
    p.sampler_rng_type = CPU_RNG;
    sd_ctx_t* ctx      = new_sd_ctx(&p);
    ASSERT_NE(ctx, nullptr);

    sd_img_gen_params_t r;
    sd_img_gen_params_init(&r);
    r.prompt                         = "a big red circle at the left on a blue background";
    r.negative_prompt                = "";
    r.width                          = 64;
    r.height                         = 64;
    r.seed                           = 42;
    r.sample_params.sample_steps     = 8;
    r.sample_params.sample_method    = EULER_SAMPLE_METHOD;
    r.sample_params.guidance.txt_cfg = 7.0f;
    sd_image_t* images = nullptr;
    int count          = 0;
    ASSERT_TRUE(generate_image(ctx, &r, &images, &count));
    ASSERT_EQ(count, 1);
    ASSERT_EQ(images[0].width * images[0].height * images[0].channel, expected.size());

    int worst = 0;
    double sum = 0;
    for (size_t i = 0; i < expected.size(); ++i) {
        const int d = std::abs(int(images[0].data[i]) - int(expected[i]));
        worst = std::max(worst, d);
        sum += d;
    }
    free_sd_images(images, count);
    free_sd_ctx(ctx);
    // Within a few levels: the engine's convolutions run on 16-bit operands.
    EXPECT_LE(sum / double(expected.size()), 0.5);
    EXPECT_LE(worst, 3);
}

}  // namespace
