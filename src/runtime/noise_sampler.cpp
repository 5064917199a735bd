/*
 * Draws the noise tensor for a sampling step, either fresh from the generator or as a scaled
 * increment of one random path between t_min and t_max. The path sampler seeds itself on the first
 * sample() call, finds the path value at each end of the step by bisection and keeps it by level.
 * Seeds follow the position in the bisection tree, so a level's value depends on the seed and not
 * on earlier queries.
 */
#include "runtime/noise_sampler.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "core/tensor/tensor_ops.h"

using sd::Tensor;

IIDGaussianNoiseSampler::IIDGaussianNoiseSampler(const Tensor<float>& latent, std::shared_ptr<RNG> rng)
    : rng_(std::move(rng)), shape_(latent.shape()) {}

Tensor<float> IIDGaussianNoiseSampler::sample(double, double) { return sd::randn(shape_, rng_); }

BrownianTreeNoiseSampler::BrownianTreeNoiseSampler(const Tensor<float>& latent, double t_min, double t_max,
                                                   std::shared_ptr<RNG> sampler_rng, std::shared_ptr<RNG> tree_rng)
    : t_min_(t_min),
      t_max_(t_max),
      shape_(latent.shape()),
      sampler_rng_(std::move(sampler_rng)),
      tree_rng_(std::move(tree_rng)) {}

uint64_t BrownianTreeNoiseSampler::mix(uint64_t z) {
    z ^= z >> 30;
    z *= 0xBF58476D1CE4E5B9ull;
    z ^= z >> 27;
    z *= 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

void BrownianTreeNoiseSampler::initialize() {
    // Takes two draws from the sampler generator, which shifts its later output; the raw float
    // bits form the 64-bit seed.
    std::vector<float> two = sampler_rng_->randn(2);
    uint64_t s = static_cast<uint64_t>(std::bit_cast<uint32_t>(two[0])) |
                 (static_cast<uint64_t>(std::bit_cast<uint32_t>(two[1])) << 32);
    tree_seed_ = mix(s + 0x9E3779B97F4A7C15ull);
    tree_rng_->manual_seed(mix(s + 0xBF58476D1CE4E5B9ull));
    w_max_ = sd::randn(shape_, tree_rng_);
    w_max_ *= std::sqrt(static_cast<float>(t_max_ - t_min_));
    initialized_ = true;
}

Tensor<float> BrownianTreeNoiseSampler::bridge(Tensor<float> w_left, Tensor<float> w_right, uint64_t seed, int depth,
                                               double t_left, double t_right, double t) {
    while (true) {
        if (depth < 1 || t_right - t_left < 1e-9) {
            float l = t_right <= t_left ? 0.5f : static_cast<float>((t - t_left) / (t_right - t_left));
            return w_left * (1.0f - l) + w_right * l;
        }
        // Reseeding per node makes its noise repeatable, so tree_rng_ must not be the sampler's
        // own generator.
        tree_rng_->manual_seed(seed);
        Tensor<float> z = sd::randn(shape_, tree_rng_);
        double mid = (t_left + t_right) * 0.5;
        // Brownian bridge deviation at the midpoint: an interval of length 4 gives sqrt(2 * 2 / 4)
        // = 1.
        float std_dev = static_cast<float>(std::sqrt((t_right - mid) * (mid - t_left) / (t_right - t_left)));
        Tensor<float> w_mid = (w_left + w_right) * 0.5f + z * std_dev;
        if (t == mid) return w_mid;
        if (t < mid) {
            w_right = std::move(w_mid);
            seed = mix(seed + 1);
            t_right = mid;
        } else {
            w_left = std::move(w_mid);
            seed = mix(seed + 2);
            t_left = mid;
        }
        --depth;
    }
}

Tensor<float> BrownianTreeNoiseSampler::w_at(double t) {
    // Steps that share a boundary, as (a, b) and (b, c) do, reuse the value at b.
    auto it = cache_.find(t);
    if (it != cache_.end()) return it->second;
    Tensor<float> w = bridge(Tensor<float>(shape_), w_max_, tree_seed_, 24, t_min_, t_max_, t);
    cache_.emplace(t, w);
    return w;
}

Tensor<float> BrownianTreeNoiseSampler::sample(double a, double b) {
    if (!initialized_) initialize();
    double t_lo = std::clamp(std::min(a, b), t_min_, t_max_);
    double t_hi = std::clamp(std::max(a, b), t_min_, t_max_);
    Tensor<float> w_hi = w_at(t_hi);
    Tensor<float> w_lo = w_at(t_lo);
    // Dividing by the root of the step length gives unit variance; the floor keeps a == b at zero
    // noise instead of 0 times infinity.
    float scale = 1.0f / std::sqrt(static_cast<float>(std::max(std::fabs(a - b), 1e-12)));
    return (w_hi - w_lo) * scale;
}
