// sd::ops::interpolate against golden values from tools/gen_interpolate_golden.py, the tap lists,
// and sd::ops::max_pool_2d.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

#include "core/tensor/tensor_ops.h"
#include "support/tensor_test_util.h"

using sd::Tensor;
using sd::ops::InterpolateMode;
using Shape = std::vector<int64_t>;

namespace {

// One record of the golden file. `mode` is the number later cast to InterpolateMode, and
// `expected` lists the output in storage order, where the first dimension varies fastest.
struct GoldenCase {
    std::string name;
    int mode      = 0;
    bool antialias = false;
    Shape in_shape, out_shape;
    std::vector<float> expected;
};

// Each case takes two lines: the word "case", the name, mode, antialias flag and rank, then the
// input and output extents, and on the next line the expected values. Other lines are skipped. A
// file that cannot be opened gives an empty list and no error, so the caller has to check the
// count.
std::vector<GoldenCase> load_golden() {
    std::ifstream file(std::string(SD_TEST_DATA_DIR) + "/interpolate_golden.txt");
    std::vector<GoldenCase> cases;
    std::string line;
    while (std::getline(file, line)) {
        // Searching backwards from position 0 can match only at the start of the line, which makes
        // this a prefix test.
        if (line.rfind("case ", 0) != 0) continue;
        std::istringstream head(line.substr(5));
        GoldenCase c;
        int aa = 0;
        size_t rank = 0;
        head >> c.name >> c.mode >> aa >> rank;
        c.antialias = aa != 0;
        // The rank sizes both shapes, and the loops below read exactly that many extents for each,
        // input first.
        c.in_shape.resize(rank);
        c.out_shape.resize(rank);
        for (auto& d : c.in_shape) head >> d;
        for (auto& d : c.out_shape) head >> d;
        // Taking the values line here keeps it away from the outer loop, which would otherwise
        // skip it as an unknown line.
        std::getline(file, line);
        std::istringstream values(line);
        float v;
        while (values >> v) c.expected.push_back(v);
        cases.push_back(std::move(c));
    }
    return cases;
}

// The input the golden script uses: element i = ((i * 37) % 101) / 8 - 6.
Tensor<float> golden_input(const Shape& shape) {
    Tensor<float> t(shape);
    // The values are multiples of 1/8 from -6 to 6.5, so float holds them exactly. As 37 and 101
    // share no factor, 101 elements pass before a value repeats. For i = 3: 111 % 101 = 10, and 10
    // / 8 - 6 = -4.75.
    for (int64_t i = 0; i < t.numel(); ++i) t[static_cast<size_t>(i)] = static_cast<float>((i * 37) % 101) / 8.0f - 6.0f;
    return t;
}

// Every element equals its own storage index, so a value in a result tells where it was read from.
// In shape [4, 4] element (x, y) holds x + 4y.
Tensor<float> iota(Shape shape) {
    Tensor<float> t(std::move(shape));
    for (int64_t i = 0; i < t.numel(); ++i) t[static_cast<size_t>(i)] = static_cast<float>(i);
    return t;
}

}  // namespace

TEST(TensorInterpolate, MatchesGoldenValuesForEveryMode) {
    const std::vector<GoldenCase> cases = load_golden();
    ASSERT_GE(cases.size(), 20u) << "golden file missing or truncated";
    // Indexed by mode number, so the modes in the golden file must lie in 0..7.
    bool seen[8] = {};
    for (const GoldenCase& c : cases) {
        SCOPED_TRACE(c.name);
        seen[c.mode] = true;
        const Tensor<float> out = sd::ops::interpolate(golden_input(c.in_shape), c.out_shape,
                                                       static_cast<InterpolateMode>(c.mode), false, c.antialias);
        // Shape and count are asserted before the loop, which indexes both sides by the golden
        // count.
        ASSERT_EQ(out.shape(), c.out_shape);
        ASSERT_EQ(out.values().size(), c.expected.size());
        // Modes 5 to 7 are compared with a tolerance, the lower ones bit for bit in value. The
        // tolerance is relative above magnitude 1 and absolute below it: 1e-5 for an expected 5,
        // 2e-6 for an expected 0.5.
        const bool filter = c.mode >= 5;
        for (size_t i = 0; i < c.expected.size(); ++i) {
            if (filter) {
                // Both sides accumulate in double; the orders of summation differ.
                ASSERT_NEAR(out[i], c.expected[i], 2e-6f * std::max(1.0f, std::fabs(c.expected[i]))) << "element " << i;
            } else {
                ASSERT_EQ(out[i], c.expected[i]) << "element " << i;
            }
        }
    }
    // Without this check a golden file that lost all cases of one mode would still pass.
    for (int m = 0; m < 8; ++m) EXPECT_TRUE(seen[m]) << "no golden case for mode " << m;
}

TEST(TensorInterpolate, IdenticalShapeIsACopyForEveryMode) {
    // The 60 elements are all different, so a copy that misplaced even one would be noticed.
    const Tensor<float> in = golden_input({5, 4, 3, 1});
    for (int m = 0; m < 8; ++m) {
        const Tensor<float> out = sd::ops::interpolate(in, in.shape(), static_cast<InterpolateMode>(m));
        EXPECT_EQ(out.values(), in.values()) << "mode " << m;
        EXPECT_EQ(out.shape(), in.shape());
    }
    // Antialiasing must not defeat the shortcut either: the values have to come back exactly, not
    // merely close.
    const Tensor<float> aa = sd::ops::interpolate(in, in.shape(), InterpolateMode::Lanczos, false, true);
    EXPECT_EQ(aa.values(), in.values());
    // Identical shapes return before the extents are checked.
    const Tensor<float> empty({0, 3});
    EXPECT_EQ(sd::ops::interpolate(empty, {0, 3}, InterpolateMode::Bilinear).shape(), (Shape{0, 3}));
}

TEST(TensorInterpolate, RankOneNearestAndWindowRules) {
    const Tensor<float> four(std::vector<float>{10, 20, 30, 40});
    // The scale is 2. Nearest reads floor(i * 2), elements 0 and 2; NearestExact reads floor((i +
    // 0.5) * 2), elements 1 and 3. The window modes below reduce [0,2) and [2,4).
    EXPECT_EQ(sd::ops::interpolate(four, {2}, InterpolateMode::Nearest).values(), (std::vector<float>{10, 30}));
    EXPECT_EQ(sd::ops::interpolate(four, {2}, InterpolateMode::NearestExact).values(), (std::vector<float>{20, 40}));
    EXPECT_EQ(sd::ops::interpolate(four, {2}, InterpolateMode::Mean).values(), (std::vector<float>{15, 35}));
    EXPECT_EQ(sd::ops::interpolate(four, {2}, InterpolateMode::Max).values(), (std::vector<float>{20, 40}));
    EXPECT_EQ(sd::ops::interpolate(four, {2}, InterpolateMode::Min).values(), (std::vector<float>{10, 30}));
    // Windows of an odd ratio overlap: 4 -> 3 gives [0,2), [1,3), [2,4).
    EXPECT_EQ(sd::ops::interpolate(four, {3}, InterpolateMode::Max).values(), (std::vector<float>{20, 30, 40}));

    const Tensor<float> two(std::vector<float>{1, 2});
    // When the size doubles, both nearest rules and the three window rules agree: outputs 0 and 1
    // see only element 0, outputs 2 and 3 only element 1.
    for (InterpolateMode m : {InterpolateMode::Nearest, InterpolateMode::NearestExact, InterpolateMode::Max,
                              InterpolateMode::Min, InterpolateMode::Mean}) {
        EXPECT_EQ(sd::ops::interpolate(two, {4}, m).values(), (std::vector<float>{1, 1, 2, 2}));
    }
}

TEST(TensorInterpolate, ShrinkingOneDimensionUsesWindowsOnAll) {
    // [4, 4] -> [2, 8] by Max: dimension 1 gets windows [0,1), [0,1), [1,2), [1,2), ...
    const Tensor<float> in = iota({4, 4});
    // Dimension 0 shrinks while dimension 1 grows, so a single call covers both kinds of window.
    const Tensor<float> out = sd::ops::interpolate(in, {2, 8}, InterpolateMode::Max);
    ASSERT_EQ(out.shape(), (Shape{2, 8}));
    for (int64_t y = 0; y < 8; ++y) {
        // Along x the windows are [0,2) and [2,4), whose maxima sit at x = 1 and x = 3. For y = 5
        // the source row is 2, giving 2 * 4 + 1 = 9 and 2 * 4 + 3 = 11.
        const int64_t row = y / 2;
        EXPECT_EQ(out[static_cast<size_t>(y * 2 + 0)], static_cast<float>(row * 4 + 1));
        EXPECT_EQ(out[static_cast<size_t>(y * 2 + 1)], static_cast<float>(row * 4 + 3));
    }
}

TEST(TensorInterpolate, WindowExtremesStartAtTheFiniteLimits) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Tensor<float> neg(std::vector<float>{-inf, -inf});
    // Negative infinity is not greater than the lowest float, so the starting value survives. The
    // result is finite although no input is.
    EXPECT_EQ(sd::ops::interpolate(neg, {1}, InterpolateMode::Max)[0], -3.4028235e38f);
    const Tensor<float> pos(std::vector<float>{inf, nan});
    // Neither infinity nor NaN compares less than the largest float, so Min also returns its
    // starting value.
    EXPECT_EQ(sd::ops::interpolate(pos, {1}, InterpolateMode::Min)[0], 3.4028235e38f);
    const Tensor<float> nans(std::vector<float>{nan, nan});
    EXPECT_EQ(sd::ops::interpolate(nans, {1}, InterpolateMode::Max)[0], -3.4028235e38f);
}

TEST(TensorInterpolate, FilterTapLists) {
    // Bilinear 4 -> 8: output 0 has centre -0.25 and taps (0, 0.25) from t = -1 and (0, 0.75).
    const sd::ops::FilterTaps up = sd::ops::filter_taps(4, 8, InterpolateMode::Bilinear, false);
    ASSERT_EQ(up.size(), 8u);
    ASSERT_EQ(up[0].size(), 2u);
    EXPECT_EQ(up[0][0].first, 0);
    EXPECT_DOUBLE_EQ(up[0][0].second, 0.25);
    EXPECT_EQ(up[0][1].first, 0);
    EXPECT_DOUBLE_EQ(up[0][1].second, 0.75);
    // At the borders both taps fall on the same edge element, so the edge values 5 and 8 come
    // through unchanged.
    const Tensor<float> edge = sd::ops::interpolate(Tensor<float>({4, 1}, {5, 6, 7, 8}), {8, 1}, InterpolateMode::Bilinear);
    EXPECT_FLOAT_EQ(edge[0], 5.0f);
    EXPECT_FLOAT_EQ(edge[7], 8.0f);

    // Bilinear with antialias 8 -> 4: four inputs per output, weights 1/8, 3/8, 3/8, 1/8 inside.
    const sd::ops::FilterTaps down = sd::ops::filter_taps(8, 4, InterpolateMode::Bilinear, true);
    // Output 1 has its centre at 1.5 * 2 - 0.5 = 2.5 and a support widened to 2 on each side,
    // reaching inputs 1 to 4 without clamping. Distances 1.5 and 0.5 give 0.25 and 0.75, which
    // normalise to 1/8 and 3/8.
    ASSERT_EQ(down[1].size(), 4u);
    const double expected[4] = {0.125, 0.375, 0.375, 0.125};
    for (size_t k = 0; k < 4; ++k) {
        EXPECT_EQ(down[1][k].first, static_cast<int64_t>(k + 1));
        EXPECT_NEAR(down[1][k].second, expected[k], 1e-15);
    }
    // Lanczos lists are always normalised.
    for (const auto& list : sd::ops::filter_taps(5, 13, InterpolateMode::Lanczos, false)) {
        double sum = 0;
        for (const auto& tap : list) sum += tap.second;
        EXPECT_NEAR(sum, 1.0, 1e-12);
    }
    // Bicubic upsampling keeps the cubic's negative lobes and never leaves a list empty.
    for (const auto& list : sd::ops::filter_taps(3, 10, InterpolateMode::Bicubic, false)) EXPECT_FALSE(list.empty());
}

TEST(TensorInterpolate, FilterModesResampleEveryPlaneAlike) {
    Tensor<float> in = golden_input({9, 7, 1, 1});
    // The second plane is the first one doubled. Resampling is linear, so its output must be
    // doubled as well; a plane read from the wrong offset would break that.
    Tensor<float> batch = sd::ops::concat(in, in * 2.0f, 3);
    // Dimension 0 shrinks from 9 to 4 and dimension 1 grows from 7 to 11, so one call exercises
    // both directions.
    const Tensor<float> one = sd::ops::interpolate(in, {4, 11, 1, 1}, InterpolateMode::Bicubic, false, true);
    const Tensor<float> two = sd::ops::interpolate(batch, {4, 11, 1, 2}, InterpolateMode::Bicubic, false, true);
    for (size_t i = 0; i < one.values().size(); ++i) {
        EXPECT_FLOAT_EQ(two[i], one[i]);
        // Plane 1 starts after the 4 * 11 = 44 values of plane 0.
        EXPECT_NEAR(two[i + one.values().size()], 2.0f * one[i], 1e-5f);
    }
}

TEST(TensorMaxPool, NeighbourhoodMaximum) {
    const Tensor<float> in = golden_input({5, 4, 2});
    // Kernel 3 with stride 1 and padding 1 keeps the extents: (5 + 2 - 3) / 1 + 1 = 5.
    const Tensor<float> out = sd::ops::max_pool_2d(in, {3, 3}, {1, 1}, {1, 1});
    ASSERT_EQ(out.shape(), in.shape());
    for (int64_t c = 0; c < 2; ++c) {
        for (int64_t y = 0; y < 4; ++y) {
            for (int64_t x = 0; x < 5; ++x) {
                float best = -INFINITY;
                for (int64_t dy = -1; dy <= 1; ++dy) {
                    for (int64_t dx = -1; dx <= 1; ++dx) {
                        // Neighbours outside the plane are left out instead of counted as 0, so
                        // padding cannot raise the maximum of an all-negative neighbourhood.
                        if (x + dx < 0 || x + dx >= 5 || y + dy < 0 || y + dy >= 4) continue;
                        best = std::max(best, in[in.index({x + dx, y + dy, c})]);
                    }
                }
                EXPECT_EQ(out[out.index({x, y, c})], best) << x << "," << y << "," << c;
            }
        }
    }
}

TEST(TensorMaxPool, OutputSizesAndPadding) {
    // Extent 3, kernel 4, stride 2: the quotient truncates to 0 and gives one output.
    const Tensor<float> row({3, 1}, {1, 7, 3});
    // (3 - 4) / 2 truncates to 0, plus 1 gives one output; rounding down would give none. The
    // window runs past the end and takes the maximum of the three real cells.
    EXPECT_EQ(sd::ops::max_pool_2d(row, {4, 1}, {2, 1}, {0, 0}).values(), (std::vector<float>{7}));
    // Stride 2 over [4, 2]: windows [0,2) and [2,4).
    const Tensor<float> in({4, 2}, {1, 5, 2, 0, 4, 3, 9, 8});
    const Tensor<float> out = sd::ops::max_pool_2d(in, {2, 2}, {2, 2}, {0, 0});
    EXPECT_EQ(out.shape(), (Shape{2, 1}));
    // The first window holds 1, 5, 4 and 3, the second 2, 0, 9 and 8.
    EXPECT_EQ(out.values(), (std::vector<float>{5, 9}));
    // A window wholly in the padding gives 0; a window of NaN only gives the lowest float.
    const Tensor<float> single({1, 1}, {-5});
    // The output extent is (1 + 2 - 1) / 1 + 1 = 3 on each side. Only the centre window touches
    // the input, and it keeps -5, which shows that 0 is used just for windows without a real cell.
    const Tensor<float> padded = sd::ops::max_pool_2d(single, {1, 1}, {1, 1}, {1, 1});
    EXPECT_EQ(padded.shape(), (Shape{3, 3}));
    EXPECT_EQ(padded.values(), (std::vector<float>{0, 0, 0, 0, -5, 0, 0, 0, 0}));
    const Tensor<float> nan({1, 1}, {NAN});
    EXPECT_EQ(sd::ops::max_pool_2d(nan, {1, 1}, {1, 1}, {0, 0})[0], -3.4028235e38f);
}
