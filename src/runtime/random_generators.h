// The three random generators behind the `RNG` interface. Each is specified down to
// its integer stream and float conversion, so a seed reproduces the same noise bit for bit.
//   STDDefaultRNG  ("std_default"): minimal-standard LCG (48271, 2^31-1), polar normals.
//   PhiloxRNG      ("cuda"):        Philox4x32-10 per element, single-precision Box-Muller.
//   MT19937RNG     ("cpu"):         Mersenne Twister, block-wise Box-Muller for n >= 16.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/base/rng.h"

class STDDefaultRNG final : public RNG {
public:
    void manual_seed(uint64_t seed) override;
    std::vector<float> randn(uint32_t n) override;
    std::shared_ptr<RNG> clone() const override;

    uint32_t state() const { return state_; }
    // One step of the integer stream (Schrage's method).
    uint32_t next_u32();

private:
    float next_uniform();  // in [-1, 1]
    uint32_t state_ = 1;
};

class PhiloxRNG final : public RNG {
public:
    PhiloxRNG();
    void manual_seed(uint64_t seed) override;
    std::vector<float> randn(uint32_t n) override;
    std::shared_ptr<RNG> clone() const override;

    uint32_t batch_counter() const { return batch_counter_; }
    // The Philox4x32-10 block function on a counter and a key.
    static std::array<uint32_t, 4> block(std::array<uint32_t, 4> counter, std::array<uint32_t, 2> key);

private:
    uint64_t seed_ = 0;
    uint32_t batch_counter_ = 0;
    float u_scale_;
    float v_scale_;
};

class MT19937RNG final : public RNG {
public:
    MT19937RNG();
    void manual_seed(uint64_t seed) override;
    std::vector<float> randn(uint32_t n) override;
    std::shared_ptr<RNG> clone() const override;

    uint32_t next_u32();
    bool has_cached_normal() const { return has_cached_normal_; }

private:
    void twist();
    float next_uniform_single();
    double next_normal_double();
    static void box_muller_16(float* e);

    uint64_t seed_ = 0;
    int32_t remaining_ = 0;
    bool is_seeded_ = false;
    uint32_t position_ = 0;
    std::array<uint32_t, 624> words_{};
    bool has_cached_normal_ = false;
    double cached_normal_ = 0.0;
};
