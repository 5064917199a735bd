/*
 * Builds the falling sigma lists for sampling runs of flow models, one entry longer than the step
 * count and closing with 0. Settings go into members first, through apply_args or configure where
 * a scheduler has one, and generate then reads them, so that order matters. Three of the
 * schedulers turn a sequence length into a shift mu and bend an even grid with time_shift; the
 * others use a normal quantile or a power curve. Zero steps give a single value, 0 or 1 depending
 * on the scheduler.
 */
#include <cmath>

#include "core/base/log.h"
#include "core/base/options.h"
#include "core/base/text.h"
#include "runtime/sigma_schedulers.h"

namespace {

// E / (E + (1/x - 1)) with E = e^mu.
float time_shift(float e_mu, float x) { return e_mu / (e_mu + (1.0f / x - 1.0f)); }

}  // namespace

// ---------------------------------------------------------------- ltx2

void LTX2Scheduler::apply_args(const char* extra_args) {
    for (const auto& [key, value] : parse_key_value_args(extra_args, "ltx2 scheduler arg")) {
        bool ok = true;
        if (key == "max_shift") {
            ok = parse_strict_float(value, max_shift);
        } else if (key == "base_shift") {
            ok = parse_strict_float(value, base_shift);
        } else if (key == "terminal") {
            ok = parse_strict_float(value, terminal);
        } else if (key == "stretch") {
            ok = parse_strict_bool(value, stretch);
        }
        if (!ok) LOG_WARN("ignoring invalid ltx2 scheduler arg '%s=%s'", key.c_str(), value.c_str());
    }
}

// mu is linear in the token count, equal to base_shift at 1024 tokens and max_shift at 4096, with
// no clamp outside that range. Shifts of 1 and 2 give mu = 1.5 at 2560 tokens.
std::vector<float> LTX2Scheduler::generate(uint32_t n, float, float, TToSigmaFn) {
    if (n == 0) return {0.0f};
    float m = (max_shift - base_shift) / 3072.0f;
    float mu = std::fma(static_cast<float>(tokens), m, std::fma(-1024.0f, m, base_shift));
    float e_mu = std::exp(mu);
    // The 0.99 ceiling keeps 1 - term well above zero, since k below divides by it.
    float term = std::fmin(std::fmax(terminal, 0.0f), 0.99f);
    LOG_DEBUG("LTX2 scheduler: tokens=%d, shift=%.4f, stretch=%d, terminal=%.4f", tokens, mu, stretch ? 1 : 0, term);
    std::vector<float> v(n + 1);
    for (uint32_t i = 0; i <= n; ++i) {
        float x = 1.0f - static_cast<float>(i) / static_cast<float>(n);
        if (x != 0.0f) x = time_shift(e_mu, x);
        v[i] = x;
    }
    // Scales distances from 1 so that the last nonzero sigma lands on term while v[0] = 1 stays
    // put. With v[n-1] = 0.4 and term = 0.1, k = 0.6 / 0.9 = 0.667, so 0.4 becomes 0.1 and 0.7
    // becomes 0.55. One step alone would give k = 0.
    if (stretch && n >= 2) {
        float k = (1.0f - v[n - 1]) / (1.0f - term);
        if (k > 1e-8f) {
            for (uint32_t j = 0; j < n; ++j) v[j] = 1.0f - (1.0f - v[j]) / k;
        }
    }
    v[n] = 0.0f;
    return v;
}

// ---------------------------------------------------------------- logit_normal

void LogitNormalScheduler::configure(int32_t image_seq_len, const char* extra_args) {
    if (extra_args != nullptr) {
        for (const auto& [key, value] : parse_key_value_args(extra_args, "logit-normal scheduler arg")) {
            bool ok = true;
            if (key == "mu") {
                ok = parse_strict_float(value, mean);
            } else if (key == "std") {
                ok = parse_strict_float(value, std);
            } else if (key == "logsnr_min") {
                ok = parse_strict_float(value, logsnr_min);
            } else if (key == "logsnr_max") {
                ok = parse_strict_float(value, logsnr_max);
            } else if (key == "resolution_aware") {
                ok = parse_strict_bool(value, resolution_aware);
            }
            if (!ok) LOG_WARN("ignoring invalid logit-normal scheduler arg '%s=%s'", key.c_str(), value.c_str());
        }
    }
    // Longer sequences raise the mean and so the sigmas: 4096 tokens add 0.5 * ln(4) = 0.693, 1024
    // add nothing. The term goes on top of a mu just parsed, and a second call on the same object
    // adds it again.
    if (image_seq_len > 0 && resolution_aware) {
        mean = mean + 0.5f * std::log(static_cast<float>(image_seq_len) / 1024.0f);
    }
    sigma_upper = 1.0f / (1.0f + std::exp(-logsnr_max / 2.0f));
    sigma_lower = 1.0f / (1.0f + std::exp(-logsnr_min / 2.0f));
}

namespace {

// Acklam's rational approximation of the standard normal quantile, 0 < p < 1.
double normal_quantile(double p) {
    static const double a[] = {-3.969683028665376e+01, 2.209460984245205e+02, -2.759285104469687e+02,
                               1.383577518672690e+02,  -3.066479806614716e+01, 2.506628277459239e+00};
    static const double b[] = {-5.447609879822406e+01, 1.615858368580409e+02, -1.556989798598866e+02,
                               6.680131188771972e+01,  -1.328068155288572e+01};
    static const double c[] = {-7.784894002430293e-03, -3.223964580411365e-01, -2.400758277161838e+00,
                               -2.549732539343734e+00, 4.374664141464968e+00,  2.938163982698783e+00};
    static const double d[] = {7.784695709041462e-03, 3.224671290700398e-01, 2.445134137142996e+00,
                               3.754408661907416e+00};
    const double p_low = 0.02425, p_high = 1.0 - p_low;
    // The tail fit works in q = sqrt(-2 ln p), because the quantile runs off to minus infinity as
    // p nears 0.
    if (p < p_low) {
        double q = std::sqrt(-2.0 * std::log(p));
        return (((((c[0] * q + c[1]) * q + c[2]) * q + c[3]) * q + c[4]) * q + c[5]) /
               ((((d[0] * q + d[1]) * q + d[2]) * q + d[3]) * q + 1.0);
    }
    // Mirrors the lower tail through quantile(p) = -quantile(1 - p).
    if (p > p_high) {
        double q = std::sqrt(-2.0 * std::log(1.0 - p));
        return -(((((c[0] * q + c[1]) * q + c[2]) * q + c[3]) * q + c[4]) * q + c[5]) /
               ((((d[0] * q + d[1]) * q + d[2]) * q + d[3]) * q + 1.0);
    }
    double q = p - 0.5;
    double r = q * q;
    return (((((a[0] * r + a[1]) * r + a[2]) * r + a[3]) * r + a[4]) * r + a[5]) * q /
           (((((b[0] * r + b[1]) * r + b[2]) * r + b[3]) * r + b[4]) * r + 1.0);
}

}  // namespace

// Maps even fractions u to normal deviates z, then through the logistic function of mean - std *
// z. At u = 0.5, z is 0, so a mean of 0 gives sigma 0.5. The list falls as long as std is
// positive.
std::vector<float> LogitNormalScheduler::generate(uint32_t n, float, float, TToSigmaFn) {
    LOG_INFO("LOGIT_NORMAL_SCHEDULER using mean=%.4f, std=%.4f, logsnr_min=%.4f, logsnr_max=%.4f", mean, std,
             logsnr_min, logsnr_max);
    std::vector<float> v(n + 1, 0.0f);
    for (uint32_t i = 0; i <= n && n > 0; ++i) {
        float u = static_cast<float>(i) / static_cast<float>(n);
        float z;
        // normal_quantile is defined only strictly between 0 and 1, so the ends get their
        // infinities here. With a positive std they give sigma 1 and 0 before the clamp.
        if (u <= 0.0f) {
            z = -INFINITY;
        } else if (u >= 1.0f) {
            z = INFINITY;
        } else {
            z = static_cast<float>(normal_quantile(u));
        }
        float sigma = 1.0f / (1.0f + std::exp(std * z - mean));
        if (sigma > sigma_upper) sigma = sigma_upper;
        if (sigma < sigma_lower) sigma = sigma_lower;
        v[i] = sigma;
    }
    // The clamp has raised the last value to sigma_lower, so the closing 0 must be written after
    // the loop.
    v[n] = 0.0f;
    return v;
}

// ---------------------------------------------------------------- flux2

std::vector<float> Flux2Scheduler::generate(uint32_t n, float, float, TToSigmaFn) {
    float L = static_cast<float>(image_seq_len);
    float mu;
    // Below 4301 tokens mu also depends on the step count, on a line through m10 at 10 steps and
    // m200 at 200. For 4096 tokens m10 = 2.256 and m200 = 1.150, so 50 steps give mu = 2.02.
    if (image_seq_len < 4301) {
        float m200 = 0.00016927f * L + 0.45666666f;
        float m10 = 0.000087380955f * L + 1.8983333f;
        float a = (m200 - m10) / 190.0f;
        mu = a * static_cast<float>(n) + (m200 - 200.0f * a);
    } else {
        mu = 0.00016927f * static_cast<float>(static_cast<uint32_t>(image_seq_len)) + 0.45666666f;
    }
    LOG_DEBUG("Flux2 scheduler: image_seq_len=%d, steps=%u, mu=%.3f", image_seq_len, n, mu);
    if (n == 0) return {1.0f};
    float e_mu = std::exp(mu);
    std::vector<float> v(n + 1);
    for (uint32_t i = 0; i <= n; ++i) {
        float x = 1.0f - static_cast<float>(i) / static_cast<float>(n);
        // Both ends are pinned: x = 0 would divide by zero in time_shift, and at x = 1 an infinite
        // e_mu would give NaN.
        if (x <= 0.0f) {
            v[i] = 0.0f;
        } else if (x >= 1.0f) {
            v[i] = 1.0f;
        } else {
            v[i] = time_shift(e_mu, x);
        }
    }
    v[n] = 0.0f;
    return v;
}

// ---------------------------------------------------------------- flux

void FluxScheduler::configure(int32_t seq_len, const std::optional<FluxShiftSettings>& shift,
                              const char* extra_args) {
    image_seq_len = seq_len;
    // Settings are layered: shift replaces the member values, then the arguments override
    // base_shift and max_shift.
    if (shift) {
        max_seq_len = shift->max_seq_len;
        max_shift = shift->max_shift;
        shift_terminal = shift->shift_terminal;
        base_shift = shift->base_shift;
    }
    for (const auto& [key, value] : parse_key_value_args(extra_args, "flux scheduler arg")) {
        bool ok = true;
        if (key == "base_shift") {
            ok = parse_strict_float(value, base_shift);
        } else if (key == "max_shift") {
            ok = parse_strict_float(value, max_shift);
        }
        if (!ok) LOG_WARN("ignoring invalid flux scheduler arg '%s=%s'", key.c_str(), value.c_str());
    }
}

std::vector<float> FluxScheduler::generate(uint32_t n, float, float, TToSigmaFn) {
    // Line through (base_seq_len, base_shift) and (max_seq_len, max_shift), so the two lengths
    // must differ. A length halfway between them gets the average of the two shifts.
    float m = (max_shift - base_shift) / static_cast<float>(max_seq_len - base_seq_len);
    float mu = static_cast<float>(image_seq_len) * m + (base_shift - m * static_cast<float>(base_seq_len));
    LOG_DEBUG("Flux scheduler: image_seq_len=%d, steps=%u, mu=%.3f, shift_terminal=%.3f", image_seq_len, n, mu,
              shift_terminal);
    if (n == 0) return {1.0f};
    float e_mu = std::exp(mu);
    std::vector<float> v(n + 1);
    for (uint32_t i = 0; i <= n; ++i) {
        float x = 1.0f - static_cast<float>(i) / static_cast<float>(n);
        v[i] = x <= 0.0f ? 0.0f : time_shift(e_mu, x);
    }
    // Same rescale as in the LTX2 scheduler, with v[n-1] moved to shift_terminal. That setting is
    // not clamped here, so the test on k is what skips a terminal of 1 (infinite k) or more
    // (negative k).
    if (n != 1 && shift_terminal > 0.0f) {
        float k = (1.0f - v[n - 1]) / (1.0f - shift_terminal);
        if (k > 0.0f && std::isfinite(k)) {
            for (uint32_t j = 0; j < n; ++j) v[j] = 1.0f - (1.0f - v[j]) / k;
        }
    }
    v[n] = 0.0f;
    return v;
}

// ---------------------------------------------------------------- llada_image

void LLaDAImageScheduler::apply_args(const char* extra_args) {
    for (const auto& [key, value] : parse_key_value_args(extra_args, "llada_image scheduler arg")) {
        if (key == "uniform" && !parse_strict_bool(value, uniform)) {
            LOG_WARN("ignoring invalid llada_image scheduler arg '%s=%s'", key.c_str(), value.c_str());
        }
    }
}

std::vector<float> LLaDAImageScheduler::generate(uint32_t n, float, float, TToSigmaFn) {
    if (n == 0) return {1.0f};
    std::vector<float> v;
    for (uint32_t i = 0; i < n; ++i) {
        float u = static_cast<float>(i) / static_cast<float>(n);
        if (uniform) {
            v.push_back(1.0f - u);
        } else {
            // s starts at 0.001 and stays at or below 1, which keeps the bases of the powers from
            // going negative. In mid-run the curve lies above the uniform one: u = 0.5 gives a
            // sigma near 0.66.
            float s = std::fma(0.999f, u, 0.001f);
            v.push_back(1.0f - std::pow(1.0f - std::pow(1.0f - std::pow(s, 1.17f), 0.8f), 1.1f));
        }
    }
    v.push_back(0.0f);
    return v;
}
