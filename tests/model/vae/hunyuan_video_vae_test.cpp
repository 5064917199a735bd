// The Hunyuan Video autoencoder: the published names and shapes, the layers at reduced widths and
// a network with every width divided by 16 against the PyTorch reference
// (tools/sdref/hunyuan_video_vae.py, tools/gen_hunyuan_video_vae_goldens.py), the causal cache
// (entries per latent frame, tails, equality with the whole-clip convolution), the rearrangements,
// frame and size bookkeeping, refusals, model files with and without the encoder, and the latent
// scale.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/tensor/tensor_ops.h"
#include "model/vae/hunyuan_video_vae.h"
#include "model_io/model_loader.h"
#include "model_io/writers/model_writers.h"
#include "support/block_test_util.h"
#include "support/hunyuan_video_vae_test_util.h"
#include "support/log_capture.h"
#include "support/param_fill.h"
#include "support/temp_dir.h"
#include "support/wan_vae_test_util.h"

namespace hunyuan_vae_test {

using Hunyuan::HunyuanVideoVAEConfig;
using Hunyuan::HunyuanVideoVAERunner;
using hunyuan_test::fill_block;
using hunyuan_test::FilledHunyuan;
using hunyuan_test::tiny;
using wan_test::filled;

// Checks the video autoencoder from single layers up to a narrow whole network, by shape, by
// stored reference values and by comparing two routes to the same result. Layer tests build blocks
// inside a bt::Graph and compute them there; network tests call _compute on a runner, whose last
// argument is true for decoding and false for encoding. Inputs are generated from a shape and a
// seed, so a reference array fits just the shape and seed used with it. The direct convolution
// route is held to tight tolerances, the frame-by-frame route to looser ones.
const std::string& kPrefix = hunyuan_test::kPrefix;
const char* const kGolden  = hunyuan_test::kGolden;

// Lets a shape be written inside a test macro: the preprocessor would split a bare braced list at
// its commas, while the parentheses of this call keep it one argument.
std::vector<int64_t> dims(std::initializer_list<int64_t> s) { return s; }

// The catalogue of a model file with the encoder (its first convolution is all the runner looks for).
String2TensorStorage with_encoder() {
    // The entry's last extent is input times output channels, 3 x 8 = 24. An empty catalogue in
    // its place yields a decoder-only runner.
    String2TensorStorage s;
    const std::string name = kPrefix + ".encoder.conv_in.conv.weight";
    s[name]                = bt::storage_entry(name, GGML_TYPE_F16, {3, 3, 3, 3 * 8});
    return s;
}

std::vector<float> frames_of(const std::vector<float>& v, const std::vector<int64_t>& ne, int64_t first,
                             int64_t count) {
    // [W, H, T, C] is channel-major: frames [first, first + count) of every channel.
    std::vector<float> out;
    // Frames of one channel are contiguous, but the same frame of the next channel lies ne[2]
    // planes further on, so the copy goes channel by channel. For ne = [4, 3, 3, 4] and first = 2,
    // a plane is 12 values and channel 1 starts at (1 x 3 + 2) x 12 = 60.
    const int64_t plane = ne[0] * ne[1];
    for (int64_t c = 0; c < ne[3]; ++c) {
        auto begin = v.begin() + (c * ne[2] + first) * plane;
        out.insert(out.end(), begin, begin + count * plane);
    }
    return out;
}

void expect_values_near(const std::vector<float>& got, const std::vector<float>& want, float tol, const char* what) {
    // The size is checked first because the loop indexes both vectors by the length of got. A
    // fatal failure leaves just this helper; the calling test goes on.
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], want[i], tol) << what << " at " << i;
}

class HunyuanVAETest : public ::testing::Test {
protected:
    graph_test::BackendPtr backend = graph_test::make_cpu_backend();
};

// ---- Configuration -------------------------------------------------------------------------

TEST_F(HunyuanVAETest, PublishedNamesAndShapes) {
    const String2TensorStorage storage = wan_test::catalogue("hunyuan_video_vae_names.txt");
    // The runner decides from the catalogue whether to create the encoder. The false after the
    // prefix is the decode-only request, so here the file's content decides.
    HunyuanVideoVAERunner vae(backend.get(), storage, kPrefix, false, VERSION_HUNYUAN_VIDEO, nullptr);
    EXPECT_FALSE(vae.decode_only);
    std::map<std::string, ggml_tensor*> tensors;
    vae.get_param_tensors(tensors);
    std::map<std::string, std::vector<int64_t>> got, want;
    int64_t count = 0;
    for (const auto& [name, t] : tensors) {
        got[name] = bt::extents(t);
        count += ggml_nelements(t);
    }
    for (const auto& [name, ne] : wan_test::published_names("hunyuan_video_vae_names.txt")) {
        // A ggml tensor has at most four dimensions, so the published five-dimensional kernels are
        // folded before the two maps are compared. Comparing whole maps catches missing and
        // surplus names as well as wrong shapes.
        want[name] = wan_test::folded(ne);
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(count, 1260634115);  // the family's 1.26 B parameters
    EXPECT_EQ(vae.get_desc(), "hunyuan_video_vae");
    EXPECT_EQ(vae.get_encoder_output_channels(3), 32);
    EXPECT_EQ(vae.get_scale_factor(), 16);
    EXPECT_EQ(vae.get_temporal_output_scale(VAETemporalDirection::Decode), 4);
    EXPECT_TRUE(vae.supports_temporal_tiling(VAETemporalDirection::Decode));
    EXPECT_FALSE(vae.supports_temporal_tiling(VAETemporalDirection::Encode));
    EXPECT_EQ(vae.decoder.repeat_factor, 32);
    // No published block changes its width, so no shortcut convolution exists.
    for (const auto& [name, ne] : want) EXPECT_EQ(name.find("nin_shortcut"), std::string::npos) << name;

    // Without the encoder's first convolution (or when not wanted) only the decoder is made.
    for (bool not_wanted : {false, true}) {
        // The two turns reach the same state from opposite sides: first an empty catalogue with no
        // decode-only request, then a full catalogue with the request set.
        HunyuanVideoVAERunner decoder(backend.get(), not_wanted ? storage : String2TensorStorage{}, kPrefix,
                                      not_wanted, VERSION_HUNYUAN_VIDEO, nullptr);
        EXPECT_TRUE(decoder.decode_only);
        tensors.clear();
        decoder.get_param_tensors(tensors);
        size_t decoder_names = 0;
        // rfind with position 0 can match only at the start of the name, which makes it a prefix
        // test; its bool result adds 0 or 1.
        for (const auto& [name, ne] : want) decoder_names += name.rfind(kPrefix + ".decoder.", 0) == 0;
        EXPECT_EQ(tensors.size(), decoder_names);
        for (const auto& [name, t] : tensors) EXPECT_EQ(name.rfind(kPrefix + ".decoder.", 0), 0u) << name;
    }
}

TEST(HunyuanVAEGraph, NodeCapacityGrowsWithTheLatentFrames) {
    // 65536 is 8 x 8192, so the floor covers up to eight latent frames when decoding, and nine
    // need 9 x 8192 = 73728. Encoding stays at the floor even with 21 frames.
    EXPECT_EQ(HunyuanVideoVAERunner::graph_capacity(true, 1), 65536u);
    EXPECT_EQ(HunyuanVideoVAERunner::graph_capacity(true, 8), 65536u);
    EXPECT_EQ(HunyuanVideoVAERunner::graph_capacity(true, 9), 73728u);
    EXPECT_EQ(HunyuanVideoVAERunner::graph_capacity(false, 21), 65536u);
}

// ---- Layers --------------------------------------------------------------------------------

TEST(HunyuanVAEBlocks, LayersAtReducedWidthsAgainstTorch) {
    // One row of the layer table. The name selects the reference array while the prefix names the
    // weights, so two rows may share a prefix and run the same layer on clips of different length.
    // The cast inside run has to match the type that make creates, since static_cast checks
    // nothing.
    struct Case {
        const char* name;
        std::string prefix;
        std::function<std::shared_ptr<GGMLBlock>()> make;
        std::function<ggml_tensor*(GGMLRunnerContext*, GGMLBlock&, ggml_tensor*)> run;
        std::vector<int64_t> ne;  // [W, H, T, C]
        double seed;
        std::vector<int64_t> out;
    };
    auto conv = [](GGMLRunnerContext* c, GGMLBlock& b, ggml_tensor* x) {
        return static_cast<Hunyuan::CausalConv3d&>(b).forward(c, x);
    };
    auto down = [](GGMLRunnerContext* c, GGMLBlock& b, ggml_tensor* x) {
        return static_cast<Hunyuan::Downsample&>(b).forward(c, x);
    };
    auto up = [](GGMLRunnerContext* c, GGMLBlock& b, ggml_tensor* x) {
        return static_cast<Hunyuan::Upsample&>(b).forward(c, x);
    };
    auto unary = [](GGMLRunnerContext* c, GGMLBlock& b, ggml_tensor* x) {
        return static_cast<UnaryBlock&>(b).forward(c, x);
    };
    auto causal = [](int64_t k) {
        // The size is captured by value because the returned factory is called after the outer
        // lambda has ended. Kernel size 3 or 1 applies to all three axes.
        return [k]() { return std::make_shared<Hunyuan::CausalConv3d>(3, 5, std::array<int, 3>{int(k), int(k), int(k)}); };
    };
    auto downsample = [](bool t) { return [t]() { return std::make_shared<Hunyuan::Downsample>(8, 16, t); }; };
    auto upsample   = [](bool t) { return [t]() { return std::make_shared<Hunyuan::Upsample>(16, 8, t); }; };
    // With temporal resampling the first frame stands alone: 5 frames shrink to 1 + 4 / 2 = 3, and
    // 3 grow back to 1 + 2 x 2 = 5. A single frame therefore stays single in both directions. The
    // rows without temporal resampling keep their frame count and change just the sides and
    // channels.
    const Case cases[] = {
        {"conv3", "blk.conv3", causal(3), conv, {5, 6, 3, 3}, 1.0, {5, 6, 3, 5}},
        {"conv1", "blk.conv1", causal(1), conv, {5, 6, 3, 3}, 1.0, {5, 6, 3, 5}},
        {"down_t", "blk.down_t", downsample(true), down, {6, 8, 5, 8}, 2.0, {3, 4, 3, 16}},
        {"down_t1", "blk.down_t", downsample(true), down, {6, 8, 1, 8}, 2.0, {3, 4, 1, 16}},
        {"down_s", "blk.down_s", downsample(false), down, {6, 8, 3, 8}, 2.0, {3, 4, 3, 16}},
        {"up_t", "blk.up_t", upsample(true), up, {3, 4, 3, 16}, 3.0, {6, 8, 5, 8}},
        {"up_t1", "blk.up_t", upsample(true), up, {3, 4, 1, 16}, 3.0, {6, 8, 1, 8}},
        {"up_s", "blk.up_s", upsample(false), up, {3, 4, 2, 16}, 3.0, {6, 8, 2, 8}},
        {"res", "blk.res", [] { return std::make_shared<Hunyuan::ResnetBlock>(4, 6); }, unary, {5, 4, 3, 4}, 4.0,
         {5, 4, 3, 6}},
        {"attn", "blk.attn", [] { return std::make_shared<Hunyuan::AttnBlock>(8); }, unary, {3, 4, 2, 8}, 5.0,
         {3, 4, 2, 8}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        bt::Graph g;
        // The direct route avoids the 16-bit intermediate values of the column route, which is
        // what makes a tolerance of 1e-5 possible.
        g.rctx.conv3d_direct             = true;
        std::shared_ptr<GGMLBlock> block = k.make();
        fill_block(g, *block, k.prefix);
        ggml_tensor* y = k.run(&g.rctx, *block, g.input(k.ne, k.seed));
        ASSERT_EQ(bt::extents(y), k.out);
        const std::vector<float> got = g.compute(y);
        bt::expect_near_all(got, wan_test::golden(kGolden, std::string("block_") + k.name), 1e-5f, k.name);
    }
    // The only parameters of the resamplers are those of their convolution.
    Hunyuan::Downsample d(8, 16, true);
    const String2TensorStorage names = bt::block_catalogue(d, "down");
    EXPECT_EQ(names.size(), 2u);
    EXPECT_NE(names.find("down.conv.conv.weight"), names.end());
    EXPECT_NE(names.find("down.conv.conv.bias"), names.end());
    Hunyuan::Upsample u(16, 8, true);
    // Halving or doubling all three axes moves a factor of 2 x 2 x 2 = 8 between positions and
    // channels. Going from 16 to 8 channels needs 8 x 8 / 16 = 4 repeats, and going from 8 to 16
    // averages groups of 8 x 8 / 16 = 4.
    EXPECT_EQ(u.repeats, 4);
    EXPECT_EQ(d.group_size, 4);
}

TEST(HunyuanVAEBlocks, CausalCacheTails) {
    bt::Graph g;
    g.rctx.conv3d_direct = true;
    Hunyuan::CausalConv3d conv(3, 4, {3, 3, 3});
    fill_block(g, conv, "c");
    const std::vector<int64_t> ne{4, 3, 3, 3};
    ggml_tensor* clip = g.input(ne, 1.0);  // [p0, p1, x0]
    // The result over the whole clip is the reference for the cached runs below. It has 4 output
    // channels and all 3 frames, hence the shape [4, 3, 3, 4] passed to frames_of.
    const std::vector<float> whole = g.compute(conv.forward(&g.rctx, clip));
    // With the entry [p0, p1], x0 alone is convolved over [p0, p1, x0] and leaves [p1, x0].
    std::vector<ggml_tensor*> in{ggml_ext_slice(g.ctx(), clip, 2, 0, 2, true)}, out;
    Hunyuan::CausalConvCache cache{&in, &out, 0};
    ggml_tensor* y = conv.forward(&g.rctx, ggml_ext_slice(g.ctx(), clip, 2, 2, 3, true), &cache);
    // Each convolution that uses the cache takes the entry at input_index and moves the index on
    // by one. Entries carry no names, so the convolutions of a pass must run in the order in which
    // the previous pass left them.
    EXPECT_EQ(cache.input_index, 1u);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(bt::extents(out[0]), dims({4, 3, 2, 3}));
    expect_values_near(g.compute(y), frames_of(whole, {4, 3, 3, 4}, 2, 1), 1e-5f, "cached frame");
    // The saved tail is compared exactly, because it is a copy of input frames 1 and 2 and no
    // arithmetic touches it.
    EXPECT_EQ(g.compute(out[0]), frames_of(bt::Graph::read(clip), ne, 1, 2));
    // Without a cache one frame sees itself three times: as a clip of three copies would.
    ggml_tensor* x0     = ggml_ext_slice(g.ctx(), clip, 2, 2, 3, true);
    ggml_tensor* copies = ggml_concat(g.ctx(), ggml_concat(g.ctx(), x0, x0, 2), x0, 2);
    const std::vector<float> lone = g.compute(conv.forward(&g.rctx, x0));
    expect_values_near(lone, frames_of(g.compute(conv.forward(&g.rctx, copies)), {4, 3, 3, 4}, 2, 1), 1e-5f,
                       "repeated first frame");
    // A 1x1x1 convolution pads nothing and leaves the cache alone.
    Hunyuan::CausalConv3d point(3, 4, {1, 1, 1});
    fill_block(g, point, "p");
    Hunyuan::CausalConvCache untouched{&in, &out, 0};
    EXPECT_EQ(bt::extents(point.forward(&g.rctx, x0, &untouched)), dims({4, 3, 1, 4}));
    // The index still stands at 0 and out still holds the single entry from the earlier call, so a
    // network can mix kernel sizes without shifting the entries of the others.
    EXPECT_EQ(untouched.input_index, 0u);
    EXPECT_EQ(out.size(), 1u);
    // One frame at a time through caches equals the whole clip.
    std::vector<ggml_tensor*> previous, next;
    std::vector<float> chained;
    for (int64_t t = 0; t < 3; ++t) {
        next.clear();
        // A null input list marks the first frame of a pass, where the missing past is filled by
        // repeating that frame. From t = 1 on, the two-frame tail written by the step before is
        // read instead.
        Hunyuan::CausalConvCache step{t == 0 ? nullptr : &previous, &next, 0};
        ggml_tensor* frame = ggml_ext_slice(g.ctx(), clip, 2, t, t + 1, true);
        expect_values_near(g.compute(conv.forward(&g.rctx, frame, &step)), frames_of(whole, {4, 3, 3, 4}, t, 1),
                           1e-5f, "chained frame");
        // The tail just written becomes the input of the next frame. The list cleared at the top
        // of the loop then holds just the older pointers; clearing it does not free the tensors,
        // which belong to the graph's context.
        previous.swap(next);
    }
}

TEST(HunyuanVAEBlocks, ColumnRouteInFrameGroupsWithinItsBudget) {
    bt::Graph g;
    Conv3d conv(3, 2, {3, 3, 3});
    fill_block(g, conv, "c");
    ggml_tensor* x = g.input({5, 4, 7, 3}, 1.0);  // padded already: 5 output frames, 3 at stride 2
    // This comes to 3240 for one frame, so the budgets tried below are 1 and 6480. A budget of 1
    // is smaller than any frame needs, and the route must still take one frame at a time instead
    // of none.
    const int64_t per_frame = 5 * 4 * 27 * 3 * 2;
    for (int s : {1, 2}) {
        SCOPED_TRACE(s);
        auto run = [&](bool direct, int64_t budget) {
            g.rctx.conv3d_direct = direct;
            return g.compute(WAN::conv_3d_by_frames(&g.rctx, x, conv.graph_weight(&g.rctx), conv.graph_bias(&g.rctx),
                                                    3, {s, 1, 1}, {1, 1, 1}, 1.0f, budget));
        };
        const std::vector<float> direct = run(true, 0);
        // No padding is added here: width 5 gives 3, height 4 gives 2, and 7 frames give (7 - 3) /
        // 1 + 1 = 5 or, at stride 2, (7 - 3) / 2 + 1 = 3. With two channels that makes 60 or 36
        // values.
        ASSERT_EQ(direct.size(), static_cast<size_t>(3 * 2 * 2 * (s == 1 ? 5 : 3)));
        const std::vector<float> whole = run(false, int64_t{1} << 30);
        bt::expect_near_all(whole, direct, 2e-3f, "whole");
        // One frame a time and pairs (the last group shorter) give the same values.
        for (int64_t budget : {int64_t{1}, 2 * per_frame}) EXPECT_EQ(run(false, budget), whole) << budget;
    }
}

TEST(HunyuanVAEBlocks, UpsamplerFramesPerCall) {
    bt::Graph g(size_t{128} << 20);
    Hunyuan::Upsample up(8, 4, true);
    fill_block(g, up, "u");
    ggml_tensor* one   = g.input({2, 2, 1, 8}, 1.0);
    ggml_tensor* three = g.input({2, 2, 3, 8}, 2.0);
    // Without a cache every call counts as the start of a clip, so the first frame is not doubled:
    // 1 frame gives 1 and 3 give 5.
    EXPECT_EQ(bt::extents(up.forward(&g.rctx, one)), dims({4, 4, 1, 4}));
    EXPECT_EQ(bt::extents(up.forward(&g.rctx, three)), dims({4, 4, 5, 4}));
    // A later call of a pass doubles every frame and reads the tail the first call left.
    std::vector<ggml_tensor*> tails, more;
    Hunyuan::CausalConvCache first{nullptr, &tails, 0};
    EXPECT_EQ(bt::extents(up.forward(&g.rctx, one, &first)), dims({4, 4, 1, 4}));
    ASSERT_EQ(tails.size(), 1u);
    Hunyuan::CausalConvCache later{&tails, &more, 0};
    // The same single frame now yields two, because a non-null input list says that earlier frames
    // exist. Whether a call is the first is thus read from the cache, not from the frame count.
    EXPECT_EQ(bt::extents(up.forward(&g.rctx, one, &later)), dims({4, 4, 2, 4}));
    EXPECT_EQ(later.input_index, 1u);
    // Down then up on the first call gives back any odd frame count.
    Hunyuan::Downsample down(4, 8, true);
    fill_block(g, down, "d");
    for (int64_t t : {1, 3, 5, 9}) {
        ggml_tensor* x = g.input({4, 4, t, 4}, 3.0);
        ggml_tensor* d = down.forward(&g.rctx, x);
        // For 9 frames this is 1 + 8 / 2 = 5, and upsampling gives 2 x 5 - 1 = 9 again.
        EXPECT_EQ(d->ne[2], 1 + (t - 1) / 2) << t;
        EXPECT_EQ(up.forward(&g.rctx, d)->ne[2], t) << t;
    }
}

// ---- Rearrangements ------------------------------------------------------------------------

float at(const std::vector<float>& v, const std::vector<int64_t>& ne, int64_t w, int64_t h, int64_t t, int64_t c) {
    // Width varies fastest, then height, frame and channel. With ne = [4, 6, 4, 3], position w =
    // 1, h = 2, t = 3, c = 1 lies at ((1 x 4 + 3) x 6 + 2) x 4 + 1 = 177.
    return v[static_cast<size_t>(((c * ne[2] + t) * ne[1] + h) * ne[0] + w)];
}

TEST(HunyuanVAEBlocks, RearrangementsAndChannelShortcuts) {
    bt::Graph g;
    const std::vector<int64_t> ne{4, 6, 4, 3};
    ggml_tensor* x              = g.input(ne, 1.0);
    const std::vector<float> xs = bt::Graph::read(x);
    for (int ft : {1, 2}) {
        SCOPED_TRACE(ft);
        const int fs   = 2;
        ggml_tensor* y = Hunyuan::space_time_to_channels(&g.rctx, x, ft, fs);
        // The element count is unchanged: for ft = 2, [4, 6, 4, 3] becomes [2, 3, 2, 24], both 288
        // values.
        const std::vector<int64_t> ye{2, 3, 4 / ft, 3 * fs * fs * ft};
        ASSERT_EQ(bt::extents(y), ye);
        const std::vector<float> ys = g.compute(y);
        // One flag ends all seven loops at the first mismatch, so a wrong order is reported once
        // and not for every element.
        bool ok                     = true;
        for (int64_t c = 0; c < 3 && ok; ++c)
            for (int64_t t = 0; t < ye[2] && ok; ++t)
                for (int64_t h = 0; h < 3 && ok; ++h)
                    for (int64_t w = 0; w < 2 && ok; ++w)
                        for (int k = 0; k < ft && ok; ++k)
                            for (int j = 0; j < fs && ok; ++j)
                                for (int i = 0; i < fs && ok; ++i) {
                                    // The source channel varies fastest in the packed channel
                                    // index, then the column, row and frame offsets. For ft = 2, c
                                    // = 1, i = 1, j = 0, k = 1 the packed channel is 1 + 3 x (1 +
                                    // 0 + 4) = 16, read from column 2w + 1, row 2h and frame 2t +
                                    // 1. Weights trained with this order give wrong pictures under
                                    // another one.
                                    ok = at(ys, ye, w, h, t, c + 3 * (i + fs * j + fs * fs * k)) ==
                                         at(xs, ne, w * fs + i, h * fs + j, t * ft + k, c);
                                }
        EXPECT_TRUE(ok);
        EXPECT_EQ(g.compute(Hunyuan::channels_to_space_time(&g.rctx, y, ft, fs)), xs);
        // And the reverse order.
        ggml_tensor* z = Hunyuan::channels_to_space_time(&g.rctx, g.input({2, 3, 2, 8 * ft}, 2.0), ft, fs);
        // Starting from the packed side shows that the two functions undo each other in both
        // orders. bt::fill with the same count and seed supplies the expected values.
        EXPECT_EQ(g.compute(Hunyuan::space_time_to_channels(&g.rctx, z, ft, fs)),
                  bt::fill(2 * 3 * 2 * 8 * ft, 2.0));
    }
    // Group means of consecutive channels; one repeat and groups of one change nothing.
    EXPECT_EQ(Hunyuan::channel_group_mean(&g.rctx, x, 1), x);
    EXPECT_EQ(g.compute(Hunyuan::repeat_channels(&g.rctx, x, 1, 4, 6, 4)), xs);
    ggml_tensor* six            = g.input({2, 2, 1, 6}, 3.0);
    const std::vector<float> sv = bt::Graph::read(six);
    const std::vector<float> m  = g.compute(Hunyuan::channel_group_mean(&g.rctx, six, 3));
    ASSERT_EQ(m.size(), 8u);
    for (int64_t c = 0; c < 2; ++c) {
        for (int64_t p = 0; p < 4; ++p) {
            // Result channel c averages source channels 3c to 3c + 2, so channel 1 takes 3, 4 and
            // 5. Each channel is a plane of 2 x 2 = 4 values.
            const double want = (sv[(3 * c) * 4 + p] + sv[(3 * c + 1) * 4 + p] + sv[(3 * c + 2) * 4 + p]) / 3.0;
            EXPECT_NEAR(m[c * 4 + p], want, 1e-6) << c << " " << p;
        }
    }
    // Each channel repeated in place, not the channel block.
    const std::vector<float> r = g.compute(Hunyuan::repeat_channels(&g.rctx, six, 2, 2, 2, 1));
    ASSERT_EQ(r.size(), 48u);
    for (int64_t c = 0; c < 12; ++c) {
        // Result channel 5 must equal source channel 5 / 2 = 2. Repeating the six channels as a
        // block would put source channel 5 there.
        for (int64_t p = 0; p < 4; ++p) EXPECT_EQ(r[c * 4 + p], sv[(c / 2) * 4 + p]) << c;
    }
}

// The configuration never breaks these; a violation stops the process.
TEST(HunyuanVAEBlocks, SizeInvariants) {
    // The factor is 8 with temporal resampling and 4 without. So 12 channels fail as 12 % 8 = 4;
    // the next line passes that check with 8 % 4 = 0 and fails on 4 x 3 % 8 = 4; the upsampler
    // fails on 3 x 4 % 8 = 4. EXPECT_DEATH runs each statement in a child process and matches the
    // message as a regular expression, hence the escapes.
    EXPECT_DEATH(Hunyuan::Downsample(8, 12, true), "out_channels % factor == 0");
    EXPECT_DEATH(Hunyuan::Downsample(3, 8, false), "factor \\* in_channels % out_channels == 0");
    EXPECT_DEATH(Hunyuan::Upsample(8, 3, false), "out_channels \\* factor % in_channels == 0");
    bt::Graph g;
    ggml_tensor* odd = g.input({3, 4, 2, 2}, 1.0);
    EXPECT_DEATH(Hunyuan::space_time_to_channels(&g.rctx, odd, 1, 2), "x->ne\\[0\\] % factor_s == 0");
    EXPECT_DEATH(Hunyuan::channel_group_mean(&g.rctx, odd, 0), "group_size > 0");
    EXPECT_DEATH(Hunyuan::repeat_channels(&g.rctx, odd, 2, 5, 5, 5), "width \\* height \\* frames");
    Hunyuan::CausalConv3d conv(2, 2, {3, 3, 3});
    conv.init(g.ctx(), {}, "c");
    std::vector<ggml_tensor*> none;
    // An empty list is not the same as a null one: null starts a pass, while a list promises one
    // entry for each caching convolution. Running out of entries means that the passes do not
    // match, and the process stops before it reads past the end.
    Hunyuan::CausalConvCache empty{&none, nullptr, 0};
    EXPECT_DEATH(conv.forward(&g.rctx, odd, &empty), "input != nullptr && input_index < input->size\\(\\)");
}

// ---- The network ---------------------------------------------------------------------------

TEST_F(HunyuanVAETest, CausalCacheEntriesPerLatentFrame) {
    // 35 convolutions of the upsampling path take and leave a two-frame entry per latent frame.
    HunyuanVideoVAEConfig config = tiny();
    Hunyuan::Decoder decoder(config.latent_channels, 3, config.decoder_channels, 2, 16, 4, true);
    bt::Graph g(size_t{256} << 20);
    decoder.init(g.ctx(), {}, "decoder");
    std::vector<ggml_tensor*> first, second, third;
    // Runs the upsampling path by hand, so it takes a 64-channel feature map instead of a latent.
    // One cache object is handed through all blocks in a fixed order, which keeps each convolution
    // on its own entry. The output norm takes no cache.
    auto pass = [&](ggml_tensor* t, Hunyuan::CausalConvCache& cache) {
        for (int l = 0; l < 5; ++l) {
            t = static_cast<Hunyuan::UpBlock&>(*decoder.blocks.at("up." + std::to_string(l))).forward(&g.rctx, t, &cache);
        }
        ggml_tensor* n = static_cast<WAN::RMS_norm&>(*decoder.blocks.at("norm_out")).forward(&g.rctx, t);
        return static_cast<Hunyuan::CausalConv3d&>(*decoder.blocks.at("conv_out")).forward(&g.rctx, n, &cache);
    };
    Hunyuan::CausalConvCache c0{nullptr, &first, 0};
    EXPECT_EQ(bt::extents(pass(g.input({1, 1, 1, 64}, 1.0), c0)), dims({16, 16, 1, 3}));
    ASSERT_EQ(first.size(), 35u);
    for (ggml_tensor* e : first) EXPECT_EQ(e->ne[2], 2);
    EXPECT_EQ(first.front()->ne[3], 64);  // up.0 block.0 conv1
    EXPECT_EQ(first.back()->ne[3], 8);    // conv_out
    Hunyuan::CausalConvCache c1{&first, &second, 0};
    // The first latent frame gave one picture; a later one gives four, because both temporal
    // doublings now apply in full.
    EXPECT_EQ(bt::extents(pass(g.input({1, 1, 1, 64}, 2.0), c1)), dims({16, 16, 4, 3}));
    // The index has reached the end of the list: every entry left by the first pass was read once.
    EXPECT_EQ(c1.input_index, 35u);
    EXPECT_EQ(second.size(), 35u);
    // Equal shapes, entry by entry, let the lists be passed on from one latent frame to the next
    // for a clip of any length.
    for (size_t i = 0; i < 35; ++i) EXPECT_EQ(bt::extents(second[i]), bt::extents(first[i])) << i;
}

TEST_F(HunyuanVAETest, FramesAndSizes) {
    FilledHunyuan hy(backend.get(), with_encoder());
    HunyuanVideoVAERunner& vae = *hy.vae;
    ASSERT_FALSE(vae.decode_only);
    // Clips of 1, 5 and 9 frames give 1, 2 and 3 latent frames; a picture one latent picture.
    for (const auto& [t, want] : std::vector<std::pair<int64_t, int64_t>>{{1, 1}, {5, 2}, {9, 3}}) {
        SCOPED_TRACE(t);
        // Encoding gives 1 + (t - 1) / 4 latent frames, so 9 give 3, and divides the sides by 16,
        // so 16 x 32 gives 1 x 2.
        EXPECT_EQ(vae._compute(2, filled({16, 32, t, 3, 1}, 1.0), false).shape(), dims({1, 2, want, 2, 1}));
    }
    // A four-dimensional input is a picture, and its result has no frame axis either.
    EXPECT_EQ(vae._compute(2, filled({16, 16, 3, 1}, 1.0), false).shape(), dims({1, 1, 2, 1}));
    EXPECT_EQ(vae._compute(2, filled({1, 1, 2, 1}, 1.0), true).shape(), dims({16, 16, 3, 1}));
    // 1, 2 and 21 latent frames give 1, 5 and 81 frames.
    for (const auto& [t, want] : std::vector<std::pair<int64_t, int64_t>>{{1, 1}, {2, 5}, {21, 81}}) {
        SCOPED_TRACE(t);
        // Decoding gives 1 + 4 x (t - 1) frames, so 21 latent frames give 81.
        EXPECT_EQ(vae._compute(2, filled({1, 1, t, 2, 1}, 2.0), true).shape(), dims({16, 16, want, 3, 1}));
    }
    // The longest clips fit the graph on the frame-by-frame route too.
    vae.conv3d_direct = false;
    // The 241 frames give 1 + 240 / 4 = 61 latent frames. Running out of graph nodes would show
    // here, since this route splits convolutions into groups of frames.
    EXPECT_EQ(vae._compute(2, filled({16, 16, 241, 3, 1}, 1.0), false).shape(), dims({1, 1, 61, 2, 1}));
    EXPECT_EQ(vae._compute(2, filled({1, 1, 21, 2, 1}, 2.0), true).shape(), dims({16, 16, 81, 3, 1}));
    vae.conv3d_direct = true;
    // A latent frame decoded alone is the first of its pass and yields one frame.
    EXPECT_EQ(vae._compute(2, sd::ops::slice(filled({1, 1, 3, 2, 1}, 3.0), 2, 1, 2), true).shape(),
              dims({16, 16, 1, 3, 1}));
    // Temporal tiles through the interface (windows of 4 latent frames, one shared).
    sd_tiling_params_t temporal{};
    temporal.temporal             = true;
    // Seven latent frames split into windows 0 to 3 and 3 to 6. Each decodes to 1 + 4 x 3 = 13
    // frames with one in common, so the joined clip has 13 + 13 - 1 = 25, the same as 1 + 4 x 6
    // without tiles.
    const sd::Tensor<float> tiled = vae.decode(2, filled({1, 1, 7, 2, 1}, 4.0), temporal);
    EXPECT_EQ(tiled.shape(), dims({16, 16, 25, 3, 1}));
}

TEST_F(HunyuanVAETest, TinyNetworkAgainstTorch) {
    FilledHunyuan hy(backend.get(), with_encoder());
    HunyuanVideoVAERunner& vae = *hy.vae;
    const sd::Tensor<float> z  = vae._compute(2, filled({32, 32, 9, 3, 1}, 1.0), false);
    ASSERT_EQ(z.shape(), dims({2, 2, 3, 2, 1}));
    wan_test::expect_close(z, kGolden, "tiny_encode_clip", 1e-5f);
    // The picture is passed as a clip of one frame here, while the decoding below leaves the frame
    // axis out; both forms have to reach the reference values.
    const sd::Tensor<float> p = vae._compute(2, filled({16, 16, 1, 3, 1}, 3.0), false);
    wan_test::expect_close(p, kGolden, "tiny_encode_picture", 1e-5f);
    const sd::Tensor<float> clip = vae._compute(2, filled({2, 2, 3, 2, 1}, 2.0), true);
    ASSERT_EQ(clip.shape(), dims({32, 32, 9, 3, 1}));
    wan_test::expect_close(clip, kGolden, "tiny_decode_clip", 1e-5f);
    const sd::Tensor<float> picture = vae._compute(2, filled({1, 1, 2, 1}, 4.0), true);
    ASSERT_EQ(picture.shape(), dims({16, 16, 3, 1}));
    wan_test::expect_close(picture, kGolden, "tiny_decode_picture", 1e-5f);
    // The default route convolves frame by frame with 16-bit column expansions.
    vae.conv3d_direct = false;
    // The inputs and reference arrays are those used above; only the tolerance is wider, 1e-2
    // instead of 1e-5, to allow for the rounding of 16-bit values.
    wan_test::expect_close(vae._compute(2, filled({32, 32, 9, 3, 1}, 1.0), false), kGolden, "tiny_encode_clip", 1e-2f);
    wan_test::expect_close(vae._compute(2, filled({2, 2, 3, 2, 1}, 2.0), true), kGolden, "tiny_decode_clip", 1e-2f);
}

TEST_F(HunyuanVAETest, LatentIgnoresTheSecondHalfOfTheOutputConvolution) {
    FilledHunyuan hy(backend.get(), with_encoder());
    const sd::Tensor<float> clip = filled({16, 16, 5, 3, 1}, 1.0);
    const sd::Tensor<float> z    = hy.vae->_compute(2, clip, false);
    // conv_out [3, 3, 3, in·out] holds output channel o at [o·in·27, (o + 1)·in·27): overwrite the
    // weights and biases of channels 2 and 3.
    ggml_tensor* w     = hy.tensors.at(kPrefix + ".encoder.conv_out.conv.weight");
    ggml_tensor* b     = hy.tensors.at(kPrefix + ".encoder.conv_out.conv.bias");
    // Output channels are the slowest part of the kernel's last axis, so channels 2 and 3 of the
    // four are exactly the second half of the weights.
    const int64_t half = ggml_nelements(w) / 2;
    const std::vector<ggml_fp16_t> noise(static_cast<size_t>(half), ggml_fp32_to_fp16(3.0f));
    // Offsets and sizes are in bytes of the stored type: the kernel is 16-bit, so the noise is
    // converted first, while the bias is 32-bit and its channel 2 starts at 2 x sizeof(float).
    ggml_backend_tensor_set(w, noise.data(), half * sizeof(ggml_fp16_t), noise.size() * sizeof(ggml_fp16_t));
    const std::vector<float> bias{5.0f, -5.0f};
    ggml_backend_tensor_set(b, bias.data(), 2 * sizeof(float), bias.size() * sizeof(float));
    // The comparison is exact, since even a small influence of the overwritten channels would
    // change some value.
    EXPECT_EQ(hy.vae->_compute(2, clip, false).values(), z.values());
}

TEST_F(HunyuanVAETest, RequestsOutsideTheNetworkAreRefused) {
    FilledHunyuan hy(backend.get(), with_encoder());
    // A request and the text its refusal must contain. The text may be just the start of the
    // logged line, as in the row with 3 frames, which leaves out the rule in brackets.
    struct Bad {
        sd::Tensor<float> input;
        bool decode;
        const char* message;
    } bad[] = {
        {filled({16, 16, 3, 2}, 1.0), false, "hunyuan_video_vae: videos are processed one at a time, got a batch of 2"},
        {filled({16, 16, 4, 1}, 1.0), false, "hunyuan_video_vae: expected 3 channels, got 4"},
        {filled({1, 1, 16, 1}, 1.0), true, "hunyuan_video_vae: expected 2 channels, got 16"},
        {filled({24, 16, 3, 1}, 1.0), false,
         "hunyuan_video_vae: cannot encode 1 frames of 24x16 pixels (sides must be multiples of 16, frames 4 k + 1)"},
        {filled({16, 16, 3, 3, 1}, 1.0), false, "hunyuan_video_vae: cannot encode 3 frames of 16x16 pixels"},
        {filled({16, 16, 3}, 1.0), false, "hunyuan_video_vae: expected pictures [W, H, C, N] or videos [W, H, T, C, N]"},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.message);
        // A new capture for each row makes the count start at zero, so the check means exactly one
        // error per refused request. The refusal itself is an empty tensor, not an exception.
        LogCapture log;
        EXPECT_TRUE(hy.vae->_compute(2, b.input, b.decode).empty());
        EXPECT_EQ(log.count(b.message, SD_LOG_ERROR), 1);
    }
}

// A filled network written in the file's own names and shapes (5-D kernels), with or without the encoder.
void write_model_file(ggml_backend_t backend, const std::string& path, bool encoder) {
    // The source always has an encoder, also for the decoder-only file, so the decoder weights are
    // made the same way for both files and one reference array serves both.
    FilledHunyuan source(backend, with_encoder());
    // The copies keep their data in this context, and infos holds pointers to them, so it has to
    // live until the file is written.
    bt::CtxHolder holder(false, size_t{64} << 20);
    std::vector<TensorWriteInfo> infos;
    for (const auto& [name, t] : source.tensors) {
        if (!encoder && name.rfind(kPrefix + ".decoder.", 0) != 0) continue;
        ggml_tensor* copy = ggml_dup_tensor(holder.ctx, t);
        ggml_set_name(copy, name.c_str());
        // Source weights live in a backend buffer, so they are fetched into host memory through
        // the backend interface and not read by pointer.
        ggml_backend_tensor_get(t, copy->data, 0, ggml_nbytes(t));
        TensorWriteInfo info;
        info.tensor = copy;
        // The 16-bit type is what marks convolution kernels here; tensors of other types keep
        // their own dimensions.
        if (t->type == GGML_TYPE_F16) {
            // [kw, kh, kt, in·out] as PyTorch's (out, in, kt, kh, kw).
            const int64_t out_ch = source.tensors.at(name.substr(0, name.size() - 6) + "bias")->ne[0];
            info.n_dims          = 5;
            info.ne[0] = t->ne[0], info.ne[1] = t->ne[1], info.ne[2] = t->ne[2];
            // The bias has one value for each output channel, and its name is found by replacing
            // the last six letters, "weight". A [3, 3, 3, 24] kernel with 8 biases is written as
            // [3, 3, 3, 3, 8], in ggml's order with the fastest axis first.
            info.ne[3] = t->ne[3] / out_ch, info.ne[4] = out_ch;
        } else {
            info.n_dims = ggml_n_dims(t);
            for (int i = 0; i < 4; ++i) info.ne[i] = t->ne[i];
        }
        infos.push_back(info);
    }
    ASSERT_TRUE(write_safetensors_file(path, infos));
}

TEST_F(HunyuanVAETest, ModelFilesWithAndWithoutTheEncoder) {
    for (bool encoder : {true, false}) {
        SCOPED_TRACE(encoder ? "with the encoder" : "decoder only");
        const std::string path = (sd_test::process_dir() / "hunyuan_vae.safetensors").string();
        write_model_file(backend.get(), path, encoder);
        ModelLoader loader;
        // The header has to be read before the runner is built, because the runner takes its
        // decision about the encoder from this catalogue.
        ASSERT_TRUE(loader.init_from_file(path));
        auto manager = std::make_shared<graph_test::RecordingManager>();
        HunyuanVideoVAERunner vae(backend.get(), loader.tensor_storage_map, kPrefix, false, VERSION_HUNYUAN_VIDEO,
                                  tiny(), manager);
        vae.conv3d_direct = true;
        EXPECT_EQ(vae.decode_only, !encoder);
        std::map<std::string, ggml_tensor*> tensors;
        vae.get_param_tensors(tensors);
        EXPECT_EQ(tensors.size(), loader.tensor_storage_map.size());
        // The parameters get memory first, then the file's values, and both must happen before the
        // first _compute.
        ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(vae.params_ctx, backend.get());
        ASSERT_TRUE(loader.load_tensors(tensors));
        // The weights were loaded directly and not by the manager, so each tensor is registered by
        // hand.
        for (const auto& [name, t] : tensors) manager->registered.insert(t);
        wan_test::expect_close(vae._compute(2, filled({1, 1, 2, 1}, 4.0), true), kGolden, "tiny_decode_picture", 1e-5f);
        LogCapture log;
        if (encoder) {
            wan_test::expect_close(vae._compute(2, filled({16, 16, 3, 1}, 3.0), false), kGolden, "tiny_encode_picture",
                                   1e-5f);
        } else {
            // Every encode logs the missing weights and gives nothing.
            sd_tiling_params_t tiling{};
            // Encoding through the interface logs two errors, the missing weights and the failed
            // compute, while the direct _compute below logs just the first. That explains the
            // counts of 2 and 1.
            EXPECT_TRUE(vae.encode(2, filled({16, 16, 3, 1}, 0.5), tiling).empty());
            EXPECT_TRUE(vae._compute(2, filled({16, 16, 5, 3, 1}, 0.5), false).empty());
            EXPECT_EQ(log.count("Hunyuan Video VAE encoder weights are not available", SD_LOG_ERROR), 2);
            EXPECT_EQ(log.count("vae encode compute failed", SD_LOG_ERROR), 1);
        }
        // The runner is ended before its weight buffer is released, and the file is removed so
        // that the next turn writes the same path afresh.
        vae.runner_end();
        ggml_backend_buffer_free(buffer);
        std::filesystem::remove(path);
    }
}

TEST_F(HunyuanVAETest, LatentScaleRoundTrip) {
    // Scaling needs no weights, so an empty catalogue and a decoder-only runner are enough.
    HunyuanVideoVAERunner vae(backend.get(), String2TensorStorage{}, kPrefix, true, VERSION_HUNYUAN_VIDEO, tiny(),
                              nullptr);
    // The shapes have 32 channels although the narrow network has 2: the scale is one factor for
    // all values and does not depend on the channel count. Clip and picture layouts are both
    // covered.
    for (const std::vector<int64_t>& shape : {dims({2, 3, 2, 32, 1}), dims({2, 2, 32, 1})}) {
        const sd::Tensor<float> x = filled(shape, 1.0);
        const std::vector<float> before = x.values();
        const sd::Tensor<float> d = vae.vae_to_diffusion_latents(x);
        ASSERT_EQ(d.shape(), x.shape());
        // One multiplication by the same constant is reproducible, so equality is exact. The way
        // back rounds a second time and gets a relative tolerance of 2e-7, with a tiny absolute
        // part for values near zero.
        for (size_t i = 0; i < before.size(); ++i) ASSERT_EQ(d[i], before[i] * 1.03682f) << i;
        const sd::Tensor<float> back = vae.diffusion_to_vae_latents(d);
        for (size_t i = 0; i < before.size(); ++i) {
            ASSERT_NEAR(back[i], before[i], 2e-7f * std::fabs(before[i]) + 1e-12f) << i;
        }
        EXPECT_EQ(x.values(), before);  // the input is left as it was
        // The moments pass through unchanged and nothing is sampled, which is why a null second
        // argument is enough.
        EXPECT_EQ(vae.moments_to_latents(x, nullptr).values(), before);
    }
}

}  // namespace hunyuan_vae_test
