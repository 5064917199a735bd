// Shape operations: reshape, (un)squeeze, slices, concatenation, chunks, permutation.
#include <gtest/gtest.h>

#include "core/tensor/tensor_ops.h"
#include "support/tensor_test_util.h"

using sd::Tensor;
using Shape = std::vector<int64_t>;

namespace {

// Values equal storage indices with dimension 0 fastest: in shape [2, 3, 2] element (a, b, c)
// holds a + 2b + 6c. The expected lists below can be derived from that.
Tensor<float> iota(Shape shape) {
    Tensor<float> t(std::move(shape));
    for (int64_t i = 0; i < t.numel(); ++i) t[static_cast<size_t>(i)] = static_cast<float>(i);
    return t;
}

}  // namespace

TEST(TensorShape, ReshapeAndSqueeze) {
    Tensor<float> t = iota({2, 3});
    // Reshaping changes the extents and leaves the storage order alone; no element moves.
    t.reshape_({3, 2});
    EXPECT_EQ(t.shape(), (Shape{3, 2}));
    EXPECT_EQ(t.values(), (std::vector<float>{0, 1, 2, 3, 4, 5}));
    Tensor<float> e({0, 3});
    e.reshape_({3, 0});
    EXPECT_EQ(e.shape(), (Shape{3, 0}));
    // An empty shape counts as zero elements here, not as a scalar with one, so an empty tensor
    // may take it.
    e.reshape_({});
    EXPECT_EQ(e.dim(), 0);

    Tensor<float> u({4, 5});
    // A position equal to the rank is accepted and appends the new dimension at the end.
    u.unsqueeze_(2);
    EXPECT_EQ(u.shape(), (Shape{4, 5, 1}));
    u.unsqueeze_(0);
    EXPECT_EQ(u.shape(), (Shape{1, 4, 5, 1}));
    Tensor<float> s({4, 1, 5});
    s.squeeze_(1);
    EXPECT_EQ(s.shape(), (Shape{4, 5}));
}

TEST(TensorShape, Slice) {
    const Tensor<float> t = iota({2, 4});
    // A start of -1 becomes 4 - 1 = 3, so the range is [3, 4), the last pair of values.
    const Tensor<float> last = sd::ops::slice(t, 1, -1, 4);
    EXPECT_EQ(last.shape(), (Shape{2, 1}));
    EXPECT_EQ(last.values(), (std::vector<float>{6, 7}));
    EXPECT_EQ(sd::ops::slice(t, 1, 0, 0).shape(), (Shape{2, 0}));
    // Slicing dimension 0 cannot copy one contiguous block: it picks every second element.
    EXPECT_EQ(sd::ops::slice(t, 0, 1, 2).values(), (std::vector<float>{1, 3, 5, 7}));
    EXPECT_EQ(sd::ops::slice(t, 1, 1, -1).values(), (std::vector<float>{2, 3, 4, 5}));
    // Both bounds get the extent 4 added: -3 becomes 1 and -1 becomes 3.
    EXPECT_EQ(sd::ops::normalize_slice_range(t, 1, -3, -1), (std::pair<int64_t, int64_t>{1, 3}));
    // A middle dimension of a rank-3 tensor: whole runs of the lower dimensions per outer block.
    const Tensor<float> v = iota({2, 3, 2});
    // For each of the two outer blocks of 6, the elements at offsets 2 to 5 are taken: 2..5 and
    // then 8..11.
    EXPECT_EQ(sd::ops::slice(v, 1, 1, 3).values(), (std::vector<float>{2, 3, 4, 5, 8, 9, 10, 11}));
    const Tensor<int> ids({4}, {5, 6, 7, 8});
    EXPECT_EQ(sd::ops::slice(ids, 0, 1, 3).values(), (std::vector<int>{6, 7}));
}

TEST(TensorShape, SliceAssign) {
    Tensor<float> dst = iota({2, 4});
    // The source must have the shape of the range it replaces, here [2, 1]. It lands on storage
    // elements 2 and 3.
    sd::ops::slice_assign(&dst, 1, 1, 2, Tensor<float>({2, 1}, {-1, -2}));
    EXPECT_EQ(dst.values(), (std::vector<float>{0, 1, -1, -2, 4, 5, 6, 7}));
    sd::ops::slice_assign(&dst, 1, -1, 4, Tensor<float>({2, 1}, {9, 9}));
    EXPECT_EQ(dst.values(), (std::vector<float>{0, 1, -1, -2, 4, 5, 9, 9}));
    Tensor<float> vol = iota({2, 3, 2});
    // The target is split: two values go to offsets 0 and 1 of each outer block, hence storage 0,
    // 1, 6 and 7.
    sd::ops::slice_assign(&vol, 1, 0, 1, Tensor<float>({2, 1, 2}, {-1, -2, -3, -4}));
    EXPECT_EQ(vol.values(), (std::vector<float>{-1, -2, 2, 3, 4, 5, -3, -4, 8, 9, 10, 11}));
    sd::ops::slice_assign(&vol, 2, 1, 1, Tensor<float>({2, 3, 0}));  // an empty range writes nothing
    // Element 6 is the first of the range's block, so any write there would have replaced the -3.
    EXPECT_EQ(vol[6], -3.0f);
}

TEST(TensorShape, FillSlice) {
    Tensor<float> vol = iota({2, 3, 2});
    sd::ops::fill_slice(&vol, 1, 1, 3, -1.0f);
    // Offsets 2 to 5 of both blocks of 6 are filled, while the first pair of each block stays.
    EXPECT_EQ(vol.values(), (std::vector<float>{0, 1, -1, -1, -1, -1, 6, 7, -1, -1, -1, -1}));
    sd::ops::fill_slice(&vol, 2, -1, 2, 5.0f);  // a negative start counts from the end
    EXPECT_EQ(vol.values(), (std::vector<float>{0, 1, -1, -1, -1, -1, 5, 5, 5, 5, 5, 5}));
    sd::ops::fill_slice(&vol, 0, 1, 1, 9.0f);  // an empty range writes nothing
    EXPECT_EQ(vol[0], 0.0f);
}

TEST(TensorShape, Concat) {
    const Tensor<float> a = iota({2, 3});
    // The offset of 100 tells elements of b from those of a, as both start as index sequences.
    const Tensor<float> b = iota({2, 5}) + 100.0f;
    const Tensor<float> c = sd::ops::concat(a, b, 1);
    EXPECT_EQ(c.shape(), (Shape{2, 8}));
    EXPECT_EQ(sd::ops::slice(c, 1, 0, 3).values(), a.values());
    EXPECT_EQ(sd::ops::slice(c, 1, 3, 8).values(), b.values());
    const Tensor<float> d = sd::ops::concat(a, iota({1, 3}) + 50.0f, 0);
    EXPECT_EQ(d.shape(), (Shape{3, 3}));
    // Joining along dimension 0 interleaves the inputs: two values of a, then one of the other,
    // for each of the three rows.
    EXPECT_EQ(d.values(), (std::vector<float>{0, 1, 50, 2, 3, 51, 4, 5, 52}));
    // Empty sides contribute nothing; a default-constructed left operand yields the right one.
    EXPECT_EQ(sd::ops::concat(Tensor<float>({2, 0}), a, 1).values(), a.values());
    // A default-constructed tensor has rank 0 and could not match a's shape, yet it is accepted.
    // This lets a result be built up by repeated concatenation from nothing.
    EXPECT_EQ(sd::ops::concat(Tensor<float>(), a, 1).shape(), a.shape());
    // The extents are still added, 3 + 2, although neither side holds data.
    EXPECT_EQ(sd::ops::concat(Tensor<float>({0, 3}), Tensor<float>({0, 2}), 1).shape(), (Shape{0, 5}));
}

TEST(TensorShape, Chunk) {
    const Tensor<float> t = iota({4, 6});
    const auto parts = sd::ops::chunk(t, 3, 1);
    ASSERT_EQ(parts.size(), 3u);
    for (int64_t k = 0; k < 3; ++k) {
        EXPECT_EQ(parts[static_cast<size_t>(k)].shape(), (Shape{4, 2}));
        // Chunk k covers [2k, 2k + 2) because 6 / 3 = 2.
        EXPECT_EQ(parts[static_cast<size_t>(k)].values(), sd::ops::slice(t, 1, 2 * k, 2 * k + 2).values());
    }
    const auto halves = sd::ops::chunk(iota({2, 2, 4, 1}), 2, 2);
    ASSERT_EQ(halves.size(), 2u);
    EXPECT_EQ(halves[1].values(), (std::vector<float>{8, 9, 10, 11, 12, 13, 14, 15}));
    // A zero extent along the split dimension gives no chunks at all. A zero extent elsewhere, as
    // below, still gives the requested number of empty chunks.
    EXPECT_TRUE(sd::ops::chunk(Tensor<float>({3, 0}), 2, 1).empty());
    const auto of_empty = sd::ops::chunk(Tensor<float>({0, 4}), 2, 1);
    ASSERT_EQ(of_empty.size(), 2u);
    EXPECT_EQ(of_empty[0].shape(), (Shape{0, 2}));
}

TEST(TensorShape, Permute) {
    const Tensor<float> t = iota({2, 3, 4});
    // Entry i of the order names the source dimension that becomes dimension i, so the shape is
    // (4, 2, 3) and p(a, b, c) = t(b, c, a). For example p(1, 0, 0) = t(0, 0, 1) = 6.
    const Tensor<float> p = sd::ops::permute(t, {2, 0, 1});
    ASSERT_EQ(p.shape(), (Shape{4, 2, 3}));
    for (int64_t a = 0; a < 4; ++a) {
        for (int64_t b = 0; b < 2; ++b) {
            for (int64_t c = 0; c < 3; ++c) EXPECT_EQ(p[p.index({a, b, c})], t[t.index({b, c, a})]);
        }
    }
    EXPECT_EQ(sd::ops::permute(t, {0, 1, 2}).values(), t.values());
    EXPECT_TRUE(sd::ops::permute(Tensor<float>(), {}).empty());
    EXPECT_EQ(sd::ops::permute(Tensor<float>({0, 2}), {1, 0}).shape(), (Shape{2, 0}));
    const Tensor<unsigned char> m({2, 2}, {1, 2, 3, 4});
    EXPECT_EQ(sd::ops::permute(m, {1, 0}).values(), (std::vector<unsigned char>{1, 3, 2, 4}));
}
