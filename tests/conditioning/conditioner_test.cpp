// The prompt-weight rule shared by the weighted-prompt conditioners, and the equality of the
// conditioner input record that the conditioning cache relies on.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "conditioning/conditioner.h"

namespace {

// The first axis is the width of a token and runs fastest, so the three tokens are {1, 2}, {3, 4}
// and {5, 6}.
sd::Tensor<float> hidden_2x3() { return sd::Tensor<float>({2, 3}, {1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f}); }

// An empty weight list and a list of ones must both skip the arithmetic, hence the exact
// comparison of values instead of a tolerance.
TEST(ApplyTokenWeights, UnitOrMissingWeightsReturnTheInputBitForBit) {
    const std::vector<std::vector<float>> rows = {{}, {1.0f, 1.0f, 1.0f}};
    for (const auto& w : rows) {
        const auto out = apply_token_weights(hidden_2x3(), w);
        EXPECT_EQ(out.values(), hidden_2x3().values());
        EXPECT_EQ(out.shape(), hidden_2x3().shape());
    }
    // An empty tensor comes back empty even though the weight asks for scaling.
    EXPECT_TRUE(apply_token_weights(sd::Tensor<float>(), {2.0f}).empty());
}

TEST(ApplyTokenWeights, ScalesTokensAndRestoresTheMean) {
    // Weights 1, 2, 1: [1 2 6 8 5 6] has mean 28/6 against 21/6 before, so every value x 0.75.
    const auto out = apply_token_weights(hidden_2x3(), {1.0f, 2.0f, 1.0f});
    const std::vector<float> want = {0.75f, 1.5f, 4.5f, 6.0f, 3.75f, 4.5f};
    ASSERT_EQ(out.values().size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(out.values()[i], want[i], 1e-6f) << i;
}

// The scaled values 1 and -1 have mean 0, and restoring the old mean of 1 would divide by it. The
// scaled values are therefore returned as they are.
TEST(ApplyTokenWeights, CancellingWeightsSkipTheMeanCorrection) {
    const sd::Tensor<float> h({1, 2}, {1.0f, 1.0f});
    const auto out = apply_token_weights(h, {1.0f, -1.0f});
    EXPECT_EQ(out.values(), (std::vector<float>{1.0f, -1.0f}));
}

// Two values without a token axis count as one token of width 2. Weight 2 gives {2, 6} with mean 4
// against 2 before, and the factor 0.5 brings back {1, 3}.
TEST(ApplyTokenWeights, OneDimensionalStatesGetATokenAxis) {
    const sd::Tensor<float> h(std::vector<float>{1.0f, 3.0f});
    const auto out = apply_token_weights(h, {2.0f});
    EXPECT_EQ(out.shape(), (std::vector<int64_t>{2, 1}));
    EXPECT_EQ(out.values(), (std::vector<float>{1.0f, 3.0f}));
}

TEST(ConditionerParams, EqualityLooksAtReferencedTensorValues) {
    const std::vector<sd::Tensor<float>> a = {sd::Tensor<float>({2}, {1.0f, 2.0f})};
    const std::vector<sd::Tensor<float>> b = {sd::Tensor<float>({2}, {1.0f, 2.5f})};
    // Same values at another address, so a comparison of the pointers would call x and y different
    // below.
    const std::vector<sd::Tensor<float>> a2 = a;
    ConditionerParams x, y;
    x.text = y.text = "cat";
    EXPECT_TRUE(x == y);
    x.ref_images = &a;
    EXPECT_FALSE(x == y);
    y.ref_images = &a2;
    EXPECT_TRUE(x == y);
    y.ref_images = &b;
    EXPECT_FALSE(x == y);
    y.ref_images = &a2;
    y.clip_skip  = 2;
    EXPECT_FALSE(x == y);
    // Puts the clip skip back so that the vision size is the one remaining difference.
    y.clip_skip = x.clip_skip;
    y.ref_image_params.vlm_max_size = 512;
    EXPECT_FALSE(x == y);
}

}  // namespace
