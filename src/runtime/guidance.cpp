/*
 * Combines the model's conditional, unconditional and image-conditional outputs of a step into one
 * denoised tensor, and parses the options that control this. Classifier-free and adaptive
 * projected guidance compute a fresh result and ignore the previous one, while skip-layer guidance
 * adds a correction to the previous result and so has to run after one of them. An empty denoised
 * tensor tells the caller that a needed output was absent. Adaptive projected guidance also keeps
 * a momentum buffer between calls, which makes its result depend on the order of steps.
 */
#include "runtime/guidance.h"

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "core/base/log.h"
#include "core/base/options.h"
#include "core/base/text.h"
#include "core/tensor/tensor_ops.h"
#include "ggml.h"

namespace sd::guidance {

namespace {

constexpr size_t kMaxGuidanceScheduleEntries = 100000;

bool present(const sd::Tensor<float>* t) { return t != nullptr && !t->empty(); }

// Truncation toward zero, saturated to the int32 range (NaN gives 0): window bounds come from the
// request and may lie far outside it.
int32_t truncate_to_int32(float v) {
    if (!(v == v)) return 0;
    // The literal rounds to 2^31 as a float, which is the first value that no longer fits, so the
    // cast below stays defined.
    if (v >= 2147483647.0f) return INT32_MAX;
    if (v <= -2147483648.0f) return INT32_MIN;
    return static_cast<int32_t>(v);
}

// With all three outputs the result is img + s_img * (uncond - img) + s * (cond - uncond): for
// cond 3, uncond 2, img 1, s 4 and s_img 2 that is 1 + 2 + 4 = 7. With one reference missing, s
// alone scales the distance from the other. cond_output must be present; callers check it.
sd::Tensor<float> classifier_free(const GuidanceInput& in, float s, float s_img) {
    const bool has_uncond = present(in.uncond_output);
    const bool has_img = present(in.img_cond_output);
    const auto& cond = *in.cond_output;
    if (!has_uncond && !has_img) return cond;
    if (has_uncond && !has_img) {
        const auto& uncond = *in.uncond_output;
        auto diff = (cond - uncond) * s;
        return uncond + diff;
    }
    if (!has_uncond) {
        const auto& img = *in.img_cond_output;
        auto diff = (cond - img) * s;
        return img + diff;
    }
    const auto& uncond = *in.uncond_output;
    const auto& img = *in.img_cond_output;
    auto a = (uncond - img) * s_img;
    auto b = img + a;
    auto c = (cond - uncond) * s;
    return b + c;
}

double dot(const sd::Tensor<float>& a, const sd::Tensor<float>& b) {
    double sum = 0.0;
    const float* pa = a.data();
    const float* pb = b.data();
    for (int64_t i = 0; i < a.numel(); ++i) sum += static_cast<double>(pa[i]) * static_cast<double>(pb[i]);
    return sum;
}

}  // namespace

// Gives each token of comb the norm that it has in cond, a token being a patch x patch block of
// one frame across all channels. Squared sums of 16 in comb and 4 in cond give a scale of sqrt(4 /
// 16) = 0.5; weak tokens are scaled up in the same way.
sd::Tensor<float> renormalize_per_token(const sd::Tensor<float>& comb, const sd::Tensor<float>& cond, int patch) {
    GGML_ASSERT(comb.shape() == cond.shape() && patch >= 1);
    const auto& shape = comb.shape();
    if (comb.empty() || shape.size() < 3) return comb;
    // Five or more axes are read as width, height, frames, channels, batch; three or four have no
    // frame axis, and frames stays 1.
    const size_t channel_axis = shape.size() >= 5 ? 3 : 2;
    const int64_t W = shape[0], H = shape[1], C = shape[channel_axis];
    int64_t frames = 1, batch = 1;
    for (size_t a = 2; a < channel_axis; ++a) frames *= shape[a];
    for (size_t a = channel_axis + 1; a < shape.size(); ++a) batch *= shape[a];
    // Rounded up so that edge pixels get a token too: width 5 with patch 2 makes 3 columns, the
    // last one pixel wide.
    const int64_t bw = (W + patch - 1) / patch, bh = (H + patch - 1) / patch;
    const int64_t plane = W * H, tokens_per_frame = bw * bh;
    std::vector<double> comb_sq(static_cast<size_t>(tokens_per_frame * frames * batch), 0.0);
    std::vector<double> cond_sq(comb_sq.size(), 0.0);
    auto token_of = [&](int64_t x, int64_t y, int64_t f, int64_t b) {
        return static_cast<size_t>(((b * frames + f) * bh + y / patch) * bw + x / patch);
    };
    auto offset = [&](int64_t x, int64_t y, int64_t f, int64_t c, int64_t b) {
        return x + W * y + plane * (f + frames * (c + C * b));
    };
    const float* pc = comb.data();
    const float* pd = cond.data();
    for (int64_t b = 0; b < batch; ++b) {
        for (int64_t c = 0; c < C; ++c) {
            for (int64_t f = 0; f < frames; ++f) {
                for (int64_t y = 0; y < H; ++y) {
                    for (int64_t x = 0; x < W; ++x) {
                        const int64_t i = offset(x, y, f, c, b);
                        const size_t t  = token_of(x, y, f, b);
                        comb_sq[t] += static_cast<double>(pc[i]) * pc[i];
                        cond_sq[t] += static_cast<double>(pd[i]) * pd[i];
                    }
                }
            }
        }
    }
    // A token with no energy in comb keeps scale 1, which avoids a division by zero.
    std::vector<float> scale(comb_sq.size(), 1.0f);
    for (size_t t = 0; t < scale.size(); ++t) {
        if (comb_sq[t] > 0.0) scale[t] = static_cast<float>(std::sqrt(cond_sq[t] / comb_sq[t]));
    }
    sd::Tensor<float> out = comb;
    float* po             = out.data();
    for (int64_t b = 0; b < batch; ++b) {
        for (int64_t c = 0; c < C; ++c) {
            for (int64_t f = 0; f < frames; ++f) {
                for (int64_t y = 0; y < H; ++y) {
                    for (int64_t x = 0; x < W; ++x) po[offset(x, y, f, c, b)] *= scale[token_of(x, y, f, b)];
                }
            }
        }
    }
    return out;
}

// step_guidance replaces the text scale alone; the image scale stays as configured.
// Renormalization comes last and needs an unconditional output.
GuiderOutput ClassifierFreeGuidance::forward(const GuidanceInput& input, GuiderOutput,
                                             std::optional<float> step_guidance) const {
    GuiderOutput out;
    if (!present(input.cond_output)) return out;
    out.denoised = classifier_free(input, step_guidance.value_or(txt_cfg_), img_cfg_);
    if (renorm_patch_ > 0 && present(input.uncond_output)) {
        out.denoised = renormalize_per_token(out.denoised, *input.cond_output, renorm_patch_);
    }
    return out;
}

// Rewrites classifier-free guidance as a base plus a scaled difference d, reshapes d by momentum,
// norm limit and projection, then applies it again. With these three switched off the result
// equals classifier_free, up to rounding.
GuiderOutput AdaptiveProjectedGuidance::forward(const GuidanceInput& input, GuiderOutput,
                                                std::optional<float> step_guidance) const {
    GuiderOutput out;
    if (!present(input.cond_output)) return out;
    const float s = step_guidance.value_or(txt_cfg_);
    const float s_img = img_cfg_;
    const bool has_uncond = present(input.uncond_output);
    const bool has_img = present(input.img_cond_output);
    out.denoised = classifier_free(input, s, s_img);
    if (!has_uncond && !has_img) return out;

    const auto& cond = *input.cond_output;
    bool no_img_output = false;
    sd::Tensor<float> d;
    if (has_uncond && !has_img) {
        d = cond - *input.uncond_output;
        no_img_output = true;
    } else if (!has_uncond) {
        d = cond - *input.img_cond_output;
    } else if (s == 1.0f) {
        d = *input.uncond_output - *input.img_cond_output;
    } else {
        // Chosen so that cond + d * (s - 1) reproduces the three-output formula. With cond 3,
        // uncond 2, img 1, s 4 and s_img 2, mix is -5 and d is 1.333, giving 3 + 4 = 7. The
        // division is why s = 1 has its own branch.
        auto mix = *input.uncond_output * (s_img - s) + *input.img_cond_output * (1.0f - s_img);
        d = cond + mix / (s - 1.0f);
    }

    // The buffer stores the running sum before the norm limit and projection touch it. With
    // momentum 0.5, a stored 1 and a new difference of 1 give 1.5, and the next equal difference
    // gives 1.75. A change of shape drops the history.
    if (params_.momentum != 0.0f) {
        if (momentum_buffer_.shape() != d.shape()) momentum_buffer_ = sd::Tensor<float>(d.shape());
        d = d + momentum_buffer_ * params_.momentum;
        momentum_buffer_ = d;
    }

    // norm is the root mean square of d times 256, so the threshold does not depend on tensor
    // size. Without smoothing, w is min(r, 1): threshold 10 halves a d of norm 20 and leaves norm
    // 5 alone. Smoothing rounds off that corner; at p = 1, w is r / (r + 1), or 0.333 for r = 0.5.
    if (params_.norm_threshold > 0.0f) {
        float q = static_cast<float>(dot(d, d));
        float norm = std::sqrt(q) * 256.0f / std::sqrt(static_cast<float>(d.numel()));
        float w = 1.0f;
        if (norm > 0.0f) {
            float r = params_.norm_threshold / norm;
            float p = params_.norm_threshold_smoothing;
            w = p > 0.0f ? r / std::pow(std::pow(r, 1.0f / p) + 1.0f, p) : std::fmin(r, 1.0f);
        }
        d *= w;
    }

    // Multiplies the part of d parallel to cond by eta and keeps the perpendicular part. For cond
    // (1, 0), d (2, 3) and eta 0.5, f is -1 and d becomes (1, 3).
    if (params_.eta != 1.0f) {
        double cc = dot(cond, cond);
        if (cc != 0.0) {
            double cd = dot(cond, d);
            float f = static_cast<float>(cd / cc) * (params_.eta - 1.0f);
            d = d + cond * f;
        }
    }

    // Base and factor must match the branch that built d above, or the plain guidance result would
    // no longer come out when d is unmodified.
    if (has_uncond) {
        if (s != 1.0f) {
            out.denoised = cond + d * (s - 1.0f);
        } else if (!no_img_output) {
            out.denoised = cond + d * (s_img - 1.0f);
        } else {
            out.denoised = cond;
        }
    } else {
        out.denoised = *input.img_cond_output + d * s;
    }
    return out;
}

// Both bounds are exclusive: a window of 0 to 0.25 over 20 sigmas gives lo = 0 and hi = 5, so
// steps 1 to 4 are enabled.
bool SkipLayerGuidance::is_enabled_for_step(const GuidanceInput& input) const {
    if (layers_.empty() || input.sigma_count == 0) return false;
    const float count = static_cast<float>(input.sigma_count);
    const int32_t lo = truncate_to_int32(layer_start_ * count);
    const int32_t hi = truncate_to_int32(layer_end_ * count);
    return lo < input.step && input.step < hi;
}

// An inactive step passes previous through untouched and never calls skip_layer_fn. On an active
// step a missing input or an empty callback result returns an empty output instead.
GuiderOutput SkipLayerGuidance::forward(const GuidanceInput& input, GuiderOutput previous, std::optional<float>) const {
    if (scale_ == 0.0f || layers_.empty() || input.sigma_count == 0 || !is_enabled_for_step(input) ||
        !input.skip_layer_fn) {
        return previous;
    }
    if (previous.denoised.empty() || !present(input.cond_output)) return {};
    previous.skip_layer_output = input.skip_layer_fn();
    if (previous.skip_layer_output.empty()) return {};
    previous.denoised += (*input.cond_output - previous.skip_layer_output) * scale_;
    return previous;
}

// False exactly for the settings at which forward skips momentum, norm limit and projection.
bool is_adaptive_projected_guidance_enabled(const AdaptiveProjectedGuidanceParams& p) {
    return !(p.eta == 1.0f) || p.momentum != 0.0f || p.norm_threshold > 0.0f;
}

AdaptiveProjectedGuidanceParams parse_adaptive_projected_guidance_args(const char* extra_args) {
    AdaptiveProjectedGuidanceParams params;
    for (const auto& [key, value] : parse_key_value_args(extra_args, "extra sample arg")) {
        float* target = nullptr;
        if (key == "apg_eta") {
            target = &params.eta;
        } else if (key == "apg_momentum") {
            target = &params.momentum;
        } else if (key == "apg_norm_threshold") {
            target = &params.norm_threshold;
        } else if (key == "apg_norm_threshold_smoothing") {
            target = &params.norm_threshold_smoothing;
        }
        if (target != nullptr && !parse_strict_float(value, *target)) {
            LOG_WARN("ignoring invalid APG extra sample arg '%s=%s'", key.c_str(), value.c_str());
        }
    }
    return params;
}

bool parse_skip_layer_guidance_uncond_arg(const char* extra_args) {
    bool result = false;
    for (const auto& [key, value] : parse_key_value_args(extra_args, "extra sample arg")) {
        if (key == "slg_uncond" && !parse_strict_bool(value, result)) {
            LOG_WARN("ignoring invalid SLG extra sample arg '%s=%s'", key.c_str(), value.c_str());
        }
    }
    return result;
}

// A missing or empty entry gives an empty list without an error, the same value that a malformed
// schedule returns after logging one.
std::vector<float> parse_guidance_schedule(const char* extra_args) {
    std::string spec;
    for (const auto& [key, value] : parse_key_value_args(extra_args, "extra sample arg")) {
        if (key == "guidance_schedule") spec = value;
    }
    if (spec.empty()) return {};
    return parse_guidance_schedule_from_spec(spec);
}

// Expands segments joined by '+': "7.5x3+4x2" becomes 7.5, 7.5, 7.5, 4, 4. One bad segment
// discards the whole list, while a trailing '+' is accepted because the loop ends on the empty
// rest.
std::vector<float> parse_guidance_schedule_from_spec(std::string spec) {
    std::vector<float> values;
    while (!spec.empty()) {
        const size_t plus = spec.find('+');
        const std::string segment = spec.substr(0, plus);
        const size_t x = segment.find('x');
        if (x == std::string::npos) {
            LOG_ERROR("Invalid guidance schedule segment: '%s' (expected <guidance>x<count>)", segment.c_str());
            return {};
        }
        const std::string value_text = segment.substr(0, x);
        const std::string count_text = segment.substr(x + 1);
        float value = 0.0f;
        try {
            size_t used = 0;
            value = std::stof(value_text, &used);
            // stof stops quietly at the first character it cannot use, so comparing used with the
            // length is what rejects text such as "7.5abc".
            if (used != value_text.size()) throw std::invalid_argument("trailing text");
        } catch (const std::exception&) {
            LOG_ERROR("Invalid guidance value in guidance schedule: '%s'", value_text.c_str());
            return {};
        }
        int count = 0;
        try {
            size_t used = 0;
            count = std::stoi(count_text, &used, 10);
            if (used != count_text.size()) throw std::invalid_argument("trailing text");
        } catch (const std::exception&) {
            LOG_ERROR("Invalid count in guidance schedule: '%s'", count_text.c_str());
            return {};
        }
        if (count < 1) {
            LOG_ERROR("Guidance schedule count must be positive");
            return {};
        }
        // A forged count must not turn into a huge allocation: no run has this many steps.
        if (static_cast<size_t>(count) > kMaxGuidanceScheduleEntries - values.size()) {
            LOG_ERROR("Guidance schedule is longer than %zu entries", kMaxGuidanceScheduleEntries);
            return {};
        }
        // The limit check above keeps values.size() within the maximum, so its unsigned
        // subtraction cannot wrap on the next segment.
        values.insert(values.end(), static_cast<size_t>(count), value);
        if (plus == std::string::npos) break;
        spec = spec.substr(plus + 1);
    }
    return values;
}

}  // namespace sd::guidance
