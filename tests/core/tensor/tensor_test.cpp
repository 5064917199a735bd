// sd::Tensor as a value: construction, coordinates, random tensors, rank repair.
#include <gtest/gtest.h>

#include "core/tensor/tensor.h"

using sd::Tensor;
using Shape = std::vector<int64_t>;

namespace {

// Returns 0, 1, 2, ... and records how many values each call asked for.
class CountingRNG final : public RNG {
public:
    // The seed becomes the next value returned: after seeding with 5 the draws are 5, 6, 7 and so
    // on.
    void manual_seed(uint64_t seed) override { next_ = static_cast<float>(seed); }
    // The request is logged even when n is 0, which lets a test see calls that draw nothing.
    std::vector<float> randn(uint32_t n) override {
        calls.push_back(n);
        std::vector<float> v(n);
        for (auto& x : v) x = next_++;
        return v;
    }
    // The copy carries the counter and the call log with it; afterwards the two generators advance
    // separately.
    std::shared_ptr<RNG> clone() const override { return std::make_shared<CountingRNG>(*this); }
    std::vector<uint32_t> calls;

private:
    float next_ = 0;
};

}  // namespace

TEST(TensorValue, Construction) {
    const Tensor<float> def;
    EXPECT_TRUE(def.empty());
    EXPECT_EQ(def.dim(), 0);
    // The count of an empty shape is 0, not the empty product 1, in keeping with a default tensor
    // being empty.
    EXPECT_EQ(sd::numel({}), 0);

    const Tensor<float> zeros({2, 3});
    EXPECT_EQ(zeros.numel(), 6);
    EXPECT_EQ(zeros.values(), std::vector<float>(6, 0.0f));

    // A zero extent gives an empty tensor that keeps its shape.
    const Tensor<float> none({0, 5});
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(none.shape(), (Shape{0, 5}));

    // A lone vector of values gives a rank-1 tensor whose extent is the vector's length. Naming
    // the vector type sets it apart from a shape.
    const Tensor<int> ids(std::vector<int>{4, 5, 6});
    EXPECT_EQ(ids.shape(), (Shape{3}));
    EXPECT_EQ(ids[2], 6);

    const Tensor<float> full = Tensor<float>::full({2, 2}, 1.5f);
    EXPECT_EQ(full.values(), std::vector<float>(4, 1.5f));

    const Tensor<unsigned char> bytes({3}, {1, 0, 1});
    EXPECT_EQ(bytes.numel(), 3);
    EXPECT_EQ(Tensor<float>(Shape{}, {}).numel(), 0);
}

TEST(TensorValue, CopyAndMove) {
    Tensor<float> a({2, 2}, {1, 2, 3, 4});
    Tensor<float> b = a;
    // Writing to the copy must leave the source alone, so a tensor owns its values and does not
    // share them.
    b[0]            = 9;
    EXPECT_EQ(a[0], 1);
    Tensor<float> c = std::move(a);
    EXPECT_EQ(c.values(), (std::vector<float>{1, 2, 3, 4}));
    EXPECT_TRUE(a.values().empty());  // NOLINT(bugprone-use-after-move): moved-from state is specified
    EXPECT_TRUE(a.shape().empty());
}

TEST(TensorValue, IndexAndUnravel) {
    const Tensor<float> t({2, 3});
    // The first dimension varies fastest: 1 + 2 * 2 = 5, and 0 + 1 * 2 = 2.
    EXPECT_EQ(t.index({1, 2}), 5u);
    EXPECT_EQ(t.index({0, 1}), 2u);
    EXPECT_EQ(Tensor<float>().index({}), 0u);
    EXPECT_EQ(sd::unravel_index(5, {2, 3}), (Shape{1, 2}));
    // 7 % 2 = 1 leaves 7 / 2 = 3, and 3 % 3 = 0; what remains after the last dimension is dropped.
    EXPECT_EQ(sd::unravel_index(7, {2, 3}), (Shape{1, 0}));  // the excess wraps
    EXPECT_EQ(sd::unravel_index(3, {}), Shape{});
    // For all 24 positions of the shape, unravelling and indexing must undo each other.
    for (int64_t i = 0; i < 24; ++i) {
        const Tensor<float> u({2, 3, 4});
        EXPECT_EQ(u.index(sd::unravel_index(i, u.shape())), static_cast<uint64_t>(i));
    }
    EXPECT_EQ(sd::shape_to_string({}), "[]");
    EXPECT_EQ(sd::shape_to_string({64, 1, -2}), "[64, 1, -2]");
}

TEST(TensorValue, RandnDrawsOneCallInElementOrder) {
    auto rng = std::make_shared<CountingRNG>();
    const Tensor<float> r = sd::randn({2, 3}, rng);
    EXPECT_EQ(r.shape(), (Shape{2, 3}));
    EXPECT_EQ(r.values(), (std::vector<float>{0, 1, 2, 3, 4, 5}));
    const Tensor<float> like = sd::randn_like(r, rng);
    // The generator is shared and already gave out 0 to 5, so the second tensor begins at 6.
    EXPECT_EQ(like[0], 6.0f);
    const Tensor<float> none = sd::randn({}, rng);
    EXPECT_TRUE(none.empty());
    // One request per tensor matters because a generator may give other numbers when the same
    // total is drawn in pieces. The empty shape still makes a request, for 0 values.
    EXPECT_EQ(rng->calls, (std::vector<uint32_t>{6, 6, 0}));
}

// Missing dimensions are appended as trailing 1s. A tensor that already has more dimensions than
// asked keeps them, an absent one becomes a default tensor, and one with a zero extent comes back
// without padding.
TEST(TensorValue, RestoreOutputRank) {
    const Tensor<float> latent({64, 64, 4});
    EXPECT_EQ(sd::restore_output_rank(latent, 4).shape(), (Shape{64, 64, 4, 1}));
    EXPECT_EQ(sd::restore_output_rank(latent, 2).shape(), (Shape{64, 64, 4}));
    EXPECT_EQ(sd::restore_output_rank(Tensor<float>({5}), 3).shape(), (Shape{5, 1, 1}));
    const Tensor<float> absent = sd::restore_output_rank(std::nullopt, 4);
    EXPECT_TRUE(absent.empty());
    EXPECT_TRUE(absent.shape().empty());
    EXPECT_EQ(sd::restore_output_rank(Tensor<float>({0, 3}), 4).shape(), (Shape{0, 3}));
}
