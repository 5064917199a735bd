/*
 * Translates between noise levels (sigmas) and model time steps for several families of diffusion
 * and flow models, and builds the list of sigmas a sampling run steps through. The base class
 * picks a scheduler and feeds it the denoiser's own sigma range and time mapping; some flow
 * classes build their list themselves instead. The remaining methods mix noise into a latent, undo
 * that scaling and give the factors for combining model input and output. The table-based class
 * needs its table filled before its conversions are used, and the two free functions at the end
 * compute such tables.
 */
#include "runtime/denoiser.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/base/log.h"
#include "core/base/options.h"
#include "core/base/text.h"
#include "core/tensor/tensor_ops.h"
#include "ggml.h"
#include "runtime/sigma_schedulers.h"

using sd::Tensor;

// ---------------------------------------------------------------- base

Tensor<float> Denoiser::pre_transform_latent(const Tensor<float>&) { return {}; }

// The base leaves latents alone: this returns its argument, and the counterpart above returns an
// empty tensor, which stands for no change.
Tensor<float> Denoiser::post_transform_latent(Tensor<float> latent) { return latent; }

// Creates the scheduler for the enum value, fills in the settings that this kind needs, and only
// then calls `generate` once for all kinds. A new scheduler therefore needs just a case here, plus
// any settings it takes from the model, the sequence length or the extra arguments.
std::vector<float> Denoiser::get_sigmas(uint32_t n, int32_t image_seq_len, scheduler_t scheduler,
                                        const SamplingModel& model, const char* extra_args) {
    std::shared_ptr<SigmaScheduler> s;
    switch (scheduler) {
        case DISCRETE_SCHEDULER:
            LOG_INFO("get_sigmas with discrete scheduler");
            s = std::make_shared<DiscreteScheduler>();
            break;
        case KARRAS_SCHEDULER:
            LOG_INFO("get_sigmas with Karras scheduler");
            s = std::make_shared<KarrasScheduler>();
            break;
        case EXPONENTIAL_SCHEDULER:
            LOG_INFO("get_sigmas exponential scheduler");
            s = std::make_shared<ExponentialScheduler>();
            break;
        case AYS_SCHEDULER: {
            LOG_INFO("get_sigmas with Align-Your-Steps scheduler");
            auto ays = std::make_shared<AYSScheduler>();
            // This schedule works from reference levels that belong to the model, so they must be
            // in place before `generate` runs.
            ays->levels = model.reference_levels;
            s = ays;
            break;
        }
        case GITS_SCHEDULER:
            LOG_INFO("get_sigmas with GITS scheduler");
            s = std::make_shared<GITSScheduler>();
            break;
        case SGM_UNIFORM_SCHEDULER:
            LOG_INFO("get_sigmas with SGM Uniform scheduler");
            s = std::make_shared<SGMUniformScheduler>();
            break;
        case SIMPLE_SCHEDULER:
            LOG_INFO("get_sigmas with Simple scheduler");
            s = std::make_shared<SimpleScheduler>();
            break;
        case SMOOTHSTEP_SCHEDULER:
            LOG_INFO("get_sigmas with SmoothStep scheduler");
            s = std::make_shared<SmoothStepScheduler>();
            break;
        case KL_OPTIMAL_SCHEDULER:
            LOG_INFO("get_sigmas with KL Optimal scheduler");
            s = std::make_shared<KLOptimalScheduler>();
            break;
        case LCM_SCHEDULER:
            LOG_INFO("get_sigmas with LCM scheduler");
            s = std::make_shared<LCMScheduler>();
            break;
        case BONG_TANGENT_SCHEDULER:
            LOG_INFO("get_sigmas with bong_tangent scheduler");
            s = std::make_shared<BongTangentScheduler>();
            break;
        case LTX2_SCHEDULER: {
            LOG_INFO("get_sigmas with LTX2 scheduler");
            auto ltx = std::make_shared<LTX2Scheduler>();
            // An unknown length, given as 0 or less, counts as 4096 tokens.
            ltx->tokens = image_seq_len < 1 ? 4096 : image_seq_len;
            ltx->apply_args(extra_args);
            s = ltx;
            break;
        }
        case LOGIT_NORMAL_SCHEDULER: {
            LOG_INFO("get_sigmas with Logit-Normal scheduler");
            auto ln = std::make_shared<LogitNormalScheduler>();
            ln->configure(image_seq_len, extra_args);
            s = ln;
            break;
        }
        case FLUX2_SCHEDULER: {
            LOG_INFO("get_sigmas with Flux2 scheduler");
            auto f2 = std::make_shared<Flux2Scheduler>();
            f2->image_seq_len = image_seq_len;
            s = f2;
            break;
        }
        case FLUX_SCHEDULER: {
            LOG_INFO("get_sigmas with Flux scheduler");
            auto f = std::make_shared<FluxScheduler>();
            // Converts the length to patched tokens: 4096 with a patch of 2 becomes 1024. The
            // lower bound of 1 prevents a division by zero when the patch size is 0.
            f->configure(image_seq_len / std::max(model.token_patch * model.token_patch, 1), model.flux_shift, extra_args);
            s = f;
            break;
        }
        case BETA_SCHEDULER: {
            LOG_INFO("get_sigmas with Beta scheduler");
            auto b = std::make_shared<BetaScheduler>();
            for (const auto& [key, value] : parse_key_value_args(extra_args, "beta scheduler arg")) {
                // Other keys are skipped without a warning. A value goes through the local `v`
                // first, so one that can't be parsed, or isn't above 0, leaves the scheduler's
                // default in place.
                if (key != "alpha" && key != "beta") continue;
                float v = 0.0f;
                if (parse_strict_float(value, v) && v > 0.0f) {
                    (key == "alpha" ? b->alpha : b->beta) = v;
                } else {
                    LOG_WARN("ignoring invalid beta scheduler arg '%s=%s'", key.c_str(), value.c_str());
                }
            }
            LOG_DEBUG("Beta scheduler: alpha=%.4f, beta=%.4f", b->alpha, b->beta);
            s = b;
            break;
        }
        case LLADA_IMAGE_SCHEDULER: {
            LOG_INFO("get_sigmas with LLaDA-Image scheduler");
            auto l = std::make_shared<LLaDAImageScheduler>();
            l->apply_args(extra_args);
            s = l;
            break;
        }
        // Values without a case of their own get the discrete schedule rather than an error.
        default:
            LOG_INFO("get_sigmas with discrete scheduler (default)");
            s = std::make_shared<DiscreteScheduler>();
            break;
    }
    float lo = sigma_min();
    float hi = sigma_max();
    // The scheduler sees the model only through these two bounds and the callback, which maps a
    // time step to a sigma and borrows this denoiser.
    return s->generate(n, lo, hi, [this](float t) { return t_to_sigma(t); });
}

// ---------------------------------------------------------------- CompVis

void CompVisDenoiser::set_alphas_cumprod(const float* ac) {
    // `ac` must hold TIMESTEPS values between 0 and 1, falling with the index; the sigmas then
    // rise, which the lookups below rely on. A value of 0.5 gives sigma 1, and 0.2 gives 2. The
    // logarithms are stored because both conversions interpolate in log space.
    for (int i = 0; i < TIMESTEPS; ++i) {
        sigmas[i] = std::sqrt((1.0f - ac[i]) / ac[i]);
        log_sigmas[i] = std::log(sigmas[i]);
    }
}

float CompVisDenoiser::sigma_min() { return sigmas[0]; }
float CompVisDenoiser::sigma_max() { return sigmas[TIMESTEPS - 1]; }

float CompVisDenoiser::sigma_to_t(float sigma) {
    // Counts the table entries at or below sigma to find the pair around it, then interpolates
    // between their logarithms. A sigma halfway in log space between entries 10 and 11 gives 10.5.
    float ls = std::log(sigma);
    int g = 0;
    for (int i = 0; i < TIMESTEPS; ++i) {
        if (ls - log_sigmas[i] >= 0.0f) ++g;
    }
    // Keeps `low` and `high` inside the table. Sigmas outside the table's range still get a pair,
    // and the clamp of the weight below then returns the first or the last index.
    int low = std::min(std::max(g, 1) - 1, TIMESTEPS - 2);
    int high = low + 1;
    float w = (log_sigmas[low] - ls) / (log_sigmas[low] - log_sigmas[high]);
    w = std::fmax(std::fmin(w, 1.0f), 0.0f);  // a NaN ratio becomes 1
    return (1.0f - w) * static_cast<float>(low) + w * static_cast<float>(high);
}

float CompVisDenoiser::t_to_sigma(float t) {
    // Clamped as floats first, so that no out-of-range or NaN value reaches the integer cast.
    const float last = static_cast<float>(TIMESTEPS - 1);
    int lo = static_cast<int>(std::fmax(std::fmin(std::floor(t), last), 0.0f));
    int hi = static_cast<int>(std::fmax(std::fmin(std::ceil(t), last), 0.0f));
    // For t = 10.25 the weights are 0.75 for entry 10 and 0.25 for entry 11. When t lies beyond
    // the table, both indices are equal and the fraction has no effect.
    float f = t - std::floor(t);
    return std::exp((1.0f - f) * log_sigmas[lo] + f * log_sigmas[hi]);
}

// The values are, in the usual k-diffusion order, the skip, output and input factors. With sigma 3
// and `sigma_data` 1 they are 1, -3 and about 0.316, so the noisy input is brought back to unit
// scale.
std::vector<float> CompVisDenoiser::get_scalings(float sigma) {
    return {1.0f, -sigma, 1.0f / std::sqrt(sigma * sigma + sigma_data * sigma_data)};
}

// Noise is added on top of the unscaled latent, so the sum grows with sigma. That is why the
// inverse below has nothing to undo.
Tensor<float> CompVisDenoiser::noise_scaling(float sigma, const Tensor<float>& noise, const Tensor<float>& latent) {
    GGML_ASSERT(noise.numel() == latent.numel());
    return latent + noise * sigma;
}

Tensor<float> CompVisDenoiser::inverse_noise_scaling(float, const Tensor<float>& latent) { return latent; }

// Turns the share of noise in a flow mix into a ratio of noise to signal: 0.75 becomes 3. The
// result is finite only for s below 1.
float CompVisDenoiser::flow_sigma_to_sigma(float s) { return s / (1.0f - s); }

// Factors for a model that predicts velocity. With sigma and `sigma_data` both 1 they are 0.5,
// -0.707 and 0.707.
std::vector<float> CompVisVDenoiser::get_scalings(float sigma) {
    float d = sigma_data;
    float q = sigma * sigma + d * d;
    return {d * d / q, -sigma * d / std::sqrt(q), 1.0f / std::sqrt(q)};
}

float EDMVDenoiser::sigma_min() { return min_sigma; }
float EDMVDenoiser::sigma_max() { return max_sigma; }
// Uses a formula instead of the table, on a scale 1000 times smaller than that of `t_to_sigma`: a
// sigma with logarithm 2 gives 0.5 here, while 500 gives that sigma there.
float EDMVDenoiser::sigma_to_t(float sigma) { return 0.25f * std::log(sigma); }
float EDMVDenoiser::t_to_sigma(float t) { return std::exp(t * 4.0f / 1000.0f); }

// ---------------------------------------------------------------- flow

namespace {

// Maps index 0..999 to 0.001..1 and bends the curve towards higher noise for shifts above 1. With
// shift 3, t = 499 gives x = 0.5 and 1.5 / 2 = 0.75. The end x = 1 stays at 1 for any positive
// shift.
float shifted(float shift, float t) {
    float x = (t + 1.0f) / 1000.0f;
    if (shift == 1.0f) return x;
    return shift * x / (1.0f + (shift - 1.0f) * x);
}

}  // namespace

float DiscreteFlowDenoiser::sigma_min() { return t_to_sigma(0.0f); }
float DiscreteFlowDenoiser::sigma_max() { return t_to_sigma(999.0f); }
// Scales the sigma without undoing the shift, so with shift 3 the value 0.75 becomes 750 although
// it came from index 499.
float DiscreteFlowDenoiser::sigma_to_t(float sigma) { return sigma * 1000.0f; }
float DiscreteFlowDenoiser::t_to_sigma(float t) { return shifted(shift, t); }
std::vector<float> DiscreteFlowDenoiser::get_scalings(float sigma) { return {1.0f, -sigma, 1.0f}; }

// Blends instead of adding: sigma 0 is the pure latent and sigma 1 pure noise. Both tensors need
// the same number of elements.
Tensor<float> DiscreteFlowDenoiser::noise_scaling(float sigma, const Tensor<float>& noise,
                                                  const Tensor<float>& latent) {
    GGML_ASSERT(noise.numel() == latent.numel());
    return latent * (1.0f - sigma) + noise * sigma;
}

// Undoes the factor the blend put on the latent, which requires a sigma below 1.
Tensor<float> DiscreteFlowDenoiser::inverse_noise_scaling(float sigma, const Tensor<float>& latent) {
    return latent * (1.0f / (1.0f - sigma));
}

float DiscreteFlowDenoiser::flow_sigma_to_sigma(float s) { return s; }

// The model's time is the sigma itself, without the factor 1000 of the discrete flow.
float FluxFlowDenoiser::sigma_to_t(float sigma) { return sigma; }

float FluxFlowDenoiser::t_to_sigma(float t) {
    float x = (t + 1.0f) / 1000.0f;
    // Here `shift` is an exponent: the curve equals the one of `shifted` with a factor of
    // exp(shift), so 0 leaves x unchanged.
    float a = std::exp(shift);
    return a / (a + (1.0f / x - 1.0f));
}

// Builds two schedules in one pass, of which the lead runs ahead of the lag by `delta_t`. The lag
// sigmas are returned, while the lead sigmas and both sets of time steps stay in the members for
// later use. The requested scheduler is ignored.
std::vector<float> SefiFlowDenoiser::get_sigmas(uint32_t n, int32_t, scheduler_t, const SamplingModel&,
                                                const char* extra_args) {
    // The lists are appended to below, so a second call without clearing would join two schedules.
    lead_sigmas.clear();
    lag_sigmas.clear();
    lead_timesteps.clear();
    lag_timesteps.clear();
    for (const auto& [key, value] : parse_key_value_args(extra_args, "sefi scheduler arg")) {
        if (key != "sefi_alpha" && key != "sefi_delta_t") continue;
        // Values are parsed straight into the members, so settings given once also apply to later
        // calls that omit them.
        if (!parse_strict_float(value, key == "sefi_alpha" ? alpha : delta_t)) {
            LOG_WARN("ignoring invalid sefi scheduler arg '%s=%s'", key.c_str(), value.c_str());
        }
    }
    // Gives n + 1 entries, and a single one for n = 0. With n = 2, `alpha` 1 and `delta_t` 0.1,
    // the middle entry has s = 0.55 and lag 0.45, which truncate to 549 and 449 and yield sigmas
    // 0.451 for the lead and 0.551 for the lag.
    for (uint32_t i = 0; i <= n; ++i) {
        float u = n == 0 ? 0.0f : static_cast<float>(i) / static_cast<float>(n);
        float s = alpha == 1.0f ? u : alpha * u / (1.0f + (alpha - 1.0f) * u);
        s = s * (delta_t + 1.0f);
        const float lag = s - delta_t;
        float a = std::isnan(s) ? 0.0f : std::fmin(s, 1.0f);
        float b = std::isnan(lag) ? 0.0f : std::fmax(std::fmin(lag, 1.0f), 0.0f);
        // Clamped before truncation so that extreme arguments cannot overflow the cast.
        int e = static_cast<int>(std::fmax(std::fmin(a * 999.0f, 999.0f), 0.0f));
        int d = static_cast<int>(std::fmax(std::fmin(b * 999.0f, 999.0f), 0.0f));
        // The truncated steps stop at 999, so neither list goes below 1 / 1000 = 0.001.
        lead_timesteps.push_back(static_cast<float>(1000 - e));
        lag_timesteps.push_back(static_cast<float>(1000 - d));
        lead_sigmas.push_back(static_cast<float>(1000 - e) / 1000.0f);
        lag_sigmas.push_back(static_cast<float>(1000 - d) / 1000.0f);
    }
    LOG_DEBUG("SefiFlowDenoiser: built %u-step dual schedule (alpha=%.2f delta_t=%.2f)", n, alpha, delta_t);
    return lag_sigmas;
}

// The assertion protects the later divisions, since the two shifts divide each other in both
// directions.
H3AVFlowDenoiser::H3AVFlowDenoiser(float video_shift, int64_t video_channels_, float audio_shift_)
    : video_channels(video_channels_), audio_shift(audio_shift_) {
    shift = video_shift;
    GGML_ASSERT(shift > 0.f && audio_shift > 0.f && video_channels > 0);
}

namespace {

// Scales the channels of dimension 3 from `video_channels` on; empty when there is nothing to do.
Tensor<float> scale_audio_channels(const Tensor<float>& latent, int64_t video_channels, float f) {
    // A factor of 1, fewer than four dimensions or no channels after the video ones mean there is
    // nothing to scale.
    if (f == 1.0f || latent.dim() < 4 || latent.shape()[3] <= video_channels) return {};
    Tensor<float> a = sd::ops::slice(latent, 3, 0, video_channels);
    Tensor<float> b = sd::ops::slice(latent, 3, video_channels, latent.shape()[3]);
    b *= f;
    return sd::ops::concat(a, b, 3);
}

}  // namespace

// Rescales only the audio channels, so that one sigma schedule can serve both parts. With shifts 8
// and 4 the factor is 2 here and 0.5 in the reverse step. An empty result tells the caller that
// the latent is unchanged.
Tensor<float> H3AVFlowDenoiser::pre_transform_latent(const Tensor<float>& latent) {
    return scale_audio_channels(latent, video_channels, shift / audio_shift);
}

Tensor<float> H3AVFlowDenoiser::post_transform_latent(Tensor<float> latent) {
    Tensor<float> out = scale_audio_channels(latent, video_channels, audio_shift / shift);
    // The reverse step has to return a usable latent, so an empty result is replaced by the input.
    return out.empty() ? std::move(latent) : std::move(out);
}

MingImageFlowDenoiser::MingImageFlowDenoiser() : fallback_shift(std::exp(1.35f)) {
    // Infinity marks the shift as not set. A finite value assigned later takes precedence over
    // `fallback_shift` wherever the two are compared.
    shift = std::numeric_limits<float>::infinity();
}

float MingImageFlowDenoiser::sigma_min() { return 0.0f; }
float MingImageFlowDenoiser::sigma_max() { return 1.0f; }

float MingImageFlowDenoiser::t_to_sigma(float t) { return shifted(std::isfinite(shift) ? shift : fallback_shift, t); }

std::vector<float> MingImageFlowDenoiser::get_sigmas(uint32_t n, int32_t image_seq_len, scheduler_t scheduler,
                                                     const SamplingModel& model, const char* extra_args) {
    // The exponent grows linearly with a quarter of the sequence length: 256 gives 0.5 and 2176
    // gives 0.825. From 4096 on it is 1.35.
    float L = static_cast<float>(image_seq_len) / 4.0f;
    float mu = L >= 4096.0f ? 1.35f : 0.5f + (L - 256.0f) * 0.65f / 3840.0f;
    // Must be stored before the base class is called, because `t_to_sigma` reads it while the
    // other schedulers generate their lists.
    fallback_shift = std::exp(mu);
    if (scheduler != DISCRETE_SCHEDULER) {
        return Denoiser::get_sigmas(n, image_seq_len, scheduler, model, extra_args);
    }
    std::vector<float> result;
    if (n == 0) return result;
    float s = std::isfinite(shift) ? shift : fallback_shift;
    for (uint32_t i = 0; i < n; ++i) {
        // Runs from 1 down to 0 in n points, with n = 1 handled apart to avoid dividing by zero.
        // For n = 3 and a shift of 3 the values are 1, 0.75 and 0, and the final 0 is appended
        // after them.
        float e = n == 1 ? 1.0f : 1.0f - static_cast<float>(i) / static_cast<float>(n - 1);
        if (s != 1.0f) e = s * e / (1.0f + (s - 1.0f) * e);
        result.push_back(e);
    }
    result.push_back(0.0f);
    return result;
}

// ---------------------------------------------------------------- MiniT2I

float MiniT2IFlowDenoiser::sigma_min() { return 0.0f; }
float MiniT2IFlowDenoiser::sigma_max() { return 1.0f; }
// Time runs against the noise: pure noise is time 0 and the finished picture time 1.
float MiniT2IFlowDenoiser::sigma_to_t(float sigma) { return 1.0f - sigma; }
float MiniT2IFlowDenoiser::t_to_sigma(float t) { return 1.0f - t; }
// Skip factor 0 and output factor 1 mean that the model's output is taken directly as the result,
// at any sigma.
std::vector<float> MiniT2IFlowDenoiser::get_scalings(float) { return {0.0f, 1.0f, 1.0f}; }

// Sampling starts from noise of double strength; the latent and the sigma play no part.
Tensor<float> MiniT2IFlowDenoiser::noise_scaling(float, const Tensor<float>& noise, const Tensor<float>&) {
    return noise * 2.0f;
}

Tensor<float> MiniT2IFlowDenoiser::inverse_noise_scaling(float, const Tensor<float>& latent) { return latent; }
float MiniT2IFlowDenoiser::flow_sigma_to_sigma(float) { return 1.0f; }

std::vector<float> MiniT2IFlowDenoiser::get_sigmas(uint32_t n, int32_t, scheduler_t, const SamplingModel&,
                                                   const char*) {
    if (n == 0) return {0.0f};
    std::vector<float> result;
    // Even steps with a final 0: n = 4 gives 1, 0.75, 0.5, 0.25, 0. Scheduler and extra arguments
    // are ignored.
    for (uint32_t i = 0; i < n; ++i) result.push_back(1.0f - static_cast<float>(i) / static_cast<float>(n));
    result.push_back(0.0f);
    return result;
}

// ---------------------------------------------------------------- SenseNova U1

float SenseNovaU1FlowDenoiser::sigma_min() { return 0.0f; }
float SenseNovaU1FlowDenoiser::sigma_max() { return 1.0f; }
float SenseNovaU1FlowDenoiser::sigma_to_t(float sigma) { return 1.0f - sigma; }

// Reverses the time and then applies the shift: with shift 3, t = 0.5 gives 0.75. The ends are
// fixed, with 0 mapping to 1 and 1 to 0. `sigma_to_t` reverses only the time, not the shift.
float SenseNovaU1FlowDenoiser::t_to_sigma(float t) {
    float u = 1.0f - t;
    return shift * u / (1.0f + (shift - 1.0f) * u);
}

std::vector<float> SenseNovaU1FlowDenoiser::get_scalings(float sigma) { return {1.0f, sigma, 1.0f}; }

Tensor<float> SenseNovaU1FlowDenoiser::noise_scaling(float, const Tensor<float>& noise, const Tensor<float>&) {
    GGML_ASSERT(noise.dim() >= 2);
    float w = static_cast<float>(noise.shape()[0]);
    float h = static_cast<float>(noise.shape()[1]);
    // Larger pictures start from stronger noise: sides of 256 give a factor of 1, sides of 1024
    // give 4, and the cap of 16 is reached at 4096.
    float k = std::fmin(std::sqrt((w / 32.0f) * (h / 32.0f) / 64.0f), 16.0f);
    return noise * k;
}

Tensor<float> SenseNovaU1FlowDenoiser::inverse_noise_scaling(float, const Tensor<float>& latent) { return latent; }
float SenseNovaU1FlowDenoiser::flow_sigma_to_sigma(float) { return 1.0f; }

std::vector<float> SenseNovaU1FlowDenoiser::get_sigmas(uint32_t n, int32_t, scheduler_t, const SamplingModel&,
                                                       const char*) {
    if (n == 0) return {0.0f};
    std::vector<float> result;
    // Walks the time from 0 to 1 in n steps, which gives n + 1 sigmas: 1, 0.75 and 0 for n = 2
    // with shift 3.
    for (uint32_t i = 0; i <= n; ++i) result.push_back(t_to_sigma(static_cast<float>(i) / static_cast<float>(n)));
    // Set explicitly so that the schedule ends at exactly 0, whatever rounding did to the last
    // value.
    result.back() = 0.0f;
    return result;
}

// ---------------------------------------------------------------- built-in tables

void calculate_alphas_cumprod(float* out, float linear_start, float linear_end, int timesteps) {
    // Interpolates the square roots of the betas and squares them afterwards. From 0.01 to 0.04 in
    // 3 steps the roots are 0.1, 0.15 and 0.2, so the running product is 0.99, 0.967725, 0.929016.
    // `timesteps` must be at least 2, as the position divides by one less, and `out` needs room
    // for that many values.
    float a = std::sqrt(linear_start);
    float d = std::sqrt(linear_end) - a;
    float p = 1.0f;
    for (int i = 0; i < timesteps; ++i) {
        float b = std::fma(d, static_cast<float>(i) / static_cast<float>(timesteps - 1), a);
        p = p * (1.0f - b * b);
        out[i] = p;
    }
}

// Same running product, but the betas themselves are spaced evenly. From 0.01 to 0.04 in 3 steps
// the middle beta is 0.025 instead of 0.0225, giving 0.99, 0.96525, 0.92664. The two tables differ
// between their ends, so a model needs the one it was trained with.
void calculate_alphas_cumprod_linear_beta(float* out, float beta_start, float beta_end, int timesteps) {
    float d = beta_end - beta_start;
    float p = 1.0f;
    for (int i = 0; i < timesteps; ++i) {
        float beta = std::fma(d, static_cast<float>(i) / static_cast<float>(timesteps - 1), beta_start);
        p = p * (1.0f - beta);
        out[i] = p;
    }
}
