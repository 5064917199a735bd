// The Qwen Image transformer at its real width against the PyTorch reference
// (tools/gen_qwen_image_goldens.py, tests/data/qwen_image/full_*.txt): one double-stream block of
// width 3072 (24 heads of 128) over 6 text and 20 image tokens, and one denoising call of the
// runner on a file holding one block (context width 3584, an 8x8 latent).
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "model/common/rope.h"
#include "model/diffusion/qwen_image.h"
#include "support/block_test_util.h"
#include "support/graph_test_util.h"
#include "support/param_fill.h"

namespace {

const std::string kQwenFullPrefix = "model.diffusion_model";

const std::vector<float>& full_golden(const std::string& file, const std::string& name) {
    static std::map<std::string, std::map<std::string, std::vector<float>>> tables;
    auto& table = tables[file];
    if (table.empty()) table = load_golden_records<float>("qwen_image/" + file);
    return table[name];
}

TEST(QwenImageFullWidthTest, DoubleStreamBlockMatchesTorch) {
    bt::Graph g(size_t{1700} << 20);
    Qwen::QwenImageTransformerBlock block(3072, 24, 128);
    block.init(g.ctx(), {}, "fb");
    std::map<std::string, ggml_tensor*> tensors;
    block.collect_param_tensors(tensors, "fb");
    for (auto& [name, t] : tensors) {
        std::vector<float> v = pf::hash_fill(ggml_nelements(t), name);
        if (ggml_n_dims(t) >= 2) {
            const float gain = 1.0f / std::sqrt(static_cast<float>(t->ne[0]));
            for (float& x : v) x *= gain;
        }
        bt::Graph::set(t, v);
    }
    const Rope::Ids ids = Qwen::qwen_image_position_ids(8, 10, 1, 2, 1, 6, {}, Rope::RefIndexMode::FIXED, nullptr);
    ASSERT_EQ(ids.size(), 26u);
    const std::vector<float> table = Rope::build_embedding(ids, 1, {10000.0f, 10000.0f, 10000.0f}, {16, 56, 56});
    ggml_tensor* pe = g.new_tensor(GGML_TYPE_F32, {2, 2, 64, 26});
    bt::Graph::set(pe, table);
    auto out = block.forward(&g.rctx, g.input({3072, 20, 1}, 21.0), g.input({3072, 6, 1}, 22.0),
                             g.input({3072, 1}, 23.0), pe);
    bt::expect_near_all(g.compute(out.first), full_golden("full_block.txt", "full_block.img"), 1e-3f, "img");
    bt::expect_near_all(g.compute(out.second), full_golden("full_block.txt", "full_block.txt"), 1e-3f, "txt");
}

TEST(QwenImageFullWidthTest, OneBlockNetworkMatchesTorch) {
    // The catalogue of a file with one block: the names of a one-block tree.
    Qwen::QwenImageParams one;
    one.num_layers = 1;
    Qwen::QwenImageModel layout(one);
    bt::CtxHolder headers(true, size_t{16} << 20);
    layout.init(headers.ctx, {}, kQwenFullPrefix);
    std::map<std::string, ggml_tensor*> names;
    layout.collect_param_tensors(names, kQwenFullPrefix);
    String2TensorStorage catalogue;
    for (const auto& [name, t] : names) catalogue[name] = bt::storage_entry(name, GGML_TYPE_F32, bt::extents(t));

    pf::OwnedFilledRunner<Qwen::QwenImageRunner> net(kQwenFullPrefix, [&](ggml_backend_t b, const auto& m) {
        return std::make_unique<Qwen::QwenImageRunner>(b, catalogue, kQwenFullPrefix, VERSION_QWEN_IMAGE, m);
    });
    Qwen::QwenImageRunner& runner = *net.runner;
    ASSERT_EQ(runner.params.num_layers, 1);
    ASSERT_EQ(net.tensors.size(), catalogue.size());

    const sd::Tensor<float> x({8, 8, 16, 1}, bt::fill(8 * 8 * 16, 24.0));
    const sd::Tensor<float> t({1}, std::vector<float>{750.0f});
    const sd::Tensor<float> context({3584, 6, 1}, bt::fill(3584 * 6, 25.0));
    DiffusionParams p;
    p.x         = &x;
    p.timesteps = &t;
    p.context   = &context;
    const sd::Tensor<float> out = runner.compute(4, p);
    ASSERT_EQ(out.shape(), x.shape());
    bt::expect_near_all(std::vector<float>(out.data(), out.data() + out.numel()),
                        full_golden("full_net.txt", "full_net.out"), 1e-3f, "output");
}

}  // namespace
