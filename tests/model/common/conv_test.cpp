// The convolution blocks against PyTorch goldens, and what the weight adapter receives from them.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/block_test_util.h"
#include "model/common/conv.h"
#include "model/common/linear.h"
#include "model/common/norm.h"

namespace {

using bt::CtxHolder;
using bt::Graph;

// Both weight precisions are held to the same golden, so the flag may change the stored type but
// not the result beyond the tolerance.
TEST(ConvBlocks, Conv1dAgainstTorch) {
    for (bool f32 : {false, true}) {
        Graph g;
        Conv1d c(4, 6, 3, 2, 1, 1, 1, true, f32);
        g.init_block(c, "c1");
        EXPECT_EQ(c.describe(), "Conv1d");
        bt::expect_near_all(g.compute(c.forward(&g.rctx, g.input({9, 4, 2}, 3.0))), bt::golden("conv1d_g1"), 5e-3f,
                            "conv1d");
        Graph g2;
        // Two groups: each sees 4 / 2 = 2 input channels and yields 6 / 2 = 3 of the outputs.
        Conv1d cg(4, 6, 3, 1, 2, 2, 2, true, f32);
        g2.init_block(cg, "c1g");
        bt::expect_near_all(g2.compute(cg.forward(&g2.rctx, g2.input({9, 4, 2}, 3.0))), bt::golden("conv1d_g2"), 5e-3f,
                            "conv1d groups");
    }
}

TEST(ConvBlocks, Conv2dPlainStridedCircularScaledDirect) {
    struct Case {
        const char* golden;
        std::pair<int, int> stride;
        bool cx, cy, direct;
        float scale;
    };
    // The first three rows share one golden: neither the direct route nor a scale of 0.25 may
    // alter the result, so whatever the scale does to the weight has to be undone in the output.
    // Only stride and circular padding have goldens of their own.
    const Case cases[] = {
        {"conv2d", {1, 1}, false, false, false, 1.0f},          {"conv2d", {1, 1}, false, false, true, 1.0f},
        {"conv2d", {1, 1}, false, false, false, 0.25f},         {"conv2d_s2", {2, 2}, false, false, false, 1.0f},
        {"conv2d_circular", {1, 1}, true, true, false, 1.0f},   {"conv2d_circular_x", {1, 1}, true, false, false, 1.0f},
    };
    for (const Case& c : cases) {
        Graph g;
        Conv2d conv(3, 4, {3, 3}, c.stride, {1, 1}, {1, 1}, true, c.scale);
        g.init_block(conv, "c2");
        EXPECT_EQ(conv.describe(), "Conv2d");
        // Padding mode and route are settings of the runner context, not of the layer. They are
        // read while forward builds the graph, so they must be set before that call.
        g.rctx.circular_pad_x = c.cx;
        g.rctx.circular_pad_y = c.cy;
        g.rctx.conv2d_direct  = c.direct;
        bt::expect_near_all(g.compute(conv.forward(&g.rctx, g.input({6, 5, 3, 2}, 4.0))), bt::golden(c.golden), 5e-3f,
                            c.golden);
    }
}

// Records what the blocks hand to an adapter and changes no values, so the graphs stay usable.
// forward_with_lora and add_lora_outputs append to the same params list; its indices therefore
// follow the order of calls across both, while the name lists are kept apart.
struct RecordingAdapter : WeightAdapter {
    std::vector<std::string> patched;
    std::vector<std::string> forwarded;
    std::vector<std::string> added;
    std::vector<ForwardParams> params;
    ggml_tensor* patch_weight(ggml_context*, ggml_backend_t, ggml_tensor* w, const std::string& name) override {
        patched.push_back(name);
        return w;
    }
    // This call takes the place of the layer's own operation, so it has to build that operation
    // itself and return its output.
    ggml_tensor* forward_with_lora(ggml_context* ctx, ggml_backend_t, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b,
                                   const std::string& prefix, const ForwardParams& fp) override {
        forwarded.push_back(prefix);
        params.push_back(fp);
        // Everything that is not linear is treated as a 2-D convolution, and fp.conv2d is read
        // only in that case.
        if (fp.op_type == ForwardParams::op_type_t::OP_LINEAR) return ggml_ext_linear(ctx, x, w, b, fp.force_prec_f32, fp.scale);
        const auto& c = fp.conv2d;
        return ggml_ext_conv_2d(ctx, x, w, b, c.s0, c.s1, c.p0, c.p1, c.d0, c.d1, c.direct, c.circular_x, c.circular_y,
                                c.scale);
    }
    // Here the block has already computed its output; handing it back unchanged amounts to an
    // adapter that contributes nothing.
    ggml_tensor* add_lora_outputs(ggml_context*, ggml_backend_t, ggml_tensor*, ggml_tensor*, ggml_tensor* out,
                                  const std::string& prefix, const ForwardParams& fp) override {
        added.push_back(prefix);
        params.push_back(fp);
        return out;
    }
    size_t extra_graph_nodes() override { return 10240; }
};

// The direct route: every convolution with the switch, else those whose output plane reaches the
// context's minimum of positions; the adapter is told the same route.
TEST(ConvBlocks, Conv2dRouteByOutputPlane) {
    struct Case {
        int64_t side;
        int stride;
        bool direct;
        int64_t min_positions;
        bool want_direct;
    };
    // With kernel 3 and padding 1, stride 1 keeps the side: 32 · 32 = 1024 reaches the minimum, 31
    // · 31 = 961 does not. Stride 2 takes 64 to 32 and 62 to 31, which shows that the output plane
    // counts and not the input. The 8 · 8 plane goes direct through the switch alone, and a
    // minimum of 0 turns the rule off, even for 4096 positions.
    const Case cases[] = {
        {32, 1, false, 1024, true},  {31, 1, false, 1024, false}, {64, 2, false, 1024, true},
        {62, 2, false, 1024, false}, {8, 1, true, 1024, true},    {64, 1, false, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.side << " stride " << c.stride << " min " << c.min_positions);
        // The layer builds the convolution itself without an adapter and delegates it with one, so
        // the choice is checked on both paths.
        for (bool adapted : {false, true}) {
            Graph g;
            Conv2d conv(4, 5, {3, 3}, {c.stride, c.stride}, {1, 1});
            g.init_block(conv, "c");
            g.rctx.conv2d_direct               = c.direct;
            g.rctx.conv2d_direct_min_positions = c.min_positions;
            auto adapter = std::make_shared<RecordingAdapter>();
            if (adapted) g.rctx.weight_adapter = adapter;
            ggml_tensor* y = conv.forward(&g.rctx, g.input({c.side, c.side, 4, 1}, 2.0));
            // The graph is only searched for its operations, never computed. Checking both kinds
            // makes sure that one route was built and the other was not.
            EXPECT_EQ(bt::graph_has_op(g.ctx(), y, GGML_OP_CONV_2D), c.want_direct);
            EXPECT_EQ(bt::graph_has_op(g.ctx(), y, GGML_OP_IM2COL), !c.want_direct);
            if (adapted) {
                // Fatal because params[0] is read next; it also shows that one convolution leads
                // to one adapter call.
                ASSERT_EQ(adapter->params.size(), 1u);
                EXPECT_EQ(adapter->params[0].conv2d.direct, c.want_direct);
            }
        }
    }
}

TEST(ConvBlocks, GroupedAndDepthwise) {
    {
        // Two groups over 4 channels take the general grouped path. The layer after this scope has
        // as many groups as channels, 4 of 4, which makes it depthwise.
        Graph g;
        Conv2d_grouped conv(4, 6, 2, {3, 3}, {1, 1}, {1, 1});
        g.init_block(conv, "cg");
        EXPECT_EQ(conv.describe(), "Conv2d_grouped");
        bt::expect_near_all(g.compute(conv.forward(&g.rctx, g.input({5, 5, 4, 1}, 5.0))), bt::golden("conv2d_groups2"),
                            5e-3f, "grouped");
    }
    Graph g;
    Conv2d_grouped conv(4, 4, 4, {3, 3}, {1, 1}, {1, 1});
    g.init_block(conv, "cd");
    auto adapter          = std::make_shared<RecordingAdapter>();
    g.rctx.weight_adapter = adapter;
    g.rctx.circular_pad_x = true;  // the depthwise path ignores adapters and circular padding
    ggml_tensor* y        = conv.forward(&g.rctx, g.input({5, 5, 4, 1}, 5.0));
    // Adapter calls happen while forward builds the graph, so the empty lists can be checked
    // before anything is computed.
    EXPECT_TRUE(adapter->forwarded.empty());
    EXPECT_TRUE(adapter->patched.empty());
    bt::expect_near_all(g.compute(y), bt::golden("conv2d_depthwise"), 5e-3f, "depthwise");
}

TEST(ConvBlocks, Conv3dAgainstTorch) {
    for (bool im2col_f32 : {false, true}) {
        for (bool direct : {false, true}) {
            Graph g;
            Conv3d conv(2, 3, {3, 3, 3}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, true, im2col_f32);
            g.init_block(conv, "c3");
            g.rctx.conv3d_direct = direct;
            // A ggml tensor has four extents, so channels and batch share the last one: width 5,
            // height 5, depth 4, then 2 channels · 1 batch. All four combinations of flag and
            // route must meet the same golden.
            bt::expect_near_all(g.compute(conv.forward(&g.rctx, g.input({5, 5, 4, 2}, 6.0))), bt::golden("conv3d"),
                                5e-3f, "conv3d");
        }
    }
}

// Nothing is computed here: the forward calls build graph nodes and the adapter's lists are the
// result. The lists are compared in order, so moving a layer in this test changes what is
// expected.
TEST(ConvBlocks, AdapterReceivesNamesAndSettings) {
    CtxHolder h;
    auto adapter = std::make_shared<RecordingAdapter>();
    GGMLRunnerContext rctx;
    rctx.ctx            = h.ctx;
    rctx.weight_adapter = adapter;
    rctx.circular_pad_y = true;
    rctx.conv2d_direct  = true;

    // The fifth argument is the one that arrives as force_prec_f32. The fourth, which forces the
    // weight's type to F32, stays off.
    Linear l(8, 4, true, false, true);
    l.init(h.ctx, {}, "m.lin");
    l.forward(&rctx, ggml_new_tensor_2d(h.ctx, GGML_TYPE_F32, 8, 2));
    // Kernel, stride and padding are given height first and differ between the axes on purpose:
    // stride {2, 1} must arrive as s0 = 1, s1 = 2 and padding {1, 0} as p0 = 0, p1 = 1. Equal
    // values would hide a swap.
    Conv2d c(3, 4, {3, 1}, {2, 1}, {1, 0});
    c.init(h.ctx, {}, "m.conv");
    c.forward(&rctx, ggml_new_tensor_4d(h.ctx, GGML_TYPE_F32, 8, 8, 3, 1));
    Conv3d c3(2, 2, {3, 1, 1}, {1, 1, 1}, {1, 0, 0});
    c3.init(h.ctx, {}, "m.c3");
    c3.forward(&rctx, ggml_new_tensor_4d(h.ctx, GGML_TYPE_F32, 4, 4, 4, 2));
    LayerNorm ln(8);
    ln.init(h.ctx, {}, "m.ln");
    ln.forward(&rctx, ggml_new_tensor_2d(h.ctx, GGML_TYPE_F32, 8, 2));

    // Layers that delegate their operation pass a prefix ending in a dot. Conv3d and LayerNorm
    // instead have each parameter patched under its full name, weight before bias.
    EXPECT_EQ(adapter->forwarded, (std::vector<std::string>{"m.lin.", "m.conv."}));
    ASSERT_EQ(adapter->params.size(), 2u);
    EXPECT_EQ(adapter->params[0].op_type, WeightAdapter::ForwardParams::op_type_t::OP_LINEAR);
    EXPECT_TRUE(adapter->params[0].force_prec_f32);
    const auto& cp = adapter->params[1];
    EXPECT_EQ(cp.op_type, WeightAdapter::ForwardParams::op_type_t::OP_CONV2D);
    EXPECT_EQ(cp.conv2d.s0, 1);  // width first
    EXPECT_EQ(cp.conv2d.s1, 2);
    EXPECT_EQ(cp.conv2d.p0, 0);
    EXPECT_EQ(cp.conv2d.p1, 1);
    EXPECT_TRUE(cp.conv2d.direct);
    EXPECT_FALSE(cp.conv2d.circular_x);
    EXPECT_TRUE(cp.conv2d.circular_y);
    EXPECT_EQ(adapter->patched,
              (std::vector<std::string>{"m.c3.weight", "m.c3.bias", "m.ln.weight", "m.ln.bias"}));

    // With a weight scale the adapter adds its outputs and the bias is patched.
    adapter->patched.clear();
    String2TensorStorage storage;
    // The entry's presence in the catalogue is what switches the layer to the scaled path; it
    // holds one factor for each of the 4 outputs.
    storage["s.weight_scale"] = bt::storage_entry("s.weight_scale", GGML_TYPE_F32, {4});
    Linear s(8, 4);
    s.init(h.ctx, storage, "s");
    s.forward(&rctx, ggml_new_tensor_2d(h.ctx, GGML_TYPE_F32, 8, 2));
    EXPECT_EQ(adapter->added, (std::vector<std::string>{"s."}));
    // The weight is missing from this list because its adapter part went through add_lora_outputs;
    // patching it as well would apply the adapter twice.
    EXPECT_EQ(adapter->patched, (std::vector<std::string>{"s.bias"}));
}

}  // namespace
