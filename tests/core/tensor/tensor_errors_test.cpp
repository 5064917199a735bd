// Every message of the tensor error path: one "sd::Tensor error: " line on standard error, then
// std::invalid_argument with the message.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/tensor/tensor_ops.h"
#include "support/tensor_test_util.h"

using sd::Tensor;
using sd::ops::InterpolateMode;
using Shape = std::vector<int64_t>;

namespace {

// Returns a constant 0.5 for each value and can return more values than were asked for. With the
// default extra of 0 the count is right, so the negative shape is the only thing left to refuse.
// With an extra of 1 a request for the 4 values of a [2, 2] tensor yields 5, which reaches the
// data size check behind randn.
class FixedRNG final : public RNG {
public:
    // Explicit, so a plain integer does not turn into a generator by accident.
    explicit FixedRNG(int extra = 0) : extra_(extra) {}
    // The seed is ignored because the output does not depend on any state.
    void manual_seed(uint64_t) override {}
    // The sum is unsigned 32-bit arithmetic, so the vector has n + extra_ elements as long as that
    // sum stays in range.
    std::vector<float> randn(uint32_t n) override { return std::vector<float>(n + static_cast<uint32_t>(extra_), 0.5f); }
    // Goes through the implicit copy constructor, so the clone keeps the same extra_ and returns
    // the same wrong count.
    std::shared_ptr<RNG> clone() const override { return std::make_shared<FixedRNG>(*this); }

private:
    // Number of surplus values added to each randn result.
    int extra_;
};

// One row of the message table: a call that must be refused and the exact text it must give.
struct ErrorCase {
    // Not owned: the pointer must stay valid until the loop has run, which string literals
    // guarantee.
    const char* label;
    // Run once by the loop below. It must throw by itself, since nothing inspects a returned
    // value.
    std::function<void()> fn;
    // The whole message, with shapes and numbers already filled in, so a change in wording or in
    // list formatting fails the row.
    std::string message;
};

// Builds a new [2, 3] tensor of 6 elements at each call, so a row that uses an in-place method
// such as reshape_ cannot disturb another row.
Tensor<float> t23() { return Tensor<float>({2, 3}); }

// A mode number that interpolate must refuse. Its row asks for [2, 3] from a [2, 3] input, which
// shows that the mode is checked even when no resizing is needed.
const InterpolateMode kMode8 = static_cast<InterpolateMode>(8);

}  // namespace

// Runs the table below and also fixes the order of some checks. The row "pool order" breaks two
// rules at once, kernel [1, 0] and stride [0, 1], and expects the stride message, so the stride
// has to be tested before the kernel. Swapping such checks changes which message a caller sees,
// even though both versions throw.
TEST(TensorErrors, EveryMessageIsExact) {
    // Shared by the fill_slice and slice_assign rows, which capture it by reference, so it is
    // declared before the table and outlives it. Each of those rows must fail without changing its
    // shape, because the later messages print dst_shape=[2, 4] again.
    Tensor<float> dst24({2, 4});
    // Building the table only stores the callables; nothing throws until the loop calls them. Some
    // expected numbers are derived. Slice bounds -5 and -1 on a dimension of size 4 are reported
    // after adding the size, as -1 and 3. Pooling 3 with kernel 6 and stride 2 gives (3 - 6) / 2 +
    // 1 = 0 with division truncating toward zero, hence "0x3". The dimension
    // static_cast<size_t>(-1) prints as 18446744073709551615, which assumes a 64-bit size_t.
    const std::vector<ErrorCase> cases = {
        // Value type.
        {"shape ctor", [] { Tensor<float> t({2, -1}); }, "Tensor shape must be non-negative, got shape=[2, -1]"},
        {"numel", [] { sd::numel({3, -2, 1}); }, "Tensor shape must be non-negative, got shape=[3, -2, 1]"},
        {"full", [] { Tensor<float>::full({-1}, 1.0f); }, "Tensor shape must be non-negative, got shape=[-1]"},
        {"data size", [] { Tensor<float> t({2, 3}, std::vector<float>(5)); },
         "Tensor data size does not match shape: data.size()=5, shape=[2, 3], numel=6"},
        {"data size empty shape", [] { Tensor<float> t(Shape{}, std::vector<float>(1)); },
         "Tensor data size does not match shape: data.size()=1, shape=[], numel=0"},
        {"index rank", [] { t23().index({1}); }, "Tensor index rank mismatch: coord_rank=1, shape=[2, 3]"},
        {"index range", [] { t23().index({2, 0}); }, "Tensor index out of range: shape=[2, 3]"},
        {"index negative", [] { t23().index({0, -1}); }, "Tensor index out of range: shape=[2, 3]"},
        {"unravel", [] { sd::unravel_index(3, {2, 0}); }, "Tensor unravel_index requires positive shape: shape=[2, 0]"},
        {"randn null", [] { sd::randn({2}, nullptr); }, "Tensor randn requires a valid RNG"},
        {"randn_like null", [] { sd::randn_like(t23(), nullptr); }, "Tensor randn requires a valid RNG"},
        {"randn shape", [] { sd::randn({-3}, std::make_shared<FixedRNG>()); },
         "Tensor shape must be non-negative, got shape=[-3]"},
        {"randn count", [] { sd::randn({2, 2}, std::make_shared<FixedRNG>(1)); },
         "Tensor data size does not match shape: data.size()=5, shape=[2, 2], numel=4"},
        // Arithmetic and broadcasting.
        {"same shape", [] { sd::require_same_shape(t23(), Tensor<float>({3, 2})); },
         "Tensor shapes must match: lhs_shape=[2, 3], rhs_shape=[3, 2]"},
        {"broadcastable", [] { (void)(Tensor<float>({2}) + Tensor<float>({3})); },
         "Tensor shapes are not broadcastable: lhs_shape=[2], rhs_shape=[3]"},
        {"broadcastable in place", [] { Tensor<float> a({2, 3}); a *= Tensor<float>({2, 2}); },
         "Tensor shapes are not broadcastable: lhs_shape=[2, 3], rhs_shape=[2, 2]"},
        {"broadcast empty", [] { (void)(Tensor<float>() + Tensor<float>({3})); },
         "Tensor broadcast requires non-empty inputs and matching strides"},
        {"broadcast strides", [] { sd::broadcast_strides({3}, 3, {3}, {1, 1}); },
         "Tensor broadcast requires non-empty inputs and matching strides"},
        {"broadcast expand", [] { Tensor<float> a({3}); a += Tensor<float>({3, 2}); },
         "Tensor broadcast cannot expand the destination: input_shape=[3, 2], output_shape=[3]"},
        {"broadcast negative", [] { sd::broadcast_strides({3}, 3, {-3}, {1}); },
         "Tensor shape must be non-negative, got shape=[-3]"},
        {"mask shape", [] { Tensor<unsigned char> m({-1}); }, "Tensor shape must be non-negative, got shape=[-1]"},
        {"clamp", [] { sd::ops::clamp(t23(), 1.0f, 0.0f); }, "Tensor clamp requires min_value <= max_value"},
        // Shape operations.
        {"reshape", [] { t23().reshape_({4}); },
         "Tensor reshape changes element count: from shape=[2, 3] (numel=6) to shape=[4] (numel=4)"},
        {"reshape negative", [] { t23().reshape_({-6}); }, "Tensor shape must be non-negative, got shape=[-6]"},
        {"unsqueeze", [] { Tensor<float>({4, 5}).unsqueeze_(3); }, "Tensor unsqueeze dimension out of range: dim=3, shape=[4, 5]"},
        {"squeeze range", [] { Tensor<float>({4, 1, 5}).squeeze_(3); },
         "Tensor squeeze dimension out of range: dim=3, shape=[4, 1, 5]"},
        {"squeeze size", [] { Tensor<float>({4, 1, 5}).squeeze_(0); },
         "Tensor squeeze requires dimension size 1: dim=0, shape=[4, 1, 5]"},
        {"slice dim", [] { sd::ops::slice(t23(), 2, 0, 1); }, "Tensor slice dimension out of range: dim=2, rank=2, input_shape=[2, 3]"},
        {"slice dim negative", [] { sd::ops::slice(t23(), static_cast<size_t>(-1), 0, 1); },
         "Tensor slice dimension out of range: dim=18446744073709551615, rank=2, input_shape=[2, 3]"},
        {"slice bounds", [] { sd::ops::slice(Tensor<float>({2, 4}), 1, 3, 2); },
         "Tensor slice bounds out of range: dim=1, start=3, end=2, input_shape=[2, 4]"},
        {"slice bounds resolved", [] { sd::ops::slice(Tensor<float>({2, 4}), 1, -5, -1); },
         "Tensor slice bounds out of range: dim=1, start=-1, end=3, input_shape=[2, 4]"},
        {"slice_assign null", [] { sd::ops::slice_assign<float>(nullptr, 0, 0, 1, Tensor<float>({1})); },
         "Tensor slice_assign requires non-null dst"},
        {"fill_slice null", [] { sd::ops::fill_slice<float>(nullptr, 0, 0, 1, 1.0f); },
         "Tensor fill_slice requires non-null dst"},
        {"fill_slice bounds", [&] { sd::ops::fill_slice(&dst24, 1, 0, 5, 1.0f); },
         "Tensor slice bounds out of range: dim=1, start=0, end=5, input_shape=[2, 4]"},
        {"slice_assign dim", [&] { sd::ops::slice_assign(&dst24, 2, 0, 1, Tensor<float>({2, 1})); },
         "Tensor slice dimension out of range: dim=2, rank=2, input_shape=[2, 4]"},
        {"slice_assign bounds", [&] { sd::ops::slice_assign(&dst24, 1, 0, 5, Tensor<float>({2, 5})); },
         "Tensor slice bounds out of range: dim=1, start=0, end=5, input_shape=[2, 4]"},
        {"slice_assign rank", [&] { sd::ops::slice_assign(&dst24, 1, 1, 2, Tensor<float>({2, 1, 1})); },
         "Tensor slice_assign requires matching rank: dst_shape=[2, 4], src_shape=[2, 1, 1]"},
        {"slice_assign shape", [&] { sd::ops::slice_assign(&dst24, 1, 1, 2, Tensor<float>({2, 2})); },
         "Tensor slice_assign requires matching source shape: dst_shape=[2, 4], src_shape=[2, 2], expected_src_shape=[2, 1]"},
        {"concat rank", [] { sd::ops::concat(t23(), Tensor<float>({2, 3, 1}), 0); },
         "Tensor concat requires same rank: lhs_dim=2, rhs_dim=3, lhs_shape=[2, 3], rhs_shape=[2, 3, 1]"},
        {"concat dim", [] { sd::ops::concat(t23(), t23(), 2); }, "Tensor concat dimension out of range: dim=2, rank=2, lhs_shape=[2, 3]"},
        {"concat other dims", [] { sd::ops::concat(t23(), Tensor<float>({2, 5}), 0); },
         "Tensor concat requires matching non-concat dimensions: dim=0, lhs_shape=[2, 3], rhs_shape=[2, 5]"},
        {"chunk count", [] { sd::ops::chunk(t23(), 0, 1); }, "Tensor chunk requires chunks > 0: chunks=0, tensor_shape=[2, 3]"},
        {"chunk negative", [] { sd::ops::chunk(t23(), -2, 1); }, "Tensor chunk requires chunks > 0: chunks=-2, tensor_shape=[2, 3]"},
        {"chunk dim", [] { sd::ops::chunk(t23(), 1, 5); }, "Tensor chunk dimension out of range: dim=5, rank=2, tensor_shape=[2, 3]"},
        {"chunk divisible", [] { sd::ops::chunk(Tensor<float>({4, 6}), 4, 1); },
         "Tensor chunk requires the dimension size to be divisible by chunks: dim=1, dim_size=6, chunks=4, tensor_shape=[4, 6]"},
        {"permute size", [] { sd::ops::permute(Tensor<float>({2, 3, 4}), {1, 0}); },
         "Tensor permute requires one dimension index per axis: tensor_shape=[2, 3, 4], dims_size=2"},
        {"permute repeat", [] { sd::ops::permute(Tensor<float>({2, 3, 4}), {0, 0, 1}); },
         "Tensor permute dimensions must be a valid permutation: tensor_shape=[2, 3, 4]"},
        {"permute range", [] { sd::ops::permute(Tensor<float>({2, 3, 4}), {0, -1, 1}); },
         "Tensor permute dimensions must be a valid permutation: tensor_shape=[2, 3, 4]"},
        // Resampling and pooling.
        {"interpolate mode", [] { sd::ops::interpolate(t23(), {2, 3}, kMode8); }, "Unsupported interpolate mode: mode=8"},
        {"interpolate negative mode", [] { sd::ops::interpolate(t23(), {4, 6}, static_cast<InterpolateMode>(-1)); },
         "Unsupported interpolate mode: mode=-1"},
        {"interpolate antialias", [] { sd::ops::interpolate(t23(), {4, 6}, InterpolateMode::Nearest, false, true); },
         "Tensor interpolate antialias requires a 2D filter mode: mode=0"},
        {"interpolate align_corners", [] { sd::ops::interpolate(t23(), {2, 3}, InterpolateMode::Bilinear, true); },
         "align_corners is not supported for tensor interpolate: input_shape=[2, 3], output_shape=[2, 3]"},
        {"interpolate rank", [] { sd::ops::interpolate(t23(), {4, 6, 1}, InterpolateMode::Nearest); },
         "Tensor interpolate requires matching rank: input_dim=2, output_dim=3, input_shape=[2, 3], output_shape=[4, 6, 1]"},
        {"interpolate output", [] { sd::ops::interpolate(t23(), {4, 0}, InterpolateMode::Nearest); },
         "Tensor interpolate output shape must be positive: input_shape=[2, 3], output_shape=[4, 0]"},
        {"interpolate input", [] { sd::ops::interpolate(Tensor<float>({0, 3}), {4, 3}, InterpolateMode::Nearest); },
         "Tensor interpolate input shape must be positive: input_shape=[0, 3], output_shape=[4, 3]"},
        {"filter rank", [] { sd::ops::interpolate(Tensor<float>({4}), {2}, InterpolateMode::Bilinear); },
         "2D filter interpolate requires rank >= 2: input_shape=[4], output_shape=[2]"},
        {"filter dims", [] { sd::ops::interpolate(Tensor<float>({8, 8, 3}), {4, 4, 1}, InterpolateMode::Bilinear); },
         "2D filter interpolate only supports resizing dimensions 0 and 1: input_shape=[8, 8, 3], output_shape=[4, 4, 1]"},
        {"filter taps mode", [] { sd::ops::filter_taps(4, 2, InterpolateMode::Mean, false); },
         "Unsupported 2D filter interpolate mode: mode=4"},
        {"pool rank", [] { sd::ops::max_pool_2d(Tensor<float>({4}), {1, 1}, {1, 1}, {0, 0}); },
         "Tensor max_pool_2d requires input_dim >= 2: input_dim=1, input_shape=[4]"},
        {"pool lengths", [] { sd::ops::max_pool_2d(t23(), {1, 1}, {1}, {0, 0}); },
         "Tensor max_pool_2d requires kernel_size, stride, and padding to have length 2"},
        {"pool kernel", [] { sd::ops::max_pool_2d(t23(), {0, 3}, {1, 1}, {0, 0}); },
         "Tensor max_pool_2d kernel_size must be positive: kernel_size=[0, 3]"},
        {"pool stride", [] { sd::ops::max_pool_2d(t23(), {1, 1}, {1, 0}, {0, 0}); },
         "Tensor max_pool_2d stride must be positive: stride=[1, 0]"},
        {"pool padding", [] { sd::ops::max_pool_2d(t23(), {1, 1}, {1, 1}, {-1, 0}); },
         "Tensor max_pool_2d padding must be non-negative: padding=[-1, 0]"},
        {"pool order", [] { sd::ops::max_pool_2d(t23(), {1, 0}, {0, 1}, {0, 0}); },
         "Tensor max_pool_2d stride must be positive: stride=[0, 1]"},
        {"pool output", [] { sd::ops::max_pool_2d(Tensor<float>({3, 3}), {6, 1}, {2, 1}, {0, 0}); },
         "max_pool_2d results in invalid output dimensions: 0x3"},
        // A forged shape whose element count leaves the 64-bit range.
        {"numel overflow", [] { sd::numel({int64_t{1} << 40, int64_t{1} << 40}); },
         "Tensor shape element count overflows: shape=[1099511627776, 1099511627776]"},
    };
    // Rows run in table order within one test, so a row must not depend on what an earlier one
    // left behind.
    for (const ErrorCase& c : cases) {
        // The check sits on one source line for the whole table, so the label is what tells the
        // failing row apart.
        SCOPED_TRACE(c.label);
        // The helper receives the callable rather than a result, because the call has to happen
        // under its control for the exception to be observed.
        sd_test::expect_tensor_error(c.fn, c.message);
    }
}

// An in-place operation has to validate its arguments before it touches shape or data. Four
// refused calls run on the same tensor, and the comparison at the end covers them together.
TEST(TensorErrors, FailedInPlaceOperationsLeaveTheTensorUnchanged) {
    // Six distinct values, so an element that was moved or overwritten shows up in the comparison.
    Tensor<float> t({2, 3}, {1, 2, 3, 4, 5, 6});
    // Taken before the first refused call; a later copy could already contain the damage the test
    // looks for.
    const Tensor<float> before = t;
    // Six elements cannot be viewed as five. If the shape were stored before the count was
    // compared, the final shape check would fail.
    sd_test::expect_tensor_error([&] { t.reshape_({5}); },
                                 "Tensor reshape changes element count: from shape=[2, 3] (numel=6) to shape=[5] (numel=5)");
    // Dimension 0 has size 2, so removing it would leave the shape describing 3 elements instead
    // of 6.
    sd_test::expect_tensor_error([&] { t.squeeze_(0); }, "Tensor squeeze requires dimension size 1: dim=0, shape=[2, 3]");
    // The right side has an extra dimension of size 2 and would need 12 elements, while an
    // in-place addition must keep the 6 of its left side.
    sd_test::expect_tensor_error([&] { t += Tensor<float>({2, 3, 2}); },
                                 "Tensor broadcast cannot expand the destination: input_shape=[2, 3, 2], output_shape=[2, 3]");
    // The range 0 to 2 on dimension 1 selects a [2, 2] block. The source [2, 1] is refused rather
    // than repeated along that dimension, so slice_assign does not broadcast.
    sd_test::expect_tensor_error([&] { sd::ops::slice_assign(&t, 1, 0, 2, Tensor<float>({2, 1})); },
                                 "Tensor slice_assign requires matching source shape: dst_shape=[2, 3], src_shape=[2, 1], "
                                 "expected_src_shape=[2, 2]");
    // Data and shape are compared separately, because a failed reshape_ or squeeze_ could alter
    // the shape while leaving the data intact.
    EXPECT_EQ(t.values(), before.values());
    EXPECT_EQ(t.shape(), before.shape());
}

// Argument errors of parallel_for throw the same exception type as tensor errors but print
// nothing, so this test captures standard error itself and expects it to be empty.
TEST(TensorErrors, ParallelForArgumentsThrowWithoutWriting) {
    // The rows are a negative begin, a zero grain and a negative grain. The first pair spells out
    // its type so that the braced ones after it can be converted to it.
    for (auto [begin, grain] : {std::pair<int64_t, int64_t>{-1, 1}, {0, 0}, {0, -4}}) {
        // Only one capture of standard error can be active at a time, so each pass must fetch its
        // own before the next begins.
        testing::internal::CaptureStderr();
        // Set by the loop body, to show that refusal comes before any work is handed out.
        bool called = false;
        try {
            // begin is passed as the end too, so the range is empty. The arguments must therefore
            // be checked before an empty range is allowed to return early.
            sd::parallel_for(begin, begin, grain, [&](int64_t, int64_t) { called = true; });
            // Reached only when nothing was thrown. ADD_FAILURE does not leave the function, so
            // the capture is still fetched below.
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument& e) {
            // Compares the characters; EXPECT_EQ on two char pointers would compare addresses.
            EXPECT_STREQ(e.what(), "parallel_for requires begin >= 0 and grain_size > 0");
        }
        // Fetching the text also ends the capture, so this line is needed on each pass even where
        // the output is of no interest.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_FALSE(called);
    }
}
