// Rotary position ids and tables: generators, tables against numpy values of the formulas,
// the wrap-around correction and the graph rotation.
#include <gtest/gtest.h>

#include "support/block_test_util.h"
#include "core/graph/ggml_runner.h"
#include "model/common/rope.h"

namespace {

using bt::Graph;

TEST(RopeIds, TextAndImageGrids) {
    const Rope::Ids text = Rope::text_ids(2, 3, 3, {1});
    ASSERT_EQ(text.size(), 6u);
    EXPECT_EQ(text[4], (std::vector<float>{0.0f, 1.0f, 0.0f}));

    Rope::CircularPositions positions;
    positions.token_count = 3;
    const Rope::Ids img   = Rope::image_ids(7, 9, 2, 1, 3, 5, -2, -3, &positions);
    ASSERT_EQ(img.size(), 20u);  // h_len 4, w_len 5
    EXPECT_EQ(img.front(), (std::vector<float>{5.0f, -2.0f, -3.0f}));
    EXPECT_EQ(img.back(), (std::vector<float>{5.0f, 1.0f, 1.0f}));
    EXPECT_EQ(img[6], (std::vector<float>{5.0f, -1.0f, -2.0f}));
    ASSERT_EQ(positions.regions.size(), 1u);
    EXPECT_EQ(positions.regions[0].begin, 3u);
    EXPECT_EQ(positions.regions[0].count, 20);
    EXPECT_EQ(positions.regions[0].row_period, 4.0f);
    EXPECT_EQ(positions.regions[0].column_period, 5.0f);
    EXPECT_EQ(positions.token_count, 23u);

    const Rope::Ids video = Rope::video_ids(5, 4, 4, 2, 2, 2, 2, 3, false);
    ASSERT_EQ(video.size(), 2u * 3 * 2 * 2);  // t_len 3
    EXPECT_EQ(video[11], (std::vector<float>{5.0f, 1.0f, 1.0f}));
    EXPECT_EQ(video[12], video[0]);

    const Rope::Ids both = Rope::concat_ids(Rope::text_ids(2, 1, 3, {}), Rope::image_ids(2, 2, 2, 2, 3, 1, 0, 0), 2);
    ASSERT_EQ(both.size(), 4u);
    EXPECT_EQ(both[0], (std::vector<float>{0, 0, 0}));
    EXPECT_EQ(both[1], (std::vector<float>{1, 0, 0}));
    EXPECT_EQ(both[2], (std::vector<float>{0, 0, 0}));
    EXPECT_EQ(both[3], (std::vector<float>{1, 0, 0}));
}

// A centred grid runs from -(n - n/2) to n/2 - 1: an odd grid has its larger half negative, in the
// video grids and the centred reference grids alike.
TEST(RopeIds, CentredGrids) {
    const struct {
        int len, first, last;
    } rows[] = {{1, -1, -1}, {2, -1, 0}, {3, -2, 0}, {4, -2, 1}, {5, -3, 1}, {64, -32, 31}, {63, -32, 30}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.len);
        EXPECT_EQ(Rope::centred_grid_start(r.len), r.first);
        EXPECT_EQ(Rope::centred_grid_start(r.len) + r.len - 1, r.last);
    }
    // 3 x 5 cells (patch 2 over 6 x 9): rows -2..0, columns -3..1.
    const Rope::Ids video = Rope::video_ids(1, 6, 9, 1, 2, 2, 1, 0, true);
    ASSERT_EQ(video.size(), 15u);
    EXPECT_EQ(video.front(), (std::vector<float>{0, -2, -3}));
    EXPECT_EQ(video.back(), (std::vector<float>{0, 0, 1}));
    const Rope::Ids ref =
        Rope::ref_image_ids(2, 1, 3, 1, Rope::RefSizes{{9, 6}}, Rope::RefIndexMode::INCREASE, 1.0f, true, 0);
    ASSERT_EQ(ref.size(), 15u);
    EXPECT_EQ(ref.front(), (std::vector<float>{1, -2, -3}));
    EXPECT_EQ(ref.back(), (std::vector<float>{1, 0, 1}));
}

TEST(RopeIds, ReferencePictures) {
    // FIXED: below, then right.
    Rope::Ids ids = Rope::ref_image_ids(1, 1, 3, 1, Rope::RefSizes{{64, 64}, {64, 64}, {64, 64}},
                                        Rope::RefIndexMode::FIXED, 1.0f, true, 0);
    ASSERT_EQ(ids.size(), 3u * 64 * 64);
    EXPECT_EQ(ids[0], (std::vector<float>{1, 0, 0}));
    EXPECT_EQ(ids[4096], (std::vector<float>{1, 64, 0}));
    EXPECT_EQ(ids[8192], (std::vector<float>{1, 0, 64}));
    ids = Rope::ref_image_ids(1, 1, 3, 1, Rope::RefSizes{{32, 64}, {64, 64}}, Rope::RefIndexMode::FIXED, 1.0f, false, 0);
    EXPECT_EQ(ids[32 * 64], (std::vector<float>{1, 0, 32}));

    ids = Rope::ref_image_ids(1, 1, 3, 1, Rope::RefSizes{{2, 2}, {2, 2}}, Rope::RefIndexMode::DECREASE, 1.0f, false, 0);
    EXPECT_EQ(ids[0][0], 0.0f);
    EXPECT_EQ(ids[4][0], -1.0f);
    ids = Rope::ref_image_ids(1, 1, 3, 1, Rope::RefSizes{{2, 2}, {2, 2}}, Rope::RefIndexMode::INCREASE, 1.0f, false, 10);
    EXPECT_EQ(ids[0], (std::vector<float>{1, 10, 10}));
    EXPECT_EQ(ids[4][0], 2.0f);
    ids = Rope::ref_image_ids(1, 1, 3, 3, Rope::RefSizes{{2, 2}}, Rope::RefIndexMode::INCREASE, 0.5f, false, 0);
    EXPECT_EQ(ids[0][0], 1.0f);  // trunc(3 × 0.5)
}

Rope::Ids flux_like_ids() {
    Rope::Ids txt = Rope::text_ids(2, 2, 3, {});
    Rope::Ids img = Rope::image_ids(6, 7, 2, 2, 3, 0, 0, 0);
    return Rope::concat_ids(txt, img, 2);
}

TEST(RopeTables, AgainstFormulaValues) {
    const Rope::Ids ids = flux_like_ids();
    std::vector<Rope::AxisFrequency> freqs;
    const auto table = Rope::build_embedding(ids, 2, {10000.0f}, {4, 6, 6}, Rope::TableLayout::MATRIX, &freqs);
    bt::expect_near_all(table, bt::golden("rope_flux_like"), 2e-6f, "rope table");
    ASSERT_EQ(freqs.size(), 8u);
    EXPECT_EQ(freqs[1].axis, 0);
    EXPECT_EQ(freqs[2].axis, 1);
    EXPECT_FLOAT_EQ(freqs[0].value, 1.0f);

    bt::expect_near_all(Rope::build_embedding(ids, 2, {10000.0f, 1000.0f}, {2, 5, 8}), bt::golden("rope_two_thetas"),
                        2e-6f, "rope table, two bases");
    // An axis of dimension 0 or 1 adds nothing; an empty base list means 10000.
    EXPECT_EQ(Rope::build_embedding(ids, 2, {}, {1, 0, 4}).size(), ids.size() * 2 * 4);
    EXPECT_EQ(Rope::axis_frequencies(3, 5.0f), (std::vector<float>{1.0f}));
    EXPECT_THROW(Rope::axis_frequencies(-2, 10000.0f), std::length_error);

    // Planes hold cos twice, then sin twice, per token and frequency.
    const auto planes    = Rope::build_embedding(ids, 2, {10000.0f}, {4, 6, 6}, Rope::TableLayout::PLANES);
    const size_t half    = 8, rows = ids.size(), plane = rows * half * 2;
    ASSERT_EQ(planes.size(), table.size());
    for (size_t i = 0; i < rows; ++i)
        for (size_t k = 0; k < half; ++k) {
            EXPECT_EQ(planes[2 * (i * half + k)], table[(i * half + k) * 4]);
            EXPECT_EQ(planes[2 * (i * half + k) + 1], table[(i * half + k) * 4]);
            EXPECT_EQ(planes[plane + 2 * (i * half + k) + 1], table[(i * half + k) * 4 + 2]);
        }

    // Batch item 1 repeats item 0 even when its ids differ.
    Rope::Ids odd = Rope::text_ids(2, 2, 1, {0});
    odd[2][0]     = 40.0f;
    const auto t2 = Rope::build_embedding(odd, 2, {10000.0f}, {2});
    EXPECT_EQ(std::vector<float>(t2.begin(), t2.begin() + 8), std::vector<float>(t2.begin() + 8, t2.end()));
}

TEST(RopeTables, CircularCorrection) {
    Rope::PositionEmbedding pe;
    pe.batch_size = 1;
    pe.ids        = Rope::image_ids(16, 16, 1, 1, 3, 0, 0, 0, &pe.positions);
    pe.values     = Rope::build_embedding(pe.ids, 1, {10000.0f}, {2, 2, 8}, Rope::TableLayout::MATRIX, &pe.frequencies);
    pe.frequencies[3].value = 0.3f;  // a column-axis frequency: 16 × 0.3 / 2π rounds to 1 turn
    const auto untouched    = pe.values;
    Rope::PositionEmbedding copy = pe;
    const auto same = Rope::apply_circular_regions(false, false, copy);
    EXPECT_EQ(same, untouched);
    EXPECT_TRUE(copy.values.empty());

    const auto v      = Rope::apply_circular_regions(true, false, pe);
    const size_t half = 6;
    for (int t : {0, 5, 17}) {
        const float p     = pe.ids[t][2];
        const float theta = (1.0f * (p * 6.2831855f)) / 16.0f;
        EXPECT_FLOAT_EQ(v[(t * half + 3) * 4 + 0], std::cos(theta));
        EXPECT_FLOAT_EQ(v[(t * half + 3) * 4 + 2], std::sin(theta));
        // Row-axis frequencies stay as they were with only the horizontal flag.
        EXPECT_EQ(v[(t * half + 1) * 4 + 2], untouched[(t * half + 1) * 4 + 2]);
    }
    // Position p + 16 along a wrapped axis rotates like p: the two columns 0 and 15 differ by one step.
    EXPECT_NEAR(v[(15 * half + 3) * 4 + 0], std::cos(15.0f * 6.2831855f / 16.0f), 1e-6f);
}

TEST(RopeTablesDeathTest, CircularRecordChecks) {
    Rope::PositionEmbedding pe;
    pe.batch_size = 1;
    pe.ids        = Rope::concat_ids(Rope::text_ids(1, 2, 3, {}), Rope::image_ids(4, 4, 1, 1, 3, 0, 0, 0, &pe.positions), 1);
    pe.values     = Rope::build_embedding(pe.ids, 1, {10000.0f}, {2, 2, 2}, Rope::TableLayout::MATRIX, &pe.frequencies);
    // The text tokens were not counted before the grid.
    EXPECT_DEATH(Rope::apply_circular_regions(true, true, pe), "embedding.positions.token_count == pos_len");
    pe.positions.token_count += 2;
    // A region reaching past the tokens of a batch item, and an id row too short for its axis.
    pe.positions.regions[0].count = 19;
    EXPECT_DEATH(Rope::apply_circular_regions(true, false, pe),
                 "GGML_ASSERT.region.begin <= pos_len && region.count <= pos_len - region.begin. failed");
    pe.positions.regions[0].count = 16;
    pe.ids[5].resize(2);
    EXPECT_DEATH(Rope::apply_circular_regions(true, false, pe),
                 "GGML_ASSERT.frequency.axis < embedding.ids.i..size... failed");
    pe.batch_size = 0;
    EXPECT_DEATH(Rope::apply_circular_regions(true, false, pe), "embedding.batch_size > 0");
}

TEST(RopeApply, RotatesPairsLikeTheTable) {
    for (bool interleaved : {false, true}) {
        Graph g;
        const int d = 8, heads = 2, L = 3;
        ggml_tensor* x      = g.input({d, heads, L, 1}, 20.0);
        const Rope::Ids ids = Rope::text_ids(1, L, 1, {0});
        const auto table    = Rope::build_embedding(ids, 1, {10000.0f}, {d});
        ggml_tensor* pe     = g.new_tensor(GGML_TYPE_F32, {2, 2, d / 2, L});
        Graph::set(pe, table);
        ggml_tensor* y = Rope::apply(g.ctx(), x, pe, interleaved);
        ASSERT_EQ(y->ne[0], d);
        ASSERT_EQ(y->ne[1], L);
        ASSERT_EQ(y->ne[2], heads);
        const auto out = g.compute(y);
        const auto xv  = Graph::read(x);
        for (int l = 0; l < L; ++l)
            for (int h = 0; h < heads; ++h)
                for (int k = 0; k < d / 2; ++k) {
                    const float c = table[(l * (d / 2) + k) * 4], s = table[(l * (d / 2) + k) * 4 + 2];
                    const int i0 = interleaved ? 2 * k : k, i1 = interleaved ? 2 * k + 1 : k + d / 2;
                    const float x0 = xv[i0 + d * (h + heads * l)], x1 = xv[i1 + d * (h + heads * l)];
                    EXPECT_NEAR(out[i0 + d * (l + L * h)], x0 * c - x1 * s, 1e-6f);
                    EXPECT_NEAR(out[i1 + d * (l + L * h)], x0 * s + x1 * c, 1e-6f);
                }
    }
}

}  // namespace
