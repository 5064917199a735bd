// The Ideogram 4 blocks against the PyTorch reference (tools/gen_lens_goldens.py,
// tests/data/lens/blocks.txt): the timestep embedder (sines first, t = 0 included), the attention
// with half-split rotary pairs, the transformer block with two heads and with one, the gated
// feed-forward and the final layer; their parameter shapes; the refusals of an odd embedder width
// and of a width that the head count does not divide.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "flux_fixture.h"
#include "model/common/rope.h"
#include "model/diffusion/ideogram4_blocks.h"
#include "model/diffusion/lens.h"
#include "support/block_test_util.h"
#include "support/dit_golden.h"
#include "support/golden_file.h"

namespace {

using flux_test::fill_block;
using flux_test::input;

constexpr float kI4Tol = 2e-4f;

const std::vector<float>& i4_golden(const std::string& name) {
    return dit_golden::record("lens/blocks.txt", name);
}

std::vector<int64_t> i4_shape(GGMLBlock& block, const std::string& prefix, const std::string& name) {
    std::map<std::string, ggml_tensor*> t;
    block.collect_param_tensors(t, prefix);
    auto it = t.find(prefix + "." + name);
    return it == t.end() ? std::vector<int64_t>{} : bt::extents(it->second);
}

// The rotary table of the 7 test tokens (a 2x3 grid and one text token) over the given axes.
ggml_tensor* i4_rotary(bt::Graph& g, const std::vector<int>& axes) {
    const Rope::Ids ids = Lens::lens_position_ids(3, 2, 1, 1);
    EXPECT_EQ(dit_golden::flat_ids(ids), i4_golden("i4.ids"));
    return dit_golden::rotary_input(g, ids, 10000.0f, axes);
}

TEST(Ideogram4BlocksTest, EmbedScalarMatchesTorch) {
    bt::Graph g;
    Ideogram4::Ideogram4EmbedScalar emb(16);
    fill_block(g, emb, "emb");
    EXPECT_EQ(i4_shape(emb, "emb", "mlp_in.weight"), (std::vector<int64_t>{16, 16}));
    EXPECT_EQ(i4_shape(emb, "emb", "mlp_out.bias"), (std::vector<int64_t>{16}));
    // 900: sigma 0.1 on the 1000 (1 - sigma) scale, where the frequency spacing shows most.
    ggml_tensor* out = emb.forward(&g.rctx, input(g, {0.0f, 0.25f, 0.9f, 900.0f}, {4}));
    bt::expect_near_all(g.compute(out), i4_golden("i4.embed"), kI4Tol, "embed");
}

TEST(Ideogram4BlocksTest, AttentionBlockMlpAndFinalLayerMatchTorch) {
    bt::Graph g(size_t{64} << 20);
    Ideogram4::Ideogram4Attention attn(32, 2, 1e-5f);
    Ideogram4::Ideogram4TransformerBlock block(32, 2, 48, 24, 1e-5f);
    Ideogram4::Ideogram4TransformerBlock single(32, 1, 48, 24, 1e-5f);
    Ideogram4::Ideogram4MLP mlp(32, 48);
    Ideogram4::Ideogram4FinalLayer final_layer(32, 8, 24);
    fill_block(g, attn, "attn");
    fill_block(g, block, "blk");
    fill_block(g, single, "blk");
    fill_block(g, mlp, "mlp");
    fill_block(g, final_layer, "fin");
    EXPECT_EQ(attn.head_dim, 16);
    EXPECT_EQ(i4_shape(attn, "attn", "qkv.weight"), (std::vector<int64_t>{32, 96}));
    EXPECT_TRUE(i4_shape(attn, "attn", "qkv.bias").empty());
    EXPECT_EQ(i4_shape(attn, "attn", "norm_k.weight"), (std::vector<int64_t>{16}));
    EXPECT_TRUE(i4_shape(attn, "attn", "o.bias").empty());
    EXPECT_EQ(i4_shape(block, "blk", "adaln_modulation.weight"), (std::vector<int64_t>{24, 128}));
    EXPECT_EQ(i4_shape(block, "blk", "feed_forward.w2.weight"), (std::vector<int64_t>{48, 32}));
    EXPECT_EQ(i4_shape(block, "blk", "ffn_norm2.weight"), (std::vector<int64_t>{32}));
    EXPECT_EQ(i4_shape(single, "blk", "attention.norm_q.weight"), (std::vector<int64_t>{32}));
    EXPECT_EQ(i4_shape(final_layer, "fin", "linear.weight"), (std::vector<int64_t>{32, 8}));
    EXPECT_EQ(i4_shape(final_layer, "fin", "adaln_modulation.weight"), (std::vector<int64_t>{24, 32}));
    EXPECT_TRUE(i4_shape(final_layer, "fin", "norm_final.weight").empty());

    ggml_tensor* x    = g.input({32, 7, 1}, 1.0);
    ggml_tensor* cond = g.input({24, 1}, 2.0);  // one-dimensional per item: every piece scales all tokens
    ggml_tensor* pe   = i4_rotary(g, {4, 6, 6});
    bt::expect_near_all(g.compute(attn.forward(&g.rctx, x, pe)), i4_golden("i4.attn"), kI4Tol, "attention");
    bt::expect_near_all(g.compute(block.forward(&g.rctx, x, pe, cond)), i4_golden("i4.block"), kI4Tol, "block");
    // One head: pairs (i, i + 16) across the whole width.
    bt::expect_near_all(g.compute(single.forward(&g.rctx, x, i4_rotary(g, {8, 12, 12}), cond)),
                        i4_golden("i4.block1"), kI4Tol, "one head");
    bt::expect_near_all(g.compute(mlp.forward(&g.rctx, x)), i4_golden("i4.mlp"), kI4Tol, "mlp");
    bt::expect_near_all(g.compute(final_layer.forward(&g.rctx, x, cond)), i4_golden("i4.final"), kI4Tol, "final");
}

// Lens's gated MLP is the same forward over children of the same names.
TEST(Ideogram4BlocksTest, LensGateMlpSharesTheForward) {
    bt::Graph g;
    Lens::LensGateMLP gate(32, 48);
    fill_block(g, gate, "mlp");
    bt::expect_near_all(g.compute(gate.forward(&g.rctx, g.input({32, 7, 1}, 1.0))), i4_golden("i4.mlp"), kI4Tol,
                        "lens gate");
}

TEST(Ideogram4BlocksTest, BroadcastView) {
    bt::Graph g;
    EXPECT_EQ(bt::extents(Ideogram4::ideogram4_broadcast(g.ctx(), g.input({8, 3}, 1.0))),
              (std::vector<int64_t>{8, 1, 3}));
    ggml_tensor* ready = g.input({8, 1, 2}, 1.0);
    EXPECT_EQ(Ideogram4::ideogram4_broadcast(g.ctx(), ready), ready);
}

TEST(Ideogram4BlocksDeathTest, OddWidthsStop) {
    bt::Graph g;
    Ideogram4::Ideogram4EmbedScalar emb(15);
    fill_block(g, emb, "emb");
    ggml_tensor* t = input(g, {1.0f}, {1});
    EXPECT_DEATH(emb.forward(&g.rctx, t), "GGML_ASSERT.dim % 2 == 0. failed");
    EXPECT_DEATH(Ideogram4::Ideogram4Attention(30, 4, 1e-5f), "hidden_size % num_heads == 0");
}

}  // namespace
