// Per-step noise of the ancestral and stochastic sampling methods: independent Gaussian draws
// from the sampler generator, or the increments of one Brownian motion over the noise levels
// (a seeded bisection tree, so a level's value never depends on the order of queries).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "core/base/rng.h"
#include "core/tensor/tensor.h"

class NoiseSampler {
public:
    virtual sd::Tensor<float> sample(double sigma, double sigma_next) = 0;
    virtual ~NoiseSampler() = default;
};

class IIDGaussianNoiseSampler : public NoiseSampler {
public:
    IIDGaussianNoiseSampler(const sd::Tensor<float>& latent, std::shared_ptr<RNG> rng);
    sd::Tensor<float> sample(double sigma, double sigma_next) override;

private:
    std::shared_ptr<RNG> rng_;
    std::vector<int64_t> shape_;
};

class BrownianTreeNoiseSampler : public NoiseSampler {
public:
    BrownianTreeNoiseSampler(const sd::Tensor<float>& latent, double t_min, double t_max,
                             std::shared_ptr<RNG> sampler_rng, std::shared_ptr<RNG> tree_rng);
    sd::Tensor<float> sample(double sigma, double sigma_next) override;

    // SplitMix64 finalizer.
    static uint64_t mix(uint64_t z);

private:
    void initialize();
    sd::Tensor<float> w_at(double t);
    sd::Tensor<float> bridge(sd::Tensor<float> w_left, sd::Tensor<float> w_right, uint64_t seed, int depth,
                             double t_left, double t_right, double t);

    double t_min_;
    double t_max_;
    std::vector<int64_t> shape_;
    std::shared_ptr<RNG> sampler_rng_;
    std::shared_ptr<RNG> tree_rng_;
    uint64_t tree_seed_ = 0;
    bool initialized_ = false;
    sd::Tensor<float> w_max_;
    std::map<double, sd::Tensor<float>> cache_;
};
