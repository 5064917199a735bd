// A Krea 2 text-fusion block at the published text width against the PyTorch reference
// (tools/gen_krea2_goldens.py, tests/data/krea2/full_fusion_block.txt): width 2560, 20 query and
// 20 key/value heads of 128, SwiGLU 6912, over 6 tokens without a rotary table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/diffusion/flux_fixture.h"
#include "model/diffusion/krea2.h"
#include "support/block_test_util.h"
#include "support/golden_file.h"

namespace krea2_full_test {

TEST(Krea2FullWidthTest, TextFusionBlockMatchesTorch) {
    bt::Graph g(size_t{800} << 20);
    Krea2::KreaTextFusionBlock block(2560, 20, 20, 4, 1e-5f);
    flux_test::fill_block(g, block, "fb");
    EXPECT_EQ(block.blocks.at("mlp")->blocks.at("gate")->params.at("weight")->ne[1], 6912);
    ggml_tensor* out = block.forward(&g.rctx, g.input({2560, 6, 1}, 21.0));
    const auto table = load_golden_records<float>("krea2/full_fusion_block.txt");
    bt::expect_near_all(g.compute(out, 4), golden_record(table, "full_fusion_block"), 1e-3f, "block");
}

}  // namespace krea2_full_test
