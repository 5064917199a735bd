/*
 * Stretches the encoder's feature frames to an intermediate rate, then picks one stretched frame
 * per video frame and lays the layers side by side. All sizes are worked out in double and checked
 * against 32-bit limits before anything is allocated, so refused input leaves `plan` untouched.
 * The order of the two stages matters: the pick indexes the resampled array, which is still
 * layer-major, and turns it frame-major while copying.
 */
#include "pipeline/wan_audio_buckets.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>

namespace sd::wan_audio {
namespace {

// Nearest integer with ties to even, whatever the floating-point rounding mode.
double round_half_even(double v) {
    // 7.5 has the even floor-distance tie and goes to 8, while 22.5 goes to 22; both come from the
    // floor being odd or even.
    const double f = std::floor(v);
    const double d = v - f;
    if (d < 0.5) return f;
    if (d > 0.5) return f + 1.0;
    return std::fmod(f, 2.0) == 0.0 ? f : f + 1.0;
}

}  // namespace

std::vector<float> build_audio_buckets(const float* features, int layers, int frames, int dim,
                                       int frames_per_bucket, BucketPlan* plan, int input_rate,
                                       int resample_rate, int video_rate) {
    if (features == nullptr || layers < 1 || frames < 1 || dim < 1 || frames_per_bucket < 1) return {};
    const double r_exact = static_cast<double>(frames) / input_rate * resample_rate;
    // Written as a negated comparison so that NaN is refused too. 100 frames at 50 per second
    // brought to 30 give 60.
    if (!(r_exact >= 1.0) || r_exact > static_cast<double>(INT_MAX)) return {};
    const int64_t R = static_cast<int64_t>(r_exact);

    const double per_bucket = static_cast<double>(resample_rate) / video_rate * frames_per_bucket;
    // Truncating after adding 1 gives the spare bucket. With 60 frames, 30 against 16 per second
    // and 81 per bucket, a bucket spans 151.875 resampled frames, so 60 / 151.875 + 1 = 1.395
    // yields 1 bucket.
    const double buckets    = static_cast<double>(R) / per_bucket + 1.0;
    if (!(buckets < static_cast<double>(INT_MAX))) return {};
    const int64_t bucket_count = static_cast<int64_t>(buckets);
    const int64_t padded       = bucket_count * frames_per_bucket;
    if (padded > INT_MAX) return {};
    const double required = std::ceil(static_cast<double>(padded) / video_rate * resample_rate);
    if (!(required <= static_cast<double>(INT_MAX))) return {};

    // Every layer linearly over the whole span: frame 0 stays frame 0, frame R - 1 lands on the
    // last input frame.
    const size_t width = static_cast<size_t>(dim);
    std::vector<float> resampled(static_cast<size_t>(layers) * static_cast<size_t>(R) * width);
    // A single resampled frame would divide by zero here; step 0 makes it frame 0.
    const double step = R == 1 ? 0.0 : static_cast<double>(frames - 1) / static_cast<double>(R - 1);
    for (int64_t k = 0; k < R; ++k) {
        const double position = step * static_cast<double>(k);
        // Rounding of the product could pass the last frame, so both neighbours are clamped and
        // the blend never reads beyond a layer.
        const int64_t i       = std::min<int64_t>(static_cast<int64_t>(position), frames - 1);
        const int64_t next    = std::min<int64_t>(i + 1, frames - 1);
        const float fraction  = static_cast<float>(position - static_cast<double>(i));
        const float keep      = 1.0f - fraction;
        for (int l = 0; l < layers; ++l) {
            const float* layer = features + static_cast<size_t>(l) * static_cast<size_t>(frames) * width;
            const float* a     = layer + static_cast<size_t>(i) * width;
            const float* b     = layer + static_cast<size_t>(next) * width;
            float* out = resampled.data() + (static_cast<size_t>(l) * static_cast<size_t>(R) + static_cast<size_t>(k)) * width;
            for (size_t d = 0; d < width; ++d) {
                const float tail = b[d] * fraction;
                out[d]           = std::fma(a[d], keep, tail);
            }
        }
    }

    if (plan != nullptr) {
        plan->resampled_frames      = static_cast<int32_t>(R);
        plan->frames_per_bucket     = frames_per_bucket;
        plan->resample_rate         = resample_rate;
        plan->video_fps             = video_rate;
        plan->bucket_count          = static_cast<int32_t>(bucket_count);
        plan->padded_video_frames   = static_cast<int32_t>(padded);
        plan->required_audio_frames = static_cast<int32_t>(required);
    }

    const size_t frame_size = static_cast<size_t>(layers) * width;
    std::vector<float> out(static_cast<size_t>(padded) * frame_size, 0.0f);
    for (int64_t j = 0; j < padded; ++j) {
        // Continuing the example, video frame 31 maps to 58.125 and takes frame 58; frame 32 maps
        // to 60, which is past the end, and keeps the zeros set at allocation.
        const double w = round_half_even(static_cast<double>(resample_rate) * static_cast<double>(j) / video_rate);
        if (!(w < static_cast<double>(R))) continue;
        const size_t src = static_cast<size_t>(w);
        for (int l = 0; l < layers; ++l) {
            const float* from = resampled.data() + (static_cast<size_t>(l) * static_cast<size_t>(R) + src) * width;
            std::copy(from, from + width, out.data() + static_cast<size_t>(j) * frame_size + static_cast<size_t>(l) * width);
        }
    }
    return out;
}

}  // namespace sd::wan_audio
