/*
 * Checks the conversions between interleaved 8-bit pictures and planar float tensors in both
 * directions, and the resize, crop and normalise step for CLIP input. Pixels go in through
 * sd_image_t descriptors that point at vectors owned by the test, while pictures returned by
 * tensor_to_sd_image are released by the test with std::free. A zero target size is expected to
 * throw, whereas broken shape or index contracts abort the process and are checked as death tests.
 */
#include "runtime/image_convert.h"
#include "core/tensor/tensor_ops.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

namespace {

using ::testing::HasSubstr;

// Repeatable bytes: the odd factor 131 makes neighbours differ, and the i >> 3 term stops the
// sequence from repeating every 256 bytes. Seeds one apart shift each byte by 17 modulo 256, so
// mixed-up pictures cannot compare equal.
std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i * 131 + seed * 17 + (i >> 3)) & 0xFF);
    return v;
}

TEST(ImageConvertTest, ByteToValueWithAndWithoutScale) {
    std::vector<uint8_t> px = {0, 255};
    sd_image_t img{2, 1, 1, px.data()};
    sd::Tensor<float> t = sd_image_to_tensor(img);
    EXPECT_EQ(t.shape(), (std::vector<int64_t>{2, 1, 1, 1}));
    EXPECT_EQ(t[0], 0.0f);
    EXPECT_EQ(t[1], 1.0f);
    sd::Tensor<float> raw = sd_image_to_tensor(img, -1, -1, false);
    EXPECT_EQ(raw[1], 255.0f);
}

TEST(ImageConvertTest, ValueToByteRule) {
    // 0.5 * 255 is 127.5 and 0.999 * 255 is 254.7, so the expected 128 and 255 show rounding to
    // nearest; truncation would give 127 and 254. The first and last values are clamped.
    sd::Tensor<float> t({5, 1, 1, 1}, {-0.2f, 0.0f, 0.5f, 0.999f, 1.7f});
    sd_image_t img = tensor_to_sd_image(t);
    ASSERT_NE(img.data, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(img.data, img.data + 5), (std::vector<uint8_t>{0, 0, 128, 255, 255}));
    std::free(img.data);
}

TEST(ImageConvertTest, RoundTripsForOneThreeAndFourChannels) {
    for (uint32_t c : {1u, 2u, 3u, 4u}) {
        const uint32_t W = 7, H = 5;
        std::vector<uint8_t> px = pattern(W * H * c, c);
        sd_image_t img{W, H, c, px.data()};
        sd::Tensor<float> t = sd_image_to_tensor(img);
        // For c = 3 the element checked below is 3 + 7 * (2 + 5 * 2) = 87 in the tensor and byte
        // (2 * 7 + 3) * 3 + 2 = 53 in the picture.
        ASSERT_EQ(t.shape(), (std::vector<int64_t>{W, H, c, 1}));
        // Planar layout: (x, y, ch) at x + W * (y + H * ch).
        EXPECT_EQ(t[3 + W * (2 + H * (c - 1))], px[(2 * W + 3) * c + (c - 1)] / 255.0f);
        sd_image_t back = tensor_to_sd_image(t);
        ASSERT_EQ(back.width, W);
        ASSERT_EQ(back.height, H);
        ASSERT_EQ(back.channel, c);
        EXPECT_EQ(std::vector<uint8_t>(back.data, back.data + px.size()), px) << c << " channels";
        std::free(back.data);
    }
}

TEST(ImageConvertTest, BatchAndVideoFrames) {
    const int64_t W = 4, H = 3, C = 3, N = 3;
    std::vector<std::vector<uint8_t>> pictures;
    // Starts empty, so the first concat has to yield just the first picture; axis 3 is the batch
    // axis.
    sd::Tensor<float> batch;
    for (int64_t n = 0; n < N; ++n) {
        pictures.push_back(pattern(W * H * C, static_cast<uint32_t>(n + 5)));
        sd_image_t img{W, H, C, pictures.back().data()};
        batch = sd::ops::concat(batch, sd_image_to_tensor(img), 3);
    }
    ASSERT_EQ(batch.shape(), (std::vector<int64_t>{W, H, C, N}));
    for (int n = 0; n < N; ++n) {
        sd_image_t img = tensor_to_sd_image(batch, n);
        EXPECT_EQ(std::vector<uint8_t>(img.data, img.data + W * H * C), pictures[n]) << "batch item " << n;
        std::free(img.data);
    }

    // [W, H, T, C, 1]: frame 5 of 8 holds the value (t * 10 + c) / 255 everywhere.
    sd::Tensor<float> video({4, 4, 8, 3, 1});
    // Frames lie inside each channel plane, so the index moves by 16 per frame and by 16 * 8 per
    // channel. The extracted frame is interleaved again: 50, 51, 52 for a pixel.
    for (int64_t c = 0; c < 3; ++c)
        for (int64_t t = 0; t < 8; ++t)
            for (int64_t i = 0; i < 16; ++i) video[i + 16 * (t + 8 * c)] = (t * 10 + c) / 255.0f;
    sd_image_t frame = tensor_to_sd_image(video, 5);
    EXPECT_EQ(frame.width, 4u);
    EXPECT_EQ(frame.channel, 3u);
    EXPECT_EQ(frame.data[0], 50);
    EXPECT_EQ(frame.data[1], 51);
    EXPECT_EQ(frame.data[15 * 3 + 2], 52);
    std::free(frame.data);
}

TEST(ImageConvertTest, ResizeOnlyWhenAskedAndDifferent) {
    std::vector<uint8_t> px = pattern(6 * 4 * 3, 1);
    sd_image_t img{6, 4, 3, px.data()};
    sd::Tensor<float> same = sd_image_to_tensor(img, 6, 4);
    EXPECT_EQ(same.values(), sd_image_to_tensor(img).values());
    sd::Tensor<float> keep = sd_image_to_tensor(img, -1, 2);  // a negative target keeps the size
    EXPECT_EQ(keep.shape(), (std::vector<int64_t>{6, 4, 3, 1}));
    sd::Tensor<float> half = sd_image_to_tensor(img, 3, 2);
    ASSERT_EQ(half.shape(), (std::vector<int64_t>{3, 2, 3, 1}));
    // Nearest: output (1, 1) comes from (2, 2).
    EXPECT_EQ(half[1 + 3 * 1], px[(2 * 6 + 2) * 3] / 255.0f);
    // Zero is refused with an exception, unlike a negative size, which means that no target is
    // set.
    EXPECT_THROW(sd_image_to_tensor(img, 0, 2), std::invalid_argument);
}

// Covering 224 x 224 from 640 x 480 scales by 224 / 480, which gives a width of 298 after
// truncation, and the crop starts at (298 - 224) / 2 = 37. The right edge reads source column 260
// * 640 / 298 = 558.
TEST(ImageConvertTest, ClipPreprocessCoversAndCropsCentrally) {
    // Channel 0 holds the column index / 639, so the crop offset can be read back.
    const int64_t W = 640, H = 480;
    sd::Tensor<float> img({W, H, 3, 1});
    for (int64_t c = 0; c < 3; ++c)
        for (int64_t y = 0; y < H; ++y)
            for (int64_t x = 0; x < W; ++x) img[x + W * (y + H * c)] = c == 0 ? x / 639.0f : 0.5f;
    sd::Tensor<float> out = clip_preprocess(img, 224, 224);
    ASSERT_EQ(out.shape(), (std::vector<int64_t>{224, 224, 3, 1}));
    // Resized to 298 x 224; column 0 of the crop is resized column 37, source column 37 * 640 / 298 = 79.
    auto norm0 = [](float v) { return (v - sd::kClipMeans[0]) / sd::kClipStds[0]; };
    EXPECT_FLOAT_EQ(out[0], norm0(79 / 639.0f));
    EXPECT_FLOAT_EQ(out[223], norm0(static_cast<float>((37 + 223) * 640 / 298) / 639.0f));
    // Index 224 * 224 + 5 lies in channel 1, which must use its own mean and deviation.
    EXPECT_FLOAT_EQ(out[224 * 224 + 5], (0.5f - sd::kClipMeans[1]) / sd::kClipStds[1]);
}

TEST(ImageConvertTest, ClipPreprocessClampsBeforeNormalising) {
    sd::Tensor<float> img = sd::Tensor<float>::full({2, 2, 3, 1}, 1.5f);
    sd::Tensor<float> out = clip_preprocess(img, 2, 2);
    EXPECT_FLOAT_EQ(out[0], (1.0f - sd::kClipMeans[0]) / sd::kClipStds[0]);
    EXPECT_FLOAT_EQ(out[11], (1.0f - sd::kClipMeans[2]) / sd::kClipStds[2]);
}

using ImageConvertDeathTest = ::testing::Test;

TEST(ImageConvertDeathTest, BrokenContractsAbort) {
    // The threadsafe style runs the test binary afresh for each death check instead of continuing
    // from a bare fork, which matters once other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    sd::Tensor<float> rank3({2, 2, 3});
    EXPECT_DEATH(tensor_to_sd_image(rank3), HasSubstr("GGML_ASSERT(shape.size() == 4 || shape.size() == 5) failed"));
    sd::Tensor<float> batch({2, 2, 3, 2});
    EXPECT_DEATH(tensor_to_sd_image(batch, 2), HasSubstr("GGML_ASSERT(frame_index >= 0 && frame_index < shape[3]) failed"));
    sd::Tensor<float> grey({2, 2, 1, 1});
    EXPECT_DEATH(clip_preprocess(grey, 2, 2), HasSubstr("GGML_ASSERT(image.shape()[2] == 3) failed"));
}

}  // namespace
