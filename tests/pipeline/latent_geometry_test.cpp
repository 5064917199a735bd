// Latent geometry and the autoencoder services: factors, token counts, frame rules, starting
// latents, encode/decode through the autoencoder (with the out-of-memory retry), flow shift and
// circular padding.
#include <gtest/gtest.h>

#include "model/vae/wan_vae.h"
#include "pipeline/latent_geometry.h"
#include "pipeline_test_util.h"
#include "runtime/denoiser.h"
#include "support/golden_file.h"
#include "support/log_capture.h"

namespace {

using namespace sd::pipeline;
using namespace pipeline_test;

struct VaeContext {
    ggml_backend_t backend = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
    PipelineContext ctx;
    std::shared_ptr<FakeVAE> vae;
    explicit VaeContext(SDVersion v) {
        ctx.version           = v;
        ctx.n_threads         = 1;
        vae                   = std::make_shared<FakeVAE>(v, backend);
        ctx.first_stage_model = vae;
        ctx.rng               = std::make_shared<PhiloxRNG>();
    }
    ~VaeContext() {
        ctx.first_stage_model.reset();
        ctx.preview_vae.reset();
        vae.reset();
        ggml_backend_free(backend);
    }
};

TEST(LatentGeometryTest, FactorsAndTokenCounts) {
    const struct {
        SDVersion v;
        int scale, down, seq_1024, channels, image_channels;
    } cases[] = {
        {VERSION_SD1, 8, 8, 16384, 4, 3},          {VERSION_FLUX, 8, 1, 16384, 16, 3},
        {VERSION_FLUX2, 16, 1, 4096, 128, 3},      {VERSION_QWEN_IMAGE_2_1, 16, 2, 4096, 64, 4},
        {VERSION_PID, 1, 1, 1048576, 3, 3},        {VERSION_SENSENOVA_U1_5, 1, 32, 1048576, 3, 3},
        {VERSION_LTXAV, 32, 1, 1024, 128, 3},      {VERSION_WAN2_2_TI2V, 16, 2, 4096, 48, 3},
    };
    for (const auto& c : cases) {
        VaeContext h(c.v);
        EXPECT_EQ(get_vae_scale_factor(h.ctx), c.scale) << c.v;
        EXPECT_EQ(get_diffusion_model_down_factor(c.v), c.down) << c.v;
        EXPECT_EQ(get_image_seq_len(h.ctx, 1024, 1024), c.seq_1024) << c.v;
        EXPECT_EQ(get_latent_channel(c.v), c.channels) << c.v;
        EXPECT_EQ(get_image_channels(c.v), c.image_channels) << c.v;
    }
    VaeContext sd1(VERSION_SD1);
    EXPECT_EQ(generate_init_latent(sd1.ctx, 512, 768, 1, false).shape(), (std::vector<int64_t>{64, 96, 4, 1}));
    VaeContext wan(VERSION_WAN2);
    EXPECT_EQ(generate_init_latent(wan.ctx, 832, 480, 81, true).shape(), (std::vector<int64_t>{104, 60, 21, 16, 1}));
    VaeContext pid(VERSION_PID);
    EXPECT_EQ(generate_init_latent(pid.ctx, 64, 32, 1, false).shape(), (std::vector<int64_t>{64, 32, 3, 1}));
}

// The "flux" schedule of a request shifts by the network's token count, as the published Flux
// pipelines do: 4096 tokens at 1024 x 1024 (shift e^1.15), for latent patches and pixel patches alike.
TEST(LatentGeometryTest, FluxScheduleShiftsByTheNetworksTokenCount) {
    const auto goldens = load_golden_file("flux_shift_goldens.txt");
    const struct {
        SDVersion v;
        int size;
    } cases[] = {{VERSION_FLUX, 512}, {VERSION_FLUX, 1024}, {VERSION_FLUX, 1536}, {VERSION_CHROMA_RADIANCE, 1024}};
    for (const auto& c : cases) {
        VaeContext h(c.v);
        const std::string key = "flux_" + std::to_string(c.size);
        SCOPED_TRACE(key + " kind " + std::to_string(c.v));
        const int seq_len = get_image_seq_len(h.ctx, c.size, c.size);
        for (int n : {4, 20}) {
            const std::vector<double>& want = goldens.at(key + "_sigmas_" + std::to_string(n));
            const std::vector<float> got =
                FluxFlowDenoiser().get_sigmas(n, seq_len, FLUX_SCHEDULER, sampling_model_for(c.v), nullptr);
            ASSERT_EQ(got.size(), want.size());
            for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 2e-6) << "sigma " << i << " of " << n;
        }
    }
}

TEST(LatentGeometryTest, VideoFrameRules) {
    const struct {
        SDVersion v;
        int in, aligned;
    } align[] = {{VERSION_WAN2, 81, 81}, {VERSION_WAN2, 80, 77}, {VERSION_WAN2, 1, 1}, {VERSION_LTXAV, 97, 97},
                 {VERSION_LTXAV, 100, 97}, {VERSION_MINIMAX_H3, 1, 5}, {VERSION_MINIMAX_H3, 6, 22},
                 {VERSION_MINIMAX_H3, 22, 22}, {VERSION_SD1, 7, 7}};
    for (const auto& c : align) EXPECT_EQ(align_video_frames(c.v, c.in), c.aligned) << c.v << " " << c.in;
    EXPECT_EQ(video_frames_to_latent_frames(VERSION_WAN2, 81), 21);
    EXPECT_EQ(latent_frames_to_video_frames(VERSION_WAN2, 21), 81);
    EXPECT_EQ(video_frames_to_latent_frames(VERSION_MINIMAX_H3, 22), 7);
    EXPECT_EQ(latent_frames_to_video_frames(VERSION_MINIMAX_H3, 7), 22);
    EXPECT_EQ(latent_frames_to_video_frames(VERSION_LTXAV, 0), 0);
}

TEST(LatentGeometryTest, EncodeAndDecodeThroughTheAutoencoder) {
    VaeContext h(VERSION_SD1);
    const sd::Tensor<float> picture = sd::Tensor<float>::full({16, 16, 3, 1}, 0.75f);
    // [0,1] -> [-1,1] in the autoencoder, then the conversion to the diffusion space (x2).
    const sd::Tensor<float> z = encode_first_stage(h.ctx, picture);
    ASSERT_EQ(z.shape(), (std::vector<int64_t>{2, 2, 4, 1}));
    EXPECT_FLOAT_EQ(z.values()[0], 1.0f);
    VaeContext p2p(VERSION_SD1_PIX2PIX);
    EXPECT_FLOAT_EQ(encode_first_stage(p2p.ctx, picture).values()[0], 0.5f);

    const sd::Tensor<float> back = decode_first_stage(h.ctx, z, false);
    ASSERT_EQ(back.shape(), (std::vector<int64_t>{16, 16, 3, 1}));
    EXPECT_FLOAT_EQ(back.values()[0], 0.75f);

    // Out of memory with tiling off: retried once with tiling on.
    LogCapture log;
    h.vae->fail_decodes  = 1;
    const sd::Tensor<float> big = sd::Tensor<float>::full({64, 64, 4, 1}, 0.5f);
    h.vae->decoded_sizes.clear();
    EXPECT_FALSE(decode_first_stage(h.ctx, big, false).empty());
    EXPECT_TRUE(log.contains("VAE decode ran out of memory; retrying with", SD_LOG_WARN));
    EXPECT_GT(h.vae->decoded_sizes.size(), 1u);  // decoded tile by tile
    EXPECT_FALSE(h.ctx.vae_tiling_params.enabled);  // the retry's tiling stays local
    // Failing every time: ends with an empty picture once tiles cannot shrink.
    h.vae->fail_decodes = 1000;
    EXPECT_TRUE(decode_first_stage(h.ctx, big, false).empty());

    VaeContext mt(VERSION_MINIT2I);
    const sd::Tensor<float> pixels = decode_first_stage(mt.ctx, sd::Tensor<float>::full({2, 2, 3, 1}, 3.0f), false);
    EXPECT_EQ(pixels.values(), std::vector<float>(12, 1.0f));
    EXPECT_EQ(mt.vae->decodes, 0);
}

// An autoencoder that decodes noised latents: its noise comes from the job's generator, drawn once
// per decode, before an out-of-memory retry.
TEST(LatentGeometryTest, DecodeNoiseIsDrawnOnceFromTheJobsGenerator) {
    struct NoisedVAE : FakeVAE {
        using FakeVAE::FakeVAE;
        int noised = 0;
        sd::Tensor<float> add_decode_noise(const sd::Tensor<float>& z, const std::shared_ptr<RNG>& rng) override {
            ++noised;
            sd::Tensor<float> out      = z;
            const std::vector<float> n = rng->randn(static_cast<uint32_t>(z.numel()));
            for (int64_t i = 0; i < z.numel(); ++i) out.data()[i] += n[static_cast<size_t>(i)];
            return out;
        }
    };
    VaeContext h(VERSION_SD1);
    auto vae                = std::make_shared<NoisedVAE>(VERSION_SD1, h.backend);
    h.ctx.first_stage_model = vae;
    h.ctx.rng->manual_seed(7);
    vae->fail_decodes              = 1;
    const sd::Tensor<float> z      = sd::Tensor<float>::full({8, 8, 4, 1}, 0.5f);
    const sd::Tensor<float> pixels = decode_first_stage(h.ctx, z, false);
    ASSERT_FALSE(pixels.empty());
    EXPECT_EQ(vae->noised, 1);
    EXPECT_GT(vae->decodes, 1);
    // The picture of 0.25 + the seed's noise (the autoencoder's scale applied first), the
    // generator moved on by one latent's worth.
    auto rng = std::make_shared<PhiloxRNG>();
    rng->manual_seed(7);
    const std::vector<float> noise = rng->randn(static_cast<uint32_t>(z.numel()));
    const float first = (0.25f + noise[0] + 1.0f) * 0.5f;
    EXPECT_NEAR(pixels.values()[0], std::clamp(first, 0.0f, 1.0f), 1e-6f);
    EXPECT_EQ(h.ctx.rng->randn(4), rng->randn(4));
    h.ctx.first_stage_model = nullptr;
}

// A latent the autoencoder has no statistics for ends the decode with its error, tiled or not.
TEST(LatentGeometryTest, DecodeOfALatentWithoutStatisticsEndsCleanly) {
    VaeContext h(VERSION_QWEN_IMAGE);
    h.ctx.first_stage_model = std::make_shared<WAN::WanVAERunner>(h.backend, String2TensorStorage{},
                                                                  "first_stage_model", true, VERSION_QWEN_IMAGE,
                                                                  nullptr);
    for (bool tiled : {false, true}) {
        h.ctx.vae_tiling_params.enabled = tiled;
        LogCapture log;
        EXPECT_TRUE(decode_first_stage(h.ctx, sd::Tensor<float>::full({4, 4, 64, 1}, 0.5f), false).empty());
        EXPECT_EQ(log.count("unexpected latent channel dimension 64 for version 26", SD_LOG_ERROR), 1);
    }
}

TEST(LatentGeometryTest, FlowShift) {
    VaeContext flow(VERSION_SD3);
    auto d                        = std::make_shared<DiscreteFlowDenoiser>();
    flow.ctx.denoiser             = d;
    flow.ctx.default_flow_shift   = 3.0f;
    d->shift                      = 1.0f;
    set_flow_shift(flow.ctx, INFINITY);
    EXPECT_FLOAT_EQ(d->shift, 3.0f);
    EXPECT_FLOAT_EQ(flow.ctx.flow_shift, 3.0f);
    set_flow_shift(flow.ctx, 5.0f);
    EXPECT_FLOAT_EQ(d->shift, 5.0f);
    EXPECT_TRUE(is_flow_denoiser(flow.ctx));
    // Neither the request nor the kind gives a shift: the denoiser keeps its own.
    flow.ctx.default_flow_shift = INFINITY;
    set_flow_shift(flow.ctx, INFINITY);
    EXPECT_FLOAT_EQ(d->shift, 5.0f);

    VaeContext xl(VERSION_SDXL);
    xl.ctx.denoiser = sd1_denoiser();
    set_flow_shift(xl.ctx, 2.0f);
    EXPECT_FALSE(is_flow_denoiser(xl.ctx));
    EXPECT_TRUE(std::isinf(xl.ctx.flow_shift));
}

TEST(LatentGeometryTest, CircularPaddingFollowsTheTiling) {
    VaeContext h(VERSION_SD1);
    auto preview      = std::make_shared<FakeVAE>(VERSION_SD1, h.backend);
    h.ctx.preview_vae = preview;
    LogCapture log;
    apply_circular_axes(h.ctx, true, true);
    EXPECT_TRUE(log.contains("Using circular padding for convolutions (x=true, y=true)", SD_LOG_INFO));
    {
        sd_tiling_params_t tiling = h.ctx.vae_tiling_params;
        tiling.enabled            = true;
        tiling.relative_width     = 2.0f;  // two tiles across
        tiling.relative_height    = 0.0f;
        tiling.tile_height        = 1024;  // one tile down
        VaeCircularScope scope(h.ctx, tiling, 512, 512);
        EXPECT_FALSE(h.vae->circular_pad_x);  // split axis: wraps through the tiler
        EXPECT_TRUE(h.ctx.circular_x);
        EXPECT_TRUE(h.vae->circular_pad_y);  // whole axis: the autoencoder's own padding
        EXPECT_FALSE(h.ctx.circular_y);
        EXPECT_FALSE(preview->circular_pad_x);
        EXPECT_TRUE(preview->circular_pad_y);
    }
    EXPECT_TRUE(h.ctx.circular_x);
    EXPECT_TRUE(h.ctx.circular_y);
    {
        VaeCircularScope scope(h.ctx, h.ctx.vae_tiling_params, 512, 512);
        EXPECT_TRUE(h.vae->circular_pad_x);
        EXPECT_TRUE(h.vae->circular_pad_y);
    }
}

}  // namespace
