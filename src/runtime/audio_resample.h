// Audio preparation for the speech encoder: downmix to mono and windowed-sinc resampling.
// Both return an empty array for bad input and never throw for it.
#pragma once

#include <cstdint>
#include <vector>

namespace sd::audio {

// Averages interleaved channels: frames values. Empty for null samples, 0 frames or 0 channels.
std::vector<float> downmix_to_mono(const float* samples, uint64_t frames, uint32_t channels);

// Polyphase windowed-sinc resampling of a mono signal; ceil(count * out_rate / in_rate) values.
// Empty for null samples or a zero count or rate; a copy when the rates are equal.
std::vector<float> resample_audio(const float* samples, uint64_t count, uint32_t in_rate, uint32_t out_rate);

}  // namespace sd::audio
