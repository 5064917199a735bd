// Feed-forward and perceptron blocks against PyTorch goldens.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "support/block_test_util.h"
#include "model/common/feed_forward.h"
#include "model/common/linear.h"

namespace {

using bt::CtxHolder;
using bt::extents;
using bt::Graph;

TEST(PerceptronBlocks, AgainstTorch) {
    {
        Graph g;
        // The numbers are inner width and output width; the goldens depend on the seeds of the
        // prefixed names, so renaming "ff" would change the weights.
        FeedForward ff(8, 6, 2, FeedForward::Activation::GEGLU);
        g.init_block(ff, "ff");
        bt::expect_near_all(g.compute(ff.forward(&g.rctx, g.input({8, 3, 2}, 9.0))), bt::golden("ff_geglu"), 1e-4f,
                            "feed-forward GEGLU");
    }
    {
        Graph g;
        FeedForward ff(8, 6, 2, FeedForward::Activation::GELU, true);
        g.init_block(ff, "ffg");
        // The scale is undone in the output, so the golden comparison cannot show whether it was
        // set; the field is read directly. Entries of blocks are held by a base pointer, hence the
        // cast.
        EXPECT_FLOAT_EQ(std::static_pointer_cast<Linear>(ff.blocks["net.2"])->scale, 1.0f / 128.0f);
        bt::expect_near_all(g.compute(ff.forward(&g.rctx, g.input({8, 3, 2}, 9.0))), bt::golden("ff_gelu"), 1e-4f,
                            "feed-forward GELU, 1/128 precision scale");
    }
    {
        Graph g;
        Mlp mlp(8, 12, 6);
        g.init_block(mlp, "mlp");
        bt::expect_near_all(g.compute(mlp.forward(&g.rctx, g.input({8, 3, 2}, 9.0))), bt::golden("mlp"), 1e-4f, "mlp");
    }
    // The last part computes nothing: it initialises in a bare context and reads shapes. With just
    // the input width given, hidden and output widths both fall back to 8.
    CtxHolder h;
    Mlp square(8);
    square.init(h.ctx, {}, "m");
    EXPECT_EQ(extents(square.blocks["fc1"]->params["weight"]), (std::vector<int64_t>{8, 8}));
    EXPECT_EQ(extents(square.blocks["fc2"]->params["weight"]), (std::vector<int64_t>{8, 8}));
}

}  // namespace
