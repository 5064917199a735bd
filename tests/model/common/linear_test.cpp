// The linear block: refused catalogue entries, and float, scaled, quantised, int8 and FP8 weights
// against PyTorch goldens.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/block_test_util.h"
#include "ggml-backend.h"
#include "model/common/linear.h"

namespace {

using bt::CtxHolder;
using bt::extents;
using bt::Graph;

TEST(BlockTree, LinearRefusesBrokenInt8AndScaleTensors) {
    struct Case {
        const char* what;
        ggml_type type;
        bool int8;
        int64_t scale_n;  // 0: no weight_scale
        bool convrot;
        int group;
    };
    // The layer is 64 inputs by 4 outputs, so a matching weight_scale has 4 elements. Both refused
    // rotation groups carry otherwise valid int8 settings, so the group size alone must cause the
    // refusal.
    const Case cases[] = {
        {"scale of 3 elements", GGML_TYPE_F16, false, 3, false, 0},
        {"int8 flag on an F16 weight", GGML_TYPE_F16, true, 4, false, 0},
        {"int8 without weight_scale", GGML_TYPE_I8, true, 0, false, 0},
        {"I8 weight without the int8 flag nor a weight_scale", GGML_TYPE_I8, false, 0, false, 0},
        {"rotation group 8", GGML_TYPE_I8, true, 4, true, 8},
        {"rotation group 1024", GGML_TYPE_I8, true, 4, true, 1024},
    };
    for (const Case& c : cases) {
        CtxHolder h;
        String2TensorStorage storage;
        TensorStorage w       = bt::storage_entry("l.weight", c.type, {64, 4});
        w.is_int8_tensorwise  = c.int8;
        w.convrot             = c.convrot;
        w.convrot_group_size  = c.group;
        storage["l.weight"]   = w;
        // A scale_n of 0 leaves the entry out of the catalogue altogether, instead of adding an
        // empty one.
        if (c.scale_n > 0) storage["l.weight_scale"] = bt::storage_entry("l.weight_scale", GGML_TYPE_F32, {c.scale_n});
        Linear l(64, 4);
        // The refusal has to come from init, before a graph is built on the wrong tensors.
        EXPECT_THROW(l.init(h.ctx, storage, "l"), std::runtime_error) << c.what;
    }
    // The counterpart that must load: the same int8 entry with group 16. It shows that the
    // refusals above come from the altered property and not from the int8 setup itself.
    CtxHolder h;
    String2TensorStorage storage;
    TensorStorage w       = bt::storage_entry("l.weight", GGML_TYPE_I8, {64, 4});
    w.is_int8_tensorwise  = true;
    w.convrot             = true;
    w.convrot_group_size  = 16;
    storage["l.weight"]   = w;
    storage["l.weight_scale"] = bt::storage_entry("l.weight_scale", GGML_TYPE_F32, {4});
    Linear l(64, 4);
    l.init(h.ctx, storage, "l");
    EXPECT_TRUE(l.has_weight_scale);
    EXPECT_TRUE(l.convrot);
    EXPECT_EQ(l.convrot_group_size, 16);
}

TEST(LinearBlock, FloatScaleTricksAndWeightScales) {
    // The four combinations of block scale and context override share one golden, because a scale
    // is applied to the input and undone after the product.
    for (float scale : {1.0f, 1.0f / 128.0f}) {
        for (float override_scale : {0.0f, 0.25f}) {
            Graph g;
            Linear l(8, 5, true, false, false, scale);
            g.init_block(l, "lin");
            g.rctx.linear_scale_override = override_scale;
            ggml_tensor* y = l.forward(&g.rctx, g.input({8, 3, 2}, 1.0));
            bt::expect_near_all(g.compute(y), bt::golden("linear"), 1e-5f, "linear");
        }
    }
    {
        Graph g;
        String2TensorStorage storage;
        // Five elements for five outputs: one factor per weight row. The weight itself has no
        // catalogue entry here.
        storage["lin.weight_scale"] = bt::storage_entry("lin.weight_scale", GGML_TYPE_F32, {5});
        Linear l(8, 5);
        g.init_block(l, "lin", storage);
        ggml_tensor* y = l.forward(&g.rctx, g.input({8, 3, 2}, 1.0));
        bt::expect_near_all(g.compute(y), bt::golden("linear_ws_rows"), 1e-5f, "per-row weight scale");
    }
    {
        Graph g;
        String2TensorStorage storage;
        // A single element scales the whole weight. The prefix differs from the block above, so
        // the seeds differ too and a separate golden is needed.
        storage["lin1.weight_scale"] = bt::storage_entry("lin1.weight_scale", GGML_TYPE_F32, {1});
        Linear l(8, 5);
        g.init_block(l, "lin1", storage);
        ggml_tensor* y = l.forward(&g.rctx, g.input({8, 3, 2}, 1.0));
        bt::expect_near_all(g.compute(y), bt::golden("linear_ws_one"), 1e-5f, "one weight scale");
    }
}

TEST(LinearBlock, QuantisedWeight) {
    Graph g;
    String2TensorStorage storage;
    // Q8_0 packs 32 values per block along the first extent, so the input width must be a multiple
    // of 32; 64 gives two blocks per row.
    storage["q8.weight"] = bt::storage_entry("q8.weight", GGML_TYPE_Q8_0, {64, 4});
    Linear l(64, 4, false);
    g.init_block(l, "q8", storage);
    // The type has to come from the catalogue entry; a float weight would meet the loose tolerance
    // below without testing anything quantised.
    EXPECT_EQ(l.params["weight"]->type, GGML_TYPE_Q8_0);
    ggml_tensor* y = l.forward(&g.rctx, g.input({64, 3}, 2.0));
    bt::expect_near_all(g.compute(y), bt::golden("linear_q8"), 2e-2f, "Q8_0 linear");
}

TEST(LinearBlock, ManySlicesAreFlattened) {
    CtxHolder h;
    GGMLRunnerContext rctx;
    rctx.ctx = h.ctx;
    Linear l(8, 3, true);
    l.init(h.ctx, {}, "l");
    // 32 * 33 = 1056 slices are flattened for the product, while the 32 * 32 = 1024 of the second
    // call are not, so the limit lies between the two.
    ggml_tensor* x = ggml_new_tensor_4d(h.ctx, GGML_TYPE_F32, 8, 2, 32, 33);
    ggml_tensor* y = l.forward(&rctx, x);
    // The flattening must be undone: just the first extent changes, from 8 to 3.
    EXPECT_EQ(extents(y), (std::vector<int64_t>{3, 2, 32, 33}));
    EXPECT_TRUE(bt::graph_has_op(h.ctx, y, GGML_OP_RESHAPE));
    ggml_tensor* small = l.forward(&rctx, ggml_new_tensor_4d(h.ctx, GGML_TYPE_F32, 8, 2, 32, 32));
    EXPECT_FALSE(bt::graph_has_op(h.ctx, small, GGML_OP_RESHAPE));
    EXPECT_FALSE(bt::graph_has_op(h.ctx, small, GGML_OP_SCALE));
}

// Builds the catalogue for a 64 by 4 int8 weight with one scale per output. The group size is 16
// with rotation and 0 without, so both fields must change together.
String2TensorStorage int8_storage(const std::string& prefix, bool convrot) {
    String2TensorStorage storage;
    TensorStorage w          = bt::storage_entry(prefix + ".weight", GGML_TYPE_I8, {64, 4});
    w.is_int8_tensorwise     = true;
    w.convrot                = convrot;
    w.convrot_group_size     = convrot ? 16 : 0;
    storage[prefix + ".weight"]       = w;
    storage[prefix + ".weight_scale"] = bt::storage_entry(prefix + ".weight_scale", GGML_TYPE_F32, {4});
    return storage;
}

TEST(LinearBlock, Int8InputQuantisedOncePerGraph) {
    CtxHolder h(true, size_t{8} << 20);
    GGMLRunnerContext rctx;
    rctx.ctx = h.ctx;
    String2TensorStorage storage = int8_storage("q", true);
    Linear l(64, 4);
    l.init(h.ctx, storage, "q");
    ggml_tensor* x = ggml_new_tensor_2d(h.ctx, GGML_TYPE_F32, 64, 3);
    ggml_tensor* a = l.forward(&rctx, x);
    ggml_tensor* b = l.forward(&rctx, x);
    ggml_tensor* c = l.forward(&rctx, x);
    // Adding the three results puts them into one graph, so the count below sees the nodes of the
    // three calls at once.
    ggml_tensor* sum = ggml_add(h.ctx, ggml_add(h.ctx, a, b), c);
    // Calls with the same input tensor and the same context share one quantised input. Three nodes
    // here would mean repeated work for layers fed by one tensor.
    EXPECT_EQ(bt::graph_count_op(h.ctx, sum, GGML_OP_QUANTIZE_I8_CONVROT), 1);
    // The rotation group travels in the third op parameter, the slot that is also read from the
    // scaled product below.
    EXPECT_EQ(a->op_params[2], 16);

    // A second context, so nothing remembered for x in the first one can be reused under a
    // different scale.
    GGMLRunnerContext scaled;
    scaled.ctx                   = h.ctx;
    scaled.linear_scale_override = 0.5f;
    ggml_tensor* y               = l.forward(&scaled, x);
    // With a scale in force there is no separate quantise node; the product takes its input
    // directly.
    EXPECT_EQ(bt::graph_count_op(h.ctx, y, GGML_OP_QUANTIZE_I8_CONVROT), 0);
    // Guards the loop: without a matching product its checks would not run and the test would pass
    // empty.
    bool found = false;
    ggml_cgraph* gf = ggml_new_graph(h.ctx);
    ggml_build_forward_expand(gf, y);
    for (int i = 0; i < ggml_graph_n_nodes(gf); ++i) {
        ggml_tensor* n = ggml_graph_node(gf, i);
        if (n->op == GGML_OP_MUL_MAT && n->src[0]->type == GGML_TYPE_I8) {
            found = true;
            // The group size must still reach the product. The bias must not be fused into it:
            // undoing a scale of 0.5 doubles the result, and a fused bias would be doubled too.
            EXPECT_EQ(n->op_params[2], 16);
            EXPECT_EQ(n->src[3], nullptr);  // the bias is added after the scale is undone
        }
    }
    EXPECT_TRUE(found);
}

TEST(LinearBlock, Int8Values) {
    for (bool convrot : {false, true}) {
        Graph g;
        String2TensorStorage storage = int8_storage("q", convrot);
        Linear l(64, 4);
        // Uses init instead of init_block, because the weight, scale and bias are written by hand
        // below.
        l.init(g.ctx(), storage, "q");
        const auto wf = bt::fill(64 * 4, bt::name_seed("q.weight"));
        // Maps a fill value to int8 by rounding 127 times the value: 0.5 gives 63.5 and then 64.
        // The fill must stay within -1 to 1, or the cast would leave the int8 range.
        for (int i = 0; i < 64 * 4; ++i) static_cast<int8_t*>(l.params["weight"]->data)[i] = (int8_t)std::nearbyint(wf[i] * 127.0f);
        auto sf = bt::fill(4, bt::name_seed("q.weight_scale"));
        // Makes the scales strictly positive, at least 0.001: a fill value of -0.5 becomes 0.006.
        for (auto& s : sf) s = std::fabs(s) * 0.01f + 0.001f;
        Graph::set(l.params["weight_scale"], sf);
        Graph::set(l.params["bias"], bt::fill(4, bt::name_seed("q.bias")));
        ggml_tensor* y = l.forward(&g.rctx, g.input({64, 3}, 2.0));
        ggml_cgraph* gf = ggml_new_graph(g.ctx());
        ggml_build_forward_expand(gf, y);
        // the int8 kernels have a portable path: every node must run on the CPU
        for (int i = 0; i < ggml_graph_n_nodes(gf); ++i) {
            ASSERT_TRUE(ggml_backend_supports_op(g.backend(), ggml_graph_node(gf, i))) << ggml_op_desc(ggml_graph_node(gf, i));
        }
        bt::expect_near_all(g.compute(y), bt::golden(convrot ? "linear_i8_rot" : "linear_i8"), 2e-2f,
                            convrot ? "int8 rotated" : "int8");
    }
}

// Zero returns early because it has no leading one bit for the split into exponent and mantissa
// below.
uint8_t e4m3_bits(float v) {
    // v = k/8 with |k| <= 16: exact in E4M3 (bias 7, 3 mantissa bits).
    if (v == 0.0f) return 0;
    const uint8_t sign = v < 0 ? 0x80 : 0;
    float a            = std::fabs(v);
    int e              = 0;
    float m            = std::frexp(a, &e);  // a = m·2^e, m in [0.5, 1)
    // frexp gives a mantissa from 0.5 up to 1 while the format wants 1 up to 2, hence e - 1; 7 is
    // the bias. For magnitudes from 1/8 to 2 the field runs from 4 to 8, clear of subnormals and
    // overflow.
    int exp            = e - 1 + 7;
    // Doubling gives 1.x, and the fraction times 8 fills the three bits. For -1.25: m = 0.625 and
    // e = 1, so exp = 7, mant = 2 and the byte is 0x80 | 0x38 | 2 = 0xBA.
    int mant           = (int)std::lround((m * 2.0f - 1.0f) * 8.0f);
    return (uint8_t)(sign | (exp << 3) | mant);
}

TEST(LinearBlock, Fp8WeightGoesThroughBf16) {
    {
        CtxHolder h;
        GGMLRunnerContext rctx;
        rctx.ctx = h.ctx;  // no back end: always cast
        String2TensorStorage storage;
        storage["f8.weight"] = bt::storage_entry("f8.weight", GGML_TYPE_F8_E4M3, {64, 4});
        Linear l(64, 4, false);
        l.init(h.ctx, storage, "f8");
        ggml_tensor* y = l.forward(&rctx, ggml_new_tensor_2d(h.ctx, GGML_TYPE_F32, 64, 3));
        // The layer has no bias and no scale, so y is the product itself and its first source is
        // the weight operand.
        EXPECT_EQ(y->src[0]->type, GGML_TYPE_BF16);
    }
    Graph g;
    String2TensorStorage storage;
    storage["f8.weight"] = bt::storage_entry("f8.weight", GGML_TYPE_F8_E4M3, {64, 4});
    Linear l(64, 4, false);
    l.init(g.ctx(), storage, "f8");
    const auto wf = bt::fill(64 * 4, bt::name_seed("f8.weight"));
    // Rounds to a multiple of 1/8 that E4M3 holds exactly: 0.5 becomes 8 / 8 = 1. Fill values
    // within -1 to 1 keep k within the 16 that e4m3_bits expects.
    for (int i = 0; i < 64 * 4; ++i) static_cast<uint8_t*>(l.params["weight"]->data)[i] = e4m3_bits(std::nearbyint(wf[i] * 16.0f) / 8.0f);
    ggml_tensor* x     = g.input({64, 3}, 2.0);
    // Asks the back end about a throwaway product of the FP8 weight. The node is not connected to
    // y; it just decides which weight type the block is expected to use.
    const bool direct  = ggml_backend_supports_op(g.backend(), ggml_mul_mat(g.ctx(), l.params["weight"], x));
    ggml_tensor* y     = l.forward(&g.rctx, x);
    // ASSERT rather than EXPECT, because the check after it treats src[0] as the cast node.
    ASSERT_EQ(y->src[0]->type, direct ? GGML_TYPE_F8_E4M3 : GGML_TYPE_BF16);
    // the FP8 -> BF16 conversion is portable: the cast node must run on the CPU
    if (!direct) { ASSERT_TRUE(ggml_backend_supports_op(g.backend(), y->src[0])); }
    bt::expect_near_all(g.compute(y), bt::golden("linear_f8"), 1e-2f, "FP8 linear");
}

}  // namespace
