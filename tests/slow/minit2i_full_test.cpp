// The MiniT2I double-stream block at its published width against the PyTorch reference
// (tools/gen_minit2i_goldens.py, tests/data/minit2i/full_block.txt): picture and text 768 wide,
// 12 heads of 64, feed-forward 2048, over a 4x4 grid and 8 text tokens.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/diffusion/flux_fixture.h"
#include "model/diffusion/minit2i.h"
#include "support/block_test_util.h"
#include "support/golden_file.h"

namespace minit2i_full_test {

TEST(MiniT2IFullWidthTest, DoubleStreamBlockMatchesTorch) {
    bt::Graph g(size_t{512} << 20);
    MiniT2I::DoubleStreamDiTBlock block(768, 768, 12, 64, 2.6667f);
    flux_test::fill_block(g, block, "fb");
    std::vector<float> pe = MiniT2I::text_rotary_table(8, 64);
    const std::vector<float> grid = MiniT2I::grid_rotary_table(4, 64, false, false);
    pe.insert(pe.end(), grid.begin(), grid.end());
    ggml_tensor* table = g.new_tensor(GGML_TYPE_F32, {2, 2, 32, 24});
    bt::Graph::set(table, pe);
    auto [img, txt] = block.forward(&g.rctx, g.input({768, 16, 1}, 21.0), g.input({768, 8, 1}, 22.0), table);
    const auto records = load_golden_records<float>("minit2i/full_block.txt");
    bt::expect_near_all(g.compute(img, 4), golden_record(records, "full.img_out"), 1e-3f, "picture");
    bt::expect_near_all(g.compute(txt, 4), golden_record(records, "full.txt_out"), 1e-3f, "text");
}

}  // namespace minit2i_full_test
