// The LTX video autoencoder at full width and full size: one timestep-conditioned residual block
// at the widest decoder width (1024 channels, reflect padding) against the PyTorch reference
// (tools/gen_ltx_vae_goldens.py, tests/data/vae/ltx_golden_full.txt), and the frame bookkeeping
// of a 33-frame 256x256 clip through the built-in encoder plan and back.
#include <gtest/gtest.h>

#include "model/vae/ltx_vae.h"
#include "support/ltx_vae_test_util.h"

namespace ltx_full_test {

std::vector<int64_t> dims(std::initializer_list<int64_t> s) { return s; }

TEST(LTXVAEFull, WidestConditionedResidualBlockAgainstTorch) {
    const char* golden = "ltx_golden_full.txt";
    for (bool direct : {true, false}) {
        SCOPED_TRACE(direct ? "direct" : "columns");
        bt::Graph g(size_t{640} << 20);
        g.rctx.conv3d_direct = direct;
        LTXVAE::UNetMidBlock3D mid(1024, 1, true, LTXVAE::SpatialPadding::Reflect);
        ltx_test::init_golden_block(g, mid, "midf", wan_test::golden_fill(golden));
        ggml_tensor* t = g.new_tensor(GGML_TYPE_F32, {1});
        bt::Graph::set(t, {50.0f});
        ggml_tensor* y = mid.forward(&g.rctx, g.input({2, 2, 2, 1024}, 10.0), t, false);
        ASSERT_EQ(bt::extents(y), dims({2, 2, 2, 1024}));
        bt::expect_near_all(g.compute(y, 4), wan_test::golden(golden, "mid_full"), direct ? 2e-5f : 5e-4f, "mid_full");
    }
}

TEST(LTXVAEFull, ThirtyThreeFramesEncodeToFiveAndBack) {
    auto backend = graph_test::make_cpu_backend();
    ltx_test::FilledLTX ltx(backend.get(), wan_test::catalogue("ltx_names_tiny.txt"),
                            wan_test::golden_fill("ltx_golden.txt"));
    const sd::Tensor<float> z = ltx.vae->_compute(4, wan_test::filled({256, 256, 33, 3, 1}, 1.0), false);
    ASSERT_EQ(z.shape(), dims({8, 8, 5, 128, 1}));
    const sd::Tensor<float> clip = ltx.vae->_compute(4, z, true);
    EXPECT_EQ(clip.shape(), dims({256, 256, 33, 3, 1}));
}

}  // namespace ltx_full_test
