// The LTX video autoencoder: stage-plan detection from tables of tensor names (with its fallback
// warnings), the built-in encoder plan, construction refusals, the blocks and two small
// autoencoders against the PyTorch reference (tools/sdref/ltx_vae.py, tools/gen_ltx_vae_goldens.py),
// frame and shape bookkeeping of the runner, its refusals, and the latent statistics.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/tensor/tensor_ops.h"
#include "model/vae/ltx_vae.h"
#include "model_io/model_loader.h"
#include "model_io/writers/model_writers.h"
#include "runtime/random_generators.h"
#include "support/block_test_util.h"
#include "support/log_capture.h"
#include "support/param_fill.h"
#include "support/temp_dir.h"
#include "support/ltx_vae_test_util.h"
#include "support/wan_vae_test_util.h"

namespace ltx_vae_test {

using LTXVAE::BlockSpec;
using ltx_test::FilledLTX;
using ltx_test::golden_values;
const std::string& kPrefix = ltx_test::kPrefix;
constexpr const char* kGolden = "ltx_golden.txt";
// Relative to the largest golden magnitude: the convolutions expand their columns in 16-bit floats,
// the reference computes in double precision.
constexpr float kTol = 5e-4f;
constexpr float kNetTol = 1.5e-3f;
constexpr float kDirectTol = 2e-5f;

pf::FillScale golden_fill() { return wan_test::golden_fill(kGolden); }

std::vector<int64_t> shape_of(std::initializer_list<int64_t> s) { return s; }

// A catalogue of biases: name below the prefix -> length.
String2TensorStorage biases(const std::vector<std::pair<std::string, int64_t>>& entries) {
    String2TensorStorage s;
    for (const auto& [name, length] : entries) {
        const std::string full = kPrefix + "." + name;
        s[full]                = bt::storage_entry(full, GGML_TYPE_F32, {length});
    }
    return s;
}

class LTXVAETest : public ::testing::Test {
protected:
    graph_test::BackendPtr backend = graph_test::make_cpu_backend();
};

TEST(LTXVAEPlan, EncoderStagesFromTensorNames) {
    const std::string res0 = "encoder.down_blocks.0.res_blocks.0.conv1.conv.bias";
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, int64_t>> names;
        std::vector<BlockSpec> plan;
        const char* warning;
    } cases[] = {
        {"space: conv_out 64 between 128 and 256",
         {{"encoder.conv_in.conv.bias", 128}, {res0, 128}, {"encoder.down_blocks.0.res_blocks.1.conv1.conv.bias", 128},
          {"encoder.down_blocks.1.conv.conv.bias", 64}, {"encoder.down_blocks.2.res_blocks.0.conv1.conv.bias", 256}},
         {{"res_x", 2, 1}, {"compress_space_res", 0, 2}, {"res_x", 1, 1}},
         nullptr},
        {"space: conv_out 128 between 256 and 512",
         {{"encoder.conv_in.conv.bias", 256}, {"encoder.down_blocks.0.conv.conv.bias", 128},
          {"encoder.down_blocks.1.res_blocks.0.conv1.conv.bias", 512}},
         {{"compress_space_res", 0, 2}, {"res_x", 1, 1}},
         nullptr},
        {"time: conv_out 256 between 256 and 512",
         {{"encoder.conv_in.conv.bias", 256}, {"encoder.down_blocks.0.conv.conv.bias", 256},
          {"encoder.down_blocks.1.res_blocks.0.conv1.conv.bias", 512}},
         {{"compress_time_res", 0, 2}, {"res_x", 1, 1}},
         nullptr},
        {"all: conv_out 64 between 256 and 512",
         {{"encoder.conv_in.conv.bias", 256}, {"encoder.down_blocks.0.conv.conv.bias", 64},
          {"encoder.down_blocks.1.res_blocks.0.conv1.conv.bias", 512}},
         {{"compress_all_res", 0, 2}, {"res_x", 1, 1}},
         nullptr},
        {"no residual stage follows: next 0, x1",
         {{"encoder.conv_in.conv.bias", 64}, {res0, 64}, {"encoder.down_blocks.1.conv.conv.bias", 32}},
         {{"res_x", 1, 1}, {"compress_all_res", 0, 1}},
         "unexpected LTX VAE encoder downsample factor at 'first_stage_model.encoder.down_blocks.1': conv_out=32 "
         "current=64 next=0, falling back to compress_all_res x1"},
        {"two resampling stages in a row take the width after the second",
         {{"encoder.conv_in.conv.bias", 128}, {"encoder.down_blocks.0.conv.conv.bias", 64},
          {"encoder.down_blocks.1.conv.conv.bias", 128}, {"encoder.down_blocks.2.res_blocks.0.conv1.conv.bias", 256}},
         {{"compress_space_res", 0, 2}, {"compress_time_res", 0, 1}, {"res_x", 1, 1}},
         nullptr},
        {"a factor that divides nothing",
         {{"encoder.conv_in.conv.bias", 128}, {"encoder.down_blocks.0.conv.conv.bias", 96},
          {"encoder.down_blocks.1.res_blocks.0.conv1.conv.bias", 256}},
         {{"compress_all_res", 0, 2}, {"res_x", 1, 1}},
         "unexpected LTX VAE encoder downsample factor at 'first_stage_model.encoder.down_blocks.0': conv_out=96 "
         "current=128 next=256, falling back to compress_all_res x2"},
        {"a stage with neither probe ends the plan",
         {{"encoder.conv_in.conv.bias", 128}, {"encoder.down_blocks.1.conv.conv.bias", 64}},
         {},
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        EXPECT_EQ(LTXVAE::detect_encoder_plan(biases(c.names), kPrefix), c.plan);
        if (c.warning != nullptr) {
            EXPECT_EQ(log.count(c.warning, SD_LOG_WARN), 1) << log.problems();
        } else {
            EXPECT_EQ(log.count("unexpected LTX VAE", -1), 0) << log.problems();
        }
    }
}

TEST(LTXVAEPlan, DecoderStagesFromTensorNames) {
    struct Case {
        const char* what;
        int64_t c0;
        std::vector<std::pair<std::string, int64_t>> names;
        std::vector<BlockSpec> plan;
        const char* warning;
    } cases[] = {
        {"all: 1024 -> 4096 -> 512",
         1024,
         {{"decoder.up_blocks.0.res_blocks.0.conv1.conv.bias", 1024},
          {"decoder.up_blocks.0.res_blocks.1.conv1.conv.bias", 1024},
          {"decoder.up_blocks.0.res_blocks.2.conv1.conv.bias", 1024},
          {"decoder.up_blocks.1.conv.conv.bias", 4096}, {"decoder.up_blocks.2.res_blocks.0.conv1.conv.bias", 512}},
         {{"res_x", 3, 1}, {"compress_all", 0, 2}, {"res_x", 1, 1}},
         nullptr},
        {"time and space at one width",
         128,
         {{"decoder.up_blocks.0.conv.conv.bias", 256}, {"decoder.up_blocks.1.res_blocks.0.conv1.conv.bias", 128},
          {"decoder.up_blocks.2.conv.conv.bias", 512}, {"decoder.up_blocks.3.res_blocks.0.conv1.conv.bias", 128}},
         {{"compress_time", 0, 1}, {"res_x", 1, 1}, {"compress_space", 0, 1}, {"res_x", 1, 1}},
         nullptr},
        {"no residual stage follows 512: next 256",
         512,
         {{"decoder.up_blocks.0.conv.conv.bias", 2048}},
         {{"compress_all", 0, 2}},
         nullptr},
        {"conv_out 1000 over 256: factor 3",
         512,
         {{"decoder.up_blocks.0.conv.conv.bias", 1000}, {"decoder.up_blocks.1.res_blocks.0.conv1.conv.bias", 256}},
         {{"compress_all", 0, 2}, {"res_x", 1, 1}},
         "unexpected LTX VAE upsample factor at 'first_stage_model.decoder.up_blocks.0': conv_out=1000 current=512 "
         "next=256, falling back to compress_all x2"},
        {"a width that does not divide the current one",
         512,
         {{"decoder.up_blocks.0.conv.conv.bias", 1536}, {"decoder.up_blocks.1.res_blocks.0.conv1.conv.bias", 384}},
         {{"compress_all", 0, 2}, {"res_x", 1, 1}},
         "unexpected LTX VAE upsample factor at 'first_stage_model.decoder.up_blocks.0': conv_out=1536 current=512 "
         "next=256, falling back to compress_all x2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        EXPECT_EQ(LTXVAE::detect_decoder_plan(biases(c.names), kPrefix, c.c0), c.plan);
        if (c.warning != nullptr) {
            EXPECT_EQ(log.count(c.warning, SD_LOG_WARN), 1) << log.problems();
        } else {
            EXPECT_EQ(log.count("unexpected LTX VAE", -1), 0) << log.problems();
        }
    }
    // Without its input convolution's bias a decoder starts at 128 channels and has no stages.
    LTXVAE::Decoder decoder(2, String2TensorStorage{}, kPrefix, 4, false, false, 128, 128);
    EXPECT_TRUE(decoder.plan.empty());
    auto& conv_in = static_cast<Conv3d&>(*decoder.blocks.at("conv_in")->blocks.at("conv"));
    EXPECT_EQ(conv_in.out_channels, 128);
}

TEST_F(LTXVAETest, ConfigurationsHaveTheReferenceNamesAndShapes) {
    struct Row {
        const char* file;
        bool conditioned;
    } rows[] = {{"ltx_names_tiny.txt", false}, {"ltx_names_cond.txt", true}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.file);
        LTXVideoVAE vae(backend.get(), wan_test::catalogue(r.file), kPrefix, false, VERSION_LTXAV, nullptr);
        std::map<std::string, std::vector<int64_t>> got, want;
        std::map<std::string, ggml_tensor*> tensors;
        vae.get_param_tensors(tensors);
        for (const auto& [name, t] : tensors) got[name] = bt::extents(t);
        for (const auto& [name, ne] : wan_test::published_names(r.file)) want[name] = wan_test::folded(ne);
        EXPECT_EQ(got, want);
        EXPECT_EQ(vae.model.version, 2);
        EXPECT_EQ(vae.timestep_conditioning, r.conditioned);
        EXPECT_EQ(vae.get_desc(), "ltx_video_vae");
        EXPECT_EQ(vae.get_encoder_output_channels(3), 256);
        EXPECT_EQ(vae.get_scale_factor(), 32);
        EXPECT_EQ(vae.get_temporal_output_scale(VAETemporalDirection::Decode), r.conditioned ? 2 : 8);
        EXPECT_TRUE(vae.supports_temporal_tiling(VAETemporalDirection::Decode));
        EXPECT_FALSE(vae.supports_temporal_tiling(VAETemporalDirection::Encode));
        EXPECT_EQ(static_cast<LTXVAE::Encoder&>(*vae.model.blocks.at("encoder")).plan, LTXVAE::builtin_encoder_plan());
        ASSERT_EQ(vae.decode_timestep.values().size(), 1u);
        EXPECT_FLOAT_EQ(vae.decode_timestep.values()[0], 0.05f);
    }
    // The statistics are 128 wide whatever the file holds; a decode-only runner has no encoder.
    String2TensorStorage odd = biases({{"per_channel_statistics.std-of-means", 64}});
    LTXVideoVAE decoder(backend.get(), odd, kPrefix, true, VERSION_LTXAV, nullptr);
    std::map<std::string, ggml_tensor*> tensors;
    decoder.get_param_tensors(tensors);
    EXPECT_EQ(bt::extents(tensors.at(kPrefix + ".per_channel_statistics.std-of-means")), shape_of({128}));
    EXPECT_EQ(bt::extents(tensors.at(kPrefix + ".per_channel_statistics.mean-of-means")), shape_of({128}));
    EXPECT_EQ(decoder.model.blocks.count("encoder"), 0u);
    EXPECT_EQ(decoder.model.version, 1);
    for (const auto& [name, t] : tensors) EXPECT_EQ(name.rfind(kPrefix + ".encoder.", 0), std::string::npos) << name;
}

TEST_F(LTXVAETest, BuiltInEncoderPlanWhenTheStagesCannotBeFound) {
    // The input convolution and the second stage's resampling convolution alone: version 2, and
    // stage 0 lacks both probes, so the built-in plan gives the reference file's encoder.
    const String2TensorStorage storage =
        biases({{"encoder.conv_in.conv.bias", 8}, {"encoder.down_blocks.1.conv.conv.bias", 4}});
    LTXVideoVAE vae(backend.get(), storage, kPrefix, false, VERSION_LTXAV, nullptr);
    EXPECT_EQ(vae.model.version, 2);
    const auto& encoder = static_cast<LTXVAE::Encoder&>(*vae.model.blocks.at("encoder"));
    ASSERT_EQ(encoder.plan.size(), 9u);
    EXPECT_EQ(encoder.plan, LTXVAE::builtin_encoder_plan());
    EXPECT_EQ(encoder.spatial_factor(), 32);
    EXPECT_EQ(encoder.temporal_factor(), 8);
    std::map<std::string, ggml_tensor*> tensors;
    vae.get_param_tensors(tensors);
    std::map<std::string, std::vector<int64_t>> got, want;
    for (const auto& [name, t] : tensors) {
        if (name.rfind(kPrefix + ".encoder.", 0) == 0) got[name] = bt::extents(t);
    }
    for (const auto& [name, ne] : wan_test::published_names("ltx_names_tiny.txt")) {
        if (name.rfind(kPrefix + ".encoder.", 0) == 0) want[name] = wan_test::folded(ne);
    }
    EXPECT_EQ(got, want);
    // Only the second of the two all-axis stages expands its columns in 32-bit floats.
    auto conv_of = [&](int j) -> Conv3d& {
        GGMLBlock& stage = *encoder.blocks.at("down_blocks." + std::to_string(j));
        return static_cast<Conv3d&>(*stage.blocks.at("conv")->blocks.at("conv"));
    };
    EXPECT_FALSE(conv_of(1).im2col_f32);
    EXPECT_FALSE(conv_of(5).im2col_f32);
    EXPECT_TRUE(conv_of(7).im2col_f32);
    // At the usual input width the widths run 128 to 2048.
    LTXVideoVAE full(backend.get(),
                     biases({{"encoder.conv_in.conv.bias", 128}, {"encoder.down_blocks.1.conv.conv.bias", 64}}), kPrefix,
                     false, VERSION_LTXAV, nullptr);
    tensors.clear();
    full.get_param_tensors(tensors);
    EXPECT_EQ(bt::extents(tensors.at(kPrefix + ".encoder.down_blocks.8.res_blocks.1.conv2.conv.weight")),
              shape_of({3, 3, 3, 2048 * 2048}));
    EXPECT_EQ(bt::extents(tensors.at(kPrefix + ".encoder.conv_out.conv.weight")), shape_of({3, 3, 3, 2048 * 129}));
}

TEST_F(LTXVAETest, ConstructionRefusals) {
    String2TensorStorage conditioned_narrow = biases({{"decoder.timestep_scale_multiplier", 1},
                                                      {"decoder.conv_in.conv.bias", 64},
                                                      {"decoder.up_blocks.0.conv.conv.bias", 256},
                                                      {"decoder.up_blocks.1.res_blocks.0.conv1.conv.bias", 32}});
    String2TensorStorage encoder = biases({{"encoder.conv_in.conv.bias", 8}, {"encoder.down_blocks.1.conv.conv.bias", 4}});
    for (const auto& [name, ts] : encoder) conditioned_narrow[name] = ts;
    struct Case {
        const char* what;
        String2TensorStorage storage;
        const char* message;
    } cases[] = {
        {"no encoder stages in a version-1 file", biases({{"encoder.conv_in.conv.bias", 128}}),
         "LTX VAE encoder is only implemented for version >= 2"},
        {"no encoder input convolution", biases({{"encoder.down_blocks.1.conv.conv.bias", 64}}), "(channels > 0)"},
        {"a downsample width the rearrangement cannot split",
         biases({{"encoder.conv_in.conv.bias", 12}, {"encoder.down_blocks.0.conv.conv.bias", 5}}),
         "out_channels % factor == 0"},
        {"a conditioned decoder ending narrower than its base width", conditioned_narrow,
         "the LTX VAE decoder ends at a width of 32 channels, but its timestep-conditioned output modulation needs "
         "128"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            LTXVideoVAE vae(backend.get(), c.storage, kPrefix, false, VERSION_LTXAV, nullptr);
            ADD_FAILURE() << "constructed";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

TEST(LTXVAEBlocks, BlocksMatchTheReference) {
    // Direct convolutions compute in 32-bit floats; the default route rounds convolution inputs to 16 bits.
    for (bool direct : {true, false}) {
        SCOPED_TRACE(direct ? "direct" : "columns");
        const float tol = direct ? kDirectTol : kTol;
        using LTXVAE::SpatialPadding;
        struct Conv {
            const char* golden;
            std::vector<int64_t> ne;
            double seed;
            bool causal;
            SpatialPadding padding;
        } convs[] = {{"conv_causal", {6, 5, 3, 4}, 1.0, true, SpatialPadding::Zeros},
                     {"conv_symmetric", {6, 5, 3, 4}, 1.0, false, SpatialPadding::Zeros},
                     {"conv_causal_one", {6, 5, 1, 4}, 2.0, true, SpatialPadding::Zeros},
                     {"conv_symmetric_one", {6, 5, 1, 4}, 2.0, false, SpatialPadding::Zeros},
                     {"conv_reflect", {6, 5, 3, 4}, 1.0, false, SpatialPadding::Reflect},
                     // A single column cannot be mirrored: it is repeated.
                     {"conv_reflect_one_wide", {1, 5, 2, 4}, 2.5, false, SpatialPadding::Reflect}};
        for (const Conv& c : convs) {
            SCOPED_TRACE(c.golden);
            bt::Graph g;
            g.rctx.conv3d_direct = direct;
            LTXVAE::CausalConv3d conv(4, 6, 3, {1, 1, 1}, 1, true, false, c.padding);
            ltx_test::init_golden_block(g, conv, "conv", golden_fill());
            ggml_tensor* y = conv.forward(&g.rctx, g.input(c.ne, c.seed), c.causal);
            EXPECT_EQ(bt::extents(y), shape_of({c.ne[0], 5, c.ne[2], 6}));
            bt::expect_near_all(g.compute(y), wan_test::golden(kGolden, c.golden), tol, c.golden);
        }
        for (bool conditioned : {false, true}) {
            SCOPED_TRACE(conditioned);
            bt::Graph g;
            g.rctx.conv3d_direct = direct;
            // The encoder's blocks pad with zeros, the decoder's reflect.
            LTXVAE::UNetMidBlock3D mid(8, 2, conditioned,
                                       conditioned ? SpatialPadding::Reflect : SpatialPadding::Zeros);
            ltx_test::init_golden_block(g, mid, conditioned ? "midc" : "mid", golden_fill());
            ggml_tensor* t = nullptr;
            if (conditioned) {
                t = g.new_tensor(GGML_TYPE_F32, {1});
                bt::Graph::set(t, {50.0f});
            }
            ggml_tensor* y = mid.forward(&g.rctx, g.input({4, 4, 3, 8}, 3.0), t, !conditioned);
            bt::expect_near_all(g.compute(y), wan_test::golden(kGolden, conditioned ? "mid_cond" : "mid"), tol, conditioned ? "mid_cond" : "mid");
        }
        struct Down {
            const char* golden;
            int64_t out;
            int st, ss;
            int64_t frames;
            double seed;
            std::vector<int64_t> want;
        } downs[] = {{"s2d_space", 16, 1, 2, 3, 3.0, {2, 2, 3, 16}},
                     {"s2d_time", 16, 2, 1, 3, 3.0, {4, 4, 2, 16}},
                     {"s2d_all", 32, 2, 2, 3, 3.0, {2, 2, 2, 32}},
                     {"s2d_all_one", 32, 2, 2, 1, 4.0, {2, 2, 1, 32}}};
        for (const Down& d : downs) {
            SCOPED_TRACE(d.golden);
            bt::Graph g;
            g.rctx.conv3d_direct = direct;
            LTXVAE::SpaceToDepthDownsample down(8, d.out, d.st, d.ss);
            ltx_test::init_golden_block(g, down, "s2d", golden_fill());
            ggml_tensor* y = down.forward(&g.rctx, g.input({4, 4, d.frames, 8}, d.seed), true);
            EXPECT_EQ(bt::extents(y), d.want);
            bt::expect_near_all(g.compute(y), wan_test::golden(kGolden, d.golden), tol, d.golden);
        }
        struct Up {
            const char* golden;
            int64_t c;
            int st, ss, r;
            std::vector<int64_t> want;
        } ups[] = {{"up_all", 16, 2, 2, 2, {6, 6, 3, 8}},
                   {"up_time", 8, 2, 1, 1, {3, 3, 3, 8}},
                   {"up_space", 8, 1, 2, 2, {6, 6, 2, 4}}};
        for (const Up& u : ups) {
            SCOPED_TRACE(u.golden);
            bt::Graph g;
            g.rctx.conv3d_direct = direct;
            LTXVAE::DepthToSpaceUpsample up(u.c, u.st, u.ss, u.r, false, SpatialPadding::Reflect);
            ltx_test::init_golden_block(g, up, "up", golden_fill());
            ggml_tensor* y = up.forward(&g.rctx, g.input({3, 3, 2, u.c}, 5.0), false, u.st > 1);
            EXPECT_EQ(bt::extents(y), u.want);
            bt::expect_near_all(g.compute(y), wan_test::golden(kGolden, u.golden), tol, u.golden);
        }
        {
            bt::Graph g;
            g.rctx.conv3d_direct = direct;
            LTXV::TimestepEmbedder temb(16);
            ltx_test::init_golden_block(g, temb, "temb", golden_fill());
            std::map<std::string, ggml_tensor*> tensors;
            temb.collect_param_tensors(tensors, "temb");
            for (const auto& [name, t] : tensors) EXPECT_EQ(t->type, GGML_TYPE_F32) << name;
            ggml_tensor* t = g.new_tensor(GGML_TYPE_F32, {2});
            bt::Graph::set(t, {50.0f, 3.0f});
            ggml_tensor* y = temb.forward(&g.rctx, t);
            EXPECT_EQ(bt::extents(y), shape_of({16, 2}));
            bt::expect_near_all(g.compute(y), wan_test::golden(kGolden, "temb"), 2e-6f, "temb");
        }
    }
}

TEST(LTXVAEBlocks, DepthToSpaceMovesChannelsIntoSpaceAndTime) {
    // Input channel ((a·st + it)·ss + ih)·ss + iw at (w, h, t) lands at (w·ss + iw, h·ss + ih, t·st + it).
    const int64_t W = 2, H = 3, T = 2, A = 2, st = 2, ss = 2;
    for (bool drop_first : {false, true}) {
        SCOPED_TRACE(drop_first);
        bt::Graph g;
        ggml_tensor* x = g.new_tensor(GGML_TYPE_F32, {W, H, T, A * st * ss * ss});
        std::vector<float> v(static_cast<size_t>(ggml_nelements(x)));
        for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(i);
        bt::Graph::set(x, v);
        ggml_tensor* y = LTXVAE::depth_to_space(g.ctx(), x, A, st, ss, drop_first);
        const int64_t frames = T * st - (drop_first ? 1 : 0);
        ASSERT_EQ(bt::extents(y), shape_of({W * ss, H * ss, frames, A}));
        const std::vector<float> out = g.compute(y);
        for (int64_t a = 0; a < A; ++a)
            for (int64_t t = 0; t < T; ++t)
                for (int64_t it = 0; it < st; ++it)
                    for (int64_t h = 0; h < H; ++h)
                        for (int64_t ih = 0; ih < ss; ++ih)
                            for (int64_t w = 0; w < W; ++w)
                                for (int64_t iw = 0; iw < ss; ++iw) {
                                    const int64_t frame = t * st + it - (drop_first ? 1 : 0);
                                    if (frame < 0) continue;
                                    const int64_t c   = ((a * st + it) * ss + ih) * ss + iw;
                                    const float want  = v[static_cast<size_t>(((c * T + t) * H + h) * W + w)];
                                    const int64_t pos = ((a * frames + frame) * H * ss + h * ss + ih) * W * ss + w * ss + iw;
                                    ASSERT_EQ(out[static_cast<size_t>(pos)], want);
                                }
    }
}

TEST_F(LTXVAETest, TinyAutoencoderMatchesTheReference) {
    FilledLTX ltx(backend.get(), wan_test::catalogue("ltx_names_tiny.txt"), golden_fill());
    LTXVideoVAE& vae = *ltx.vae;
    for (bool direct : {true, false}) {
        SCOPED_TRACE(direct ? "direct" : "columns");
        vae.conv3d_direct = direct;
        const float tol   = direct ? kDirectTol : kNetTol;
        // Pixel values in [-1, 1] as the base hands them over; a clip, then a picture of one frame.
        const sd::Tensor<float> z = vae._compute(2, wan_test::filled({64, 32, 9, 3, 1}, 6.0), false);
        ASSERT_EQ(z.shape(), shape_of({2, 1, 2, 128, 1}));
        wan_test::expect_close(z, kGolden, "tiny_encode_clip", tol);
        // A picture [W, H, 3, 1] becomes a five-dimensional latent [W/32, H/32, 1, 128, 1].
        sd::Tensor<float> picture = wan_test::filled({32, 32, 1, 3, 1}, 7.0);
        picture.squeeze_(2);
        const sd::Tensor<float> zp = vae._compute(2, picture, false);
        ASSERT_EQ(zp.shape(), shape_of({1, 1, 1, 128, 1}));
        wan_test::expect_close(zp, kGolden, "tiny_encode_picture", tol);
        // Two latent frames decode to nine.
        const sd::Tensor<float> pixels = vae._compute(2, wan_test::filled({1, 1, 2, 128, 1}, 8.0), true);
        ASSERT_EQ(pixels.shape(), shape_of({32, 32, 9, 3, 1}));
        wan_test::expect_close(pixels, kGolden, "tiny_decode_clip", tol);
    }
    // A 4-D latent gives a 4-D result.
    EXPECT_EQ(vae._compute(2, wan_test::filled({1, 1, 2, 128}, 8.0), true).shape(), shape_of({32, 32, 9, 3}));
}

TEST_F(LTXVAETest, ReadsItsConfigurationAndWeightsFromAModelFile) {
    // The reference-filled tiny autoencoder written in the original names, 3-D kernels as the
    // five-dimensional tensors of the published files, then read back.
    const std::string path = (sd_test::process_dir() / "ltx_vae_tiny.safetensors").string();
    {
        FilledLTX source(backend.get(), wan_test::catalogue("ltx_names_tiny.txt"), golden_fill());
        std::map<std::string, ggml_tensor*> tensors;
        source.vae->get_param_tensors(tensors);
        const auto published = wan_test::published_names("ltx_names_tiny.txt");
        size_t bytes = 0;
        for (const auto& [name, t] : tensors) bytes += ggml_nbytes(t) + ggml_tensor_overhead();
        bt::CtxHolder holder(false, bytes + (size_t{1} << 20));
        std::vector<TensorWriteInfo> infos;
        for (const auto& [name, t] : tensors) {
            ggml_tensor* h = ggml_dup_tensor(holder.ctx, t);
            ggml_set_name(h, name.c_str());
            ggml_backend_tensor_get(t, h->data, 0, ggml_nbytes(t));
            const std::vector<int64_t>& ne = published.at(name);
            TensorWriteInfo info;
            info.tensor = h;
            info.n_dims = static_cast<int32_t>(ne.size());
            for (size_t i = 0; i < ne.size(); ++i) info.ne[i] = ne[i];
            infos.push_back(info);
        }
        std::string err;
        ASSERT_TRUE(write_safetensors_file(path, infos, &err)) << err;
    }
    ModelLoader loader;
    ASSERT_TRUE(loader.init_from_file(path));
    auto manager = std::make_shared<graph_test::RecordingManager>();
    auto owned = std::make_unique<LTXVideoVAE>(backend.get(), loader.tensor_storage_map, kPrefix, false, VERSION_LTXAV,
                                               manager);
    LTXVideoVAE& vae = *owned;
    EXPECT_EQ(vae.model.version, 2);
    EXPECT_FALSE(vae.timestep_conditioning);
    EXPECT_EQ(static_cast<LTXVAE::Encoder&>(*vae.model.blocks.at("encoder")).plan, LTXVAE::builtin_encoder_plan());
    const std::vector<BlockSpec> decoder_plan = {{"res_x", 1, 1}, {"compress_all", 0, 2}, {"res_x", 1, 1},
                                                 {"compress_all", 0, 2}, {"res_x", 1, 1}, {"compress_all", 0, 1},
                                                 {"res_x", 1, 1}};
    EXPECT_EQ(static_cast<LTXVAE::Decoder&>(*vae.model.blocks.at("decoder")).plan, decoder_plan);
    std::map<std::string, ggml_tensor*> tensors;
    vae.get_param_tensors(tensors);
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(vae.params_ctx, backend.get());
    ASSERT_TRUE(loader.load_tensors(tensors));
    for (const auto& [name, t] : tensors) manager->registered.insert(t);
    sd::Tensor<float> picture = wan_test::filled({32, 32, 1, 3, 1}, 7.0);
    picture.squeeze_(2);
    wan_test::expect_close(vae._compute(2, picture, false), kGolden, "tiny_encode_picture", kNetTol);
    owned.reset();
    ggml_backend_buffer_free(buffer);
    std::filesystem::remove(path);
}

TEST_F(LTXVAETest, ConditionedDecoderMatchesTheReference) {
    FilledLTX ltx(backend.get(), wan_test::catalogue("ltx_names_cond.txt"), golden_fill(), true);
    ASSERT_TRUE(ltx.vae->timestep_conditioning);
    for (bool direct : {true, false}) {
        SCOPED_TRACE(direct ? "direct" : "columns");
        ltx.vae->conv3d_direct         = direct;
        const sd::Tensor<float> pixels = ltx.vae->_compute(2, wan_test::filled({1, 2, 2, 128, 1}, 9.0), true);
        ASSERT_EQ(pixels.shape(), shape_of({8, 16, 3, 3, 1}));
        wan_test::expect_close(pixels, kGolden, "cond_decode", direct ? kDirectTol : kNetTol);
    }
}

TEST_F(LTXVAETest, ConditionedDecoderDecodesNoisedLatents) {
    // 0.975·z + 0.025·noise, the noise of the "cpu" generator at seed 42 in the latent's order
    // (the reference draws it with torch.randn from the same seed).
    FilledLTX ltx(backend.get(), wan_test::catalogue("ltx_names_cond.txt"), golden_fill(), true);
    const sd::Tensor<float> z = wan_test::filled({2, 2, 2, 128, 1}, 9.25);
    auto rng                  = std::make_shared<MT19937RNG>();
    rng->manual_seed(42);
    const sd::Tensor<float> noised = ltx.vae->add_decode_noise(z, rng);
    ASSERT_EQ(noised.shape(), z.shape());
    rng->manual_seed(42);
    const std::vector<float> noise = rng->randn(static_cast<uint32_t>(z.numel()));
    for (int64_t i = 0; i < z.numel(); i += 97) {
        EXPECT_FLOAT_EQ(noised.data()[i], 0.975f * z.data()[i] + 0.025f * noise[static_cast<size_t>(i)]) << i;
    }
    const sd::Tensor<float> pixels = ltx.vae->_compute(2, noised, true);
    ASSERT_EQ(pixels.shape(), shape_of({16, 16, 3, 3, 1}));
    wan_test::expect_close(pixels, kGolden, "cond_decode_noise", kNetTol);
    // One seed, one video; an unconditioned decoder takes its latents as they are.
    rng->manual_seed(42);
    EXPECT_EQ(ltx.vae->add_decode_noise(z, rng).values(), noised.values());
    FilledLTX plain(backend.get(), wan_test::catalogue("ltx_names_tiny.txt"), golden_fill(), true);
    EXPECT_EQ(plain.vae->add_decode_noise(z, rng).values(), z.values());
}

TEST_F(LTXVAETest, FramesUsedAndRefusals) {
    FilledLTX ltx(backend.get(), wan_test::catalogue("ltx_names_tiny.txt"), golden_fill());
    LTXVideoVAE& vae = *ltx.vae;
    // 12 frames use the first 9; 8 frames use the first one only; 9 are used whole.
    const sd::Tensor<float> twelve = wan_test::filled({32, 32, 12, 3, 1}, 1.0);
    const sd::Tensor<float> z12    = vae._compute(2, twelve, false);
    ASSERT_EQ(z12.shape(), shape_of({1, 1, 2, 128, 1}));
    EXPECT_EQ(z12.values(), vae._compute(2, sd::ops::slice(twelve, 2, 0, 9), false).values());
    const sd::Tensor<float> z8 = vae._compute(2, sd::ops::slice(twelve, 2, 0, 8), false);
    ASSERT_EQ(z8.shape(), shape_of({1, 1, 1, 128, 1}));
    EXPECT_EQ(z8.values(), vae._compute(2, sd::ops::slice(twelve, 2, 0, 1), false).values());
    // Causality: the first latent frame of a clip is the encoding of its first frame (within the
    // rounding of a product split differently: the clip's convolutions take several frames at once).
    bt::expect_near_all(sd::ops::slice(z12, 2, 0, 1).values(), z8.values(), 1e-3f, "first latent frame");

    struct Refusal {
        const char* what;
        sd::Tensor<float> input;
        bool decode;
        const char* message;
    } refusals[] = {
        {"3-D input", wan_test::filled({32, 32, 3}, 1.0), false,
         "LTX video VAE encoder expects 4D image or 5D video input, got dim=3"},
        {"four channels", wan_test::filled({32, 32, 1, 4, 1}, 1.0), false,
         "LTX video VAE encodes one 3-channel clip whose sides are multiples of 32 pixels, got [32, 32, 1, 4, 1]"},
        {"a side not a multiple of 32", wan_test::filled({48, 32, 3, 1}, 1.0), false,
         "LTX video VAE encodes one 3-channel clip whose sides are multiples of 32 pixels"},
        {"a batch of two", wan_test::filled({32, 32, 1, 3, 2}, 1.0), false,
         "LTX video VAE encodes one 3-channel clip"},
        {"a latent of 16 channels", wan_test::filled({1, 1, 2, 16, 1}, 1.0), true,
         "LTX video VAE decode expects latents [w, h, t, 128] or [w, h, t, 128, 1]"},
        {"a 3-D latent", wan_test::filled({1, 1, 128}, 1.0), true, "LTX video VAE decode expects latents"},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.what);
        LogCapture log;
        EXPECT_TRUE(vae._compute(2, r.input, r.decode).empty());
        EXPECT_EQ(log.count(r.message, SD_LOG_ERROR), 1) << log.problems();
    }
    FilledLTX decoder(backend.get(), wan_test::catalogue("ltx_names_tiny.txt"), golden_fill(), true);
    LogCapture log;
    EXPECT_TRUE(decoder.vae->_compute(2, wan_test::filled({32, 32, 1, 3, 1}, 1.0), false).empty());
    EXPECT_EQ(log.count("LTX video VAE encode requires encoder weights", SD_LOG_ERROR), 1);
}

TEST_F(LTXVAETest, LatentStatisticsRoundTrip) {
    FilledLTX ltx(backend.get(), wan_test::catalogue("ltx_names_tiny.txt"), golden_fill(), true);
    LTXVideoVAE& vae = *ltx.vae;
    const std::vector<float> std_dev =
        golden_values(kPrefix + ".per_channel_statistics.std-of-means", vae.model.blocks.at("per_channel_statistics")
                                                                            ->params.at("std-of-means"),
                      0, {});
    const std::vector<float> mean = pf::hash_fill(128, kPrefix + ".per_channel_statistics.mean-of-means");
    for (const auto& shape : {shape_of({2, 3, 2, 128}), shape_of({2, 3, 2, 128, 1})}) {
        SCOPED_TRACE(shape.size());
        const sd::Tensor<float> x  = wan_test::filled(shape, 3.0);
        const sd::Tensor<float> nz = vae.apply_latent_statistics(2, x, true);
        ASSERT_EQ(nz.shape(), x.shape());
        // Normalised value: (x − mean) / std of its channel.
        for (int64_t i = 0; i < x.numel(); i += 37) {
            const size_t c = static_cast<size_t>(i / (2 * 3 * 2));
            EXPECT_NEAR(nz.values()[i], (x.values()[i] - mean[c]) / std_dev[c], 1e-5f) << i;
        }
        const sd::Tensor<float> back = vae.apply_latent_statistics(2, nz, false);
        ASSERT_EQ(back.shape(), x.shape());
        for (int64_t i = 0; i < x.numel(); ++i) ASSERT_NEAR(back.values()[i], x.values()[i], 1e-5f) << i;
    }
    LogCapture log;
    EXPECT_TRUE(vae.apply_latent_statistics(2, wan_test::filled({2, 3, 2, 64}, 1.0), true).empty());
    EXPECT_EQ(log.count("LTX video VAE latent statistics expects latents", SD_LOG_ERROR), 1);
    // The conversions to and from the diffusion space copy; the moments keep their means.
    const sd::Tensor<float> z = wan_test::filled({2, 2, 1, 128, 1}, 4.0);
    EXPECT_EQ(vae.vae_to_diffusion_latents(z).values(), z.values());
    EXPECT_EQ(vae.diffusion_to_vae_latents(z).values(), z.values());
    const sd::Tensor<float> moments = wan_test::filled({2, 2, 1, 256, 1}, 5.0);
    const sd::Tensor<float> means   = vae.moments_to_latents(moments, nullptr);
    EXPECT_EQ(means.shape(), shape_of({2, 2, 1, 128, 1}));
    EXPECT_EQ(means.values(), sd::ops::slice(moments, 3, 0, 128).values());
    EXPECT_EQ(vae.moments_to_latents(z, nullptr).values(), z.values());
}

TEST_F(LTXVAETest, TemporallyTiledDecodeKeepsTheFrameCount) {
    FilledLTX ltx(backend.get(), wan_test::catalogue("ltx_names_tiny.txt"), golden_fill(), true);
    LTXVideoVAE& vae = *ltx.vae;
    vae.scale_input  = false;
    const sd::Tensor<float> z = wan_test::filled({1, 1, 6, 128, 1}, 2.0);
    sd_tiling_params_t tiling{};
    tiling.temporal = true;
    const sd::Tensor<float> tiled = vae.decode(2, z, tiling);
    ASSERT_EQ(tiled.shape(), shape_of({32, 32, 41, 3, 1}));
    // One tile covering the whole latent decodes it whole.
    const sd::Tensor<float> short_z = sd::ops::slice(z, 2, 0, 3);
    sd_tiling_params_t one{};
    one.temporal = true;
    EXPECT_EQ(vae.decode(2, short_z, one).values(), vae._compute(2, short_z, true).values());
}

// A residency manager whose weight preparation fails from a given call on.
class FailingPrepareManager : public graph_test::RecordingManager {
public:
    int calls     = 0;
    int fail_from = 1 << 30;
    bool prepare_params(const TensorList& tensors) override {
        return ++calls < fail_from && RecordingManager::prepare_params(tensors);
    }
};

sd::Tensor<float> decode_in_tiles(LTXVideoVAE& vae, const sd::Tensor<float>& z, int tile, int overlap) {
    return vae.decode_temporal_tiled_streaming(2, z, static_cast<unsigned long>(z.dim()), {tile, overlap});
}

// Rows and columns 0, 8, 16 and 24 of every frame of a decoded clip [32, 32, T, 3, 1].
sd::Tensor<float> every_eighth_pixel(const sd::Tensor<float>& clip) {
    const int64_t T = clip.shape()[2], C = clip.shape()[3];
    sd::Tensor<float> out({4, 4, T, C, 1});
    for (int64_t c = 0; c < C; ++c)
        for (int64_t t = 0; t < T; ++t)
            for (int64_t y = 0; y < 4; ++y)
                for (int64_t x = 0; x < 4; ++x) {
                    out.data()[((c * T + t) * 4 + y) * 4 + x] = clip.data()[((c * T + t) * 32 + 8 * y) * 32 + 8 * x];
                }
    return out;
}

TEST_F(LTXVAETest, StreamingTiledDecodeMatchesTheReference) {
    FilledLTX ltx(backend.get(), wan_test::catalogue("ltx_names_tiny.txt"), golden_fill(), true);
    LTXVideoVAE& vae          = *ltx.vae;
    const sd::Tensor<float> z = wan_test::filled({1, 1, 9, 128, 1}, 2.0);
    const sd::Tensor<float> whole = vae._compute(2, z, true);
    ASSERT_EQ(whole.shape(), shape_of({32, 32, 65, 3, 1}));
    struct Case {
        int tile, overlap, tiles;
        const char* first_tile;
    };
    // Tiles [0, 4), [3, 7), [6, 9) with overlaps 1, 1, 0 give 17 + 24 + 24 frames; [0, 4), [4, 8),
    // [8, 9) give 25 + 32 + 8, the second tile's front padding taken from the first tile's inputs;
    // tiles of 3 overlapping by 2 start at every frame up to 6.
    for (const Case& c : {Case{4, 1, 3, "[0, 4), overlap=1"}, Case{4, 0, 3, "[0, 4), overlap=0"},
                          Case{3, 2, 7, "[0, 3), overlap=2"}}) {
        const std::string name = "tiny_decode_streaming_t" + std::to_string(c.tile) + "_o" + std::to_string(c.overlap);
        SCOPED_TRACE(name);
        LogCapture log;
        const sd::Tensor<float> tiled = decode_in_tiles(vae, z, c.tile, c.overlap);
        ASSERT_EQ(tiled.shape(), whole.shape());
        wan_test::expect_close(every_eighth_pixel(tiled), kGolden, name, kNetTol);
        EXPECT_EQ(vae.runner_cache.entry_count(), 0u);
        const std::string count = std::to_string(c.tiles);
        EXPECT_TRUE(log.contains("Using streaming temporal tiling: temporal_tile_frames=" + std::to_string(c.tile) +
                                 ", temporal_tile_overlap=" + std::to_string(c.overlap) +
                                 ", total latent frames=9, resulting in " + count + " tiles"));
        EXPECT_TRUE(log.contains("LTX VAE temporal tile 1/" + count + ": latent frames " + c.first_tile));
        EXPECT_TRUE(log.contains("LTX VAE temporal tile " + count + "/" + count));
    }
    // The plan's corrections are what the lines report: an overlap not below the tile shrinks.
    LogCapture log;
    EXPECT_EQ(decode_in_tiles(vae, z, 2, 5).shape(), whole.shape());
    EXPECT_TRUE(log.contains(
        "temporal_tile_frames=2, temporal_tile_overlap=1, total latent frames=9, resulting in 8 tiles"));
    // One tile covering the whole latent is the whole decode.
    EXPECT_EQ(decode_in_tiles(vae, z, 9, 1).values(), whole.values());
    EXPECT_EQ(decode_in_tiles(vae, z, 12, 2).values(), whole.values());
}

TEST_F(LTXVAETest, StreamingTiledDecodeOfAConditionedDecoderMatchesTheReference) {
    // One temporal doubling: tiles [0, 3) and [2, 5) give 3 + 6 frames.
    FilledLTX ltx(backend.get(), wan_test::catalogue("ltx_names_cond.txt"), golden_fill(), true);
    const sd::Tensor<float> pixels = decode_in_tiles(*ltx.vae, wan_test::filled({1, 2, 5, 128, 1}, 9.5), 3, 1);
    ASSERT_EQ(pixels.shape(), shape_of({8, 16, 9, 3, 1}));
    wan_test::expect_close(pixels, kGolden, "cond_decode_streaming_t3_o1", kNetTol);
    EXPECT_EQ(ltx.vae->runner_cache.entry_count(), 0u);
}

TEST_F(LTXVAETest, StreamingTiledDecodeWithAFailingTileGivesNothingAndAnEmptyCache) {
    auto manager = std::make_shared<FailingPrepareManager>();
    FilledLTX ltx(backend.get(), wan_test::catalogue("ltx_names_tiny.txt"), golden_fill(), true, manager);
    LTXVideoVAE& vae          = *ltx.vae;
    const sd::Tensor<float> z = wan_test::filled({1, 1, 9, 128, 1}, 2.0);
    // The calls one tile makes, then a plan whose second tile fails.
    ASSERT_FALSE(decode_in_tiles(vae, sd::ops::slice(z, 2, 0, 4), 4, 1).empty());
    const int per_tile = manager->calls;
    ASSERT_GT(per_tile, 0);
    manager->calls     = 0;
    manager->fail_from = per_tile + 1;
    EXPECT_TRUE(decode_in_tiles(vae, z, 4, 1).empty());
    EXPECT_GT(manager->calls, per_tile);
    EXPECT_EQ(vae.runner_cache.entry_count(), 0u);
}

TEST_F(LTXVAETest, TemporallyTiledDecodeThroughTheBaseStreams) {
    FilledLTX ltx(backend.get(), wan_test::catalogue("ltx_names_tiny.txt"), golden_fill(), true);
    LTXVideoVAE& vae = *ltx.vae;
    vae.scale_input  = false;
    const sd::Tensor<float> z = wan_test::filled({1, 1, 9, 128, 1}, 2.0);
    sd_tiling_params_t tiling{};
    tiling.temporal = true;
    LogCapture log;
    const sd::Tensor<float> pixels = vae.decode(2, z, tiling);
    EXPECT_EQ(pixels.shape(), shape_of({32, 32, 65, 3, 1}));
    EXPECT_EQ(pixels.values(), decode_in_tiles(vae, z, 4, 1).values());
    EXPECT_TRUE(log.contains("resulting in 3 tiles"));
}

TEST_F(LTXVAETest, EncodingIsNeverTiledInTime) {
    FilledLTX ltx(backend.get(), wan_test::catalogue("ltx_names_tiny.txt"), golden_fill());
    const sd::Tensor<float> clip = wan_test::filled({32, 32, 9, 3, 1}, 1.0);
    const sd::Tensor<float> z    = ltx.vae->_compute_temporal_tiled(2, clip, VAETemporalDirection::Encode, {1, 0});
    ASSERT_EQ(z.shape(), shape_of({1, 1, 2, 128, 1}));
    EXPECT_EQ(z.values(), ltx.vae->_compute(2, clip, false).values());
}

}  // namespace ltx_vae_test
