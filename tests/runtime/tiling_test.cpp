/*
 * Checks tiled processing of a picture against the same result computed whole. The tests pass a
 * tensor with width and height as its first two dimensions, a callback that works on one tile, and
 * the output size, scale, tile size and target overlap to process_tiles_2d, then compare what it
 * blends together with a direct calculation. The helpers supply a patterned input, simple scaling
 * callbacks and a tolerance check. Further tests cover the tile plan of one axis, a failing
 * callback, progress reports and the assertions that stop the process.
 */
#include "runtime/tiling.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "api/sd_api.h"
#include "core/tensor/tensor_ops.h"

namespace {

using ::testing::HasSubstr;

using sd::Tensor;
using sd::tiling_detail::plan_axis;

Tensor<float> ramp_tensor(std::vector<int64_t> shape) {
    Tensor<float> t(std::move(shape));
    // The sine makes neighbouring values differ and the small slope keeps distant ones apart, so a
    // tile put back in the wrong place changes the result.
    for (int64_t i = 0; i < t.numel(); ++i) t[i] = std::sin(0.37f * i) + 0.001f * i;
    return t;
}

// Each output pixel repeats its input pixel `s` times in both directions.
Tensor<float> upscale_nearest(const Tensor<float>& in, int s) {
    std::vector<int64_t> shape = in.shape();
    shape[0] *= s;
    shape[1] *= s;
    Tensor<float> out(shape);
    // Everything beyond width and height is folded into one plane index, so channels and batches
    // need no loops of their own: 30x22x3x1 gives 3 planes.
    const int64_t W = in.shape()[0], H = in.shape()[1], planes = in.numel() / (W * H);
    for (int64_t p = 0; p < planes; ++p)
        for (int64_t y = 0; y < H * s; ++y)
            for (int64_t x = 0; x < W * s; ++x) out[p * W * H * s * s + y * W * s + x] = in[p * W * H + (y / s) * W + x / s];
    return out;
}

// Mean of each s x s block.
Tensor<float> downscale_mean(const Tensor<float>& in, int s) {
    std::vector<int64_t> shape = in.shape();
    // Integer division drops a remainder, so width and height should be multiples of s for the
    // blocks to cover the picture.
    shape[0] /= s;
    shape[1] /= s;
    Tensor<float> out(shape);
    const int64_t W = in.shape()[0], H = in.shape()[1], w = W / s, h = H / s, planes = in.numel() / (W * H);
    for (int64_t p = 0; p < planes; ++p)
        for (int64_t y = 0; y < h; ++y)
            for (int64_t x = 0; x < w; ++x) {
                float sum = 0;
                for (int dy = 0; dy < s; ++dy)
                    for (int dx = 0; dx < s; ++dx) sum += in[p * W * H + (y * s + dy) * W + x * s + dx];
                out[p * w * h + y * w + x] = sum / (s * s);
            }
    return out;
}

void expect_near_all(const Tensor<float>& got, const Tensor<float>& want, float tol, const char* what) {
    // A fatal assertion leaves only this helper, not the calling test, but it keeps the loop below
    // from indexing tensors of different sizes.
    ASSERT_EQ(got.shape(), want.shape()) << what;
    float worst = 0;
    // Blending weights add up to one within rounding: compare relative to the value's size.
    for (int64_t i = 0; i < got.numel(); ++i)
        worst = std::max(worst, std::abs(got[i] - want[i]) / std::max(1.0f, std::abs(want[i])));
    EXPECT_LE(worst, tol) << what;
}

TEST(TilingTest, AxisPlans) {
    struct Case {
        int small, tile;
        float target;
        bool circular;
        int count;
        float overlap;
    };
    // On a plain axis the surplus is spread over the seams: 4 tiles of 64 cover 256, 56 more than
    // 200, shared by 3 seams of 64. A circular axis has as many seams as tiles, so the stride is
    // about small / count, and the overlap may end below the target, as 0.21875 does for 0.25.
    const std::vector<Case> cases = {
        {100, 64, 0.25f, false, 2, 0.4375f},   // (128 - 100) / 64
        {60, 64, 0.25f, false, 1, 0.0f},       // no larger than one tile
        {200, 64, 0.25f, false, 4, 56.0f / 192.0f},
        {128, 64, 0.0f, false, 2, 0.0f},       // divides exactly
        {100, 64, 0.25f, true, 2, 0.21875f},   // (64 - 50) / 64
        {100, 50, 0.0f, true, 2, 0.0f},        // circular, exact division, no overlap
        {60, 64, 0.25f, true, 1, 0.0f},        // circular tile as large as the axis: one tile
        {100, 64, 0.0f, true, 2, 14.0f / 64},  // circular, would otherwise leave a gap
        {190, 64, 0.0f, true, 3, 1.0f / 64},   // likewise: 3 tiles of stride 63
        {129, 64, 0.25f, true, 3, 21.0f / 64}, // two tiles of 64 cannot cover 129
    };
    for (const Case& c : cases) {
        auto plan = plan_axis(c.small, c.tile, c.target, c.circular);
        EXPECT_EQ(plan.count, c.count) << c.small << "/" << c.tile << " circular " << c.circular;
        EXPECT_FLOAT_EQ(plan.overlap, c.overlap) << c.small << "/" << c.tile << " circular " << c.circular;
    }
}

TEST(TilingTest, IdentityReassemblesTheInput) {
    for (bool circular : {false, true}) {
        // Width, height and tile size. In 100x60 and 129x20 the height fits into one tile while
        // the width needs several, so both kinds of axis meet in one call.
        for (auto [w, h, tile] : std::vector<std::tuple<int, int, int>>{{37, 23, 16}, {100, 60, 64}, {9, 7, 4}, {129, 20, 64}}) {
            Tensor<float> in = ramp_tensor({w, h, 3, 2});
            int calls        = 0;
            Tensor<float> out = process_tiles_2d(
                in, w, h, 1, tile, tile, 0.25f, circular, circular,
                [&](const Tensor<float>& t) {
                    ++calls;
                    return t;
                },
                true);
            expect_near_all(out, in, 2e-6f, circular ? "circular identity" : "identity");
            // With a single call the comparison would say nothing about blending.
            EXPECT_GT(calls, 1);
        }
    }
}

TEST(TilingTest, ConstantBlendsSeamlessly) {
    Tensor<float> in = ramp_tensor({45, 31, 4, 1});
    // The callback ignores its input, so the output depends on the blending weights alone: where
    // they summed to 0.9, the result would be 0.63 instead of 0.7. Only one of the two axes is
    // circular, and the tile sides differ.
    Tensor<float> out = process_tiles_2d(
        in, 45, 31, 1, 12, 10, 0.3f, false, true,
        [](const Tensor<float>& t) { return Tensor<float>::full(t.shape(), 0.7f); }, true);
    expect_near_all(out, Tensor<float>::full({45, 31, 4, 1}, 0.7f), 1e-6f, "constant");
}

TEST(TilingTest, UpscalingAndDownscalingMatchTheWholePicture) {
    Tensor<float> small = ramp_tensor({30, 22, 3, 1});
    Tensor<float> up    = process_tiles_2d(
        small, 120, 88, 4, 16, 16, 0.25f, false, false, [](const Tensor<float>& t) { return upscale_nearest(t, 4); },
        true);
    expect_near_all(up, upscale_nearest(small, 4), 2e-6f, "upscale");

    Tensor<float> big  = ramp_tensor({64, 48, 2, 1});
    // The callback averages blocks counted from its tile's corner, so the results agree only if
    // input tiles start at multiples of 4.
    Tensor<float> down = process_tiles_2d(
        big, 16, 12, 4, 6, 6, 0.25f, false, false, [](const Tensor<float>& t) { return downscale_mean(t, 4); }, true);
    expect_near_all(down, downscale_mean(big, 4), 2e-6f, "downscale");
}

TEST(TilingTest, TileLargerThanThePictureIsOneCopy) {
    Tensor<float> in = ramp_tensor({20, 13, 3, 1});
    int calls        = 0;
    Tensor<float> out = process_tiles_2d(
        in, 20, 13, 1, 64, 64, 0.25f, false, false,
        [&](const Tensor<float>& t) {
            ++calls;
            EXPECT_EQ(t.shape(), (std::vector<int64_t>{20, 13, 3, 1}));
            return t * 2.0f;
        },
        true);
    EXPECT_EQ(calls, 1);
    // Exact equality holds only because the single tile is copied without blending weights, which
    // would bring in rounding.
    EXPECT_EQ(out.values(), (in * 2.0f).values());
}

TEST(TilingTest, FailingTileGivesEmptyResult) {
    Tensor<float> in = ramp_tensor({40, 40, 3, 1});
    int calls        = 0;
    // Each axis of 40 takes 3 tiles of 16 at overlap 0.25, 9 in all. The empty tensor from the
    // third call must end the run, leaving six tiles unprocessed.
    Tensor<float> out = process_tiles_2d(
        in, 40, 40, 1, 16, 16, 0.25f, false, false,
        [&](const Tensor<float>& t) { return ++calls == 3 ? Tensor<float>() : t; }, true);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(calls, 3);
}

struct ProgressLog {
    std::vector<std::pair<int, int>> calls;
};

TEST(TilingTest, ReportsProgressUnlessSilent) {
    ProgressLog log;
    // The callback is a plain function pointer, so the lambda cannot capture and reaches the log
    // through the data argument.
    sd_set_progress_callback(
        [](int step, int steps, float, void* data) { static_cast<ProgressLog*>(data)->calls.emplace_back(step, steps); },
        &log);
    Tensor<float> in = ramp_tensor({100, 60, 1, 1});
    process_tiles_2d(in, 100, 60, 1, 64, 64, 0.25f, false, false, [](const Tensor<float>& t) { return t; }, false);
    process_tiles_2d(in, 100, 60, 1, 64, 64, 0.25f, false, false, [](const Tensor<float>& t) { return t; }, true);
    // The log is local to this test, so the callback must be removed before later tests could
    // report into it.
    sd_set_progress_callback(nullptr, nullptr);
    // Width 100 takes two tiles and height 60 one, so there is a report at 0 and one after each
    // tile. The silent second run adds no entries.
    EXPECT_EQ(log.calls, (std::vector<std::pair<int, int>>{{0, 2}, {1, 2}, {2, 2}}));
}

TEST(TilingDeathTest, MismatchesStopTheProcess) {
    // In this style the child process runs the test again from its start up to the death
    // statement, so the code before each EXPECT_DEATH is repeated there.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Tensor<float> in = ramp_tensor({64, 64, 1, 1});
    auto id          = [](const Tensor<float>& t) { return t; };
    // 512 / 64 is 8 and 64 / 512 is 0 in integers, so neither ratio equals the scale of 4.
    // HasSubstr compares the message literally, where a plain string would be read as a regular
    // expression.
    EXPECT_DEATH(process_tiles_2d(in, 512, 512, 4, 32, 32, 0.25f, false, false, id, true),
                 HasSubstr("((input_width / output_width) == scale) || ((output_width / input_width) == scale)"));
    Tensor<float> out = process_tiles_2d(in, 512, 512, 8, 32, 32, 0.25f, false, false,
                                         [](const Tensor<float>& t) { return upscale_nearest(t, 8); }, true);
    EXPECT_EQ(out.shape(), (std::vector<int64_t>{512, 512, 1, 1}));
    // At scale 1 a 32x32 tile must come back as 32x32, but this callback returns 64x64.
    EXPECT_DEATH(process_tiles_2d(in, 64, 64, 1, 32, 32, 0.25f, false, false,
                                  [](const Tensor<float>& t) { return upscale_nearest(t, 2); }, true),
                 HasSubstr("GGML_ASSERT(output_tile.shape()[0] == output_tile_size_w && output_tile.shape()[1] == output_tile_size_h) failed"));
    Tensor<float> flat({64, 64, 1});
    EXPECT_DEATH(process_tiles_2d(flat, 64, 64, 1, 32, 32, 0.25f, false, false, id, true), HasSubstr("GGML_ASSERT(input.dim() >= 4) failed"));
}

}  // namespace
