// The Ernie Image layer at its published sizes against the PyTorch reference
// (tools/gen_ernie_image_goldens.py, tests/data/ernie_image/full_block.txt): width 4096, 32 heads of
// 128, feed-forward 12288, the rotary axes 32/48/48 with theta 256, over a 5x4 grid and 6 text
// tokens.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/common/rope.h"
#include "model/diffusion/flux_fixture.h"
#include "model/diffusion/ernie_image.h"
#include "support/block_test_util.h"
#include "support/golden_file.h"

namespace ernie_full_test {

TEST(ErnieImageFullWidthTest, SharedModulationLayerMatchesTorch) {
    bt::Graph g(size_t{1400} << 20);
    ErnieImage::ErnieImageSharedAdaLNBlock block(4096, 32, 12288, 1e-6f);
    flux_test::fill_block(g, block, "fb");
    const Rope::Ids ids = ErnieImage::ernie_image_position_ids(4, 5, 6);
    ASSERT_EQ(ids.size(), 26u);
    ggml_tensor* pe = g.new_tensor(GGML_TYPE_F32, {128, 1, 26, 2});
    bt::Graph::set(pe, Rope::build_embedding(ids, 1, {256.0f, 256.0f, 256.0f}, {32, 48, 48},
                                             Rope::TableLayout::PLANES));
    const std::vector<float> m = bt::fill(6 * 4096, 22.0);
    std::vector<ggml_tensor*> chunks;
    for (int k = 0; k < 6; ++k) {
        ggml_tensor* c = g.new_tensor(GGML_TYPE_F32, {4096, 1, 1});
        bt::Graph::set(c, std::vector<float>(m.begin() + k * 4096, m.begin() + (k + 1) * 4096));
        chunks.push_back(c);
    }
    const ErnieImage::ErnieImageModulation mod{chunks[0], chunks[1], chunks[2], chunks[3], chunks[4], chunks[5]};
    ggml_tensor* out = block.forward(&g.rctx, g.input({4096, 26, 1}, 21.0), pe, mod);
    const auto table = load_golden_records<float>("ernie_image/full_block.txt");
    bt::expect_near_all(g.compute(out, 4), golden_record(table, "full_block"), 1e-3f, "layer");
}

}  // namespace ernie_full_test
