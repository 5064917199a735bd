// lcm, tcd, res_multistep, res_2s, er_sde, dpm++2m_sde / dpm++2m_sde_bt.
#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/tensor/tensor_ops.h"
#include "runtime/sampling_internal.h"

using sd::Tensor;

namespace sampling_detail {

Tensor<float> sample_lcm(MethodContext& ctx, Tensor<float> x, const std::vector<float>& sigmas) {
    float noise_scale_start = 1.0f, noise_scale_end = 1.0f, noise_clip_std = 0.0f;
    bool start_set = false, end_set = false;
    for (const auto& [key, value] : ctx.args) {
        float* target = nullptr;
        bool* flag = nullptr;
        if (key == "noise_scale_start") {
            target = &noise_scale_start;
            flag = &start_set;
        } else if (key == "noise_scale_end") {
            target = &noise_scale_end;
            flag = &end_set;
        } else if (key == "noise_clip_std") {
            target = &noise_clip_std;
        }
        if (target == nullptr) continue;
        if (parse_strict_float(value, *target)) {
            if (flag) *flag = true;
        } else {
            LOG_WARN("ignoring invalid lcm extra sample arg '%s=%s'", key.c_str(), value.c_str());
        }
    }
    if (start_set && !end_set) noise_scale_end = noise_scale_start;

    const size_t n = sigmas.size();
    for (size_t i = 0; i + 1 < n; ++i) {
        const float sigma = sigmas[i], sigma_next = sigmas[i + 1];
        x = evaluate(ctx.denoise, x, sigma, static_cast<int>(i + 1));
        if (x.empty()) return {};
        if (sigma_next <= 0.0f) continue;
        if (ctx.flow) x *= (1.0f - sigma_next);
        Tensor<float> z = ctx.noise.sample(sigma, sigma_next);
        if (noise_clip_std > 0.0f && z.numel() > 0) {
            const float* p = z.data();
            const int64_t count = z.numel();
            double sum = 0.0;
            for (int64_t k = 0; k < count; ++k) sum += p[k];
            const double mean = sum / static_cast<double>(count);
            double sq = 0.0;
            for (int64_t k = 0; k < count; ++k) sq += (p[k] - mean) * (p[k] - mean);
            const float s = static_cast<float>(std::sqrt(sq / static_cast<double>(count)));
            const float c = noise_clip_std * s;
            z = sd::ops::clamp(z, -c, c);
        }
        const float t = n < 3 ? 0.0f : static_cast<float>(i) / static_cast<float>(n - 2);
        const float k = std::fma(noise_scale_end - noise_scale_start, t, noise_scale_start) * sigma_next;
        x += z * k;
    }
    return x;
}

namespace {

struct TcdTables {
    std::array<double, 1000> alphas_cumprod;
    std::array<double, 1000> sigmas;
};

TcdTables make_tcd_tables() {
    TcdTables t{};
    t.alphas_cumprod[0] = 0.9991500000334593;
    t.sigmas[0] = 0.029167157577164902;
    for (int k = 1; k < 1000; ++k) {
        const float b = std::fma(static_cast<float>(k) / 999.0f, 0.08038975f, 0.029154759f);
        const double bd = b;
        t.alphas_cumprod[k] = t.alphas_cumprod[k - 1] * (1.0 - bd * bd);
        t.sigmas[k] = std::sqrt((1.0 - t.alphas_cumprod[k]) / t.alphas_cumprod[k]);
    }
    return t;
}

float tcd_timestep(const TcdTables& tables, float sigma_next) {
    const double s = sigma_next;
    auto it = std::lower_bound(tables.sigmas.begin(), tables.sigmas.end(), s);
    if (it == tables.sigmas.end()) return 999.0f;
    const int k = static_cast<int>(it - tables.sigmas.begin());
    if (k == 0) return 0.0f;
    return std::fabs(tables.sigmas[k] - s) < std::fabs(tables.sigmas[k - 1] - s) ? static_cast<float>(k)
                                                                                 : static_cast<float>(k - 1);
}

}  // namespace

Tensor<float> sample_tcd(MethodContext& ctx, Tensor<float> x, const std::vector<float>& sigmas) {
    if (sigmas.size() < 2) return x;
    const TcdTables tables = make_tcd_tables();
    const float eta = ctx.eta;
    for (size_t i = 0; i + 1 < sigmas.size(); ++i) {
        const float sigma = sigmas[i], sigma_next = sigmas[i + 1];
        const float t_next = tcd_timestep(tables, sigma_next);
        Tensor<float> D = evaluate(ctx.denoise, x, sigma, static_cast<int>(i + 1));
        if (D.empty()) return {};
        Tensor<float> eps = (x - D) / sigma;
        // eta outside [0, 1] would index outside the table; keep the index inside it.
        const int j = std::clamp(static_cast<int>(std::floor((1.0f - eta) * t_next)), 0, 999);
        const float A = static_cast<float>(tables.alphas_cumprod[j]);
        const float B = 1.0f / std::fma(sigma_next, sigma_next, 1.0f);
        x = D * std::sqrt(A / B) + eps * std::sqrt((1.0f - A) / B);
        if (eta > 0.0f && sigma_next > 0.0f) {
            x = x * std::sqrt(B / A) + ctx.noise.sample(sigma, sigma_next) * std::sqrt(1.0f / B - 1.0f / A);
        }
    }
    return x;
}

namespace {

struct Phi {
    float phi1;
    float phi2;
};

// phi_1(-h) and phi_2(-h), with a series near h = 0.
Phi phi_functions(float h) {
    if (std::fabs(h) < 1e-6f) {
        return {std::fma(-h, 0.5f, 1.0f) + h * h / 6.0f, (0.5f - h / 6.0f) + h * h / 24.0f};
    }
    const float E = std::exp(-h);
    return {(E - 1.0f) / (-h), (-1.0f - (E - 1.0f) / h) / (-h)};
}

float finite_or_zero(float v) { return std::isfinite(v) ? v : 0.0f; }

void add_ancestral_noise(MethodContext& ctx, Tensor<float>& x, float sigma, float sigma_next, const AncestralStep& s) {
    if (sigma_next > 0.0f && s.sigma_up > 0.0f) {
        if (ctx.flow) x *= s.alpha_ratio;
        x += ctx.noise.sample(sigma, sigma_next) * s.sigma_up;
    }
}

}  // namespace

Tensor<float> sample_res_multistep(MethodContext& ctx, Tensor<float> x, const std::vector<float>& sigmas) {
    Tensor<float> old_denoised;
    float old_sigma_down = 0.0f;
    for (size_t i = 0; i + 1 < sigmas.size(); ++i) {
        const float sigma = sigmas[i], sigma_next = sigmas[i + 1];
        Tensor<float> denoised = evaluate(ctx.denoise, x, sigma, static_cast<int>(i + 1));
        if (denoised.empty()) return {};
        const AncestralStep s = get_ancestral_step(sigma, sigma_next, ctx.eta, ctx.flow);
        if (s.sigma_down == 0.0f || i == 0) {
            Tensor<float> d = (x - denoised) / sigma;
            x += d * (s.sigma_down - sigma);
        } else {
            const float h = std::log(sigma) - std::log(s.sigma_down);
            const float E = std::exp(-h);
            const Phi phi = phi_functions(h);
            const float c2 = (std::log(old_sigma_down) - std::log(sigmas[i - 1])) / h;
            const float b2 = finite_or_zero(phi.phi2 / c2);
            const float b1 = finite_or_zero(phi.phi1 - b2);
            x = x * E + (denoised * b1 + old_denoised * b2) * h;
        }
        add_ancestral_noise(ctx, x, sigma, sigma_next, s);
        old_denoised = std::move(denoised);
        old_sigma_down = s.sigma_down;
    }
    return x;
}

Tensor<float> sample_res_2s(MethodContext& ctx, Tensor<float> x, const std::vector<float>& sigmas) {
    for (size_t i = 0; i + 1 < sigmas.size(); ++i) {
        const float sigma = sigmas[i], sigma_next = sigmas[i + 1];
        const int k = static_cast<int>(i + 1);
        Tensor<float> denoised = evaluate(ctx.denoise, x, sigma, -k);
        if (denoised.empty()) return {};
        const AncestralStep s = get_ancestral_step(sigma, sigma_next, ctx.eta, ctx.flow);
        if (s.sigma_down == 0.0f || sigma == 0.0f) {
            x = std::move(denoised);
        } else {
            const float h = std::log(sigma) - std::log(s.sigma_down);
            const float z = -0.5f * h;
            const float phi1_z = std::fabs(z) < 1e-6f ? std::fma(z, 0.5f, 1.0f) + z * z / 6.0f
                                                      : (std::exp(z) - 1.0f) / z;
            const Phi phi = phi_functions(h);
            const float sigma_mid = std::exp(std::fma(-h, 0.5f, std::log(sigma)));
            Tensor<float> x_mid = x + (denoised - x) * (h * (phi1_z * 0.5f));
            Tensor<float> denoised2 = evaluate(ctx.denoise, x_mid, sigma_mid, k);
            if (denoised2.empty()) return {};
            const float b2 = phi.phi2 + phi.phi2;
            const float b1 = phi.phi1 - b2;
            x = x + ((denoised - x) * b1 + (denoised2 - x) * b2) * h;
        }
        add_ancestral_noise(ctx, x, sigma, sigma_next, s);
    }
    return x;
}

Tensor<float> sample_er_sde(MethodContext& ctx, Tensor<float> x, const std::vector<float>& sigmas) {
    const size_t n = sigmas.size();
    if (n < 2) return x;
    std::vector<float> s = sigmas;
    if (ctx.flow) {
        for (size_t k = 0; k + 2 <= n; ++k) {
            if (s[k] > 1.0f) s[k] = 0.9999f;
        }
    }
    std::vector<float> lambda(n);
    for (size_t k = 0; k < n; ++k) {
        if (ctx.flow) {
            const float c = std::clamp(s[k], 1e-6f, 0.9999f);
            lambda[k] = c / std::fmax(1.0f - c, 1e-6f);
        } else {
            lambda[k] = std::fmax(s[k], 1e-6f);
        }
    }
    auto f = [](float l) {
        const float lp = std::fmax(l, 0.0f);
        return lp * (std::exp(std::pow(lp, 0.3f)) + 10.0f);
    };
    Tensor<float> old_denoised;
    Tensor<float> old_diff1;
    bool has_old_diff1 = false;
    for (size_t i = 0; i + 1 < n; ++i) {
        Tensor<float> denoised = evaluate(ctx.denoise, x, s[i], static_cast<int>(i + 1));
        if (denoised.empty()) return {};
        if (s[i + 1] == 0.0f) {
            x = denoised;
            old_denoised = std::move(denoised);
            continue;
        }
        float alpha_s = 1.0f, alpha_t = 1.0f;
        if (ctx.flow) {
            alpha_s = 1.0f - std::clamp(s[i], 1e-6f, 0.9999f);
            alpha_t = 1.0f - std::clamp(s[i + 1], 1e-6f, 0.9999f);
        }
        const float f_i = f(lambda[i]);
        const float f_next = f(lambda[i + 1]);
        const float r = f_i > 0.0f ? f_next / f_i : 0.0f;
        const float r_alpha = alpha_s > 0.0f ? alpha_t / alpha_s : 0.0f;
        x = x * (r * r_alpha) + denoised * ((1.0f - r) * alpha_t);
        if (i > 0) {
            const float dt = lambda[i + 1] - lambda[i];
            const float step = dt / -200.0f;
            const bool stage3 = i != 1 && has_old_diff1;
            float sum1 = 0.0f, sum2 = 0.0f;
            for (int j = 0; j < 200; ++j) {
                const float mu = std::fma(static_cast<float>(j), step, lambda[i + 1]);
                const float fm = f(mu);
                if (fm <= 0.0f) continue;
                sum1 += 1.0f / fm;
                if (stage3) sum2 += (mu - lambda[i]) / fm;
            }
            const float dl = lambda[i] - lambda[i - 1];
            if (std::fabs(dl) > 1e-12f) {
                Tensor<float> diff1 = (denoised - old_denoised) / dl;
                x += diff1 * (alpha_t * std::fma(step * sum1, f_next, dt));
                if (stage3) {
                    const float half = (lambda[i] - lambda[i - 2]) * 0.5f;
                    if (std::fabs(half) > 1e-12f) {
                        Tensor<float> diff2 = (diff1 - old_diff1) / half;
                        x += diff2 * (alpha_t * std::fma(dt * 0.5f, dt, f_next * (step * sum2)));
                    }
                }
                old_diff1 = std::move(diff1);
                has_old_diff1 = true;
            }
        }
        if (ctx.eta > 0.0f) {
            const float v = std::fma((-lambda[i] * lambda[i]) * r, r, lambda[i + 1] * lambda[i + 1]);
            if (v > 0.0f) x += ctx.noise.sample(s[i], s[i + 1]) * (std::sqrt(v) * alpha_t);
        }
        old_denoised = std::move(denoised);
    }
    return x;
}

Tensor<float> sample_dpmpp_2m_sde(MethodContext& ctx, Tensor<float> x, const std::vector<float>& sigmas) {
    Tensor<float> old_denoised;
    float h_last = 0.0f;
    const float eta = ctx.eta;
    for (size_t i = 0; i + 1 < sigmas.size(); ++i) {
        const float sigma = sigmas[i], sigma_next = sigmas[i + 1];
        Tensor<float> denoised = evaluate(ctx.denoise, x, sigma, static_cast<int>(i + 1));
        if (denoised.empty()) return {};
        if (sigma_next == 0.0f) {
            x = denoised;
        } else {
            const float h = std::log(sigma) - std::log(sigma_next);
            const float eh = h * eta;
            const float M = std::expm1(-h - eh);
            x = x * ((sigma_next / sigma) * std::exp(-(h * eta))) + denoised * (-M);
            if (i > 0) x += (denoised - old_denoised) * ((M * -0.5f) / (h_last / h));
            if (eta > 0.0f) {
                x += ctx.noise.sample(sigma, sigma_next) * (sigma_next * std::sqrt(-std::expm1(eh * -2.0f)));
            }
            h_last = h;
        }
        old_denoised = std::move(denoised);
    }
    return x;
}

}  // namespace sampling_detail
