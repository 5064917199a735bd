// The MiniMax-H3 video autoencoder at the widths the family fixes, against the PyTorch reference
// (tools/gen_minimax_h3_vae_goldens.py, tests/data/vae/minimax_h3_vae_golden_full.txt): one
// transformer decoder block (2048 wide, 32 heads of 64, feed-forward 8192) with its rotary table
// over the nine tokens of a 2x2x1 latent, and the encoder's widest residual block (512 -> 1024).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/vae/minimax_h3_vae.h"
#include "support/hunyuan_video_vae_test_util.h"

namespace minimax_vae_full_test {

const char* const kFull = "minimax_h3_vae_golden_full.txt";

TEST(MiniMaxH3VAEFull, DecoderBlockAtPublishedWidthAgainstTorch) {
    bt::Graph g(size_t{900} << 20);
    MiniMaxH3VAE::DecoderBlock block(2048, 32, 8192);
    hunyuan_test::fill_block(g, block, "blk", kFull);
    const sd::Tensor<float> table = MiniMaxH3VAE::build_decoder_pe(2, 2, 1);
    ggml_tensor* pe               = g.new_tensor(GGML_TYPE_F32, table.shape());
    bt::Graph::set(pe, table.values());
    ggml_tensor* y = block.forward(&g.rctx, g.input({2048, 9, 1}, 1.0), pe);
    ASSERT_EQ(bt::extents(y), (std::vector<int64_t>{2048, 9}));
    bt::expect_near_all(g.compute(y, 4), wan_test::golden(kFull, "block_full"), 2e-5f, "block_full");
}

TEST(MiniMaxH3VAEFull, EncoderWidestResidualBlockAgainstTorch) {
    bt::Graph g(size_t{640} << 20);
    g.rctx.conv3d_direct = true;
    MiniMaxH3VAE::ResnetBlock3D block(512, 1024);
    hunyuan_test::fill_block(g, block, "res", kFull);
    ggml_tensor* y = block.forward(&g.rctx, g.input({2, 2, 3, 512}, 2.0));
    ASSERT_EQ(bt::extents(y), (std::vector<int64_t>{2, 2, 3, 1024}));
    bt::expect_near_all(g.compute(y, 4), wan_test::golden(kFull, "resnet_full"), 1e-5f, "resnet_full");
}

}  // namespace minimax_vae_full_test
