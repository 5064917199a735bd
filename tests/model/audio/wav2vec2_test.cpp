// The Wav2Vec2 speech encoder against the PyTorch reference (tools/gen_wav2vec2_goldens.py,
// tests/data/wav2vec2/blocks.txt): the weight-normalised positional convolution with and without
// its bias and under both namings of its weight-norm pair; whole networks at reduced widths in the
// base layout (group-normalised first convolution, post-norm layers), the large layout
// (layer-normalised convolutions with bias, pre-norm layers, final norm) and the base layout
// without a positional bias. Also the base/large choice from the final norm's width with its
// warnings, the block tree of each layout, the frame count and the waveform normalisation, and the
// runner's refusal of a waveform shorter than one frame. The full base encoder is a slow test.
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "model/audio/wav2vec2.h"
#include "model/diffusion/flux_fixture.h"
#include "support/block_test_util.h"
#include "support/dit_golden.h"
#include "support/graph_test_util.h"
#include "support/log_capture.h"
#include "support/wav2vec2_test_util.h"

namespace w2v_model_test {

// Used for the comparisons with the PyTorch records. The waveform normalisation is checked against
// a formula instead, with EXPECT_FLOAT_EQ.
constexpr float kTol = 2e-4f;

// Copies only the dimensions in use, so a bias yields a single extent. An absent tensor yields an
// empty vector, and comparing with real extents thus also checks that the tensor exists.
std::vector<int64_t> extents_of(const String2TensorStorage& map, const std::string& name) {
    auto it = map.find(name);
    if (it == map.end()) return {};
    return std::vector<int64_t>(it->second.ne, it->second.ne + it->second.n_dims);
}

const std::vector<float>& golden(const std::string& name) { return dit_golden::record("wav2vec2/blocks.txt", name); }

using flux_test::fill_block;
using flux_test::input;

// A default-constructed config already describes the large layout, so only the base one needs
// changes, and its three layout fields have to be switched together. Width 64 with 2 heads leaves
// 32 features per head.
Wav2Vec2::Wav2Vec2Config tiny(bool large) {
    Wav2Vec2::Wav2Vec2Config c;
    c.embed_dim  = 64;
    c.conv_dim   = 32;
    c.num_heads  = 2;
    c.num_layers = 2;
    if (!large) {
        c.feat_extract_norm = "group";
        c.conv_bias         = false;
        c.stable_layer_norm = false;
    }
    return c;
}

TEST(Wav2Vec2ConfigTest, BaseOrLargeByTheFinalNormWidth) {
    // width is the input, stored as the extent of the final norm's bias; the remaining fields are
    // the expected outcome.
    struct Case {
        const char* what;
        int64_t width;  // 0: no final norm in the file
        int64_t embed_dim;
        int32_t layers;
        int32_t heads;
        const char* warning;
    };
    const Case cases[] = {
        {"base", 768, 768, 12, 12, nullptr},
        {"large", 1024, 1024, 24, 16, nullptr},
        {"other width", 512, 1024, 24, 16, "wav2vec2: unsupported embed_dim 512, using large defaults"},
        {"missing", 0, 1024, 24, 16, "wav2vec2: wav2vec2.encoder.layer_norm.bias not found, using large defaults"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        String2TensorStorage map;
        const std::string name = "wav2vec2.encoder.layer_norm.bias";
        // The map holds this one entry at most, so the detected config can rest on nothing else.
        // Width 0 leaves it empty and tests the fallback.
        if (c.width > 0) map[name] = bt::storage_entry(name, GGML_TYPE_F32, {c.width});
        LogCapture log;
        const Wav2Vec2::Wav2Vec2Config config = Wav2Vec2::detect_wav2vec2_config(map, "wav2vec2.");
        EXPECT_EQ(config.embed_dim, c.embed_dim);
        EXPECT_EQ(config.num_layers, c.layers);
        EXPECT_EQ(config.num_heads, c.heads);
        EXPECT_EQ(config.conv_dim, 512);
        // The three layout fields must follow the same decision as the widths; a mix of both
        // layouts would fail here.
        const bool base = c.embed_dim == 768;
        EXPECT_EQ(config.feat_extract_norm, base ? "group" : "layer");
        EXPECT_EQ(config.conv_bias, !base);
        EXPECT_EQ(config.stable_layer_norm, !base);
        if (c.warning != nullptr) {
            EXPECT_EQ(log.count(c.warning, SD_LOG_WARN), 1);
        } else {
            // Recognised widths must be accepted silently, without any message carrying this
            // prefix.
            EXPECT_EQ(log.count("wav2vec2:"), 0);
        }
    }
}

TEST(Wav2Vec2ConfigTest, BlockTreesOfBothLayouts) {
    for (const bool large : {false, true}) {
        SCOPED_TRACE(large ? "large" : "base");
        Wav2Vec2::Wav2Vec2Config config = large ? Wav2Vec2::Wav2Vec2Config{} : w2v_test::base_config();
        const String2TensorStorage map  = w2v_test::catalogue(config, "wav2vec2");
        const std::string fe            = "wav2vec2.feature_extractor.conv_layers.";
        // The first convolution has a norm in both layouts, whereas layers 1 to 6 have one only in
        // the large layout. Convolution biases exist in the large layout alone, for all seven
        // layers.
        EXPECT_TRUE(map.contains(fe + "0.layer_norm.weight"));
        EXPECT_EQ(map.contains(fe + "0.conv.bias"), large);
        for (int i = 1; i < 7; ++i) {
            EXPECT_EQ(map.contains(fe + std::to_string(i) + ".layer_norm.weight"), large) << i;
            EXPECT_EQ(map.contains(fe + std::to_string(i) + ".conv.bias"), large) << i;
        }
        // Kernel length, input channels, output channels: the first layer reads the single
        // waveform channel with a kernel of 10, the last maps 512 channels to 512 with a kernel of
        // 2.
        EXPECT_EQ(extents_of(map, fe + "0.conv.weight"), (std::vector<int64_t>{10, 1, 512}));
        EXPECT_EQ(extents_of(map, fe + "6.conv.weight"), (std::vector<int64_t>{2, 512, 512}));
        const int64_t E = config.embed_dim;
        EXPECT_EQ(extents_of(map, "wav2vec2.feature_projection.projection.weight"),
                  (std::vector<int64_t>{512, E}));
        const std::string last = "wav2vec2.encoder.layers." + std::to_string(config.num_layers - 1) + ".";
        EXPECT_TRUE(map.contains(last + "attention.out_proj.bias"));
        EXPECT_EQ(extents_of(map, last + "feed_forward.intermediate_dense.weight"),
                  (std::vector<int64_t>{E, 4 * E}));
        // Layers count from 0, so the index equal to num_layers must be absent. For the base
        // layout, layer 11 exists and layer 12 does not.
        EXPECT_FALSE(map.contains("wav2vec2.encoder.layers." + std::to_string(config.num_layers) + ".layer_norm.bias"));
        EXPECT_EQ(extents_of(map, "wav2vec2.encoder.layer_norm.bias"), (std::vector<int64_t>{E}));
    }
}

TEST(Wav2Vec2ConfigTest, FrameCountAndNormalisation) {
    // One frame spans 400 samples and the next starts 320 later, giving (samples - 400) / 320 + 1,
    // rounded down. For 16000 that is 48 + 1 = 49, and 720 is the first length with two frames.
    // Anything below 400 gives 0, not a negative count.
    for (const auto& [samples, frames] : std::vector<std::pair<int64_t, int64_t>>{
             {16000, 49}, {400, 1}, {399, 0}, {720, 2}, {80000, 249}, {0, 0}}) {
        EXPECT_EQ(Wav2Vec2::wav2vec2_frame_count(samples), frames) << samples;
    }
    // A constant waveform has no variance: every sample becomes 0.
    const sd::Tensor<float> flat = Wav2Vec2::normalize_wav2vec2_waveform(std::vector<float>(500, 0.25f));
    for (float v : flat.values()) EXPECT_EQ(v, 0.0f);
    // 1, 2, 3, 4: mean 2.5, population variance 1.25.
    const sd::Tensor<float> n = Wav2Vec2::normalize_wav2vec2_waveform({1, 2, 3, 4});
    EXPECT_EQ(n.shape(), (std::vector<int64_t>{4, 1, 1}));
    // The small constant keeps the division finite when the variance is 0. Here the factor is
    // about 0.894, so the first sample becomes -1.5 * 0.894, about -1.342.
    const float f = static_cast<float>(1.0 / std::sqrt(1.25 + 1e-7));
    for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(n.values()[i], static_cast<float>((i + 1 - 2.5) * f));
}

TEST(Wav2Vec2BlocksTest, PositionalConvolutionMatchesTorchUnderBothNamings) {
    Wav2Vec2::Wav2Vec2Config config;
    config.embed_dim = 32;
    for (const bool bias : {true, false}) {
        const std::string name = bias ? "pos" : "pos_nobias";
        SCOPED_TRACE(name);
        bt::Graph g(size_t{64} << 20);
        // The catalogue of the encoder's positional convolution, moved to this block's prefix.
        auto entries = [&](bool parametrizations) {
            // Takes the whole encoder's catalogue and keeps only the names under the positional
            // convolution, with the prefix replaced: \"w.encoder.pos_conv_embed.conv.bias\"
            // becomes \"pos.conv.bias\". rfind with position 0 serves as a starts-with test.
            String2TensorStorage map;
            for (auto& [n, ts] : w2v_test::catalogue(config, "w", parametrizations, bias)) {
                const std::string head = "w.encoder.pos_conv_embed.";
                if (n.rfind(head, 0) == 0) map[name + "." + n.substr(head.size())] = ts;
            }
            return map;
        };
        Wav2Vec2::Wav2Vec2PositionalConvEmbedding pos(32);
        fill_block(g, pos, name, entries(false));
        EXPECT_EQ(pos.params.count("conv.bias"), bias ? 1u : 0u);
        // The same weights stored as the parametrization pair.
        Wav2Vec2::Wav2Vec2PositionalConvEmbedding par(32);
        par.init(g.ctx(), entries(true), name);
        // The block picks its parameter names from those present in the catalogue, so g_name shows
        // that the second naming was recognised.
        EXPECT_EQ(par.g_name, "conv.parametrizations.weight.original0");
        // Copied from the first block, which must already be filled. With identical values in
        // both, the two blocks have to reproduce the same golden output.
        bt::Graph::set(par.params.at(par.g_name), bt::Graph::read(pos.params.at("conv.weight_g")));
        bt::Graph::set(par.params.at(par.v_name), bt::Graph::read(pos.params.at("conv.weight_v")));
        if (bias) bt::Graph::set(par.params.at("conv.bias"), bt::Graph::read(pos.params.at("conv.bias")));

        ggml_tensor* x   = input(g, golden("pos.x"), {32, 10, 1});
        // A kernel of 128 with 64 frames of padding on both sides turns 10 frames into 10 + 128 -
        // 128 + 1 = 11, one more than went in.
        ggml_tensor* out = pos.forward(&g.rctx, x);
        EXPECT_EQ(bt::extents(out), (std::vector<int64_t>{32, 10}));  // the padded convolution's extra frame dropped
        bt::expect_near_all(g.compute(out), golden(name + ".out"), kTol, "weight_g / weight_v");
        bt::expect_near_all(g.compute(par.forward(&g.rctx, x)), golden(name + ".out"), kTol, "parametrizations");
    }
}

TEST(Wav2Vec2BlocksTest, SmallNetworksOfBothLayoutsMatchTorch) {
    struct Case {
        const char* name;
        bool large;
        bool pos_bias;
    };
    for (const Case& c : {Case{"tiny_group", false, true}, Case{"tiny_layer", true, true},
                          Case{"tiny_group_nobias", false, false}}) {
        SCOPED_TRACE(c.name);
        bt::Graph g(size_t{512} << 20);
        const Wav2Vec2::Wav2Vec2Config config = tiny(c.large);
        Wav2Vec2::Wav2Vec2Model net(config);
        // The config has no field for the positional bias. tiny_group and tiny_group_nobias share
        // one config and differ only in whether the catalogue lists that bias.
        fill_block(g, net, "wav2vec2", w2v_test::catalogue(config, "wav2vec2", false, c.pos_bias));
        const sd::Tensor<float> wave = Wav2Vec2::normalize_wav2vec2_waveform(w2v_test::two_tones());
        // Filled in by forward() with the hidden states stacked along the third dimension.
        // Comparing them all shows an error in an early layer as well as in the final output.
        ggml_tensor* all             = nullptr;
        ggml_tensor* out             = net.forward(&g.rctx, input(g, wave.values(), {16000, 1, 1}), &all);
        ASSERT_NE(all, nullptr);
        EXPECT_EQ(bt::extents(out), (std::vector<int64_t>{64, 49}));
        // Two layers give three states, one more than num_layers. The 49 frames follow from the
        // 16000 input samples.
        EXPECT_EQ(bt::extents(all), (std::vector<int64_t>{64, 49, 3}));
        bt::expect_near_all(g.compute(all), golden(std::string(c.name) + ".states"), kTol, "hidden states");
    }
}

TEST(Wav2Vec2RunnerTest, RefusesAWaveformShorterThanOneFrame) {
    auto backend = graph_test::make_cpu_backend();
    LogCapture log;
    Wav2Vec2::Wav2Vec2ModelRunner runner(backend.get(), w2v_test::catalogue(w2v_test::base_config(), "wav2vec2"),
                                         "wav2vec2.", std::make_shared<graph_test::RecordingManager>());
    EXPECT_EQ(runner.describe(), "wav2vec2");
    EXPECT_EQ(runner.config.embed_dim, 768);
    EXPECT_EQ(log.count("wav2vec2", SD_LOG_INFO), 1);
    std::map<std::string, ggml_tensor*> tensors;
    runner.get_param_tensors(tensors);
    // Parameters are listed under their full names, prefix included, as they appear in the model
    // file.
    EXPECT_EQ(tensors.count("wav2vec2.encoder.pos_conv_embed.conv.weight_v"), 1u);
    // 399 samples are one short of a frame, the closest length that must be refused. The refusal
    // is an empty result with a logged error, not an exception.
    EXPECT_TRUE(runner.compute(1, std::vector<float>(399, 0.1f)).empty());
    EXPECT_EQ(log.count("wav2vec2: the driving audio has 399 samples at 16 kHz, fewer than the 400 of one frame",
                        SD_LOG_ERROR),
              1);
}

TEST(Wav2Vec2RunnerTest, FilesWithoutAUsablePositionalConvolutionAreRefused) {
    auto backend       = graph_test::make_cpu_backend();
    const std::string v = "wav2vec2.encoder.pos_conv_embed.conv.weight_v";
    struct Case {
        const char* what;
        std::vector<int64_t> v_extents;  // empty: the tensor is missing
        std::string message;
    };
    const Case cases[] = {
        {"missing", {}, "wav2vec2: the model file lacks the positional convolution's weights (" + v + ")"},
        {"misshapen", {128, 64, 768},
         "wav2vec2: the positional convolution's weights are not [128, 1, 1] and [128, 48, 768]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        String2TensorStorage map = w2v_test::catalogue(w2v_test::base_config(), "wav2vec2");
        // Starts from a complete catalogue and leaves out only this tensor, so nothing else can
        // cause the refusal. The misshapen case then puts it back with the wrong extents.
        String2TensorStorage file;
        for (const auto& [name, ts] : map) {
            if (name != v) file[name] = ts;
        }
        if (!c.v_extents.empty()) file[v] = bt::storage_entry(v, GGML_TYPE_F32, c.v_extents);
        try {
            Wav2Vec2::Wav2Vec2ModelRunner runner(backend.get(), file, "wav2vec2.", nullptr);
            // Reached only if the constructor did not throw, which would otherwise let the test
            // pass without checking a message.
            ADD_FAILURE() << "built";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

}  // namespace w2v_model_test
