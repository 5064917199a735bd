// The Boogu Image blocks at the published widths against the PyTorch reference
// (tools/gen_boogu_goldens.py, tests/data/boogu/full_block.txt): the timestep and caption embedding
// (caption width 4096, modulation width 1024) and one single-stream block 3360 wide (28 heads of 120
// over 7 key/value heads, rotary axes 40/40/40, feed-forward 13568) over 4 text and 12 picture tokens.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/common/rope.h"
#include "model/diffusion/boogu.h"
#include "model/diffusion/flux_fixture.h"
#include "support/block_test_util.h"
#include "support/golden_file.h"

namespace {

const std::vector<float>& boogu_full_golden(const std::string& name) {
    static const auto table = load_golden_records<float>("boogu/full_block.txt");
    return golden_record(table, name);
}

TEST(BooguFullWidthTest, EmbeddingAndSingleStreamBlockMatchTorch) {
    bt::Graph g(size_t{1200} << 20);
    Boogu::LuminaCombinedTimestepCaptionEmbedding embed(3360, 4096, 256, 1e-5f, 1000.0f);
    flux_test::fill_block(g, embed, "ftce");
    ggml_tensor* t = g.new_tensor(GGML_TYPE_F32, {1});
    bt::Graph::set(t, {0.75f});
    const auto e = embed.forward(&g.rctx, t, g.input({4096, 4, 1}, 31.0));
    bt::expect_near_all(g.compute(e.first), boogu_full_golden("full.temb"), 1e-3f, "temb");
    bt::expect_near_all(g.compute(e.second), boogu_full_golden("full.caption"), 1e-3f, "caption");

    Boogu::BooguImageTransformerBlock block(3360, 28, 7, 256, true, 1e-5f);
    flux_test::fill_block(g, block, "fblk");
    const Rope::Ids ids = Boogu::boogu_image_position_ids(4, {}, 8, 6, 2);
    std::vector<float> flat;
    for (const auto& row : ids) flat.insert(flat.end(), row.begin(), row.end());
    EXPECT_EQ(flat, boogu_full_golden("full.ids"));
    ggml_tensor* pe = g.new_tensor(GGML_TYPE_F32, {2, 2, 60, 16});
    bt::Graph::set(pe, Rope::build_embedding(ids, 1, {10000.0f, 10000.0f, 10000.0f}, {40, 40, 40}));
    ggml_tensor* out = block.forward(&g.rctx, g.input({3360, 16, 1}, 32.0), pe, g.input({1024, 1}, 33.0));
    bt::expect_near_all(g.compute(out), boogu_full_golden("full.block"), 1e-3f, "single-stream block");
}

}  // namespace
