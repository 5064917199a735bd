// Residual blocks, the video residual block and the blend factor against PyTorch goldens.
#include <gtest/gtest.h>

#include "support/block_test_util.h"
#include "model/common/residual_block.h"

namespace {

using bt::Graph;

TEST(ResBlockTest, AgainstTorchWithSkipConnection) {
    Graph g;
    ResBlock res(32, 8, 64);
    g.init_block(res, "res");
    EXPECT_TRUE(res.blocks.count("skip_connection"));
    ggml_tensor* y = res.forward(&g.rctx, g.input({4, 4, 32, 1}, 11.0), g.input({8, 1}, 12.0));
    bt::expect_near_all(g.compute(y), bt::golden("resblock"), 5e-3f, "resblock");
}

TEST(ResBlockTest, ChildrenFollowTheConfiguration) {
    ggml_context* ctx = ggml_init({size_t{4} << 20, nullptr, true});
    ResBlock same(32, 8, 32, {3, 3}, 2, false, true);
    same.init(ctx, {}, "r");
    EXPECT_FALSE(same.blocks.count("skip_connection"));
    EXPECT_FALSE(same.blocks.count("emb_layers.1"));
    GGMLRunnerContext rctx;
    rctx.ctx       = ctx;
    ggml_tensor* x = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 4, 4, 32, 1);
    ggml_tensor* y = same.forward(&rctx, x, nullptr);  // no embedding path with skip_t_emb
    EXPECT_EQ(y->ne[2], 32);

    ResBlock video(32, 8, 32, {3, 3}, 3);
    video.init(ctx, {}, "v");
    std::map<std::string, ggml_tensor*> tensors;
    video.collect_param_tensors(tensors, "v");
    const ggml_tensor* w = tensors.at("v.in_layers.2.weight");
    EXPECT_EQ(w->ne[0], 1);
    EXPECT_EQ(w->ne[1], 1);
    EXPECT_EQ(w->ne[2], 3);
    EXPECT_EQ(w->ne[3], 32 * 32);
    ggml_free(ctx);
}

TEST(ResBlockDeathTest, NullEmbeddingNeedsSkip) {
    ggml_context* ctx = ggml_init({size_t{4} << 20, nullptr, true});
    ResBlock res(32, 8, 32);
    res.init(ctx, {}, "r");
    GGMLRunnerContext rctx;
    rctx.ctx = ctx;
    EXPECT_DEATH(res.forward(&rctx, ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 4, 4, 32, 1), nullptr),
                 "GGML_ASSERT.skip_t_emb. failed");
    EXPECT_DEATH(ResBlock(32, 8, 32, {3, 3}, 1), "dims == 2 \\|\\| dims == 3");
    ggml_free(ctx);
}

TEST(VideoResBlockTest, AgainstTorchWithTimeMixing) {
    Graph g;
    VideoResBlock res(32, 8, 32);
    g.init_block(res, "vres");
    ggml_tensor* y = res.forward(&g.rctx, g.input({3, 3, 32, 2}, 13.0), g.input({8, 2}, 14.0), 2);
    EXPECT_EQ(y->ne[3], 2);
    bt::expect_near_all(g.compute(y), bt::golden("video_resblock"), 5e-3f, "video resblock");
}

TEST(AlphaBlenderTest, SigmoidOfMixFactor) {
    Graph g;
    AlphaBlender blend;
    g.init_block(blend, "b");
    Graph::set(blend.params["mix_factor"], {0.5f});
    const auto alpha = g.compute(blend.forward(&g.rctx));
    ASSERT_EQ(alpha.size(), 1u);
    EXPECT_NEAR(alpha[0], 1.0f / (1.0f + std::exp(-0.5f)), 1e-6f);
}

}  // namespace
