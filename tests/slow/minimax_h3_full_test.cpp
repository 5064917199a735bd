// A MiniMax-H3 token-refiner block at the published width against the PyTorch reference
// (tools/gen_minimax_h3_goldens.py, tests/data/minimax_h3/full_block.txt): width 5376 in 56 heads
// of 128, gated MLP 14336, over 6 tokens; and its attention with the published rotary table of 16
// frequencies per axis, which rotates 96 of the 128 head dimensions and passes the rest.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "model/diffusion/flux_fixture.h"
#include "model/diffusion/minimax_h3.h"
#include "support/block_test_util.h"
#include "support/golden_file.h"

namespace minimax_h3_full_test {

TEST(MiniMaxH3FullWidthTest, RefinerBlockAndRotaryAttentionMatchTorch) {
    bt::Graph g(size_t{1700} << 20);
    MiniMaxH3::MiniMaxH3Config cfg;  // the published widths
    MiniMaxH3::TokenRefinerBlock block(cfg);
    flux_test::fill_block(g, block, "fb");
    EXPECT_EQ(block.blocks.at("mlp")->blocks.at("fc1")->params.at("weight")->ne[1], 2 * 14336);
    const auto table = load_golden_records<float>("minimax_h3/full_block.txt");
    ggml_tensor* x   = g.input({5376, 6, 1}, 21.0);
    std::vector<float> pe_values;
    for (float a : golden_record(table, "full.ang")) {
        pe_values.insert(pe_values.end(), {std::cos(a), -std::sin(a), std::sin(a), std::cos(a)});
    }
    ggml_tensor* pe = flux_test::input(g, pe_values, {2, 2, 48, 6});
    auto attn       = std::static_pointer_cast<MiniMaxH3::Attention>(block.blocks.at("attn"));
    bt::expect_near_all(g.compute(attn->forward(&g.rctx, x, pe), 4), golden_record(table, "full.attn_rope"), 1e-3f,
                        "attention");
    bt::expect_near_all(g.compute(block.forward(&g.rctx, x), 4), golden_record(table, "full.refiner_block"), 1e-3f,
                        "block");
}

}  // namespace minimax_h3_full_test
