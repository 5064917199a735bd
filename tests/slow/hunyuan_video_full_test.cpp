// The Hunyuan Video blocks at the widths the family fixes, against the PyTorch reference in single
// precision (tools/gen_hunyuan_video_goldens.py, tests/data/hunyuan_video/full.txt): the token
// refiner from the 3584-wide text states to 2048 in 16 heads of 128, the ByT5 mapper from 1472 to
// 2048, and one double-stream block over text and image tokens with the published rotary table
// (base 256, axes 16/56/56).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/diffusion/flux_fixture.h"
#include "model/common/rope.h"
#include "model/diffusion/flux_blocks.h"
#include "model/diffusion/hunyuan_video.h"
#include "support/block_test_util.h"
#include "support/dit_golden.h"

namespace hunyuan_video_full_test {

using flux_test::fill_block;
using flux_test::input;

constexpr float kTol = 2e-3f;

const std::vector<float>& golden(const std::string& name) { return dit_golden::record("hunyuan_video/full.txt", name); }

TEST(HunyuanVideoFull, RefinerAndByT5MapperAtPublishedWidths) {
    {
        bt::Graph g(size_t{640} << 20);
        Hunyuan::TokenRefiner refiner(3584, 16, 128, 2, 4.0f, true);
        fill_block(g, refiner, "full_refiner");
        ggml_tensor* x = input(g, golden("full.refiner_x"), {3584, 8, 1});
        bt::expect_near_all(g.compute(refiner.forward(&g.rctx, x, input(g, {400.0f}, {1})), 4), golden("full.refiner"),
                            kTol, "refiner");
    }
    bt::Graph g(size_t{128} << 20);
    Hunyuan::ByT5Mapper mapper(Hunyuan::kByT5Dim, 2048);
    fill_block(g, mapper, "full_byt5");
    ggml_tensor* b = input(g, golden("full.byt5_x"), {Hunyuan::kByT5Dim, 4, 1});
    bt::expect_near_all(g.compute(mapper.forward(&g.rctx, b), 4), golden("full.byt5"), kTol, "ByT5 mapper");
}

TEST(HunyuanVideoFull, DoubleBlockAtPublishedWidth) {
    bt::Graph g(size_t{900} << 20);
    Flux::DoubleStreamBlock block(2048, 16, 0, true, false, false, true, 4.0f, false, false);
    fill_block(g, block, "full_double");
    const Rope::Ids ids = Rope::concat_ids(Rope::text_ids(1, 8, 3, {}), Rope::video_ids(2, 2, 3, 1, 1, 1, 1, 0, false), 1);
    ggml_tensor* pe     = dit_golden::rotary_input(g, ids, 256.0f, {16, 56, 56});
    auto [img, txt]     = block.forward(&g.rctx, input(g, golden("full.img_in"), {2048, 12, 1}),
                                        input(g, golden("full.txt_in"), {2048, 8, 1}),
                                        input(g, golden("full.vec"), {2048, 1}), pe, nullptr, {}, {});
    bt::expect_near_all(g.compute(img, 4), golden("full.img"), kTol, "image tokens");
    bt::expect_near_all(g.compute(txt, 4), golden("full.txt"), kTol, "text tokens");
}

}  // namespace hunyuan_video_full_test
