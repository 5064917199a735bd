// The one-dimensional audio blocks against the PyTorch reference (tools/sdref/audio_1d.py,
// tools/gen_ltx_audio_goldens.py): weight types from the catalogue, the anti-aliased activation's
// length for every T and its values, Snake-beta with zero alpha, filter up-sampling, the plain and
// transposed convolutions (with a BF16 entry held as F16) and an AMP residual block.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "model/common/audio_blocks_1d.h"
#include "support/block_test_util.h"
#include "support/golden_file.h"
#include "support/param_fill.h"

namespace audio_blocks_1d_test {

const std::vector<float>& audio_golden(const std::string& name) {
    static const auto table = load_golden_records<float>("vae/ltx_audio_golden.txt");
    return golden_record(table, name);
}

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The block's parameters as the reference fills them: the hash fill (weight gain 1, biases
// scaled by 0.1), the reference's low-pass taps for every anti-aliasing filter.
void fill_audio_block(bt::Graph& g, GGMLBlock& block, const std::string& prefix,
                      const String2TensorStorage& storage = {}) {
    block.init(g.ctx(), storage, prefix);
    std::map<std::string, ggml_tensor*> tensors;
    block.collect_param_tensors(tensors, prefix);
    for (auto& [name, t] : tensors) {
        if (ends_with(name, ".filter")) {
            bt::Graph::set(t, audio_golden("filter_12"));
        } else {
            bt::Graph::set(t, pf::param_values(t, name, {1.0, 0.1}));
        }
    }
}

TensorStorage stored_as(const std::string& name, ggml_type type, ggml_type converted = GGML_TYPE_COUNT) {
    TensorStorage ts    = bt::storage_entry(name, type, {5, 3, 4});
    ts.expected_type    = converted;
    return ts;
}


TEST(AudioBlocks1D, WeightTypesFollowTheCatalogue) {
    struct Row {
        const char* what;
        bool present;
        ggml_type stored;
        ggml_type converted;
        ggml_type want;
    } rows[] = {
        {"absent", false, GGML_TYPE_F32, GGML_TYPE_COUNT, GGML_TYPE_F16},
        {"bf16", true, GGML_TYPE_BF16, GGML_TYPE_COUNT, GGML_TYPE_F16},
        {"f32", true, GGML_TYPE_F32, GGML_TYPE_COUNT, GGML_TYPE_F32},
        {"converted", true, GGML_TYPE_BF16, GGML_TYPE_F32, GGML_TYPE_F32},
        {"converted to bf16", true, GGML_TYPE_F32, GGML_TYPE_BF16, GGML_TYPE_F16},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        String2TensorStorage storage;
        for (const char* name : {"c.weight", "t.weight", "a.downsample.lowpass.filter", "a.upsample.filter"}) {
            if (r.present) storage[name] = stored_as(name, r.stored, r.converted);
        }
        bt::CtxHolder h;
        LTXV::Conv1D conv(4, 3, 5);
        LTXV::ConvTranspose1D convt(4, 3, 5, 2, 1);
        LTXV::Activation1D act(3);
        conv.init(h.ctx, storage, "c");
        convt.init(h.ctx, storage, "t");
        act.init(h.ctx, storage, "a");
        EXPECT_EQ(conv.params["weight"]->type, r.want);
        EXPECT_EQ(bt::extents(conv.params["weight"]), (std::vector<int64_t>{5, 4, 3}));
        EXPECT_EQ(conv.params["bias"]->type, GGML_TYPE_F32);
        EXPECT_EQ(act.params["downsample.lowpass.filter"]->type, r.want);
        EXPECT_EQ(act.params["upsample.filter"]->type, GGML_TYPE_F32);
        EXPECT_EQ(convt.params["weight"]->type, GGML_TYPE_F32);
        EXPECT_EQ(bt::extents(convt.params["weight"]), (std::vector<int64_t>{5, 3, 4}));
    }
    // alpha, beta (4 x 4 bytes each), the F32 and the F16 filter.
    bt::CtxHolder h;
    LTXV::Activation1D act(4);
    act.init(h.ctx, {}, "a");
    EXPECT_EQ(LTXV::block_param_bytes(act), 32 + 48 + 24);
}

// T samples in, T out, for every T; at T = 1 the up-sampled padded signal has 32 samples.
TEST(AudioBlocks1D, ActivationKeepsTheLengthAndMatchesTorch) {
    const std::vector<float>& lengths = audio_golden("act_lengths");
    ASSERT_EQ(lengths.size(), 64u);
    for (int64_t t = 1; t <= 64; ++t) {
        bt::Graph g;
        LTXV::Activation1D act(3);
        fill_audio_block(g, act, "act");
        ggml_tensor* y = act.forward(&g.rctx, g.input({t, 3, 1, 1}, 0.5));
        ASSERT_EQ(y->ne[0], t);
        ASSERT_EQ(y->ne[0], static_cast<int64_t>(lengths[static_cast<size_t>(t - 1)]));
        ASSERT_EQ(y->ne[1], 3);
    }
    for (const auto& [t, seed, name] : {std::tuple{13, 1.0, "act_out"}, std::tuple{1, 1.5, "act_out_t1"}}) {
        bt::Graph g;
        LTXV::Activation1D act(4);
        fill_audio_block(g, act, "act4");
        bt::expect_near_all(g.compute(act.forward(&g.rctx, g.input({t, 4, 1, 1}, seed))), audio_golden(name), 1e-5f,
                            name);
    }
}

TEST(AudioBlocks1D, SnakeWithZeroAlphaAndBeta) {
    bt::Graph g;
    LTXV::SnakeBeta1D snake(3);
    snake.init(g.ctx(), {}, "s");
    bt::Graph::set(snake.params["alpha"], std::vector<float>(3, 0.0f));
    bt::Graph::set(snake.params["beta"], std::vector<float>(3, 0.0f));
    ggml_tensor* x = g.input({9, 3, 1, 1}, 2.0);
    x              = ggml_scale(g.ctx(), x, 3.0f);
    const std::vector<float> in = g.compute(x);
    const std::vector<float> y  = g.compute(snake.forward(&g.rctx, x));
    bt::expect_near_all(y, audio_golden("snake_zero"), 1e-6f, "snake_zero");
    for (size_t i = 0; i < y.size(); ++i) {
        const double s = std::sin(static_cast<double>(in[i]));
        EXPECT_NEAR(y[i], in[i] + s * s / (1.0 + 1e-9), 1e-5) << i;
    }
}

// Ratio 3 with the 43-tap skip filter: 3·(n − 1) + 43 samples; ratio 1 stuffs no zeros.
TEST(AudioBlocks1D, FilterUpsamplingMatchesTheTransposedConvolution) {
    struct Row {
        int ratio;
        const char* taps;
        const char* golden;
        int64_t length;
    } rows[] = {{3, "skip_taps", "up3", 3 * 9 + 43}, {1, "up1_taps", "up1", 10 + 5 - 1}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.golden);
        bt::Graph g;
        const std::vector<float>& taps = audio_golden(r.taps);
        ggml_tensor* filter            = g.new_tensor(GGML_TYPE_F32, {static_cast<int64_t>(taps.size()), 1, 1, 1});
        bt::Graph::set(filter, taps);
        ggml_tensor* y = LTXV::upsample_1d_with_filter(g.ctx(), g.input({10, 2, 1, 1}, 3.0), filter, r.ratio);
        ASSERT_EQ(y->ne[0], r.length);
        ASSERT_EQ(y->ne[1], 2);
        bt::expect_near_all(g.compute(y), audio_golden(r.golden), 1e-6f, r.golden);
    }
}

TEST(AudioBlocks1D, ReplicatePadRepeatsTheEndSamples) {
    bt::Graph g;
    ggml_tensor* x = g.new_tensor(GGML_TYPE_F32, {3, 2, 1, 1});
    bt::Graph::set(x, {1, 2, 3, 4, 5, 6});
    EXPECT_EQ(g.compute(LTXV::replicate_pad_1d(g.ctx(), x, 2, 1)),
              (std::vector<float>{1, 1, 1, 2, 3, 3, 4, 4, 4, 5, 6, 6}));
    EXPECT_EQ(g.compute(LTXV::replicate_pad_1d(g.ctx(), x, 0, 0)), (std::vector<float>{1, 2, 3, 4, 5, 6}));
}

TEST(AudioBlocks1D, ConvolutionsMatchTorch) {
    {
        bt::Graph g;
        LTXV::Conv1D conv(3, 5, 5, 2, 3, 2, true);
        fill_audio_block(g, conv, "c1");
        ggml_tensor* y = conv.forward(&g.rctx, g.input({17, 3, 1, 1}, 1.0));
        EXPECT_EQ(y->ne[0], (17 + 6 - 2 * 4 - 1) / 2 + 1);
        bt::expect_near_all(g.compute(y), audio_golden("conv1d"), 1e-5f, "conv1d");
    }
    {
        // A BF16 file entry: the weight is held as F16 and carries the bfloat16 values.
        String2TensorStorage storage;
        storage["cb.weight"] = stored_as("cb.weight", GGML_TYPE_BF16);
        bt::Graph g;
        LTXV::Conv1D conv(3, 5, 5, 1, 2, 1, true);
        fill_audio_block(g, conv, "cb", storage);
        ggml_tensor* w = conv.params["weight"];
        ASSERT_EQ(w->type, GGML_TYPE_F16);
        std::vector<float> v = pf::param_values(w, "cb.weight", {1.0, 0.1});
        for (float& x : v) x = ggml_bf16_to_fp32(ggml_fp32_to_bf16(x));
        bt::Graph::set(w, v);
        bt::expect_near_all(g.compute(conv.forward(&g.rctx, g.input({11, 3, 1, 1}, 1.0))),
                            audio_golden("conv1d_bf16"), 1e-5f, "conv1d_bf16");
    }
    struct Row {
        int kernel, stride, padding;
        const char* prefix;
        const char* golden;
        int64_t length;
    } rows[] = {{7, 3, 2, "ct", "convt", 5 * 3 + 7 - 4}, {4, 2, 0, "c0", "convt_pad0", 5 * 2 + 4}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.golden);
        bt::Graph g;
        LTXV::ConvTranspose1D convt(4, 3, r.kernel, r.stride, r.padding, 1, true);
        fill_audio_block(g, convt, r.prefix);
        ggml_tensor* y = convt.forward(&g.rctx, g.input({6, 4, 1, 1}, 2.0));
        ASSERT_EQ(y->ne[0], r.length);
        bt::expect_near_all(g.compute(y), audio_golden(r.golden), 1e-5f, r.golden);
    }
}

TEST(AudioBlocks1D, AmpResidualStepsMatchTorch) {
    bt::Graph g;
    struct Amp : GGMLBlock {
        Amp() {
            for (int j = 0; j < 3; ++j) {
                const std::string s = std::to_string(j);
                const int d         = 2 * j + 1;
                blocks["acts1." + s]  = std::make_shared<LTXV::Activation1D>(4);
                blocks["acts2." + s]  = std::make_shared<LTXV::Activation1D>(4);
                blocks["convs1." + s] = std::make_shared<LTXV::Conv1D>(4, 4, 3, 1, d, d, true);
                blocks["convs2." + s] = std::make_shared<LTXV::Conv1D>(4, 4, 3, 1, 1, 1, true);
            }
        }
    } amp;
    fill_audio_block(g, amp, "amp");
    ggml_tensor* x = g.input({20, 4, 1, 1}, 1.0);
    for (int j = 0; j < 3; ++j) {
        const std::string s = std::to_string(j);
        auto get            = [&](const std::string& n) { return amp.blocks.at(n + s); };
        x = LTXV::amp_residual_step(&g.rctx, x, *std::static_pointer_cast<LTXV::Activation1D>(get("acts1.")),
                                    *std::static_pointer_cast<UnaryBlock>(get("convs1.")),
                                    *std::static_pointer_cast<LTXV::Activation1D>(get("acts2.")),
                                    *std::static_pointer_cast<UnaryBlock>(get("convs2.")));
    }
    ASSERT_EQ(x->ne[0], 20);
    bt::expect_near_all(g.compute(x), audio_golden("amp"), 1e-4f, "amp");
}

}  // namespace audio_blocks_1d_test
