// Audio features of speech-driven video, resampled to the video's frames. The audio encoder gives
// feature frames of several layers at its own rate; build_audio_buckets interpolates every layer
// linearly to an intermediate rate, pads the video to whole buckets of a fixed frame count (always
// one bucket more than the audio fills) and gives every video frame the nearest resampled frame,
// zeros past the audio's end. A pure host-memory function.
#pragma once

#include <cstdint>
#include <vector>

namespace sd::wan_audio {

struct BucketPlan {
    int32_t resampled_frames      = 0;  // feature frames after resampling
    int32_t frames_per_bucket     = 0;
    int32_t resample_rate         = 0;
    int32_t video_fps             = 0;
    int32_t bucket_count          = 0;
    int32_t padded_video_frames   = 0;  // bucket_count x frames_per_bucket
    int32_t required_audio_frames = 0;  // resampled frames the padded video spans
};

// `features`: layers x frames x dim floats, layer-major. Returns padded_video_frames x layers x dim
// floats, frame-major (each video frame holds every layer's dim values in layer order), or an
// empty vector when the input is refused (null features, a count below 1, fewer than one
// resampled frame, sizes past 32-bit counts); `plan` (may be null) is filled only on success.
// The rates must be positive.
std::vector<float> build_audio_buckets(const float* features, int layers, int frames, int dim,
                                       int frames_per_bucket, BucketPlan* plan, int input_rate,
                                       int resample_rate, int video_rate);

}  // namespace sd::wan_audio
