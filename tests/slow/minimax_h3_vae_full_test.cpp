// The MiniMax-H3 video autoencoder at the widths the family fixes, against the PyTorch reference
// (tools/gen_minimax_h3_vae_goldens.py, tests/data/vae/minimax_h3_vae_golden_full.txt): one
// transformer decoder block (2048 wide, 32 heads of 64, feed-forward 8192) with its rotary table
// over the nine tokens of a 2x2x1 latent, and the encoder's widest residual block (512 -> 1024);
// and the published runner (about 2.6 B parameters) with its decoder's linear weights in Q8_0,
// encoding a 32x32 picture and decoding one latent cell through its entries.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/tensor/tensor_ops.h"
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

TEST(MiniMaxH3VAEFull, PublishedRunnerWithQuantisedDecoder) {
    const std::string dec = "first_stage_model.decoder.";
    String2TensorStorage storage;
    auto quantised = [&](const std::string& name, int64_t in, int64_t out) {
        storage[dec + name] = bt::storage_entry(dec + name, GGML_TYPE_Q8_0, {in, out});
    };
    quantised("x_embedder.weight", 24, 2048);  // too narrow for Q8_0 blocks: kept F32
    for (int i = 0; i < 36; ++i) {
        const std::string b = "transformer_blocks." + std::to_string(i) + ".";
        quantised(b + "attn.to_qkv.weight", 2048, 6144);
        quantised(b + "attn.to_out.weight", 2048, 2048);
        quantised(b + "ff.w1.weight", 2048, 16384);
        quantised(b + "ff.w2.weight", 8192, 2048);
    }
    quantised("proj_out.weight", 2048, 3072);  // created F32 whatever the file stores
    graph_test::BackendPtr backend = graph_test::make_cpu_backend();
    auto manager                   = std::make_shared<graph_test::RecordingManager>();
    auto vae = std::make_unique<MiniMaxH3VAE::MiniMaxH3VideoVAERunner>(backend.get(), storage, "first_stage_model",
                                                                        manager);
    std::map<std::string, ggml_tensor*> tensors;
    vae->get_param_tensors(tensors);
    EXPECT_EQ(tensors.at(dec + "transformer_blocks.7.ff.w1.weight")->type, GGML_TYPE_Q8_0);
    EXPECT_EQ(tensors.at(dec + "x_embedder.weight")->type, GGML_TYPE_F32);
    EXPECT_EQ(tensors.at(dec + "proj_out.weight")->type, GGML_TYPE_F32);
    const auto fans = hunyuan_test::conv_fan_ins(vae->model);
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(vae->params_ctx, backend.get());
    // 2.6 B values: filled on four threads, each taking every fourth tensor.
    std::vector<std::pair<std::string, ggml_tensor*>> list(tensors.begin(), tensors.end());
    for (const auto& [name, t] : list) manager->registered.insert(t);
    const pf::FillScale scale = wan_test::golden_fill(kFull);
    std::vector<std::thread> workers;
    for (size_t w = 0; w < 4; ++w) {
        workers.emplace_back([&, w] {
            for (size_t i = w; i < list.size(); i += 4) {
                pf::fill_tensor(list[i].second, list[i].first, scale, hunyuan_test::fan_in_of(fans, list[i].second));
            }
        });
    }
    for (std::thread& t : workers) t.join();
    sd_tiling_params_t tiling{};
    std::vector<float> picture(32 * 32 * 3);
    for (size_t i = 0; i < picture.size(); ++i) picture[i] = 0.5f + 0.4f * std::sin(0.37f * static_cast<float>(i));
    const sd::Tensor<float> z = vae->encode(4, sd::Tensor<float>({32, 32, 3, 1}, picture), tiling);
    ASSERT_EQ(z.shape(), (std::vector<int64_t>{2, 2, 1, 24, 1}));
    for (float v : z.values()) ASSERT_TRUE(std::isfinite(v));
    const sd::Tensor<float> y = vae->decode(4, sd::ops::slice(sd::ops::slice(z, 0, 0, 1), 1, 0, 1), tiling);
    ASSERT_EQ(y.shape(), (std::vector<int64_t>{16, 16, 1, 3, 1}));
    const auto [lo, hi] = std::minmax_element(y.values().begin(), y.values().end());
    EXPECT_GE(*lo, 0.0f);
    EXPECT_LE(*hi, 1.0f);
    EXPECT_GT(*hi - *lo, 1e-3f);
    vae.reset();
    ggml_backend_buffer_free(buffer);
}

}  // namespace minimax_vae_full_test
