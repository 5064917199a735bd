// The LTX latent upsampler at its published width: one residual block of 1024 channels against
// the PyTorch reference (tools/gen_ltx_upsampler_goldens.py, tests/data/upscaler/ltx_upsampler_golden_full.txt).
#include <gtest/gtest.h>

#include "model/upscaler/ltx_latent_upscaler.h"
#include "support/ltx_vae_test_util.h"

namespace ltx_upsampler_full_test {

TEST(LTXLatentUpsamplerFull, ResidualBlockAtTheFullWidthAgainstTorch) {
    const char* golden = "upscaler/ltx_upsampler_golden_full.txt";
    for (bool direct : {true, false}) {
        SCOPED_TRACE(direct ? "direct" : "columns");
        bt::Graph g(size_t{512} << 20);
        g.rctx.conv3d_direct = direct;
        LTXVUpsampler::ResBlock block(1024, 3);
        ltx_test::init_golden_block(g, block, "resf", wan_test::golden_fill(golden));
        ggml_tensor* y = block.forward(&g.rctx, g.input({2, 3, 2, 1024}, 2.0));
        ASSERT_EQ(bt::extents(y), (std::vector<int64_t>{2, 3, 2, 1024}));
        bt::expect_near_all(g.compute(y, 4), wan_test::golden(golden, "res_full"), direct ? 1e-4f : 2e-3f, "res_full");
    }
}

}  // namespace ltx_upsampler_full_test
