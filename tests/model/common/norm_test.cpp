// Layer, group and RMS normalisation against PyTorch goldens.
#include <gtest/gtest.h>

#include "support/block_test_util.h"
#include "model/common/norm.h"

namespace {

using bt::Graph;

TEST(NormBlocks, AgainstTorch) {
    {
        Graph g;
        LayerNorm ln(8);
        // init_block fills weight and bias from the seeds of "ln.*", so the prefix is tied to the
        // golden.
        g.init_block(ln, "ln");
        bt::expect_near_all(g.compute(ln.forward(&g.rctx, g.input({8, 3, 2}, 7.0))), bt::golden("layer_norm"), 1e-5f,
                            "layer norm");
    }
    {
        Graph g;
        // Turning the affine part off must register no parameters at all. The golden is the one
        // that the layer norm helper meets when it is given a bias without a weight.
        LayerNorm ln(8, 1e-5f, false, true);
        g.init_block(ln, "ln");
        EXPECT_TRUE(ln.params.empty());
        bt::expect_near_all(g.compute(ln.forward(&g.rctx, g.input({8, 3, 2}, 7.0))), bt::golden("layer_norm_plain"),
                            1e-5f, "layer norm without affine");
    }
    {
        Graph g;
        // Two groups over four channels; the channels are the third extent of the input {3, 3, 4,
        // 2}.
        GroupNorm gn(2, 4, 1e-6f);
        g.init_block(gn, "gn");
        bt::expect_near_all(g.compute(gn.forward(&g.rctx, g.input({3, 3, 4, 2}, 8.0))), bt::golden("group_norm"),
                            1e-5f, "group norm");
    }
    {
        Graph g;
        // RMS normalisation divides by the root mean square without subtracting the mean, so it
        // needs a golden of its own for the same input.
        RMSNorm rms(8, 1e-6f);
        g.init_block(rms, "rms");
        bt::expect_near_all(g.compute(rms.forward(&g.rctx, g.input({8, 3, 2}, 7.0))), bt::golden("rms_norm"), 1e-5f,
                            "rms norm");
    }
}

}  // namespace
