// euler, euler_a (and ddim_trailing), heun, dpm2, dpm++2s_a, dpm++2m, dpm++2mv2, ipndm, ipndm_v.
#include <algorithm>
#include <array>
#include <cmath>
#include <deque>

#include "core/tensor/tensor_ops.h"
#include "runtime/sampling_internal.h"

using sd::Tensor;

namespace sampling_detail {

Tensor<float> sample_euler(MethodContext& ctx, Tensor<float> x, const std::vector<float>& sigmas) {
    for (size_t i = 0; i + 1 < sigmas.size(); ++i) {
        const float sigma = sigmas[i], sigma_next = sigmas[i + 1];
        if (sigma == sigma_next) continue;
        Tensor<float> denoised = evaluate(ctx.denoise, x, sigma, static_cast<int>(i + 1));
        if (denoised.empty()) return {};
        Tensor<float> d = (x - denoised) / sigma;
        x += d * (sigma_next - sigma);
    }
    return x;
}

Tensor<float> sample_heun(MethodContext& ctx, Tensor<float> x, const std::vector<float>& sigmas) {
    for (size_t i = 0; i + 1 < sigmas.size(); ++i) {
        const float sigma = sigmas[i], sigma_next = sigmas[i + 1];
        const int k = static_cast<int>(i + 1);
        Tensor<float> denoised = evaluate(ctx.denoise, x, sigma, -k);
        if (denoised.empty()) return {};
        Tensor<float> d = (x - denoised) / sigma;
        const float dt = sigma_next - sigma;
        if (sigma_next == 0.0f) {
            x += d * dt;
            continue;
        }
        Tensor<float> x2 = x + d * dt;
        Tensor<float> denoised2 = evaluate(ctx.denoise, x2, sigma_next, k);
        if (denoised2.empty()) return {};
        Tensor<float> d2 = (x2 - denoised2) / sigma_next;
        x += ((d + d2) / 2.0f) * dt;
    }
    return x;
}

Tensor<float> sample_dpm2(MethodContext& ctx, Tensor<float> x, const std::vector<float>& sigmas) {
    for (size_t i = 0; i + 1 < sigmas.size(); ++i) {
        const float sigma = sigmas[i], sigma_next = sigmas[i + 1];
        const int k = static_cast<int>(i + 1);
        Tensor<float> denoised = evaluate(ctx.denoise, x, sigma, -k);
        if (denoised.empty()) return {};
        Tensor<float> d = (x - denoised) / sigma;
        const float dt = sigma_next - sigma;
        if (sigma_next == 0.0f) {
            x += d * dt;
            continue;
        }
        const float sigma_mid = std::exp(0.5f * (std::log(sigma) + std::log(sigma_next)));
        Tensor<float> x2 = x + d * (sigma_mid - sigma);
        Tensor<float> denoised2 = evaluate(ctx.denoise, x2, sigma_mid, k);
        if (denoised2.empty()) return {};
        Tensor<float> d2 = (x2 - denoised2) / sigma_mid;
        x += d2 * dt;
    }
    return x;
}

Tensor<float> sample_dpmpp_2m(MethodContext& ctx, Tensor<float> x, const std::vector<float>& sigmas) {
    Tensor<float> old_denoised;
    for (size_t i = 0; i + 1 < sigmas.size(); ++i) {
        const float sigma = sigmas[i], sigma_next = sigmas[i + 1];
        Tensor<float> denoised = evaluate(ctx.denoise, x, sigma, static_cast<int>(i + 1));
        if (denoised.empty()) return {};
        const float h = std::log(sigma) - std::log(sigma_next);
        const float a = sigma_next / sigma;
        const float e = std::exp(-h) - 1.0f;
        if (i == 0 || sigma_next == 0.0f) {
            x = x * a - denoised * e;
        } else {
            const float h_last = std::log(sigmas[i - 1]) - std::log(sigma);
            const float r = h_last / h;
            const float c = 1.0f / (2.0f * r);
            Tensor<float> denoised_d = denoised * (1.0f + c) - old_denoised * c;
            x = x * a - denoised_d * e;
        }
        old_denoised = std::move(denoised);
    }
    return x;
}

Tensor<float> sample_dpmpp_2m_v2(MethodContext& ctx, Tensor<float> x, const std::vector<float>& sigmas) {
    Tensor<float> old_denoised;
    for (size_t i = 0; i + 1 < sigmas.size(); ++i) {
        const float sigma = sigmas[i], sigma_next = sigmas[i + 1];
        Tensor<float> denoised = evaluate(ctx.denoise, x, sigma, static_cast<int>(i + 1));
        if (denoised.empty()) return {};
        const float h = std::log(sigma) - std::log(sigma_next);
        const float a = sigma_next / sigma;
        if (i == 0 || sigma_next == 0.0f) {
            const float e = std::exp(-h) - 1.0f;
            x = x * a - denoised * e;
        } else {
            const float h_last = std::log(sigmas[i - 1]) - std::log(sigma);
            const float h_min = std::fmin(h, h_last);
            const float h_max = std::fmax(h, h_last);
            const float r = h_max / h_min;
            const float c = 1.0f / (2.0f * r);
            Tensor<float> denoised_d = denoised * (1.0f + c) - old_denoised * c;
            const float g = std::exp(-0.5f * (h_max + h_min)) - 1.0f;
            x = x * a - denoised_d * g;
        }
        old_denoised = std::move(denoised);
    }
    return x;
}

namespace {

// Weights of the current slope and the last three (newest first) of an ipndm_v step of the given
// order, from the step h and the three before it (h1 newest), as the published sampler computes
// them: variable-step Adams-Bashforth at second order, then correction terms that only approximate
// it. On equal steps they give the Adams-Bashforth weights up to third order, but (57, -65, 43,
// -11)/24 at fourth order, not (55, -59, 37, -9)/24.
std::array<double, 4> variable_step_weights(size_t order, double h, double h1, double h2, double h3) {
    const double r = h / h1;
    if (order == 2) return {(2.0 + r) / 2.0, -r / 2.0, 0.0, 0.0};
    const double t1 = (1.0 - h / (3.0 * (h + h1)) * (h * (h + h1)) / (h1 * (h1 + h2))) / 2.0;
    if (order == 3) return {(2.0 + r) / 2.0 + t1, -r / 2.0 - (1.0 + h1 / h2) * t1, t1 * h1 / h2, 0.0};
    const double t2 = ((1.0 - h / (3.0 * (h + h1))) / 2.0 + (1.0 - h / (2.0 * (h + h1))) * h / (6.0 * (h + h1 + h2))) *
                      (h * (h + h1) * (h + h1 + h2)) / (h1 * (h1 + h2) * (h1 + h2 + h3));
    const double q = h1 * (h1 + h2) / (h2 * (h2 + h3));
    return {(2.0 + r) / 2.0 + t1 + t2, -r / 2.0 - (1.0 + h1 / h2) * t1 - (1.0 + h1 / h2 + q) * t2,
            t1 * h1 / h2 + (h1 / h2 + q * (1.0 + h2 / h3)) * t2, -t2 * q * h1 / h2};
}

// Multistep steps on d of up to fourth order: with the fixed Adams-Bashforth weights of equal steps
// (ipndm), or (`variable`) with ipndm_v's weights of the actual step sizes.
Tensor<float> ipndm_loop(MethodContext& ctx, Tensor<float> x, const std::vector<float>& sigmas, bool variable) {
    std::deque<Tensor<float>> hist;  // oldest first, at most three
    for (size_t i = 0; i + 1 < sigmas.size(); ++i) {
        const float sigma = sigmas[i], sigma_next = sigmas[i + 1];
        Tensor<float> denoised = evaluate(ctx.denoise, x, sigma, static_cast<int>(i + 1));
        if (denoised.empty()) return {};
        Tensor<float> d = (x - denoised) / sigma;
        const float dt = sigma_next - sigma;
        const size_t order = std::min<size_t>(i + 1, 4);
        if (order == 1) {
            x += d * dt;
        } else if (variable) {
            auto step = [&](size_t k) { return static_cast<double>(sigmas[i + 1 - k]) - sigmas[i - k]; };
            const std::array<double, 4> w =
                variable_step_weights(order, step(0), step(1), order > 2 ? step(2) : 0.0, order > 3 ? step(3) : 0.0);
            Tensor<float> sum = d * static_cast<float>(w[0]);
            for (size_t k = 1; k < order; ++k) sum += hist[hist.size() - k] * static_cast<float>(w[k]);
            x += sum * dt;
        } else if (order == 2) {
            const Tensor<float>& d1 = hist[hist.size() - 1];
            x += ((d * 3.0f - d1) / 2.0f) * dt;
        } else if (order == 3) {
            const Tensor<float>& d1 = hist[hist.size() - 1];
            const Tensor<float>& d2 = hist[hist.size() - 2];
            x += (((d * 23.0f - d1 * 16.0f) + d2 * 5.0f) / 12.0f) * dt;
        } else {
            const Tensor<float>& d1 = hist[hist.size() - 1];
            const Tensor<float>& d2 = hist[hist.size() - 2];
            const Tensor<float>& d3 = hist[hist.size() - 3];
            x += ((((d * 55.0f - d1 * 59.0f) + d2 * 37.0f) - d3 * 9.0f) / 24.0f) * dt;
        }
        if (hist.size() == 3) hist.pop_front();
        hist.push_back(std::move(d));
    }
    return x;
}

}  // namespace

Tensor<float> sample_ipndm(MethodContext& ctx, Tensor<float> x, const std::vector<float>& sigmas) {
    return ipndm_loop(ctx, std::move(x), sigmas, false);
}

Tensor<float> sample_ipndm_v(MethodContext& ctx, Tensor<float> x, const std::vector<float>& sigmas) {
    return ipndm_loop(ctx, std::move(x), sigmas, true);
}

}  // namespace sampling_detail

using sampling_detail::evaluate;

Tensor<float> euler_ancestral_loop(const DenoiseFn& denoise, Tensor<float> x, const std::vector<float>& sigmas,
                                   NoiseSampler& noise, bool flow, float eta) {
    for (size_t i = 0; i + 1 < sigmas.size(); ++i) {
        const float sigma = sigmas[i], sigma_next = sigmas[i + 1];
        Tensor<float> denoised = evaluate(denoise, x, sigma, static_cast<int>(i + 1));
        if (denoised.empty()) return {};
        if (sigma_next == 0.0f) {
            x = std::move(denoised);
            continue;
        }
        if (eta == 0.0f) {
            const float r = sigma_next / sigma;
            x = x * r + denoised * (1.0f - r);
            continue;
        }
        const AncestralStep s = get_ancestral_step(sigma, sigma_next, eta, flow);
        const float r = s.sigma_down / sigma;
        x = x * r + denoised * (1.0f - r);
        if (s.sigma_up > 0.0f) {
            if (flow) x *= s.alpha_ratio;
            x += noise.sample(sigma, sigma_next) * s.sigma_up;
        }
    }
    return x;
}

Tensor<float> dpmpp_2s_ancestral_loop(const DenoiseFn& denoise, Tensor<float> x, const std::vector<float>& sigmas,
                                      NoiseSampler& noise, float eta) {
    for (size_t i = 0; i + 1 < sigmas.size(); ++i) {
        const float sigma = sigmas[i], sigma_next = sigmas[i + 1];
        const int k = static_cast<int>(i + 1);
        Tensor<float> denoised = evaluate(denoise, x, sigma, -k);
        if (denoised.empty()) return {};
        const AncestralStep s = get_ancestral_step(sigma, sigma_next, eta, false);
        if (s.sigma_down == 0.0f) {
            x = std::move(denoised);
        } else {
            const float t = -std::log(sigma);
            const float t_next = -std::log(s.sigma_down);
            const float h = t_next - t;
            const float sigma_mid = std::exp(-(t + 0.5f * h));
            const float sigma_t = std::exp(-t);
            Tensor<float> x2 = x * (sigma_mid / sigma_t) - denoised * (std::exp(-0.5f * h) - 1.0f);
            Tensor<float> denoised2 = evaluate(denoise, x2, sigma_mid, k);
            if (denoised2.empty()) return {};
            x = x * (std::exp(-t_next) / sigma_t) - denoised2 * (std::exp(-h) - 1.0f);
        }
        if (sigma_next > 0.0f) x += noise.sample(sigma, sigma_next) * s.sigma_up;
    }
    return x;
}

Tensor<float> dpmpp_2s_ancestral_flow_loop(const DenoiseFn& denoise, Tensor<float> x,
                                           const std::vector<float>& sigmas, NoiseSampler& noise, float eta) {
    const float eta1 = std::fmin(eta, 1.0f);
    for (size_t i = 0; i + 1 < sigmas.size(); ++i) {
        const float sigma = sigmas[i], sigma_next = sigmas[i + 1];
        const int k = static_cast<int>(i + 1);
        const bool near_one = 1.0 - static_cast<double>(sigma) < 1e-6;
        Tensor<float> denoised = evaluate(denoise, x, sigma, near_one ? k : -k);
        if (denoised.empty()) return {};
        if (sigma_next == 0.0f) {
            x = std::move(denoised);
            continue;
        }
        const AncestralStep s = get_ancestral_step(sigma, sigma_next, eta1, true);
        Tensor<float> denoised2;
        if (near_one) {
            denoised2 = denoised;
        } else {
            const float sigma_mid =
                1.0f / (std::sqrt(((1.0f - sigma) / sigma) * ((1.0f - s.sigma_down) / s.sigma_down)) + 1.0f);
            const float r1 = sigma_mid / sigma;
            Tensor<float> x2 = x * r1 + denoised * (1.0f - r1);
            denoised2 = evaluate(denoise, x2, sigma_mid, k);
            if (denoised2.empty()) return {};
        }
        const float r = s.sigma_down / sigma;
        x = x * r + denoised2 * (1.0f - r);
        if (eta > 0.0f && sigma_next > 0.0f) {
            x = x * s.alpha_ratio + noise.sample(sigma, sigma_next) * s.sigma_up;
        }
    }
    return x;
}
