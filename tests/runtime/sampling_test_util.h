// Analytic denoisers and helpers for the sampling-loop tests. The data distribution is
// N(mu_i, S^2) per element, so the ideal denoiser is linear in the latent:
//   variance-exploding (x = x0 + sigma * eps):  D = (S^2 x + sigma^2 mu) / (S^2 + sigma^2)
//   flow matching (x = (1 - sigma) x0 + sigma * eps):  D = mu + k (x - (1 - sigma) mu),
//   k = (1 - sigma) S^2 / ((1 - sigma)^2 S^2 + sigma^2).
#pragma once

#include <cmath>
#include <memory>
#include <vector>

#include "core/base/rng.h"
#include "core/tensor/tensor.h"
#include "runtime/random_generators.h"
#include "runtime/sampling.h"

struct GaussianData {
    float s = 0.5f;
    sd::Tensor<float> mu;
    sd::Tensor<float> mu_uncond;

    explicit GaussianData(std::vector<int64_t> shape) : mu(shape), mu_uncond(shape) {
        for (int64_t i = 0; i < mu.numel(); ++i) mu[i] = -1.0f + 0.125f * static_cast<float>(i % 16);
    }

    static sd::Tensor<float> ve(const sd::Tensor<float>& x, float sigma, const sd::Tensor<float>& mu, float s) {
        const float s2 = s * s, g2 = sigma * sigma, den = s2 + g2;
        sd::Tensor<float> out(x.shape());
        for (int64_t i = 0; i < x.numel(); ++i) out[i] = (x[i] * s2 + mu[i] * g2) / den;
        return out;
    }

    static sd::Tensor<float> flow(const sd::Tensor<float>& x, float sigma, const sd::Tensor<float>& mu, float s) {
        const float a = 1.0f - sigma, s2 = s * s;
        const float k = (a * s2) / ((a * a) * s2 + sigma * sigma);
        sd::Tensor<float> out(x.shape());
        for (int64_t i = 0; i < x.numel(); ++i) out[i] = mu[i] + (x[i] - mu[i] * a) * k;
        return out;
    }

    // Exact solution of the probability-flow ODE from x at sigma_max, at sigma_end (variance
    // exploding): x - mu scales with sqrt(S^2 + sigma^2).
    sd::Tensor<float> ve_exact(const sd::Tensor<float>& x_start, float sigma_max, float sigma_end = 0.0f) const {
        sd::Tensor<float> out(x_start.shape());
        const double f = std::sqrt((double(s) * s + double(sigma_end) * sigma_end) /
                                   (double(s) * s + double(sigma_max) * sigma_max));
        for (int64_t i = 0; i < out.numel(); ++i) out[i] = static_cast<float>(mu[i] + (x_start[i] - mu[i]) * f);
        return out;
    }
    // Exact end point of the flow ODE from x at sigma = 1: the noise maps to mu + S * noise.
    sd::Tensor<float> flow_exact(const sd::Tensor<float>& x_start) const {
        sd::Tensor<float> out(x_start.shape());
        for (int64_t i = 0; i < out.numel(); ++i) out[i] = mu[i] + s * x_start[i];
        return out;
    }
};

struct EvalRecord {
    float sigma;
    int step;
    sd::Tensor<float> x;
};

// A DenoiseFn over the Gaussian data that records every evaluation.
inline DenoiseFn recording_denoiser(const GaussianData& data, bool flow, std::vector<EvalRecord>* log) {
    return [&data, flow, log](const sd::Tensor<float>& x, float sigma, int step) {
        if (log) log->push_back({sigma, step, x});
        sd::guidance::GuiderOutput out;
        if (flow) {
            out.denoised = GaussianData::flow(x, sigma, data.mu, data.s);
            out.uncond_denoised = GaussianData::flow(x, sigma, data.mu_uncond, data.s);
        } else {
            out.denoised = GaussianData::ve(x, sigma, data.mu, data.s);
            out.uncond_denoised = GaussianData::ve(x, sigma, data.mu_uncond, data.s);
        }
        return out;
    };
}

// A generator that counts its draws.
class CountingRNG : public RNG {
public:
    CountingRNG() : inner_(std::make_shared<STDDefaultRNG>()) {}
    void manual_seed(uint64_t seed) override { inner_->manual_seed(seed); }
    std::vector<float> randn(uint32_t n) override {
        ++calls;
        return inner_->randn(n);
    }
    std::shared_ptr<RNG> clone() const override {
        auto c = std::make_shared<CountingRNG>();
        c->inner_ = std::static_pointer_cast<STDDefaultRNG>(inner_->clone());
        return c;
    }
    int calls = 0;

private:
    std::shared_ptr<STDDefaultRNG> inner_;
};
