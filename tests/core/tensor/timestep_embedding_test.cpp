/*
 * Checks the half-open number range, the sinusoidal timestep embedding and the variant that writes
 * into a tensor. Each timestep yields one row of `dim` values, cosines then sines by default,
 * stored one row after another. The small cases pin down the layout by hand, and a larger one is
 * compared with the formula.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "core/tensor/ggml_tensor_utils.h"

namespace {

TEST(TimestepEmbeddingTest, Arange) {
    EXPECT_EQ(arange(0.0f, 1.0f, 0.25f), (std::vector<float>{0.0f, 0.25f, 0.5f, 0.75f}));
    EXPECT_EQ(arange(0.0f, 3.0f), (std::vector<float>{0.0f, 1.0f, 2.0f}));
    EXPECT_TRUE(arange(2.0f, 1.0f, 0.5f).empty());
    // A zero step could not move towards the end.
    EXPECT_THROW(arange(0.0f, 1.0f, 0.0f), std::invalid_argument);  // would never end
}

TEST(TimestepEmbeddingTest, SmallDimensions) {
    // At timestep 0 each cosine is 1 and each sine 0, so the halves are easy to tell apart. An odd
    // dimension adds a trailing 0, and the false flag puts the sines first.
    EXPECT_EQ(timestep_embedding({0.0f}, 4), (std::vector<float>{1, 1, 0, 0}));
    EXPECT_EQ(timestep_embedding({0.0f}, 5), (std::vector<float>{1, 1, 0, 0, 0}));
    EXPECT_EQ(timestep_embedding({0.0f}, 4, 10000, false), (std::vector<float>{0, 0, 1, 1}));
    EXPECT_EQ(timestep_embedding({3.0f, 7.0f}, 1), (std::vector<float>{0, 0}));
    EXPECT_EQ(timestep_embedding({3.0f}, 0), std::vector<float>{});
    EXPECT_THROW(timestep_embedding({3.0f}, -2), std::length_error);
}

TEST(TimestepEmbeddingTest, MatchesTheClosedForm) {
    const std::vector<float> t = {0.0f, 1.0f, 500.0f, 999.0f};
    const int dim = 8, half = 4;
    std::vector<float> e = timestep_embedding(t, dim, 10000, true, 2.0f);
    ASSERT_EQ(e.size(), t.size() * dim);
    for (size_t j = 0; j < t.size(); ++j) {
        for (int i = 0; i < half; ++i) {
            // The frequencies are 1, 0.1, 0.01 and 0.001. Arguments reach 999 * 2 = 1998, where
            // float rounding is coarse, hence the wide tolerance.
            const double freq = std::exp(-std::log(10000.0) * i / half);
            const double arg  = freq * t[j] * 2.0;
            EXPECT_NEAR(e[j * dim + i], std::cos(arg), 2e-3) << j << "," << i;
            EXPECT_NEAR(e[j * dim + half + i], std::sin(arg), 2e-3) << j << "," << i;
        }
    }
}

TEST(TimestepEmbeddingTest, ValueTensorIsReshapedWhenNeeded) {
    sd::Tensor<float> v({3});
    // Two timesteps of 4 values need 8 elements; v has 3.
    set_timestep_embedding({0.0f, 0.0f}, &v, 4);
    EXPECT_EQ(v.shape(), (std::vector<int64_t>{4, 2}));
    EXPECT_EQ(v.values(), (std::vector<float>{1, 1, 0, 0, 1, 1, 0, 0}));
    sd::Tensor<float> same({8});
    set_timestep_embedding({0.0f, 0.0f}, &same, 4);
    EXPECT_EQ(same.shape(), (std::vector<int64_t>{8}));  // matching count: shape kept
}

}  // namespace
