// The Z-Image network at its published widths against the PyTorch reference
// (tools/gen_z_image_goldens.py, tests/data/z_image/full_net.txt): width 3840 (30 heads of 128),
// caption features 2560, feed-forward 10240, the timestep MLP 1024 wide, one main layer and no
// refiners, over an 8x8 latent (16 picture tokens and 16 pads) and a 6-token caption.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "model/diffusion/z_image.h"
#include "support/block_test_util.h"
#include "support/golden_file.h"
#include "support/param_fill.h"

namespace z_image_full_test {

TEST(ZImageFullWidthTest, OneLayerNetworkMatchesTorch) {
    const std::string prefix = "model.diffusion_model";
    ZImage::ZImageConfig c;
    c.num_layers         = 1;
    c.num_refiner_layers = 0;
    ZImage::ZImageModel net(c);
    bt::Graph g(size_t{1100} << 20);
    net.init(g.ctx(), {}, prefix);
    std::map<std::string, ggml_tensor*> tensors;
    net.collect_param_tensors(tensors, prefix);
    for (auto& [name, t] : tensors) {
        std::vector<float> v = pf::hash_fill(ggml_nelements(t), name);
        if (ggml_n_dims(t) >= 2) {
            const float gain = static_cast<float>(1.0 / std::sqrt(static_cast<double>(t->ne[0])));
            for (float& x : v) x *= gain;
        }
        bt::Graph::set(t, v);
    }
    Rope::PositionEmbedding e = ZImage::build_position_embedding(8, 8, 2, 1, 6, 256, {32, 48, 48});
    ggml_tensor* pe = g.new_tensor(GGML_TYPE_F32, {2, 2, 64, static_cast<int64_t>(e.ids.size())});
    bt::Graph::set(pe, e.values);
    ggml_tensor* t = g.new_tensor(GGML_TYPE_F32, {1});
    bt::Graph::set(t, {250.0f});
    ggml_tensor* out =
        net.forward(&g.rctx, g.input({8, 8, 16, 1}, 21.0), t, g.input({2560, 6, 1}, 22.0), pe, {});
    const auto golden = load_golden_records<float>("z_image/full_net.txt");
    bt::expect_near_all(g.compute(out, 4), golden_record(golden, "full_net.out"), 1e-3f, "full network");
}

}  // namespace z_image_full_test
