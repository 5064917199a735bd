// The identity autoencoder: pictures pass through the interface's scaling, whole or tiled.
#include <gtest/gtest.h>

#include <vector>

#include "model/vae/fake_vae.h"
#include "support/graph_test_util.h"
#include "support/log_capture.h"

namespace {

// Checks an autoencoder without weights, whose encode maps v to 2v - 1 and whose decode maps v
// back to (v + 1) / 2 clamped to [0, 1]. Each test gets a new fixture with its own CPU backend and
// starts from these disabled tiling settings, switching on just the field it needs.
sd_tiling_params_t tiling_off() { return sd_tiling_params_t{false, false, 0, 0, 0.0f, 0.0f, 0.0f, nullptr}; }

class FakeVAETest : public ::testing::Test {
protected:
    graph_test::BackendPtr backend = graph_test::make_cpu_backend();
    FakeVAE vae{VERSION_CHROMA_RADIANCE, backend.get(), nullptr};
};

TEST_F(FakeVAETest, PicturesPassThroughTheScaling) {
    sd_tiling_params_t t = tiling_off();
    const sd::Tensor<float> latent = vae.encode(1, sd::Tensor<float>::full({5, 4, 3, 1}, 0.25f), t);
    ASSERT_EQ(latent.shape(), (std::vector<int64_t>{5, 4, 3, 1}));
    // 0.25 becomes 2 x 0.25 - 1 = -0.5, exact in binary, so plain equality is enough.
    for (float v : latent.values()) ASSERT_EQ(v, -0.5f);
    EXPECT_EQ(vae.vae_to_diffusion_latents(vae.moments_to_latents(latent, nullptr)).values(), latent.values());
    EXPECT_EQ(vae.get_encoder_output_channels(3), 3);
    EXPECT_EQ(vae.get_scale_factor(), 1);

    // Two values leave the range on purpose: 1.5 gives 1.25 and is cut to 1, -2 gives -0.5 and is
    // cut to 0.
    const sd::Tensor<float> z({4, 1, 1, 1}, {-0.5f, 1.5f, -2.0f, 0.0f});
    EXPECT_EQ(vae.decode(1, vae.diffusion_to_vae_latents(z), t).values(),
              (std::vector<float>{0.25f, 1.0f, 0.0f, 0.5f}));
    std::map<std::string, ggml_tensor*> params;
    vae.get_param_tensors(params);
    EXPECT_TRUE(params.empty());
}

TEST_F(FakeVAETest, TilingChangesNothingButTheWork) {
    sd::Tensor<float> z({300, 40, 3, 1});
    // The pattern runs from -1 to 16 / 8 - 1 = 1, so decoding clamps nothing and a blending error
    // at a tile border stays visible.
    for (int64_t i = 0; i < z.numel(); ++i) z[static_cast<size_t>(i)] = static_cast<float>(i % 17) / 8.0f - 1.0f;
    sd_tiling_params_t off = tiling_off();
    sd_tiling_params_t on  = tiling_off();
    on.enabled             = true;
    on.target_overlap      = 0.25f;
    const sd::Tensor<float> whole = vae.decode(1, z, off);
    const sd::Tensor<float> tiled = vae.decode(1, z, on);
    ASSERT_EQ(tiled.shape(), whole.shape());
    for (int64_t i = 0; i < whole.numel(); ++i) ASSERT_NEAR(tiled[i], whole[i], 1e-5f) << i;
}

TEST_F(FakeVAETest, EmptyInputAndTemporalRequestAreReported) {
    sd_tiling_params_t t = tiling_off();
    LogCapture log;
    EXPECT_TRUE(vae.decode(1, sd::Tensor<float>(), t).empty());
    EXPECT_TRUE(log.contains("vae decode compute failed", SD_LOG_ERROR));

    // A temporal request is answered with a warning and a full result: all three frames come back.
    t.temporal = true;
    EXPECT_EQ(vae.decode(1, sd::Tensor<float>({4, 4, 3, 3, 1}), t, true).shape(),
              (std::vector<int64_t>{4, 4, 3, 3, 1}));
    EXPECT_TRUE(log.contains("fake_vae does not support temporal tiling for decode; processing the full temporal "
                             "dimension",
                             SD_LOG_WARN));
}

}  // namespace
