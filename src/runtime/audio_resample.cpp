/*
 * Prepares audio samples by averaging interleaved channels and by changing the sample rate. The
 * resampler reduces the two rates to a ratio up/down, computes one filter per output phase, and
 * then walks the signal in blocks of `down` inputs and `up` outputs, reusing the same filters in
 * each block. The two functions share no state.
 */
#include "runtime/audio_resample.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>

#include "core/base/log.h"

namespace sd::audio {

std::vector<float> downmix_to_mono(const float* samples, uint64_t frames, uint32_t channels) {
    if (samples == nullptr || frames == 0 || channels == 0) {
        return {};
    }
    if (channels == 1) {
        return std::vector<float>(samples, samples + frames);
    }
    std::vector<float> out(frames);
    const float inv = 1.0f / static_cast<float>(channels);
    for (uint64_t k = 0; k < frames; ++k) {
        // `k` is 64 bits wide, so the index product is formed in 64 bits even for long recordings.
        const float* frame = samples + k * channels;
        float sum          = 0.0f;
        for (uint32_t c = 0; c < channels; ++c) {
            sum += frame[c];
        }
        out[k] = sum * inv;
    }
    return out;
}

std::vector<float> resample_audio(const float* samples, uint64_t count, uint32_t in_rate, uint32_t out_rate) {
    if (samples == nullptr || count == 0 || in_rate == 0 || out_rate == 0) {
        return {};
    }
    if (in_rate == out_rate) {
        return std::vector<float>(samples, samples + count);
    }

    // The zero checks above keep the divisor nonzero. 44100 to 16000 Hz gives g = 100, down = 441
    // and up = 160.
    const uint64_t g    = std::gcd(in_rate, out_rate);
    const uint64_t down = in_rate / g;
    const uint64_t up   = out_rate / g;

    // The lower of the two rates sets the cutoff, so downsampling also removes what the output
    // rate can't hold. In the example it is 158.4, and half = ceil(2646 / 158.4) = 17.
    const double cutoff = static_cast<double>(std::min(up, down)) * 0.99;
    const int64_t half  = static_cast<int64_t>(std::ceil(static_cast<double>(down) * 6.0 / cutoff));
    // The phases of a block spread over almost `down` inputs, so the filter covers that span plus
    // `half` on both sides: 441 + 34 = 475.
    const uint64_t taps = down + 2 * static_cast<uint64_t>(half);

    // Rates with a tiny common divisor would need a filter bank of billions of coefficients.
    constexpr uint64_t kMaxBank = uint64_t(1) << 24;
    // Dividing the limit avoids overflow in up * taps.
    if (up > kMaxBank / taps) {
        LOG_ERROR("cannot resample audio from %u Hz to %u Hz: the rates share too small a divisor", in_rate, out_rate);
        return {};
    }
    // Keeps the sum for `out_len` within 64 bits.
    if (count > (UINT64_MAX - down) / up) {
        LOG_ERROR("audio of %llu samples is too long to resample", static_cast<unsigned long long>(count));
        return {};
    }

    std::vector<double> bank(up * taps);
    for (uint64_t p = 0; p < up; ++p) {
        for (uint64_t k = 0; k < taps; ++k) {
            // Distance from the output position in zero crossings of the sinc. Beyond 6 it is
            // clamped to where the squared cosine window falls to about 0, so far taps add next to
            // nothing.
            double x = cutoff * ((static_cast<double>(static_cast<int64_t>(k) - half) / static_cast<double>(down)) -
                                 static_cast<double>(p) / static_cast<double>(up));
            x             = std::clamp(x, -6.0, 6.0);
            double a      = x * std::numbers::pi;
            double w      = std::cos(a / 6.0 * 0.5);
            double window = w * w;
            double sinc   = a == 0.0 ? 1.0 : std::sin(a) / a;
            // The factor cutoff / down keeps the gain for a constant signal close to 1.
            bank[p * taps + k] = (cutoff / static_cast<double>(down)) * window * sinc;
        }
    }

    // Rounds up: 441 samples give 160 values, 442 give 161.
    const uint64_t out_len = (down + up * count - 1) / down;
    std::vector<float> out(out_len, 0.0f);
    const int64_t n_in = static_cast<int64_t>(count);
    // The inclusive bound covers a partial last block; the inner test on `out_len` stops it when
    // there is none.
    for (uint64_t b = 0; b <= count / down; ++b) {
        for (uint64_t p = 0; p < up && b * up + p < out_len; ++p) {
            const double* coef = &bank[p * taps];
            // Input index of the first tap. It is negative near the start, and positions outside
            // the signal count as silence.
            const int64_t base = static_cast<int64_t>(b * down) - half;
            double acc         = 0.0;
            for (uint64_t k = 0; k < taps; ++k) {
                int64_t pos = base + static_cast<int64_t>(k);
                if (pos < 0 || pos >= n_in) {
                    continue;
                }
                acc = std::fma(static_cast<double>(samples[pos]), coef[k], acc);
            }
            out[b * up + p] = static_cast<float>(acc);
        }
    }
    return out;
}

}  // namespace sd::audio
