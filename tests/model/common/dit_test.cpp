// Patchify and unpatchify: token layout, exact round trips and the divisibility checks.
#include <gtest/gtest.h>

#include "support/block_test_util.h"
#include "model/common/dit.h"

namespace {

using bt::Graph;

// Compares each token element with the pixel it must come from. patch_last chooses whether a token
// runs channel by channel or pixel by pixel.
TEST(Patchify, TokenLayoutForBothOrders) {
    for (bool patch_last : {true, false}) {
        Graph g;
        ggml_tensor* x = g.input({4, 6, 3, 1}, 1.0);  // W 4, H 6, C 3
        ggml_tensor* t = dit_patchify(g.ctx(), x, 2, 2, patch_last);
        // 3 channels · 2 · 2 pixels make 12 elements, and 3 rows of 2 patches make 6 tokens.
        ASSERT_EQ(t->ne[0], 12);
        ASSERT_EQ(t->ne[1], 6);
        ASSERT_EQ(t->ne[2], 1);
        const auto tv = g.compute(t);
        const auto xv = Graph::read(x);
        const int W = 4, H = 6, w = 2;
        for (int tok = 0; tok < 6; ++tok)
            for (int c = 0; c < 3; ++c)
                for (int dy = 0; dy < 2; ++dy)
                    for (int dx = 0; dx < 2; ++dx) {
                        // Tokens run along the width first: token 5 is column 1, row 2. For c = 1,
                        // dy = 1, dx = 0 its element is 6 with patch_last and 7 without, and both
                        // come from x[2 + 4 · (5 + 6 · 1)] = x[46].
                        const int px = tok % w, py = tok / w;
                        const int e  = patch_last ? c * 4 + dy * 2 + dx : (dy * 2 + dx) * 3 + c;
                        const float want = xv[(px * 2 + dx) + W * ((py * 2 + dy) + H * c)];
                        ASSERT_EQ(tv[tok * 12 + e], want) << patch_last << " token " << tok << " element " << e;
                    }
    }
}

TEST(Patchify, RoundTrips) {
    for (bool patch_last : {true, false}) {
        Graph g;
        ggml_tensor* x = g.input({6, 9, 5, 2}, 2.0);
        ggml_tensor* t = dit_patchify(g.ctx(), x, 3, 3, patch_last);
        // Takes the grid as rows, then columns: 9 / 3 = 3 and 6 / 3 = 2. The comparison is exact
        // because values are only moved, never calculated.
        ggml_tensor* y = dit_unpatchify(g.ctx(), t, 3, 2, 3, 3, patch_last);
        EXPECT_EQ(g.compute(y), Graph::read(x));

        ggml_tensor* ones = dit_patchify(g.ctx(), x, 1, 1, patch_last);
        EXPECT_EQ(ones->ne[0], 5);
        EXPECT_EQ(ones->ne[1], 54);

        ggml_tensor* v  = g.input({6, 4, 3, 2 * 2}, 3.0);  // W 6, H 4, T 3, C 2, N 2
        // The batch size has to be passed, since the last extent of 4 could be any split of
        // channels and batch.
        ggml_tensor* vt = dit_patchify_3d(g.ctx(), v, 3, 2, 3, 2, patch_last);
        EXPECT_EQ(vt->ne[0], 2 * 3 * 2 * 3);
        EXPECT_EQ(vt->ne[1], 1 * 2 * 2);
        EXPECT_EQ(vt->ne[2], 2);
        ggml_tensor* vy = dit_unpatchify_3d(g.ctx(), vt, 1, 2, 2, 3, 2, 3, patch_last);
        // Channels and batch are merged again on the way back, 2 · 2.
        EXPECT_EQ(vy->ne[3], 4);
        EXPECT_EQ(g.compute(vy), Graph::read(v));
    }
}

TEST(Patchify, VideoTokenLayout) {
    Graph g;
    ggml_tensor* v  = g.input({4, 2, 2, 3}, 4.0);  // W 4, H 2, T 2, C 3, N 1
    ggml_tensor* vt = dit_patchify_3d(g.ctx(), v, 2, 2, 2, 1, true);
    const auto tv   = g.compute(vt);
    const auto vv   = Graph::read(v);
    // token 1 = patch column 1; element c·8 + (dt·2 + dy)·2 + dx
    const int c = 2, dt = 1, dy = 0, dx = 1;
    // Token element 24 + 21 = 45 must equal v[3 + 4 · (0 + 2 · 5)] = v[43].
    EXPECT_EQ(tv[1 * 24 + c * 8 + (dt * 2 + dy) * 2 + dx], vv[(2 + dx) + 4 * (dy + 2 * (dt + 2 * c))]);
}

// Each call breaks one rule; the first has height 5, and 2 rows of 2 cover only 4. The patterns
// are regular expressions matched against the text of the failed assertion, so rewording a
// condition in the code breaks them.
TEST(PatchifyDeathTest, Divisibility) {
    Graph g;
    EXPECT_DEATH(dit_patchify(g.ctx(), g.input({4, 5, 3, 1}, 1.0), 2, 2), "h \\* ph == H && w \\* pw == W");
    EXPECT_DEATH(dit_unpatchify(g.ctx(), g.input({10, 6, 1}, 1.0), 2, 3, 2, 2), "C \\* ph \\* pw == x->ne\\[0\\]");
    EXPECT_DEATH(dit_patchify_3d(g.ctx(), g.input({4, 4, 4, 3}, 1.0), 2, 2, 2, 2), "C \\* N == x->ne\\[3\\]");
    EXPECT_DEATH(dit_patchify_3d(g.ctx(), g.input({4, 4, 3, 2}, 1.0), 2, 2, 2, 1), "t_len \\* pt == T");
    EXPECT_DEATH(dit_unpatchify_3d(g.ctx(), g.input({12, 4, 1}, 1.0), 1, 2, 2, 2, 2, 2),
                 "C \\* pt \\* ph \\* pw == x->ne\\[0\\]");
}

}  // namespace
