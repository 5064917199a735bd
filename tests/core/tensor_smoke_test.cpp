/*
 * Adds two small tensors and enlarges the sum, checking one value (1 + 6 = 7) and the resulting
 * shape.
 */
#include <gtest/gtest.h>

#include "core/tensor_ops.h"

TEST(TensorSmoke, AddsAndResizes) {
    sd::Tensor<float> a = sd::Tensor<float>::full({2, 3}, 1.0f);
    sd::Tensor<float> b({2, 3}, {1, 2, 3, 4, 5, 6});
    sd::Tensor<float> c = a + b;
    EXPECT_EQ(c[5], 7.0f);
    auto r = sd::ops::interpolate(c, {4, 6}, sd::ops::InterpolateMode::Bilinear);
    EXPECT_EQ(r.shape(), (std::vector<int64_t>{4, 6}));
}
