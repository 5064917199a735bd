// The audio buckets of speech-driven video against the numpy recomputation
// (tools/gen_audio_bucket_goldens.py): the plan and every output value, bit for bit, for the
// pipeline's rates (a clip short of one bucket, one of several buckets, one of a single resampled
// frame), for upsampled audio at other rates with large means, and for buckets of one frame; the
// frame choice with ties to even; the refusals, which leave the plan alone.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "pipeline/wan_audio_buckets.h"
#include "support/golden_file.h"

namespace {

using sd::wan_audio::BucketPlan;
using sd::wan_audio::build_audio_buckets;

std::vector<int> plan_values(const BucketPlan& p) {
    return {p.resampled_frames, p.frames_per_bucket, p.resample_rate, p.video_fps,
            p.bucket_count,     p.padded_video_frames, p.required_audio_frames};
}

TEST(AudioBuckets, MatchReference) {
    const auto g = load_golden_records<float>("pipeline/audio_buckets.txt");
    for (const char* name : {"frames100", "frames1000", "frames2", "upsampled", "onebucket"}) {
        SCOPED_TRACE(name);
        const std::string c  = name;
        const auto& a        = g.at(c + ".args");
        ASSERT_EQ(a.size(), 7u);
        const int layers = static_cast<int>(a[0]), frames = static_cast<int>(a[1]), dim = static_cast<int>(a[2]);
        const auto& in   = g.at(c + ".input");
        ASSERT_EQ(in.size(), static_cast<size_t>(layers) * frames * dim);
        BucketPlan plan;
        const std::vector<float> out = build_audio_buckets(in.data(), layers, frames, dim, static_cast<int>(a[3]),
                                                           &plan, static_cast<int>(a[4]), static_cast<int>(a[5]),
                                                           static_cast<int>(a[6]));
        std::vector<int> want_plan;
        for (float v : g.at(c + ".plan")) want_plan.push_back(static_cast<int>(v));
        EXPECT_EQ(plan_values(plan), want_plan);
        const auto& want = g.at(c + ".output");
        ASSERT_EQ(out.size(), want.size());
        for (size_t i = 0; i < out.size(); ++i) {
            ASSERT_EQ(out[i], want[i]) << "at " << i;
        }
    }
}

// The pipeline's rates with 100 frames: R = 60, one bucket of 81 frames; video frames take
// resampled frames 0, 2, 4, 6, 8, 9, 11, ... (4 -> 7.5 -> 8, 12 -> 22.5 -> 22) and 32 on are zero.
// Each feature frame holds its own index in every value, so the picks can be read back; with
// frames - 1 = 99 over 59 steps, resampled frame w sits at input position 99 w / 59.
TEST(AudioBuckets, NearestFrameWithTiesToEvenAndZerosPastTheAudio) {
    const int frames = 100, dim = 2, layers = 2;
    std::vector<float> in(static_cast<size_t>(layers) * frames * dim);
    for (int l = 0; l < layers; ++l) {
        for (int f = 0; f < frames; ++f) {
            for (int d = 0; d < dim; ++d) in[(static_cast<size_t>(l) * frames + f) * dim + d] = l * 1000.0f + f;
        }
    }
    BucketPlan plan;
    const std::vector<float> out = build_audio_buckets(in.data(), layers, frames, dim, 81, &plan, 50, 30, 16);
    ASSERT_EQ(out.size(), 81u * layers * dim);
    EXPECT_EQ(plan_values(plan), (std::vector<int>{60, 81, 30, 16, 1, 81, 152}));
    auto at = [&](int j, int l) { return out[(static_cast<size_t>(j) * layers + l) * dim]; };
    const int picks[] = {0, 2, 4, 6, 8, 9, 11};
    for (int j = 0; j < 7; ++j) EXPECT_NEAR(at(j, 0), 99.0 * picks[j] / 59.0, 1e-4) << j;
    EXPECT_NEAR(at(12, 0), 99.0 * 22 / 59.0, 1e-4);
    EXPECT_NEAR(at(12, 1), 1000.0 + 99.0 * 22 / 59.0, 1e-3);
    EXPECT_NEAR(at(31, 1), 1000.0 + 99.0 * 58 / 59.0, 1e-3);
    EXPECT_EQ(at(0, 1), 1000.0f);  // resampled frame 0 is input frame 0
    for (int j = 32; j < 81; ++j) {
        for (int l = 0; l < layers; ++l) EXPECT_EQ(at(j, l), 0.0f) << j;
    }
}

TEST(AudioBuckets, FullBucketsGetOneMore) {
    // 1000 frames: R = 600 spans 3.95 buckets of 151.875 resampled frames -> 4 buckets; video
    // frames past the audio stay zero.
    const std::vector<float> in(1000, 1.0f);
    BucketPlan plan;
    std::vector<float> out = build_audio_buckets(in.data(), 1, 1000, 1, 81, &plan, 50, 30, 16);
    EXPECT_EQ(plan_values(plan), (std::vector<int>{600, 81, 30, 16, 4, 324, 608}));
    ASSERT_EQ(out.size(), 324u);
    EXPECT_EQ(out[319], 1.0f);
    for (int j = 320; j < 324; ++j) EXPECT_EQ(out[j], 0.0f) << j;
    // Audio that exactly fills n buckets still gets n + 1: 30 fps in, 30 resampled, 30 video, 10 a bucket.
    out = build_audio_buckets(in.data(), 1, 20, 1, 10, &plan, 30, 30, 30);
    EXPECT_EQ(plan.bucket_count, 3);
    EXPECT_EQ(plan.padded_video_frames, 30);
    ASSERT_EQ(out.size(), 30u);
    EXPECT_EQ(out[19], 1.0f);
    EXPECT_EQ(out[20], 0.0f);
}

TEST(AudioBuckets, SingleResampledFrameIsTheFirstInputFrame) {
    const std::vector<float> in = {3.0f, -4.0f, 7.0f, 8.0f};  // one layer, two frames of two values
    BucketPlan plan;
    const std::vector<float> out = build_audio_buckets(in.data(), 1, 2, 2, 81, &plan, 50, 30, 16);
    EXPECT_EQ(plan.resampled_frames, 1);
    ASSERT_EQ(out.size(), 162u);
    EXPECT_EQ(out[0], 3.0f);
    EXPECT_EQ(out[1], -4.0f);
    for (size_t i = 2; i < out.size(); ++i) EXPECT_EQ(out[i], 0.0f) << i;
    // Without a plan the result is the same.
    EXPECT_EQ(build_audio_buckets(in.data(), 1, 2, 2, 81, nullptr, 50, 30, 16), out);
}

TEST(AudioBuckets, RefusedInputsLeaveThePlanAlone) {
    const std::vector<float> in(64, 1.0f);
    struct Case {
        const char* what;
        const float* features;
        int layers, frames, dim, per_bucket;
    };
    const Case cases[] = {
        {"one input frame (R = 0)", in.data(), 1, 1, 4, 81},
        {"null features", nullptr, 1, 10, 4, 81},
        {"no layers", in.data(), 0, 10, 4, 81},
        {"no frames", in.data(), 1, 0, 4, 81},
        {"negative frames", in.data(), 1, -5, 4, 81},
        {"no dim", in.data(), 1, 10, 0, 81},
        {"no frames per bucket", in.data(), 1, 10, 4, 0},
    };
    for (const Case& c : cases) {
        BucketPlan plan;
        std::memset(static_cast<void*>(&plan), 0x5a, sizeof plan);
        const BucketPlan before = plan;
        EXPECT_TRUE(build_audio_buckets(c.features, c.layers, c.frames, c.dim, c.per_bucket, &plan, 50, 30, 16).empty())
            << c.what;
        EXPECT_EQ(std::memcmp(&plan, &before, sizeof plan), 0) << c.what;
    }
    // A bucket count past 32-bit frame counts is refused, not allocated.
    BucketPlan plan;
    EXPECT_TRUE(build_audio_buckets(in.data(), 1, 16, 4, 2000000000, &plan, 1, 1000000, 1).empty());
    EXPECT_EQ(plan.padded_video_frames, 0);
}

}  // namespace
