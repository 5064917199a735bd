// Token embedding: rows gathered by id.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "support/block_test_util.h"
#include "model/common/embedding.h"

namespace {

using bt::extents;
using bt::Graph;

// Ten rows of width 4 are looked up by a 3x2 block of ids, so the result keeps the id layout
// behind the row width: {4, 3, 2}.
TEST(EmbeddingBlock, GathersRows) {
    Graph g;
    Embedding e(4, 10);
    g.init_block(e, "emb");
    ggml_tensor* ids = g.new_tensor(GGML_TYPE_I32, {3, 2});
    // The ids cover row 0, the last row 9, and row 3 twice.
    const int32_t idv[6] = {0, 9, 3, 3, 1, 7};
    for (int i = 0; i < 6; ++i) static_cast<int32_t*>(ids->data)[i] = idv[i];
    ggml_tensor* y = e.forward(&g.rctx, ids);
    EXPECT_EQ(extents(y), (std::vector<int64_t>{4, 3, 2}));
    const auto out = g.compute(y);
    // Refills the 4 * 10 weights from the seed of the name that init_block gave them, so the
    // prefix "emb" has to match in both places.
    const auto w   = bt::fill(40, bt::name_seed("emb.weight"));
    // Position 1 holds id 9, so out[4..7] is compared with w[36..39].
    for (int t = 0; t < 6; ++t)
        for (int c = 0; c < 4; ++c) EXPECT_FLOAT_EQ(out[t * 4 + c], w[idv[t] * 4 + c]);
}

}  // namespace
