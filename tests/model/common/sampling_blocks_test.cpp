// Down- and up-sampling blocks: output sizes of both padding variants, child layouts, the
// wrapped asymmetric pad and the nearest-neighbour enlargement.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "model/common/sampling_blocks.h"
#include "support/block_test_util.h"

namespace {

using bt::Graph;

struct DownCase {
    int64_t size;
    bool asymmetric;
    int64_t expected;
};

TEST(DownSampleBlockTest, OutputSizeFollowsThePadding) {
    const DownCase cases[] = {{64, true, 32}, {64, false, 32}, {65, true, 32}, {65, false, 33}, {7, true, 3},
                              {7, false, 4}};
    for (const auto& c : cases) {
        bt::CtxHolder h;
        GGMLRunnerContext rctx;
        rctx.ctx = h.ctx;
        DownSampleBlock down(4, 8, c.asymmetric);
        down.init(h.ctx, {}, "d.");
        ggml_tensor* y = down.forward(&rctx, ggml_new_tensor_4d(h.ctx, GGML_TYPE_F32, c.size, c.size, 4, 2));
        EXPECT_EQ(bt::extents(y), (std::vector<int64_t>{c.expected, c.expected, 8, 2}))
            << c.size << (c.asymmetric ? " asymmetric" : " symmetric");
    }
}

TEST(DownSampleBlockTest, ChildNameFollowsTheVariant) {
    bt::CtxHolder h;
    for (bool asymmetric : {true, false}) {
        DownSampleBlock down(4, 8, asymmetric);
        down.init(h.ctx, {}, "d");
        std::map<std::string, ggml_tensor*> tensors;
        down.collect_param_tensors(tensors, "d");
        const std::string child = asymmetric ? "d.conv." : "d.op.";
        ASSERT_EQ(tensors.size(), 2u);
        ASSERT_TRUE(tensors.count(child + "weight")) << child;
        ASSERT_TRUE(tensors.count(child + "bias")) << child;
        EXPECT_EQ(bt::extents(tensors.at(child + "weight")), (std::vector<int64_t>{3, 3, 4, 8}));
        EXPECT_EQ(tensors.at(child + "weight")->type, GGML_TYPE_F16);
        EXPECT_EQ(bt::extents(tensors.at(child + "bias")), (std::vector<int64_t>{8}));
    }
}

// A kernel whose only tap is its bottom-right one reads padded(2x + 2, 2y + 2): on a 4x4 map the
// output's last column reads the added column, its last row the added row.
TEST(DownSampleBlockTest, AsymmetricPadWrapsOnCircularAxesOnly) {
    for (bool circular_x : {false, true}) {
        Graph g;
        g.rctx.circular_pad_x = circular_x;
        DownSampleBlock down(1, 1, true);
        g.init_block(down, "d");
        std::vector<float> w(9, 0.0f);
        w[8] = 1.0f;
        Graph::set(down.blocks["conv"]->params["weight"], w);
        Graph::set(down.blocks["conv"]->params["bias"], {0.0f});
        ggml_tensor* x = g.new_tensor(GGML_TYPE_F32, {4, 4, 1, 1});
        std::vector<float> xv(16);
        for (int i = 0; i < 16; ++i) xv[static_cast<size_t>(i)] = 1.0f + static_cast<float>(i);
        Graph::set(x, xv);
        const auto y = g.compute(down.forward(&g.rctx, x));
        ASSERT_EQ(y.size(), 4u);
        const float x_2_2 = xv[2 * 4 + 2];
        const float x_0_2 = xv[2 * 4 + 0];
        EXPECT_NEAR(y[0], x_2_2, 1e-2f);                          // (0, 0) inside the map
        EXPECT_NEAR(y[1], circular_x ? x_0_2 : 0.0f, 1e-2f);      // (1, 0) the added column
        EXPECT_NEAR(y[2], 0.0f, 1e-6f);                           // (0, 1) the added row stays zero
        EXPECT_NEAR(y[3], 0.0f, 1e-6f);                           // corner
    }
}

TEST(UpSampleBlockTest, DoublesWithNearestNeighbours) {
    Graph g;
    UpSampleBlock up(2, 2);
    g.init_block(up, "u");
    // Identity kernel: centre tap of channel c to channel c.
    std::vector<float> w(3 * 3 * 2 * 2, 0.0f);
    w[(0 * 2 + 0) * 9 + 4] = 1.0f;
    w[(1 * 2 + 1) * 9 + 4] = 1.0f;
    Graph::set(up.blocks["conv"]->params["weight"], w);
    Graph::set(up.blocks["conv"]->params["bias"], {0.0f, 0.0f});
    ggml_tensor* x = g.input({3, 2, 2, 1}, 3.0);
    const auto xv  = Graph::read(x);
    ggml_tensor* y = up.forward(&g.rctx, x);
    EXPECT_EQ(bt::extents(y), (std::vector<int64_t>{6, 4, 2}));
    const auto yv = g.compute(y);
    for (int c = 0; c < 2; ++c)
        for (int oy = 0; oy < 4; ++oy)
            for (int ox = 0; ox < 6; ++ox) {
                const float want = xv[static_cast<size_t>((c * 2 + oy / 2) * 3 + ox / 2)];
                EXPECT_NEAR(yv[static_cast<size_t>((c * 4 + oy) * 6 + ox)], want, 2e-3f) << c << oy << ox;
            }
}

TEST(UpSampleBlockTest, ChangesTheChannelCount) {
    bt::CtxHolder h;
    GGMLRunnerContext rctx;
    rctx.ctx = h.ctx;
    UpSampleBlock up(4, 6);
    up.init(h.ctx, {}, "u.");
    ggml_tensor* y = up.forward(&rctx, ggml_new_tensor_4d(h.ctx, GGML_TYPE_F32, 5, 3, 4, 2));
    EXPECT_EQ(bt::extents(y), (std::vector<int64_t>{10, 6, 6, 2}));
}

}  // namespace
