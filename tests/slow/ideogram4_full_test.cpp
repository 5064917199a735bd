// One Ideogram 4 layer at the published widths against the PyTorch reference
// (tools/gen_ideogram4_goldens.py, tests/data/ideogram4/full.txt): 4608 wide in 18 heads of 256,
// feed-forward 12288, modulation 512, 128 latent channels, the published rotary base and sections,
// through the runner on a catalogue in the file's names (the 53248-wide text projection included,
// stored in 16-bit floats, unused by this call without text) and a 3x2 latent.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "model/diffusion/ideogram4.h"
#include "support/block_test_util.h"
#include "support/golden_file.h"
#include "support/param_fill.h"
#include "support/sd1_model_set.h"

namespace ideogram4_full_test {

const std::string kPrefix = "model.diffusion_model";

TEST(Ideogram4FullWidthTest, OneLayerMatchesTorch) {
    Ideogram4::Ideogram4Config config;
    config.num_layers = 1;
    Ideogram4::Ideogram4Transformer shape(config);
    String2TensorStorage storage;
    for (const auto& t : sd1_set::block_tensor_specs(shape, kPrefix)) {
        const bool text = t.name.find("llm_cond_proj.weight") != std::string::npos;
        storage[t.name] = bt::storage_entry(t.name, text ? GGML_TYPE_F16 : GGML_TYPE_F32, t.ne);
    }
    pf::OwnedFilledRunner<Ideogram4::Ideogram4Runner> r(kPrefix, [&](ggml_backend_t b, const auto& m) {
        return std::make_unique<Ideogram4::Ideogram4Runner>(b, storage, kPrefix, m);
    });
    EXPECT_EQ(r.runner->config.num_layers, 1);
    EXPECT_EQ(r.runner->config.emb_dim, 4608);
    EXPECT_EQ(r.runner->uncond_model, nullptr);
    sd::Tensor<float> x({3, 2, 128, 1}, bt::fill(3 * 2 * 128, 31.0));
    sd::Tensor<float> t({1}, std::vector<float>{0.35f});
    DiffusionParams p;
    p.x         = &x;
    p.timesteps = &t;
    const sd::Tensor<float> out = r.runner->compute(4, p);
    ASSERT_EQ(out.shape(), x.shape());
    const auto table = load_golden_records<float>("ideogram4/full.txt");
    bt::expect_near_all(std::vector<float>(out.data(), out.data() + out.numel()), golden_record(table, "full.out"),
                        1e-3f, "one layer");
}

}  // namespace ideogram4_full_test
