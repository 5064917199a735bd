// The DiT embedders against the PyTorch reference (tools/gen_mmdit_goldens.py): 2-D patch
// embedding with and without padding, the 3-D per-axis and uniform forms, the timestep and
// vector embedders; their token counts and layer widths for every constructor switch, and the
// F32 weights of the embedder projections whatever the file stores.
#include <gtest/gtest.h>

#include "model/common/dit_embedders.h"
#include "support/block_test_util.h"
#include "support/dit_fixture.h"

namespace {

// Handed to every init_scaled call in these tests. The goldens depend on the weights it produces,
// so a new value needs new goldens.
constexpr float kScale = 0.25f;

// Reads the table on first use and keeps it for the rest of the run, so the returned references
// stay valid. An unknown name is recorded as a failure without stopping the test, since gtest's
// fatal macros cannot be used in a function that returns a value.
const std::vector<float>& golden(const std::string& name) {
    static const auto table = load_golden_records<float>("mmdit/blocks_golden.txt");
    auto it = table.find(name);
    if (it == table.end()) {
        ADD_FAILURE() << "no golden " << name;
        // Static because it is returned by reference; a plain local would be gone by the time the
        // caller reads it.
        static const std::vector<float> empty;
        return empty;
    }
    return it->second;
}

// Set in the constructor so that the switches are in place before any layer's forward reads them.
struct EmbedGraph : bt::Graph {
    EmbedGraph() {
        rctx.conv2d_direct = true;  // F32 convolutions, as the reference computes
        rctx.conv3d_direct = true;
    }
};

TEST(DitEmbeddersTest, PatchEmbedMatchesTorch) {
    EmbedGraph g;
    PatchEmbed pe(2, 4, 8);
    dit_test::init_scaled(g, pe, "pe2", kScale);
    ggml_tensor* x   = g.input({5, 7, 4, 1}, 1.0);
    ggml_tensor* out = pe.forward(&g.rctx, x);
    EXPECT_EQ(bt::extents(out), (std::vector<int64_t>{8, 12}));  // padded to 6 x 8: 3 x 4 tokens
    bt::expect_near_all(g.compute(out), golden("patch2d_pad"), 1e-4f, "2-D, padded");

    // The flag is read on each forward, so the same layer and weights serve again. Unpadded, 5 x 7
    // holds 2 x 3 whole patches: 6 tokens.
    pe.pad_to_patch = false;
    out             = pe.forward(&g.rctx, x);
    EXPECT_EQ(bt::extents(out), (std::vector<int64_t>{8, 6}));  // the incomplete patches are dropped
    bt::expect_near_all(g.compute(out), golden("patch2d_nopad"), 1e-4f, "2-D, not padded");

    // Patches of 1 x 2 x 2 in time, height and width, over 3 channels. The input's last extent is
    // channels · batch = 3 · 2, and the layer recovers the batch of 2 from it. Each video gives 3
    // · 2 · 3 = 18 tokens.
    PatchEmbed axes(1, 2, 2, 3, 8, true, true, true);
    dit_test::init_scaled(g, axes, "pe3", kScale);
    out = axes.forward(&g.rctx, g.input({6, 4, 3, 3 * 2}, 2.0));
    EXPECT_EQ(bt::extents(out), (std::vector<int64_t>{8, 18, 2}));
    bt::expect_near_all(g.compute(out), golden("patch3d_axes"), 1e-4f, "3-D per axis");

    // One patch size for all three axes, time included. The padded 4 x 6 x 4 volume gives 2 · 3 ·
    // 2 = 12 tokens.
    PatchEmbed uniform(2, 2, 8, true, true, true, true);
    EXPECT_EQ(uniform.patch_t, 2);
    dit_test::init_scaled(g, uniform, "pe3u", kScale);
    out = uniform.forward(&g.rctx, g.input({4, 5, 3, 2}, 3.0));
    EXPECT_EQ(bt::extents(out), (std::vector<int64_t>{8, 12}));  // padded to 4 x 6 x 4
    bt::expect_near_all(g.compute(out), golden("patch3d_uniform_pad"), 1e-4f, "3-D uniform, padded");
}

// Shapes are known as soon as the graph is built, so nothing is computed and realistic sizes cost
// only tensor headers.
TEST(DitEmbeddersTest, PatchEmbedShapes) {
    bt::CtxHolder h(true, size_t{16} << 20);
    GGMLRunnerContext rctx;
    rctx.ctx = h.ctx;
    struct Row {
        std::vector<int64_t> in;
        bool pad, three_d, flatten;
        std::vector<int64_t> want;
    };
    // 33 x 47 is padded to 34 x 48, or 17 · 24 = 408 tokens, the same as an input of that size
    // without padding. Unpadded it gives 16 · 23 = 368. Without flattening the grid and the batch
    // keep their own axes.
    const Row rows[] = {
        {{33, 47, 16, 1}, true, false, true, {64, 408, 1, 1}},
        {{34, 48, 16, 1}, false, false, true, {64, 408, 1, 1}},
        {{33, 47, 16, 1}, false, false, true, {64, 368, 1, 1}},
        {{33, 47, 16, 2}, true, false, false, {17, 24, 64, 2}},
    };
    for (const auto& r : rows) {
        // The constructor takes flatten, pad and three_d in that order, unlike the fields of Row.
        // All are bool, so a mix-up would compile.
        PatchEmbed pe(2, 16, 64, true, r.flatten, r.pad, r.three_d);
        pe.init(h.ctx, {}, "pe");
        ggml_tensor* x = ggml_new_tensor(h.ctx, GGML_TYPE_F32, 4, r.in.data());
        ggml_tensor* y = pe.forward(&rctx, x);
        // All four extents are read, trailing ones included, which is why the expected shapes are
        // written out to four.
        EXPECT_EQ(std::vector<int64_t>(y->ne, y->ne + 4), r.want) << r.in[0] << "x" << r.in[1];
    }
    PatchEmbed axes(1, 2, 2, 16, 32, true, true, true);
    axes.init(h.ctx, {}, "pe");
    // 64 x 64 with 9 frames and 16 channels; a time patch of 1 keeps every frame, so there are 32
    // · 32 · 9 = 9216 tokens.
    ggml_tensor* video = ggml_new_tensor_4d(h.ctx, GGML_TYPE_F32, 64, 64, 9, 16);
    ggml_tensor* y     = axes.forward(&rctx, video);
    EXPECT_EQ(std::vector<int64_t>(y->ne, y->ne + 4), (std::vector<int64_t>{32, 32 * 32 * 9, 1, 1}));
    PatchEmbed no_bias(2, 16, 64, false);
    no_bias.init(h.ctx, {}, "pe");
    EXPECT_FALSE(no_bias.blocks.at("proj")->params.count("bias"));
    EXPECT_EQ(bt::extents(no_bias.blocks.at("proj")->params.at("weight")), (std::vector<int64_t>{2, 2, 16, 64}));
}

TEST(DitEmbeddersTest, TimestepAndVectorEmbeddersMatchTorch) {
    bt::Graph g;
    TimestepEmbedder te(24, 256, 8);
    dit_test::init_scaled(g, te, "te", kScale);
    ggml_tensor* t = g.new_tensor(GGML_TYPE_F32, {3});
    // One value is fractional, so an embedder that rounded timesteps to integers would miss the
    // golden.
    bt::Graph::set(t, {1.0f, 500.5f, 999.0f});
    ggml_tensor* out = te.forward(&g.rctx, t);
    EXPECT_EQ(bt::extents(out), (std::vector<int64_t>{8, 3}));
    bt::expect_near_all(g.compute(out), golden("timestep"), 1e-4f, "timestep");

    VectorEmbedder ve(12, 20);
    dit_test::init_scaled(g, ve, "ve", kScale);
    out = ve.forward(&g.rctx, g.input({12, 2}, 4.0));
    EXPECT_EQ(bt::extents(out), (std::vector<int64_t>{20, 2}));
    bt::expect_near_all(g.compute(out), golden("vector"), 1e-4f, "vector");
}

TEST(DitEmbeddersTest, EmbedderWidthsAndF32Weights) {
    struct Row {
        int64_t hidden, out;
        std::vector<int64_t> want_mlp2;
    };
    // An output width of zero or less means the hidden width, so 0 and -5 both give {64, 64}. A
    // positive one is used as given. The first layer's input is the frequency size of 256 in each
    // row.
    const Row rows[] = {{64, 0, {64, 64}}, {64, -5, {64, 64}}, {1024, 256, {1024, 256}}};
    for (const auto& r : rows) {
        bt::CtxHolder h;
        TimestepEmbedder te(r.hidden, 256, r.out);
        te.init(h.ctx, {}, "te");
        EXPECT_EQ(bt::extents(te.blocks.at("mlp.2")->params.at("weight")), r.want_mlp2) << r.out;
        EXPECT_EQ(bt::extents(te.blocks.at("mlp.0")->params.at("weight")), (std::vector<int64_t>{256, r.hidden}));
    }
    // Stored as F16 or Q8_0: the graph weights stay F32.
    for (ggml_type stored : {GGML_TYPE_F16, GGML_TYPE_Q8_0}) {
        bt::CtxHolder h;
        String2TensorStorage map;
        for (const char* name : {"te.mlp.0.weight", "te.mlp.2.weight", "ve.mlp.0.weight", "ve.mlp.2.weight"}) {
            // A width of 256 is a whole number of Q8_0 blocks, 256 / 32 = 8, so the F32 expected
            // below cannot come from the fallback for widths that do not divide.
            map[name] = bt::storage_entry(name, stored, {256, 256});
        }
        TimestepEmbedder te(256, 256, 0);
        VectorEmbedder ve(256, 256);
        te.init(h.ctx, map, "te");
        ve.init(h.ctx, map, "ve");
        // The casts are needed because the list must have a single element type, and the two
        // embedders are different classes.
        for (GGMLBlock* b : {static_cast<GGMLBlock*>(&te), static_cast<GGMLBlock*>(&ve)}) {
            for (const char* child : {"mlp.0", "mlp.2"}) {
                EXPECT_EQ(b->blocks.at(child)->params.at("weight")->type, GGML_TYPE_F32) << ggml_type_name(stored);
            }
        }
    }
}

}  // namespace
