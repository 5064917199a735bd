// The Lens network at its real width against the PyTorch reference (tools/gen_lens_goldens.py,
// tests/data/lens/full.txt): one block of width 1536 (24 heads of 64, rotary axes 8/28/28) over
// 20 image and 7 text tokens, and one denoising call of the runner on a file holding one block
// (four text layers of the fixed width 2880, a 5x4 latent of 128 channels, 6 text tokens).
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "model/common/rope.h"
#include "model/diffusion/lens.h"
#include "support/block_test_util.h"
#include "support/graph_test_util.h"
#include "support/lens_model_set.h"
#include "support/param_fill.h"

namespace {

const std::string kLensFullPrefix = "model.diffusion_model";

const std::vector<float>& lens_full_golden(const std::string& name) {
    static const auto table = load_golden_records<float>("lens/full.txt");
    return golden_record(table, name);
}

TEST(LensFullWidthTest, BlockMatchesTorch) {
    bt::Graph g(size_t{900} << 20);
    Lens::LensTransformerBlock block(1536, 24, 64, 1e-6f);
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
    const Rope::Ids ids = Lens::lens_position_ids(5, 4, 1, 7);
    ASSERT_EQ(ids.size(), 27u);
    const std::vector<float> table = Rope::build_embedding(ids, 1, {10000.0f, 10000.0f, 10000.0f}, {8, 28, 28});
    ggml_tensor* pe = g.new_tensor(GGML_TYPE_F32, {2, 2, 32, 27});
    bt::Graph::set(pe, table);
    auto out = block.forward(&g.rctx, g.input({1536, 20, 1}, 21.0), g.input({1536, 7, 1}, 22.0),
                             g.input({1536, 1}, 23.0), pe);
    bt::expect_near_all(g.compute(out.first, 4), lens_full_golden("full.block.img"), 1e-3f, "img");
    bt::expect_near_all(g.compute(out.second, 4), lens_full_golden("full.block.txt"), 1e-3f, "txt");
}

TEST(LensFullWidthTest, OneBlockNetworkMatchesTorch) {
    // The catalogue of a file with one block at the default widths.
    Lens::LensConfig one;
    one.num_layers                 = 1;
    const String2TensorStorage catalogue = lens_set::catalogue(one);

    pf::OwnedFilledRunner<Lens::LensRunner> net(kLensFullPrefix, [&](ggml_backend_t b, const auto& m) {
        return std::make_unique<Lens::LensRunner>(b, catalogue, kLensFullPrefix, m);
    });
    Lens::LensRunner& runner = *net.runner;
    ASSERT_EQ(runner.config.num_layers, 1);
    ASSERT_EQ(runner.config.selected_layer_count, 4);
    ASSERT_EQ(net.tensors.size(), catalogue.size());

    const sd::Tensor<float> x({5, 4, 128, 1}, bt::fill(5 * 4 * 128, 24.0));
    const sd::Tensor<float> t({1}, std::vector<float>{0.75f});
    const sd::Tensor<float> context({11520, 6, 1}, bt::fill(11520 * 6, 25.0));
    DiffusionParams p;
    p.x         = &x;
    p.timesteps = &t;
    p.context   = &context;
    const sd::Tensor<float> out = runner.compute(4, p);
    ASSERT_EQ(out.shape(), x.shape());
    bt::expect_near_all(std::vector<float>(out.data(), out.data() + out.numel()), lens_full_golden("full.net.out"),
                        1e-3f, "output");
}

}  // namespace
