// The default model drawn through the library functions against the PyTorch reference run
// (tools/default_model/sample_reference.py): the same noise (the CPU generator draws what
// torch.randn draws for the seed), Euler over 8 steps with guidance 7 against the empty prompt,
// gives the same final latent (read where the autoencoder's decoder takes it in, through the
// evaluation callback) and the same picture. Both convolution paths of the UNet: the direct one
// (32-bit operands) and the default one (16-bit operands, so guidance 7 amplifies their rounding).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "api/sd_api.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "support/golden_file.h"

namespace {

// The latent the decode starts from: the input of the decoder's first convolution (unfolded by
// IM2COL or read by the direct CONV_2D).
struct DecoderInput {
    std::vector<float> values;
    int seen = 0;
};

bool capture_decoder_input(ggml_tensor* t, bool ask, void* data) {
    const bool wanted = (t->op == GGML_OP_IM2COL || t->op == GGML_OP_CONV_2D) && t->src[0] != nullptr && t->src[1] != nullptr &&
                        std::string(t->src[0]->name) == "first_stage_model.post_quant_conv.weight";
    if (ask) return wanted;
    if (wanted && t->src[1]->type == GGML_TYPE_F32) {
        auto* out = static_cast<DecoderInput*>(data);
        out->values.resize(static_cast<size_t>(ggml_nelements(t->src[1])));
        ggml_backend_tensor_get(t->src[1], out->values.data(), 0, ggml_nbytes(t->src[1]));
        ++out->seen;
    }
    return true;
}

struct ConvPath {
    const char* name;
    bool direct;
    double latent_rel;  // norm of the difference over the reference's norm
};

void PrintTo(const ConvPath& path, std::ostream* os) { *os << path.name; }

class DefaultModelDraw : public ::testing::TestWithParam<ConvPath> {};

TEST_P(DefaultModelDraw, EulerRunMatchesThePyTorchLatentAndPicture) {
    const auto records = load_golden_records<double>("default_model/reference_run.txt");
    const std::vector<double>& expected = records.at("final_picture");
    const std::vector<double>& want     = records.at("final_latent");
    const std::string model = std::string(SD_DEFAULT_MODELS_DIR) + "/drelm-default-sd1.safetensors";

    sd_ctx_params_t p;
    sd_ctx_params_init(&p);
    p.model_path            = model.c_str();
    p.n_threads             = 2;
    p.auto_fit              = false;
    p.rng_type              = CPU_RNG;
    p.sampler_rng_type      = CPU_RNG;
    p.diffusion_direct_conv = GetParam().direct;
    sd_ctx_t* ctx           = new_sd_ctx(&p);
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
    DecoderInput latent;
    sd_set_backend_eval_callback(&capture_decoder_input, &latent);
    const bool drawn = generate_image(ctx, &r, &images, &count);
    sd_set_backend_eval_callback(nullptr, nullptr);
    free_sd_ctx(ctx);
    ASSERT_TRUE(drawn);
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
    EXPECT_LE(sum / double(expected.size()), 0.5);
    EXPECT_LE(worst, 3);

    // The decoder takes the latent divided by the SD 1.x scale factor.
    ASSERT_EQ(latent.seen, 1);
    ASSERT_EQ(latent.values.size(), want.size());
    const double scale = 0.18215;
    double diff = 0, norm = 0;
    for (size_t i = 0; i < want.size(); ++i) {
        const double d = latent.values[i] * scale - want[i];
        diff += d * d;
        norm += want[i] * want[i];
    }
    EXPECT_LE(std::sqrt(diff / norm), GetParam().latent_rel);
}

INSTANTIATE_TEST_SUITE_P(ConvPaths, DefaultModelDraw,
                         ::testing::Values(ConvPath{"direct", true, 1e-3}, ConvPath{"im2col_f16", false, 3e-3}),
                         [](const ::testing::TestParamInfo<ConvPath>& info) { return std::string(info.param.name); });

}  // namespace
