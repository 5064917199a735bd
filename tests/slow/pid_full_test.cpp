// The PiD network at its fixed widths against the PyTorch reference (tools/gen_pid_goldens.py,
// tests/data/pid/full.txt): hidden 1536 in 24 heads, feed-forward 4096, pixel tokens 16 wide,
// pixel attention 1152 in 16 heads, 16x16 patches, text 2304 wide, low-quality width 512 from a
// 16-channel latent; one patch block, one pixel block and one residual block, through the runner
// on a 40x24 picture (a 3x2 patch grid), 5 text tokens and a 6x4 latent; and the pixel block alone.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "model/diffusion/flux_fixture.h"
#include "model/diffusion/pid.h"
#include "support/block_test_util.h"
#include "support/golden_file.h"
#include "support/param_fill.h"
#include "support/sd1_model_set.h"

namespace pid_full_test {

const std::string kPrefix = "model.diffusion_model.net";

Pid::PiDConfig full_base() {
    Pid::PiDConfig c;
    c.patch_depth       = 1;
    c.pixel_depth       = 1;
    c.lq_num_res_blocks = 1;
    return c;
}

TEST(PidFullWidthTest, NetworkAndPixelBlockMatchTorch) {
    const auto table = load_golden_records<float>("pid/full.txt");
    Pid::PixelDiT shape(full_base());
    String2TensorStorage storage;
    for (const auto& t : sd1_set::block_tensor_specs(shape, kPrefix)) {
        storage[t.name] = bt::storage_entry(t.name, t.ne.size() == 4 ? GGML_TYPE_F16 : GGML_TYPE_F32, t.ne);
    }
    pf::OwnedFilledRunner<Pid::PiDRunner> r(kPrefix, [&](ggml_backend_t b, const auto& m) {
        return std::make_unique<Pid::PiDRunner>(b, storage, kPrefix, m, full_base());
    });
    for (const auto& [name, t] : r.tensors) {
        if (name.find("log_alpha") != std::string::npos) {
            const float v = 0.3f;
            ggml_backend_tensor_set(t, &v, 0, sizeof(v));
        }
    }
    EXPECT_EQ(r.runner->config.hidden_size, 1536);
    EXPECT_EQ(r.runner->config.patch_depth, 1);
    EXPECT_EQ(r.runner->config.lq_latent_channels, 16);
    sd::Tensor<float> x({40, 24, 3, 1}, bt::fill(40 * 24 * 3, 21.0));
    sd::Tensor<float> t({1}, std::vector<float>{0.4f});
    sd::Tensor<float> ctx({2304, 5, 1}, bt::fill(2304 * 5, 22.0));
    std::vector<sd::Tensor<float>> refs = {sd::Tensor<float>({6, 4, 16, 1}, bt::fill(6 * 4 * 16, 23.0))};
    DiffusionParams p;
    p.x           = &x;
    p.timesteps   = &t;
    p.context     = &ctx;
    p.ref_latents = &refs;
    const sd::Tensor<float> out = r.runner->compute(4, p);
    ASSERT_EQ(out.shape(), x.shape());
    bt::expect_near_all(std::vector<float>(out.data(), out.data() + out.numel()), golden_record(table, "full.out"),
                        1e-3f, "network");

    bt::Graph g(size_t{512} << 20);
    Pid::PiTBlock block(16, 1536, 16, 1152, 16);
    flux_test::fill_block(g, block, kPrefix + ".pixel_blocks.0");
    ggml_tensor* pe = g.new_tensor(GGML_TYPE_F32, {2, 2, 36, 6});
    bt::Graph::set(pe, Pid::build_grid_rope(2, 3, 72, 64, 64, 10000.0f, 16.0f).values);
    ggml_tensor* px   = g.new_tensor(GGML_TYPE_F32, {16, 256, 6});
    ggml_tensor* cond = g.new_tensor(GGML_TYPE_F32, {1536, 6});
    bt::Graph::set(px, bt::fill(16 * 256 * 6, 24.0));
    bt::Graph::set(cond, bt::fill(1536 * 6, 25.0));
    bt::expect_near_all(g.compute(block.forward(&g.rctx, px, cond, 6, pe), 4), golden_record(table, "full.pit"), 1e-3f,
                        "pixel block");
}

}  // namespace pid_full_test
