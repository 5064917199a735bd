// The Anima blocks at their published widths against the PyTorch reference
// (tools/gen_anima_goldens.py, tests/data/anima/full.txt): one transformer block (2048 wide, 16
// heads of 128, a 512-token context 1024 wide) over a 4x4 patch grid, the six-block LLM adapter
// (1024 wide, 16 heads of 64, 32128 embedding rows) over 9 target ids and 6 LLM tokens, and the
// network with one block over an 8x8 latent with weighted target ids, all in float32.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "model/diffusion/anima.h"
#include "model/diffusion/flux_fixture.h"
#include "support/block_test_util.h"
#include "support/golden_file.h"

namespace anima_full_test {

using flux_test::fill_block;

const std::vector<float> kIds = {3, 32127, 7, 0, 1, 99, 12000, 5, 1};

const std::vector<float>& golden(const std::string& name) {
    static const auto table = load_golden_records<float>("anima/full.txt");
    return golden_record(table, name);
}

ggml_tensor* values(bt::Graph& g, const std::vector<float>& v, std::vector<int64_t> ne, ggml_type type = GGML_TYPE_F32) {
    ggml_tensor* t = g.new_tensor(type, ne);
    bt::Graph::set(t, v);
    return t;
}

TEST(AnimaFullWidthTest, TransformerBlockMatchesTorch) {
    const Anima::AnimaConfig c;
    bt::Graph g(size_t{400} << 20);
    Anima::TransformerBlock block(2048, 1024, 16, 128, 4, 256);
    fill_block(g, block, "blocks.0");
    const std::vector<float> pe = Anima::build_image_pe(nullptr, c, 8, 8, {});
    ggml_tensor* out = block.forward(&g.rctx, g.input({2048, 16, 1}, 3.0), g.input({1024, 512, 1}, 4.0),
                                     g.input({2048, 1}, 5.0), g.input({6144, 1}, 6.0), values(g, pe, {2, 2, 64, 16}));
    bt::expect_near_all(g.compute(out, 4), golden("full.block"), 1e-3f, "block");
}

TEST(AnimaFullWidthTest, AdapterMatchesTorch) {
    bt::Graph g(size_t{640} << 20);
    Anima::LLMAdapter adapter(1024, 1024, 1024, 6, 16);
    fill_block(g, adapter, "llm_adapter");
    ggml_tensor* out = adapter.forward(&g.rctx, g.input({1024, 6, 1}, 7.0), values(g, kIds, {9}, GGML_TYPE_I32),
                                       values(g, Anima::build_sequence_pe(9), {2, 2, 32, 9}),
                                       values(g, Anima::build_sequence_pe(6), {2, 2, 32, 6}));
    bt::expect_near_all(g.compute(out, 4), golden("full.adapter"), 1e-3f, "adapter");
}

TEST(AnimaFullWidthTest, OneBlockNetworkMatchesTorch) {
    Anima::AnimaConfig c;
    c.num_layers = 1;
    Anima::AnimaNet net(c);
    bt::Graph g(size_t{1100} << 20);
    fill_block(g, net, "model.diffusion_model.net");
    const std::vector<float> pe = Anima::build_image_pe(nullptr, c, 8, 8, {});
    ggml_tensor* out = net.forward(&g.rctx, g.input({8, 8, 16, 1}, 8.0), values(g, {0.6f}, {1}),
                                   g.input({1024, 6, 1}, 7.0), values(g, pe, {2, 2, 64, 16}),
                                   values(g, kIds, {9}, GGML_TYPE_I32),
                                   values(g, {1.0f, 1.2f, 0.8f, 1.0f, 1.0f, 1.0f, 0.5f, 1.0f, 1.0f}, {9}),
                                   values(g, Anima::build_sequence_pe(9), {2, 2, 32, 9}),
                                   values(g, Anima::build_sequence_pe(6), {2, 2, 32, 6}), {});
    bt::expect_near_all(g.compute(out, 4), golden("full.net"), 1e-3f, "network");
}

}  // namespace anima_full_test
