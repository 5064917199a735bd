// Element-wise arithmetic, broadcasting and the element loops.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>

#include "core/tensor/tensor_ops.h"
#include "support/tensor_test_util.h"

using sd::Tensor;
using Shape = std::vector<int64_t>;

namespace {

// Fills in storage order, where dimension 0 varies fastest, so each value tells its flat offset
// plus start. A shape with a zero size skips the loop.
Tensor<float> iota(Shape shape, float start = 0.0f) {
    Tensor<float> t(std::move(shape));
    for (int64_t i = 0; i < t.numel(); ++i) t[static_cast<size_t>(i)] = start + static_cast<float>(i);
    return t;
}

}  // namespace

// Shapes are aligned from dimension 0, not from the last one, and missing trailing dimensions
// count as 1. So [3] fits [3, 2], and a size of 1 next to 0 gives 0.
TEST(TensorArith, BroadcastingShapes) {
    struct Case {
        Shape lhs, rhs, out;
    };
    const Case cases[] = {
        {{2, 3}, {2, 3}, {2, 3}}, {{3}, {3, 2}, {3, 2}}, {{2, 1}, {1, 3}, {2, 3}},
        {{0}, {1}, {0}},          {{1, 0}, {4, 1}, {4, 0}}, {{}, {}, {}},
        {{4, 1, 2}, {4}, {4, 1, 2}},
    };
    for (const Case& c : cases) EXPECT_EQ(sd::broadcast_shape(c.lhs, c.rhs), c.out) << sd::shape_to_string(c.lhs);
    // Each stride is the product of the sizes before it: 1, then 2, then 2 * 3 = 6.
    EXPECT_EQ(sd::contiguous_strides({2, 3, 4}), (Shape{1, 2, 6}));
    // A stride of 0 repeats an operand along a dimension. [3] inside [3, 2] moves with dimension 0
    // and stays put along dimension 1.
    EXPECT_EQ(sd::broadcast_strides({3, 2}, 6, {3}, {1}), (Shape{1, 0}));
    EXPECT_EQ(sd::broadcast_strides({2, 3}, 6, {1, 3}, {1, 1}), (Shape{0, 1}));
}

TEST(TensorArith, BinaryOperatorsBroadcast) {
    const Tensor<float> a = iota({2, 3});
    EXPECT_EQ((a + a).values(), (std::vector<float>{0, 2, 4, 6, 8, 10}));
    EXPECT_EQ((a - a).values(), std::vector<float>(6, 0.0f));
    // [3] + [3, 2]: the [3] operand repeats along dimension 1.
    const Tensor<float> row({3}, {10, 20, 30});
    const Tensor<float> sum = row + iota({3, 2});
    EXPECT_EQ(sum.shape(), (Shape{3, 2}));
    EXPECT_EQ(sum.values(), (std::vector<float>{10, 21, 32, 13, 24, 35}));
    // [2, 1] * [1, 3] gives [2, 3].
    const Tensor<float> col({2, 1}, {1, 2});
    const Tensor<float> line({1, 3}, {1, 10, 100});
    const Tensor<float> outer = col * line;
    EXPECT_EQ(outer.shape(), (Shape{2, 3}));
    EXPECT_EQ(outer.values(), (std::vector<float>{1, 2, 10, 20, 100, 200}));
    EXPECT_EQ((line / col).values(), (std::vector<float>{1, 0.5f, 10, 5, 100, 50}));
    // [0] + [1] gives an empty [0].
    const Tensor<float> empty = Tensor<float>({0}) + Tensor<float>({1});
    EXPECT_TRUE(empty.empty());
    EXPECT_EQ(empty.shape(), (Shape{0}));
    // Integer tensors share the same operators.
    const Tensor<int> ids({2, 2}, {1, 2, 3, 4});
    EXPECT_EQ((ids * Tensor<int>({2}, {10, 100})).values(), (std::vector<int>{10, 200, 30, 400}));
}

// A left operand passed as an rvalue may hand its buffer to the result, which saves an allocation
// in chained expressions.
TEST(TensorArith, IdenticalShapesReuseTheLeftStorage) {
    Tensor<float> a = iota({4});
    // Read before the move, since a gives up its storage there.
    const float* storage = a.data();
    const Tensor<float> r = std::move(a) + iota({4});
    EXPECT_EQ(r.data(), storage);
    EXPECT_EQ(r.values(), (std::vector<float>{0, 2, 4, 6}));
}

// The left side keeps its shape in these forms, so only the right side may repeat.
TEST(TensorArith, CompoundOperators) {
    // [3, 2] += [3] adds along dimension 0 at both positions of dimension 1.
    Tensor<float> a = iota({3, 2});
    a += Tensor<float>({3}, {1, 2, 3});
    EXPECT_EQ(a.values(), (std::vector<float>{1, 3, 5, 4, 6, 8}));
    // [3] += [3, 1]: the trailing 1 lies beyond the left's rank.
    Tensor<float> b({3}, {1, 2, 3});
    b += Tensor<float>({3, 1}, {10, 20, 30});
    EXPECT_EQ(b.values(), (std::vector<float>{11, 22, 33}));
    Tensor<float> c = iota({2, 2}, 1);
    c *= Tensor<float>({1, 2}, {2, 3});
    EXPECT_EQ(c.values(), (std::vector<float>{2, 4, 9, 12}));
    // Source and destination are the same object, so each element must be read before it is
    // overwritten.
    c -= c;
    EXPECT_EQ(c.values(), std::vector<float>(4, 0.0f));
    Tensor<float> d({2}, {1, 2});
    d /= Tensor<float>({2}, {0, 4});
    EXPECT_TRUE(std::isinf(d[0]));
    EXPECT_EQ(d[1], 0.5f);
}

TEST(TensorArith, ScalarForms) {
    Tensor<float> t({3}, {1, 2, 4});
    t += 1.0f;
    t -= 0.5f;
    // Traced for the first element: 1 + 1 = 2, minus 0.5 is 1.5, times 2 is 3.
    t *= 2.0f;
    EXPECT_EQ(t.values(), (std::vector<float>{3, 5, 9}));
    t /= 2.0f;
    EXPECT_EQ(t.values(), (std::vector<float>{1.5f, 2.5f, 4.5f}));
    t *= 0.1;  // the double is converted to float once
    EXPECT_EQ(t[0], 1.5f * static_cast<float>(0.1));
    const Tensor<float> u({2}, {1, 3});
    EXPECT_EQ((u + 1.0f).values(), (std::vector<float>{2, 4}));
    EXPECT_EQ((u - 1.0f).values(), (std::vector<float>{0, 2}));
    EXPECT_EQ((u * 3.0f).values(), (std::vector<float>{3, 9}));
    EXPECT_EQ((u / 2.0f).values(), (std::vector<float>{0.5f, 1.5f}));
    EXPECT_EQ((1.0f - u).values(), (std::vector<float>{0, -2}));
    EXPECT_EQ((2.0f * u).values(), (std::vector<float>{2, 6}));
    EXPECT_EQ(u.values(), (std::vector<float>{1, 3}));  // the plain forms work on copies
    // Division by the scalar itself, not by a reciprocal: 0.3 / 3 differs from 0.3 * (1 / 3).
    Tensor<float> p({1}, {0.3f});
    p /= 3.0f;
    EXPECT_EQ(p[0], 0.3f / 3.0f);
    // Division by zero follows IEEE.
    Tensor<float> z({2}, {1, 0});
    z /= 0.0f;
    EXPECT_TRUE(std::isinf(z[0]));
    EXPECT_TRUE(std::isnan(z[1]));
    // Scalar forms leave an empty tensor unchanged.
    Tensor<float> e({0, 2});
    e += 1.0f;
    e.fill_(3.0f);
    EXPECT_EQ(e.shape(), (Shape{0, 2}));
}

TEST(TensorArith, ClampRoundExpCompare) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Tensor<float> x({4}, {-2, 0.5f, 7, nan});
    // NaN fails both comparisons against the bounds and comes through unchanged, as c[3] shows.
    const Tensor<float> c = sd::ops::clamp(x, 0.0f, 1.0f);
    EXPECT_EQ(c[0], 0.0f);
    EXPECT_EQ(c[1], 0.5f);
    EXPECT_EQ(c[2], 1.0f);
    EXPECT_TRUE(std::isnan(c[3]));
    EXPECT_EQ(sd::ops::clamp(x, nan, 1.0f).shape(), x.shape());  // a NaN bound passes the check

    // Halves round away from zero: 2.5 becomes 3 and -2.5 becomes -3, unlike rounding to even,
    // which would give 2 and -2.
    EXPECT_EQ(sd::ops::round(Tensor<float>({5}, {2.5f, -2.5f, 0.49f, -0.5f, 1.5f})).values(),
              (std::vector<float>{3, -3, 0, -1, 2}));
    const Tensor<float> e = sd::ops::exp(Tensor<float>({3}, {0, 1, -1}));
    EXPECT_EQ(e[0], 1.0f);
    EXPECT_EQ(e[1], static_cast<float>(std::exp(1.0)));
    EXPECT_EQ(e[2], static_cast<float>(std::exp(-1.0)));

    // The comparison is strict, so 0.5 itself gives 0, and so does NaN.
    const Tensor<unsigned char> m = Tensor<float>({4}, {0.2f, 0.5f, 0.9f, nan}) < 0.5f;
    EXPECT_EQ(m.values(), (std::vector<unsigned char>{1, 0, 0, 0}));

    // Empty inputs give empty results of the same shape.
    const Tensor<float> none({3, 0});
    EXPECT_EQ(sd::ops::clamp(none, 0.0f, 1.0f).shape(), none.shape());
    EXPECT_EQ(sd::ops::round(none).shape(), none.shape());
    EXPECT_EQ(sd::ops::exp(none).shape(), none.shape());
    EXPECT_EQ((none < 1.0f).shape(), none.shape());
}

TEST(TensorArith, MaskedFill) {
    Tensor<float> t = iota({2, 3});
    // The mask [2, 1] repeats along dimension 1, so index 1 of dimension 0 is filled in each of
    // the three positions: offsets 1, 3 and 5.
    t.masked_fill_(Tensor<unsigned char>({2, 1}, {0, 1}), -1.0f);
    EXPECT_EQ(t.values(), (std::vector<float>{0, -1, 2, -1, 4, -1}));
    Tensor<float> u = iota({2, 2});
    // The mask is a complete tensor of its own before the fill starts, so writing 9 into u cannot
    // change which elements are selected.
    u.masked_fill_(u < 2.0f, 9.0f);
    EXPECT_EQ(u.values(), (std::vector<float>{9, 9, 2, 3}));
    // An empty tensor changes nothing and checks nothing, whatever the mask.
    Tensor<float> empty;
    empty.masked_fill_(Tensor<unsigned char>({7, 7}), 1.0f);
    Tensor<float> empty2({0, 3});
    empty2.masked_fill_(Tensor<unsigned char>({5}), 1.0f);
    EXPECT_EQ(empty2.shape(), (Shape{0, 3}));
    // Size 3 is matched against dimension 0, which has size 2, although dimension 1 would fit.
    sd_test::expect_tensor_error([&] { t.masked_fill_(Tensor<unsigned char>({3}), 0.0f); },
                                 "Tensor shapes are not broadcastable: lhs_shape=[2, 3], rhs_shape=[3]");
}

TEST(TensorArith, BroadcastLoopVisitsEveryOffsetOnce) {
    // Large enough for several chunks on a pool: offsets must match a direct computation.
    sd::ParallelExecutor pool(4);
    // Declared after the pool, so it is removed before the pool is destroyed.
    sd::parallel_detail::ScopedExecutor install(&pool);
    const Shape out{37, 29, 41};
    const Shape lhs{37, 1, 41};
    const Shape rhs{1, 29};
    // lhs has strides 1, 37, 37 of its own. Its middle dimension of size 1 repeats, so the
    // broadcast strides are 1, 0, 37; for rhs they are 0, 1, 0.
    const auto ls = sd::broadcast_strides(out, sd::numel(out), lhs, sd::contiguous_strides(lhs));
    const auto rs = sd::broadcast_strides(out, sd::numel(out), rhs, sd::contiguous_strides(rhs));
    // Plain integers are enough, because different offsets touch different elements.
    std::vector<int> visits(static_cast<size_t>(sd::numel(out)), 0);
    // The callback may run on several threads, so the shared result is atomic and is checked after
    // the loop.
    std::atomic<bool> ok{true};
    sd::tensor_for_each_broadcast_offset(out, lhs, sd::contiguous_strides(lhs), rhs, sd::contiguous_strides(rhs),
                                         [&](int64_t i, int64_t l, int64_t r) {
                                             const Shape c = sd::unravel_index(i, out);
                                             if (l != c[0] * ls[0] + c[1] * ls[1] + c[2] * ls[2]) ok = false;
                                             if (r != c[0] * rs[0] + c[1] * rs[1] + c[2] * rs[2]) ok = false;
                                             ++visits[static_cast<size_t>(i)];
                                         });
    EXPECT_TRUE(ok);
    EXPECT_EQ(visits, std::vector<int>(visits.size(), 1));
}

TEST(TensorArith, ElementLoopsUseThePoolFromTwoGrains) {
    sd::ParallelExecutor pool(4);
    // Counts how often the body is called, one call per chunk. The mutex guards the counter, as
    // chunks may run at the same time.
    auto chunks_of = [](int64_t n, int64_t grain) {
        std::mutex m;
        int chunks = 0;
        sd::parallel_for(0, n, grain, [&](int64_t, int64_t) {
            std::lock_guard<std::mutex> lock(m);
            ++chunks;
        });
        return chunks;
    };
    EXPECT_EQ(chunks_of(131072, sd::kElementGrain), 1);  // no pool installed
    {
        sd::parallel_detail::ScopedExecutor install(&pool);
        // Two grains are the least that splits: 131072 elements make two chunks, and one element
        // fewer stays in a single one.
        EXPECT_EQ(chunks_of(131071, sd::kElementGrain), 1);
        EXPECT_EQ(chunks_of(131072, sd::kElementGrain), 2);
        EXPECT_EQ(chunks_of(8192, sd::kExpGrain), 2);
        // The number of chunks stops at the pool's size of 4, however many grains the range holds.
        EXPECT_EQ(chunks_of(10'000'000, sd::kElementGrain), 4);
        // Inside a loop body every loop runs inline.
        int inner = 0;
        // The outer range has a single element, so inner is written once. The nested call would
        // split by its size and grain; being inside a body keeps it in one chunk.
        sd::parallel_for(0, 1, 1, [&](int64_t, int64_t) { inner = chunks_of(10'000'000, 1); });
        EXPECT_EQ(inner, 1);
        // Results of a pooled element loop equal the inline ones.
        Tensor<float> big = iota({300000});
        Tensor<float> pooled = big * 2.0f + big;
        // Setting the flag by hand makes the loops behave as if already inside a body, so the same
        // expression runs inline. It must be cleared again, or later loops here would stay inline
        // too.
        sd::parallel_detail::active = true;
        Tensor<float> inline_result = big * 2.0f + big;
        sd::parallel_detail::active = false;
        EXPECT_EQ(pooled.values(), inline_result.values());
    }
    // Leaving the scope removed the pool, so later tests start without one.
    EXPECT_EQ(sd::parallel_detail::executor, nullptr);
}
