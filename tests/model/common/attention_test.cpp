// Multi-head attention against PyTorch goldens on each attention route.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "support/block_test_util.h"
#include "model/common/attention.h"

namespace {

using bt::Graph;

TEST(AttentionBlock, AgainstTorchOnEveryRoute) {
    struct Route {
        bool sage;
        bool flash;
    };
    for (Route r : {Route{false, false}, Route{true, false}}) {
        for (const char* which : {"mha", "mha_mask", "mha_fused"}) {
            Graph g;
            const bool fused = std::string(which) == "mha_fused";
            MultiheadAttention mha(16, 2, true, true, fused);
            g.init_block(mha, fused ? "fattn" : "attn");
            g.rctx.use_sage_attention = r.sage;
            ggml_tensor* mask         = nullptr;
            if (std::string(which) == "mha_mask") {
                mask = g.new_tensor(GGML_TYPE_F32, {5, 5});
                for (int q = 0; q < 5; ++q)
                    for (int k = 0; k < 5; ++k) static_cast<float*>(mask->data)[q * 5 + k] = k > q ? -INFINITY : 0.0f;
            }
            ggml_tensor* y = mha.forward(&g.rctx, g.input({16, 5, 2}, 10.0), mask);
            bt::expect_near_all(g.compute(y), bt::golden(which), 2e-3f, which);
        }
    }
}

}  // namespace
