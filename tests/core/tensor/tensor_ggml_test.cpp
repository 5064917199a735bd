// The graph-tensor bridges and toolbox on tensors of a real tensor-library context.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "core/tensor/ggml_tensor_utils.h"
#include "runtime/image_convert.h"
#include "support/log_capture.h"
#include "core/tensor/tensor_ggml.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"

namespace {

using ::testing::HasSubstr;

// Lets a unique_ptr own a context. ggml_free releases the context's own memory pool, so a tensor
// pointer taken from it is valid only while its ContextPtr lives.
struct ContextDeleter {
    void operator()(ggml_context* c) const { ggml_free(c); }
};
using ContextPtr = std::unique_ptr<ggml_context, ContextDeleter>;

// The null buffer makes the library allocate the pool itself, 16 MiB by default. With no_alloc
// set, tensors get a shape but no data, and the pool needs room only for their descriptions.
ContextPtr make_context(size_t bytes = 16 << 20, bool no_alloc = false) {
    return ContextPtr(ggml_init({bytes, nullptr, no_alloc}));
}

// Creates an F32 tensor whose elements equal their flat offsets, so an expected value can be read
// as a memory position. ne[0] varies fastest: {3, 2} holds 0 1 2 in its first row and 3 4 5 in its
// second. The context must allocate data, since the loop writes through t->data.
ggml_tensor* filled(ggml_context* ctx, std::initializer_list<int64_t> ne) {
    std::vector<int64_t> v(ne);
    ggml_tensor* t = ggml_new_tensor(ctx, GGML_TYPE_F32, static_cast<int>(v.size()), v.data());
    float* d       = static_cast<float*>(t->data);
    for (int64_t i = 0; i < ggml_nelements(t); ++i) d[i] = static_cast<float>(i);
    return t;
}

// A ggml tensor has four sizes, so the original rank is lost; trailing sizes of 1 are dropped on
// reading and restore_output_rank puts them back.
TEST(TensorGgmlTest, ContiguousResultDropsTrailingOnes) {
    ContextPtr ctx  = make_context();
    ggml_tensor* t  = filled(ctx.get(), {64, 64, 1, 1});
    sd::Tensor<float> v = sd::tensor_from_ggml(t);
    EXPECT_EQ(v.shape(), (std::vector<int64_t>{64, 64}));
    // Column 5 of row 3 lies at offset 64 * 3 + 5 = 197, which is also its value.
    EXPECT_EQ(v[64 * 3 + 5], 64.0f * 3 + 5);
    sd::Tensor<float> r = sd::restore_output_rank(std::move(v), 4);
    EXPECT_EQ(r.shape(), (std::vector<int64_t>{64, 64, 1, 1}));
    // A null tensor is accepted and gives an empty result.
    EXPECT_TRUE(sd::tensor_from_ggml(nullptr).empty());
    // The first dimension is kept even when it is 1, so a single element has shape [1] and not an
    // empty shape.
    EXPECT_EQ(sd::tensor_from_ggml(filled(ctx.get(), {1, 1, 1, 1})).shape(), (std::vector<int64_t>{1}));
}

// Views change sizes and strides without moving data, so copying the memory straight through would
// return the wrong order.
TEST(TensorGgmlTest, NonContiguousViewsComeBackInLogicalOrder) {
    ContextPtr ctx = make_context();
    ggml_tensor* t = filled(ctx.get(), {3, 2});  // rows (0 1 2) (3 4 5)
    // In memory the values are still 0 1 2 3 4 5. Following the swapped strides gives the pairs 0
    // 3, 1 4 and 2 5.
    sd::Tensor<float> tr = sd::tensor_from_ggml(ggml_transpose(ctx.get(), t));
    EXPECT_EQ(tr.shape(), (std::vector<int64_t>{2, 3}));
    EXPECT_EQ(tr.values(), (std::vector<float>{0, 3, 1, 4, 2, 5}));

    ggml_tensor* big = filled(ctx.get(), {4, 3, 2});
    // Columns 1..2 of every row: a strided view [2, 3, 2].
    ggml_tensor* view = ggml_view_3d(ctx.get(), big, 2, 3, 2, big->nb[1], big->nb[2], sizeof(float));
    // The offset of one float skips column 0, and the strides are those of the full tensor. Rows
    // therefore start at 1, 5 and 9, and the second plane at 12 + 1 = 13.
    sd::Tensor<float> v = sd::tensor_from_ggml(view);
    EXPECT_EQ(v.shape(), (std::vector<int64_t>{2, 3, 2}));
    EXPECT_EQ(v.values(), (std::vector<float>{1, 2, 5, 6, 9, 10, 13, 14, 17, 18, 21, 22}));
}

TEST(TensorGgmlTest, ReadsThroughTheBackEnd) {
    ggml_backend_t cpu = ggml_backend_cpu_init();
    // No data is allocated here; the back end supplies the storage below.
    ContextPtr ctx     = make_context(1 << 20, true);
    ggml_tensor* t     = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, 3, 2);
    // Allocates storage for the tensors that exist in the context at this point, so t has to be
    // created first.
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx.get(), cpu);
    ASSERT_NE(buf, nullptr);
    const float values[6] = {1, 2, 3, 4, 5, 6};
    ggml_backend_tensor_set(t, values, 0, sizeof(values));
    EXPECT_EQ(sd::tensor_from_ggml(t).values(), (std::vector<float>{1, 2, 3, 4, 5, 6}));
    // The view is made after the allocation, so it refers to the storage t already has.
    EXPECT_EQ(sd::tensor_from_ggml(ggml_transpose(ctx.get(), t)).values(), (std::vector<float>{1, 4, 2, 5, 3, 6}));
    // The buffer is released before the back end it came from.
    ggml_backend_buffer_free(buf);
    ggml_backend_free(cpu);
}

// A type mismatch ends the process instead of throwing, so it has to be observed in a child
// process. The threadsafe style starts the test program again for that child instead of continuing
// from a bare fork.
TEST(TensorGgmlDeathTest, OtherTypesStopTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ContextPtr ctx = make_context();
    ggml_tensor* h = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F16, 4);
    EXPECT_DEATH(sd::tensor_from_ggml(h), HasSubstr("ggml tensor type does not match sd::Tensor type"));
}

TEST(GgmlTensorUtilsTest, ConcatAlongEachDimension) {
    ContextPtr ctx  = make_context();
    ggml_tensor* a  = filled(ctx.get(), {2, 3});
    ggml_tensor* b  = filled(ctx.get(), {4, 3});
    // Joining along dimension 0 interleaves the inputs row by row: each output row has 2 values of
    // a followed by 4 of b.
    ggml_tensor* c  = ggml_ext_tensor_concat(ctx.get(), a, b, 0);
    EXPECT_EQ(c->ne[0], 6);
    EXPECT_EQ(c->ne[1], 3);
    EXPECT_EQ(sd::tensor_from_ggml(c).values(),
              (std::vector<float>{0, 1, 0, 1, 2, 3, 2, 3, 4, 5, 6, 7, 4, 5, 8, 9, 10, 11}));
    // Along the last used dimension the second input simply follows the first in memory.
    ggml_tensor* d = ggml_ext_tensor_concat(ctx.get(), a, filled(ctx.get(), {2, 1}), 1);
    EXPECT_EQ(sd::tensor_from_ggml(d).values(), (std::vector<float>{0, 1, 2, 3, 4, 5, 0, 1}));
}

// The in-place steps run on the same tensor, so their order matters: a becomes 10 21 32 NaN after
// the addition, 5 10.5 16 NaN after scaling, and the clamp then lowers 16 to 12.
TEST(GgmlTensorUtilsTest, InPlaceArithmeticMeanAndCount) {
    ContextPtr ctx  = make_context();
    EXPECT_EQ(ggml_tensor_num(ctx.get()), 0);
    ggml_tensor* a  = filled(ctx.get(), {4});
    ggml_tensor* b  = vector_to_ggml_tensor(ctx.get(), {10, 20, 30, NAN});
    ggml_tensor* ix = vector_to_ggml_tensor_i32(ctx.get(), {7, -8});
    // Counts the tensors created in this context so far: a, b and ix.
    EXPECT_EQ(ggml_tensor_num(ctx.get()), 3);
    EXPECT_EQ(ix->type, GGML_TYPE_I32);
    EXPECT_EQ(static_cast<int32_t*>(ix->data)[1], -8);
    EXPECT_FLOAT_EQ(ggml_ext_tensor_mean(a), 1.5f);
    ggml_ext_tensor_add_inplace(a, b);
    ggml_ext_tensor_scale_inplace(a, 0.5f);
    ggml_ext_tensor_clamp_inplace(a, 0.0f, 12.0f);
    const float* d = static_cast<float*>(a->data);
    EXPECT_EQ(d[0], 5.0f);
    EXPECT_EQ(d[1], 10.5f);
    EXPECT_EQ(d[2], 12.0f);
    EXPECT_TRUE(std::isnan(d[3]));  // NaN stays
}

// The mask itself is rewritten to 0 or 1, with 0.5 counting as 1. Where it is 1 the output takes
// the fill value -1, elsewhere the image value, here 0 and 3.
TEST(GgmlTensorUtilsTest, ApplyMaskBinarisesAndBlends) {
    ContextPtr ctx       = make_context();
    ggml_tensor* image   = filled(ctx.get(), {2, 2, 1, 1});
    ggml_tensor* mask    = vector_to_ggml_tensor(ctx.get(), {0.2f, 0.7f, 0.5f, 0.49f});
    mask                 = ggml_reshape_4d(ctx.get(), mask, 2, 2, 1, 1);
    ggml_tensor* output  = ggml_new_tensor_4d(ctx.get(), GGML_TYPE_F32, 2, 2, 1, 1);
    ggml_ext_tensor_apply_mask(image, mask, output, -1.0f);
    EXPECT_EQ(sd::tensor_from_ggml(mask).values(), (std::vector<float>{0, 1, 1, 0}));
    EXPECT_EQ(sd::tensor_from_ggml(output).values(), (std::vector<float>{0, -1, -1, 3}));
}

TEST(GgmlTensorUtilsTest, DiffLogsDifferingElements) {
    ContextPtr ctx = make_context();
    ggml_tensor* a = vector_to_ggml_tensor(ctx.get(), {1, 2, 3});
    ggml_tensor* b = vector_to_ggml_tensor(ctx.get(), {1, 2.5f, NAN});
    // Must exist before the comparison runs, or the line would be missed.
    LogCapture log;
    // Only 2 against 2.5 exceeds the tolerance of 0.1. The pair 3 and NaN produces no line.
    ggml_ext_tensor_diff(a, b, 0.1f);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_THAT(log.lines()[0].text, HasSubstr("[0, 0, 0, 1] 2.000000 2.500000"));
    EXPECT_EQ(log.lines()[0].level, SD_LOG_WARN);
}

// Cosines fill the first half of each row and sines the second, so timestep 0 gives 1 1 0 0. An
// odd width of 5 leaves a last element, which is set to 0.
TEST(GgmlTensorUtilsTest, TimestepEmbeddingTensors) {
    ContextPtr ctx  = make_context();
    ggml_tensor* e  = new_timestep_embedding(ctx.get(), {0.0f, 0.0f}, 4);
    EXPECT_EQ(e->ne[0], 4);
    EXPECT_EQ(e->ne[1], 2);
    EXPECT_EQ(sd::tensor_from_ggml(e).values(), (std::vector<float>{1, 1, 0, 0, 1, 1, 0, 0}));
    ggml_tensor* f = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, 5);
    set_timestep_embedding({0.0f}, f, 5);
    EXPECT_EQ(sd::tensor_from_ggml(f).values(), (std::vector<float>{1, 1, 0, 0, 0}));
}

TEST(GgmlTensorUtilsTest, PrintShowsFirstAndLastThree) {
    ContextPtr ctx = make_context();
    ggml_tensor* t = filled(ctx.get(), {10});
    testing::internal::CaptureStderr();
    print_ggml_tensor(t, false, "vec");
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out,
              "vec (f32): shape(10, 1, 1, 1)\n"
              "  [0, 0, 0, 0] = 0.000000\n  [0, 0, 0, 1] = 1.000000\n  [0, 0, 0, 2] = 2.000000\n"
              "  [0, 0, 0, 7] = 7.000000\n  [0, 0, 0, 8] = 8.000000\n  [0, 0, 0, 9] = 9.000000\n");
    testing::internal::CaptureStderr();
    // With the flag set to true only the heading is printed, without elements.
    print_ggml_tensor(vector_to_ggml_tensor_i32(ctx.get(), {4, -5}), true, "ids");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ids (i32): shape(2, 1, 1, 1)\n");
}

TEST(ImageConvertGgmlTest, PictureRoundTripAndScaling) {
    ContextPtr ctx = make_context();
    std::vector<uint8_t> px(5 * 3 * 3);
    // The product wraps at 256: index 15 gives 255 and index 16 gives 272 - 256 = 16.
    for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>(i * 17);
    sd_image_t img{5, 3, 3, px.data()};
    ggml_tensor* t = ggml_new_tensor_4d(ctx.get(), GGML_TYPE_F32, 5, 3, 3, 1);
    sd_image_to_ggml_tensor(img, t);
    // Same layout and values as the value-tensor conversion.
    EXPECT_EQ(sd::tensor_from_ggml(t).values(), sd_image_to_tensor(img).values());
    scale_to_minus1_1(t);
    EXPECT_FLOAT_EQ(static_cast<float*>(t->data)[0], -1.0f);
    scale_to_0_1(t);
    uint8_t* back = ggml_tensor_to_sd_image(t);
    // value * 255 truncated: exact for bytes that survive the float round trip, else one lower.
    for (size_t i = 0; i < px.size(); ++i) EXPECT_NEAR(back[i], px[i], 1) << i;
    std::free(back);

    // Out-of-range values saturate.
    static_cast<float*>(t->data)[0] = 1.7f;
    // The tensor stores whole channel planes, the picture stores channels side by side. Element 1
    // is pixel 1 of channel 0, so it lands at byte 1 * 3 + 0 = 3.
    static_cast<float*>(t->data)[1] = -0.3f;
    uint8_t dst[5 * 3 * 3];
    // A buffer passed by the caller is filled and returned, so there is nothing to free here.
    EXPECT_EQ(ggml_tensor_to_sd_image(t, dst), dst);
    EXPECT_EQ(dst[0], 255);
    EXPECT_EQ(dst[3], 0);
}

TEST(ImageConvertGgmlTest, BatchItemsAndVideoFrames) {
    ContextPtr ctx = make_context();
    ggml_tensor* batch = ggml_new_tensor_4d(ctx.get(), GGML_TYPE_F32, 2, 2, 3, 2);
    float* d           = static_cast<float*>(batch->data);
    // Each 2x2 plane has 4 elements, so the integer division i / 4 yields the plane number: c + 3
    // * n here, and t + 2 * c in the video below.
    for (int64_t i = 0; i < ggml_nelements(batch); ++i) d[i] = (i / 4) / 10.0f;  // value per (c, n) plane
    uint8_t* second = ggml_tensor_to_sd_image(batch, 1, false);
    EXPECT_EQ(second[0], static_cast<uint8_t>(0.3f * 255.0f));  // (c 0, n 1) is plane 3
    EXPECT_EQ(second[2], static_cast<uint8_t>(0.5f * 255.0f));
    std::free(second);
    ggml_tensor* video = ggml_new_tensor_4d(ctx.get(), GGML_TYPE_F32, 2, 2, 2, 3);  // [W, H, T, C]
    d                  = static_cast<float*>(video->data);
    for (int64_t i = 0; i < ggml_nelements(video); ++i) d[i] = (i / 4) / 10.0f;
    uint8_t* frame = ggml_tensor_to_sd_image(video, 1, true);
    EXPECT_EQ(frame[0], static_cast<uint8_t>(0.1f * 255.0f));  // (t 1, c 0) is plane 1
    EXPECT_EQ(frame[1], static_cast<uint8_t>(0.3f * 255.0f));  // (t 1, c 1) is plane 3
    std::free(frame);
}

TEST(DeviceListTest, MeasuresAndTruncates) {
    // A null buffer only measures; the length returned leaves out the terminating zero.
    const size_t full = sd_list_devices(nullptr, 0);
    ASSERT_GT(full, 0u);
    // One extra byte makes room for the terminator, which the resize below cuts off again.
    std::string text(full + 1, 'x');
    EXPECT_EQ(sd_list_devices(text.data(), text.size()), full);
    text.resize(full);
    EXPECT_EQ(text.back(), '\n');
    EXPECT_NE(text.find('\t'), std::string::npos);
    char one = 'x';
    EXPECT_EQ(sd_list_devices(&one, 1), full);
    EXPECT_EQ(one, '\0');
    char four[4];
    // Four bytes hold three characters and the terminator.
    sd_list_devices(four, sizeof(four));
    EXPECT_EQ(std::string(four), text.substr(0, 3));
}

}  // namespace
