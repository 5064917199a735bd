// The LTX latent upsampler: configuration detection from tables of tensor names and extents (the
// spatial x2, x1.5, x4 and temporal variants, the refused forms with their line), the output
// shapes of every variant, the input refusals, and four small networks against the PyTorch
// reference (tools/sdref/ltx_upsampler.py, tools/gen_ltx_upsampler_goldens.py).
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "model/upscaler/ltx_latent_upscaler.h"
#include "support/block_test_util.h"
#include "support/graph_test_util.h"
#include "support/log_capture.h"
#include "support/ltx_vae_test_util.h"
#include "support/param_fill.h"
#include "support/wan_vae_test_util.h"

namespace ltx_upsampler_test {

using LTXVUpsampler::LatentUpsamplerConfig;
using LTXVUpsampler::LatentUpsamplerRunner;

// The prefix goes both into the catalogue names, joined by a dot, and into the detector and
// runner, so the two uses must stay the same for the names to be found.
const std::string kPrefix     = "ltx_latent_upsampler";
constexpr const char* kGolden = "upscaler/ltx_upsampler_golden.txt";
// Relative to the largest golden magnitude: the convolutions expand their columns in 16-bit
// floats, the reference computes in double precision.
constexpr float kTol = 2e-3f;

using Entries = std::vector<std::pair<std::string, std::vector<int64_t>>>;

// A catalogue of names below the prefix with their extents.
String2TensorStorage catalogue_of(const Entries& entries) {
    String2TensorStorage s;
    for (const auto& [name, ne] : entries) {
        const std::string full = kPrefix + "." + name;
        // The extent count picks the stored type: {1024} becomes an F32 entry, {3, 3, 1024, 9216}
        // an F16 one.
        s[full]                = bt::storage_entry(full, ne.size() >= 2 ? GGML_TYPE_F16 : GGML_TYPE_F32, ne);
    }
    return s;
}

// The probes of a network of `mid` channels inside, `in` outside, with a step bias of `step` values.
Entries probes(int64_t in, int64_t mid, int64_t step) {
    // What matters is `step` relative to `mid`: 4 * mid reads as the spatial variant, 2 * mid as
    // the temporal one, and 8 * mid as neither. The single res_blocks.0 entry makes a network of
    // one residual block.
    return {{"initial_norm.weight", {mid}}, {"final_conv.bias", {in}}, {"res_blocks.0.conv1.bias", {mid}},
            {"upsampler.0.bias", {step}}};
}

// A runner whose parameters live in a CPU buffer, filled like the reference's.
struct FilledUpsampler {
    // Members are initialised in the order of their declaration, so `manager` has to stay declared
    // above `runner`, whose initialiser passes it on.
    FilledUpsampler(ggml_backend_t backend, const String2TensorStorage& storage)
        : manager(std::make_shared<graph_test::RecordingManager>()),
          runner(std::make_unique<LatentUpsamplerRunner>(backend, storage, kPrefix, manager)) {
        // A refused configuration stops here with `buffer` still null; the lines below dereference
        // runner->network.
        if (!runner->loaded()) return;
        const pf::FillScale scale = wan_test::golden_fill(kGolden);
        // Fan-ins are keyed by tensor pointer, not by name. Tensors that are not in the table are
        // filled with a fan-in of 0.
        const auto fan_ins        = ltx_test::kernel_fan_ins(*runner->network);
        std::map<std::string, ggml_tensor*> tensors;
        runner->get_param_tensors(tensors);
        // One allocation gives every tensor of the parameter context its memory. It has to come
        // before the loop, which writes values into the tensors.
        buffer = ggml_backend_alloc_ctx_tensors(runner->params_ctx, backend);
        for (const auto& [name, t] : tensors) {
            manager->registered.insert(t);
            auto it = fan_ins.find(t);
            pf::fill_tensor(t, name, scale, it == fan_ins.end() ? 0 : it->second);
        }
    }
    ~FilledUpsampler() {
        // The runner goes first, while the memory its parameter tensors point into still exists.
        // Left to the implicit member destruction, it would outlive the buffer.
        runner.reset();
        if (buffer) ggml_backend_buffer_free(buffer);
    }
    // A copy would hold the same raw buffer handle, and both destructors would free it.
    FilledUpsampler(const FilledUpsampler&)            = delete;
    FilledUpsampler& operator=(const FilledUpsampler&) = delete;

    std::shared_ptr<graph_test::RecordingManager> manager;
    std::unique_ptr<LatentUpsamplerRunner> runner;
    ggml_backend_buffer_t buffer = nullptr;
};

class LTXLatentUpsamplerTest : public ::testing::Test {
protected:
    // Runners get the raw pointer from backend.get(), so the backend must outlive them. It does,
    // since locals of a test body are destroyed before the fixture object.
    graph_test::BackendPtr backend = graph_test::make_cpu_backend();
};

TEST(LTXLatentUpsamplerConfig, VariantsFromTensorNamesAndExtents) {
    struct Case {
        const char* what;
        Entries entries;
        bool spatial, temporal, rational;
        int num, den, temporal_factor;
        float scale;
    };
    // In the rational cases the last extent of upsampler.conv.weight divided by mid is the square
    // of the numerator. 9216 / 1024 = 9 gives 3, which goes with denominator 2 and scale 1.5;
    // 16384 / 1024 = 16 gives 4 / 1; 4096 / 1024 = 4 gives 2 / 1. The two fallbacks fail on 5000,
    // which 1024 does not divide, and on 3072 / 1024 = 3, which is no square.
    const std::vector<Case> cases = {
        {"spatial x2", probes(128, 1024, 4096), true, false, false, 2, 1, 1, 2.0f},
        {"temporal x2", probes(128, 1024, 2048), false, true, false, 2, 1, 2, 2.0f},
        {"x1.5", {{"initial_norm.weight", {1024}}, {"upsampler.conv.weight", {3, 3, 1024, 9216}}}, true, false, true,
         3, 2, 1, 1.5f},
        {"x4", {{"initial_norm.weight", {1024}}, {"upsampler.conv.weight", {3, 3, 1024, 16384}}}, true, false, true, 4,
         1, 1, 4.0f},
        {"x2 through the rational path", {{"initial_norm.weight", {1024}}, {"upsampler.conv.weight", {3, 3, 1024, 4096}}},
         true, false, true, 2, 1, 1, 2.0f},
        // Output channels that are no multiple of mid, or no square multiple, keep 2 / 1.
        {"rational, no multiple", {{"initial_norm.weight", {1024}}, {"upsampler.conv.weight", {3, 3, 1024, 5000}}},
         true, false, true, 2, 1, 1, 2.0f},
        {"rational, no square", {{"initial_norm.weight", {1024}}, {"upsampler.conv.weight", {3, 3, 1024, 3072}}}, true,
         false, true, 2, 1, 1, 2.0f},
        {"step of 8 mid", probes(128, 1024, 8192), false, false, false, 2, 1, 1, 2.0f},
        {"no step", {{"initial_norm.weight", {1024}}}, false, false, false, 2, 1, 1, 2.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const LatentUpsamplerConfig cfg =
            LTXVUpsampler::detect_latent_upsampler_config(catalogue_of(c.entries), kPrefix);
        // Every case carries initial_norm.weight, in some the only entry beside the upsampler's,
        // and that is enough to find the inner width.
        EXPECT_EQ(cfg.mid_channels, 1024);
        EXPECT_EQ(cfg.spatial_upsample, c.spatial);
        EXPECT_EQ(cfg.temporal_upsample, c.temporal);
        EXPECT_EQ(cfg.rational_resampler, c.rational);
        EXPECT_EQ(cfg.rational_num, c.num);
        EXPECT_EQ(cfg.rational_den, c.den);
        EXPECT_EQ(cfg.temporal_up_factor, c.temporal_factor);
        // The scale stays 2.0 for the temporal variant and for tables without a usable step as
        // well, so it says nothing about the picture growing unless spatial_upsample is set.
        EXPECT_FLOAT_EQ(cfg.spatial_scale, c.scale);
        EXPECT_EQ(cfg.dims, 3);
    }
}

TEST(LTXLatentUpsamplerConfig, WidthsAndBlockCount) {
    // The step bias of 1024 is 4 * 256, hence the spatial flag expected below.
    Entries e = probes(64, 256, 1024);
    e.push_back({"res_blocks.1.conv1.bias", {256}});
    e.push_back({"res_blocks.5.norm2.weight", {256}});
    e.push_back({"res_blocks.x.conv1.bias", {256}});          // not a number: ignored
    e.push_back({"post_upsample_res_blocks.9.conv1.bias", {256}});  // the second stage is not counted
    LatentUpsamplerConfig cfg = LTXVUpsampler::detect_latent_upsampler_config(catalogue_of(e), kPrefix);
    EXPECT_EQ(cfg.in_channels, 64);
    EXPECT_EQ(cfg.mid_channels, 256);
    // The count is the highest index plus one, not the number of blocks found: indices 0, 1 and 5
    // are present, and 5 + 1 = 6.
    EXPECT_EQ(cfg.num_blocks_per_stage, 6);
    EXPECT_TRUE(cfg.spatial_upsample);
    // Without residual blocks the default of 4 stands; without a prefix the names stand alone.
    String2TensorStorage bare;
    bare["initial_norm.weight"] = bt::storage_entry("initial_norm.weight", GGML_TYPE_F32, {32});
    // 64 is 2 * 32, the temporal step for the inner width given by the line above.
    bare["upsampler.0.bias"]    = bt::storage_entry("upsampler.0.bias", GGML_TYPE_F32, {64});
    cfg = LTXVUpsampler::detect_latent_upsampler_config(bare, "");
    EXPECT_EQ(cfg.num_blocks_per_stage, 4);
    EXPECT_EQ(cfg.mid_channels, 32);
    EXPECT_TRUE(cfg.temporal_upsample);
}

TEST_F(LTXLatentUpsamplerTest, RefusedConfigurationsLeaveNoNetwork) {
    const char* const line = "unsupported LTX latent upsampler config: dims=3 spatial=0 temporal=0 rational=0";
    {
        // The inner scope ends this capture before the second one of the test begins. The step of
        // 256 is 8 * 32, which sets none of the three flags.
        LogCapture log;
        LatentUpsamplerRunner runner(backend.get(), catalogue_of(probes(16, 32, 256)), kPrefix, nullptr);
        EXPECT_FALSE(runner.loaded());
        EXPECT_TRUE(log.contains(line, SD_LOG_ERROR)) << log.problems();
        std::map<std::string, ggml_tensor*> tensors;
        // Asking a refused runner for its parameters is allowed and adds nothing to the map.
        runner.get_param_tensors(tensors);
        EXPECT_TRUE(tensors.empty());
        log.clear();
        // The input has the 16 channels of the catalogue and a valid rank, so the missing network
        // is the only reason left for the empty result.
        EXPECT_TRUE(runner.compute(1, sd::Tensor<float>({2, 2, 1, 16})).empty());
        EXPECT_TRUE(log.contains("LTX latent upsampler is not loaded", SD_LOG_ERROR));
    }
    // An empty catalogue logs nothing while detecting, then is refused.
    LogCapture log;
    LatentUpsamplerRunner runner(backend.get(), String2TensorStorage{}, kPrefix, nullptr);
    EXPECT_FALSE(runner.loaded());
    EXPECT_FALSE(log.contains("ltx latent upsampler: in_channels"));
    EXPECT_TRUE(log.contains(line, SD_LOG_ERROR));
}

TEST_F(LTXLatentUpsamplerTest, OutputShapesOfEveryVariant) {
    struct Case {
        const char* what;
        Entries entries;
        std::vector<int64_t> in, out;
    };
    Entries x1_5 = {{"initial_norm.weight", {32}}, {"final_conv.bias", {128}}, {"res_blocks.0.conv1.bias", {32}},
                    {"upsampler.conv.weight", {3, 3, 32, 288}}};
    Entries x4   = x1_5;
    // This replaces the convolution entry only because it is the last one of x1_5, so new entries
    // there belong in front of it. 512 / 32 = 16 gives the factor 4, as 288 / 32 = 9 gives 3 / 2.
    x4.back()    = {"upsampler.conv.weight", {3, 3, 32, 512}};
    // Shapes are width, height, frames, channels and optionally batch. The temporal variant makes
    // 2 * 9 - 1 = 17 frames out of 9. At x1.5 an odd side rounds up: 15 * 3 / 2 = 22.5 becomes 23.
    // A fifth extent of 1 is kept in the output.
    const std::vector<Case> cases = {
        {"spatial", probes(128, 32, 128), {24, 16, 9, 128}, {48, 32, 9, 128}},
        {"temporal", probes(128, 32, 64), {24, 16, 9, 128}, {24, 16, 17, 128}},
        {"x1.5", x1_5, {24, 16, 9, 128}, {36, 24, 9, 128}},
        {"x1.5, odd side", x1_5, {15, 4, 2, 128}, {23, 6, 2, 128}},
        {"x4", x4, {3, 2, 2, 128}, {12, 8, 2, 128}},
        {"a batch of one", probes(128, 32, 128), {3, 2, 2, 128, 1}, {6, 4, 2, 128, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FilledUpsampler up(backend.get(), catalogue_of(c.entries));
        ASSERT_TRUE(up.runner->loaded());
        EXPECT_EQ(up.runner->compute(2, wan_test::filled(c.in, 1.0)).shape(), c.out);
    }
}

TEST_F(LTXLatentUpsamplerTest, InputRefusals) {
    // One network serves all three cases, so a refusal must leave the runner fit for the next
    // call.
    FilledUpsampler up(backend.get(), catalogue_of(probes(128, 32, 128)));
    struct Case {
        std::vector<int64_t> shape;
        const char* message;
    };
    // Each shape breaks one rule: too few dimensions, two latents in the batch, 64 channels where
    // the network takes 128. Channels are the fourth extent in both the 4D and the 5D form.
    for (const Case& c : {Case{{4, 4, 128}, "LTX latent upsampler expects 4D or 5D video latent, got dim=3"},
                          Case{{2, 2, 1, 128, 2}, "LTX latent upsampler currently supports batch size 1, got batch=2"},
                          Case{{2, 2, 1, 64}, "LTX latent upsampler expected 128 channels, got 64"}}) {
        LogCapture log;
        EXPECT_TRUE(up.runner->compute(1, sd::Tensor<float>(c.shape)).empty());
        EXPECT_TRUE(log.contains(c.message, SD_LOG_ERROR)) << log.problems();
    }
}

TEST_F(LTXLatentUpsamplerTest, SmallNetworksMatchTheReference) {
    for (const char* config : {"spatial", "temporal", "x1_5", "x4"}) {
        SCOPED_TRACE(config);
        // The same short name selects the catalogue file here and the golden record in
        // expect_close.
        const std::string names = std::string("upscaler/ltx_upsampler_names_") + config + ".txt";
        FilledUpsampler up(backend.get(), wan_test::catalogue(names));
        ASSERT_TRUE(up.runner->loaded());
        EXPECT_EQ(up.runner->config.in_channels, 16);
        EXPECT_EQ(up.runner->config.mid_channels, 32);
        EXPECT_EQ(up.runner->config.num_blocks_per_stage, 1);
        // Every parameter of the network is one of the reference's, with its extents.
        std::map<std::string, ggml_tensor*> tensors;
        up.runner->get_param_tensors(tensors);
        const auto published = wan_test::published_names(names);
        // Equal sizes together with every name being found below make the two sets of names
        // identical.
        EXPECT_EQ(tensors.size(), published.size());
        for (const auto& [name, t] : tensors) {
            // This has to be an ASSERT, since published.at() in the next check throws for an
            // unknown name.
            ASSERT_EQ(published.count(name), 1u) << name;
            EXPECT_EQ(ggml_nelements(t), sd::numel(published.at(name))) << name;
        }
        for (bool direct : {false, true}) {
            // The flags are changed on a runner that has already been built, so each compute has
            // to go by their current values. Both convolution routes are held to the same golden
            // record and tolerance.
            up.runner->conv2d_direct = direct;
            up.runner->conv3d_direct = direct;
            // Width 4, height 5 and 3 frames all differ, so mixed-up axes cannot go unnoticed.
            wan_test::expect_close(up.runner->compute(2, wan_test::filled({4, 5, 3, 16}, 1.0)), kGolden, config, kTol);
        }
    }
}

}  // namespace ltx_upsampler_test
