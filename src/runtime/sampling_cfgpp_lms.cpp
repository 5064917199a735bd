// euler_cfg_pp, euler_a_cfg_pp, euler_ge, lms.
#include <algorithm>
#include <cmath>
#include <deque>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/tensor/tensor_ops.h"
#include "runtime/sampling_internal.h"

using sd::Tensor;

namespace sampling_detail {

Tensor<float> sample_euler_cfg_pp(MethodContext& ctx, Tensor<float> x, const std::vector<float>& sigmas) {
    for (size_t i = 0; i + 1 < sigmas.size(); ++i) {
        const float sigma = sigmas[i], sigma_next = sigmas[i + 1];
        auto out = ctx.denoise(x, sigma, static_cast<int>(i + 1));
        if (out.denoised.empty() || out.uncond_denoised.empty()) return {};
        Tensor<float> u = (x - out.uncond_denoised) / sigma;
        x = out.denoised + u * sigma_next;
    }
    return x;
}

Tensor<float> sample_euler_a_cfg_pp(MethodContext& ctx, Tensor<float> x, const std::vector<float>& sigmas) {
    for (size_t i = 0; i + 1 < sigmas.size(); ++i) {
        const float sigma = sigmas[i], sigma_next = sigmas[i + 1];
        auto out = ctx.denoise(x, sigma, static_cast<int>(i + 1));
        if (out.denoised.empty() || out.uncond_denoised.empty()) return {};
        Tensor<float> u = (x - out.uncond_denoised) / sigma;
        const AncestralStep s = get_ancestral_step(sigma, sigma_next, ctx.eta, false);
        x = out.denoised + u * s.sigma_down;
        if (sigma_next > 0.0f) x += ctx.noise.sample(sigma, sigma_next) * s.sigma_up;
    }
    return x;
}

Tensor<float> sample_euler_ge(MethodContext& ctx, Tensor<float> x, const std::vector<float>& sigmas) {
    float gamma = 2.0f;
    for (const auto& [key, value] : ctx.args) {
        if (key != "gamma") continue;
        if (parse_strict_float(value, gamma)) {
            LOG_DEBUG("setting euler_ge gamma to %.2f", gamma);
        } else {
            LOG_WARN("ignoring invalid euler_ge extra sample arg '%s=%s'", key.c_str(), value.c_str());
        }
    }
    const float one_minus_gamma = 1.0f - gamma;
    Tensor<float> d_prev;
    bool has_prev = false;
    for (size_t i = 0; i + 1 < sigmas.size(); ++i) {
        const float sigma = sigmas[i], sigma_next = sigmas[i + 1];
        Tensor<float> denoised = evaluate(ctx.denoise, x, sigma, static_cast<int>(i + 1));
        if (denoised.empty()) return {};
        if (sigma_next == 0.0f) {
            x = std::move(denoised);
            continue;
        }
        const AncestralStep s = get_ancestral_step(sigma, sigma_next, ctx.eta, ctx.flow);
        Tensor<float> d = (x - denoised) / sigma;
        if (has_prev) {
            Tensor<float> d_bar = d * gamma + d_prev * one_minus_gamma;
            x += d_bar * (s.sigma_down - sigma);
        } else {
            x += d * (s.sigma_down - sigma);
        }
        d_prev = std::move(d);
        has_prev = true;
        if (s.sigma_up > 0.0f) {
            if (ctx.flow) x *= s.alpha_ratio;
            x += ctx.noise.sample(sigma, sigma_next) * s.sigma_up;
        }
    }
    return x;
}

Tensor<float> sample_lms(MethodContext& ctx, Tensor<float> x, const std::vector<float>& sigmas) {
    // shift 0 pairs coefficient j with the derivative of step i - j (the linear multistep method);
    // a larger shift moves the history lookup towards the newest derivative, which stops convergence.
    int max_order = 4, shift = 0, divisions = 1000;
    for (const auto& [key, value] : ctx.args) {
        int* target = nullptr;
        if (key == "lms_max_order") {
            target = &max_order;
        } else if (key == "lms_shift") {
            target = &shift;
        } else if (key == "lms_divisions") {
            target = &divisions;
        }
        if (target == nullptr) continue;
        int v = 0;
        if (!parse_strict_int(value, v)) {
            LOG_WARN("ignoring invalid lms extra sample arg '%s=%s'", key.c_str(), value.c_str());
            continue;
        }
        if (target == &max_order) v = std::max(v, 1);
        if (target == &shift) v = std::max(v, 0);
        *target = v;
    }
    const int n = static_cast<int>(sigmas.size());
    const int steps = n - 1;
    const int cap = std::max(0, std::min(steps, max_order));
    LOG_DEBUG("linear multi-step sampler: lms_max_order = %i, lms_shift = %i, lms_divisions = %i", cap, shift,
              divisions);
    if (n < 2) return x;
    std::vector<float> coeffs(static_cast<size_t>(std::max(cap, 1)));
    std::deque<Tensor<float>> hist;  // oldest first
    for (int i = 0; i < steps; ++i) {
        const float sigma = sigmas[i], sigma_next = sigmas[i + 1];
        const int order = std::min({max_order, i + 1, steps});
        const int q = std::max(order, 1);
        if (static_cast<int>(coeffs.size()) < q) coeffs.resize(static_cast<size_t>(q));
        Tensor<float> denoised = evaluate(ctx.denoise, x, sigma, i + 1);
        if (denoised.empty()) return {};
        for (int j = 0; j < q; ++j) {
            if (divisions == 0) {
                coeffs[j] = sigma_next - sigma;
            } else if (divisions < 0) {
                coeffs[j] = ((sigma_next - sigma) / static_cast<float>(divisions)) * 0.0f;
            } else {
                const float w = (sigma_next - sigma) / static_cast<float>(divisions);
                const float tau0 = std::fma(w, 0.5f, sigma);
                float sum = 0.0f;
                for (int k = 0; k < divisions; ++k) {
                    const float tau = std::fma(static_cast<float>(k), w, tau0);
                    float prod = 1.0f;
                    for (int m = 0; m < order; ++m) {
                        if (m == j) continue;
                        prod *= (tau - sigmas[i - m]) / (sigmas[i - j] - sigmas[i - m]);
                    }
                    sum += prod;
                }
                coeffs[j] = w * sum;
            }
        }
        Tensor<float> d = (x - denoised) / sigma;
        x += d * coeffs[0];
        const int H = static_cast<int>(hist.size());
        if (cap >= 2 && i > 0 && order >= 2) {
            for (int k = 2; k <= order; ++k) {
                const int idx = std::min(H + 1 + shift - k, H - 1);
                x += hist[static_cast<size_t>(idx)] * coeffs[k - 1];
            }
        }
        if (cap >= 2) {
            if (H + 1 == cap) hist.pop_front();
            hist.push_back(std::move(d));
        }
    }
    return x;
}

}  // namespace sampling_detail
