/*
 * Turns a seed into reproducible normal floats with three unrelated generators. Two of them step
 * an integer state and convert its output to normals, while the Philox one computes each element
 * from seed, call number and index. The float operations and their order are part of the result,
 * so regrouping them can change the noise. How a request is split into randn() calls matters too,
 * because pairs, blocks and call counters do not line up across calls.
 */
#include "runtime/random_generators.h"

#include <bit>
#include <cmath>

#include "core/base/parallel_executor.h"

namespace {

constexpr int64_t kParallelGrain = 16384;

float float_from_bits(uint32_t bits) { return std::bit_cast<float>(bits); }

}  // namespace

// ---------------------------------------------------------------- STDDefaultRNG

void STDDefaultRNG::manual_seed(uint64_t seed) {
    // Only the low 32 bits count. State 0 would lock the sequence at 2147483647, so seeds 0, 1 and
    // 2147483647 all start from 1.
    uint32_t s = static_cast<uint32_t>(seed) % 2147483647u;
    state_ = s == 0 ? 1 : s;
}

uint32_t STDDefaultRNG::next_u32() {
    // Schrage: 48271 * s mod (2^31 - 1) without overflow.
    constexpr int64_t a = 48271, m = 2147483647, q = 44488, r = 3399;
    // State 44488 gives hi = 1, lo = 0 and t = -3399, which the correction lifts to 2147480248,
    // the same as 48271 * 44488.
    int64_t s = state_;
    int64_t hi = s / q, lo = s % q;
    int64_t t = a * lo - r * hi;
    if (t <= 0) t += m;
    state_ = static_cast<uint32_t>(t);
    return state_;
}

float STDDefaultRNG::next_uniform() {
    float y = static_cast<float>(next_u32() - 1u) * 0x1p-31f;
    return 2.0f * y - 1.0f;
}

// Polar method: one accepted pair (u, v) fills an even slot and the odd slot after it. The second
// value lives in a local, so an odd n drops it and randn(3) followed by randn(1) differs from
// randn(4).
std::vector<float> STDDefaultRNG::randn(uint32_t n) {
    std::vector<float> out(n);
    float kept = 0.0f;
    for (uint32_t i = 0; i < n; ++i) {
        if (i % 2 == 1) {
            out[i] = kept;
            continue;
        }
        float u, v, s;
        do {
            u = next_uniform();
            v = next_uniform();
            float vv = v * v;
            // The fused step rounds once; a plain u * u + vv could change the last bit and even
            // which pairs are accepted.
            s = std::fma(u, u, vv);
        } while (!(s <= 1.0f && s != 0.0f));
        float f = std::sqrt((std::log(s) * -2.0f) / s);
        out[i] = u * f;
        kept = v * f;
    }
    return out;
}

std::shared_ptr<RNG> STDDefaultRNG::clone() const {
    auto c = std::make_shared<STDDefaultRNG>();
    c->state_ = state_;
    return c;
}

// ---------------------------------------------------------------- PhiloxRNG

PhiloxRNG::PhiloxRNG() : u_scale_(float_from_bits(0x2F800000u)), v_scale_(float_from_bits(0x30C90FDBu)) {}

void PhiloxRNG::manual_seed(uint64_t seed) {
    seed_ = seed;
    batch_counter_ = 0;
}

// Ten rounds, with the key bumped before each one but the first. Each round multiplies words 0 and
// 2 and mixes the high halves with the other words and the key.
std::array<uint32_t, 4> PhiloxRNG::block(std::array<uint32_t, 4> c, std::array<uint32_t, 2> k) {
    constexpr uint32_t m0 = 0xD2511F53u, m1 = 0xCD9E8D57u;
    constexpr uint32_t w0 = 0x9E3779B9u, w1 = 0xBB67AE85u;
    for (int round = 0; round < 10; ++round) {
        if (round > 0) {
            k[0] += w0;
            k[1] += w1;
        }
        uint64_t p0 = static_cast<uint64_t>(m0) * c[0];
        uint64_t p1 = static_cast<uint64_t>(m1) * c[2];
        c = {static_cast<uint32_t>(p1 >> 32) ^ c[1] ^ k[0], static_cast<uint32_t>(p1),
             static_cast<uint32_t>(p0 >> 32) ^ c[3] ^ k[1], static_cast<uint32_t>(p0)};
    }
    return c;
}

std::vector<float> PhiloxRNG::randn(uint32_t n) {
    std::vector<float> out(n);
    const std::array<uint32_t, 2> key = {static_cast<uint32_t>(seed_), static_cast<uint32_t>(seed_ >> 32)};
    const float u_half = u_scale_ / 2.0f;
    const float v_half = v_scale_ / 2.0f;
    const uint32_t batch = batch_counter_;
    const float u_scale = u_scale_, v_scale = v_scale_;
    // Every element depends only on its index, so the split over the worker pool is invisible.
    sd::parallel_for(0, static_cast<int64_t>(n), kParallelGrain, [&](int64_t begin, int64_t end) {
        for (int64_t k = begin; k < end; ++k) {
            const uint32_t i = static_cast<uint32_t>(k);
            // Element 5 of the second call after seeding uses the counter {1, 0, 5, 0}.
            auto w = block({batch, 0u, i, 0u}, key);
            // The half-step offset keeps u above zero when the word is 0, so the logarithm stays
            // finite.
            float u = std::fma(static_cast<float>(w[0]), u_scale, u_half);
            float v = std::fma(static_cast<float>(w[1]), v_scale, v_half);
            out[i] = std::sin(v) * std::sqrt(std::log(u) * -2.0f);
        }
    });
    // Advances once per call, even for n = 0, so the next call gets new counters; seeding sets it
    // back to 0.
    ++batch_counter_;
    return out;
}

std::shared_ptr<RNG> PhiloxRNG::clone() const {
    auto c = std::make_shared<PhiloxRNG>();
    c->seed_ = seed_;
    c->batch_counter_ = batch_counter_;
    c->u_scale_ = u_scale_;
    c->v_scale_ = v_scale_;
    return c;
}

// ---------------------------------------------------------------- MT19937RNG

MT19937RNG::MT19937RNG() { manual_seed(0); }

void MT19937RNG::manual_seed(uint64_t seed) {
    seed_ = seed;
    words_[0] = static_cast<uint32_t>(seed);
    for (uint32_t i = 1; i < 624; ++i) {
        words_[i] = 1812433253u * (words_[i - 1] ^ (words_[i - 1] >> 30)) + i;
    }
    // One remaining word makes the first next_u32() drop to 0 and twist before it reads anything.
    remaining_ = 1;
    position_ = 0;
    is_seeded_ = true;
    // A normal left over from the old seed must not leak into the new sequence.
    has_cached_normal_ = false;
    cached_normal_ = 0.0;
}

void MT19937RNG::twist() {
    for (uint32_t i = 0; i < 624; ++i) {
        uint32_t y = (words_[i] & 0x80000000u) | (words_[(i + 1) % 624] & 0x7FFFFFFFu);
        // Updates in place: from i = 227 on, the index wraps to words already renewed in this
        // pass, so the loop must run upwards and one at a time.
        uint32_t v = words_[(i + 397) % 624] ^ (y >> 1);
        if (y & 1u) v ^= 0x9908B0DFu;
        words_[i] = v;
    }
    position_ = 0;
}

uint32_t MT19937RNG::next_u32() {
    if (--remaining_ <= 0) {
        twist();
        remaining_ = 624;
    }
    uint32_t y = words_[position_++];
    y ^= y >> 11;
    y ^= (y << 7) & 0x9D2C5680u;
    y ^= (y << 15) & 0xEFC60000u;
    y ^= y >> 18;
    return y;
}

// 24 bits fit a float exactly, so the result stays below 1.
float MT19937RNG::next_uniform_single() { return static_cast<float>(next_u32() & 0xFFFFFFu) * 0x1p-24f; }

double MT19937RNG::next_normal_double() {
    if (has_cached_normal_) {
        has_cached_normal_ = false;
        return cached_normal_;
    }
    auto draw53 = [this] {
        // The high part must be drawn first: 21 bits of a above 32 bits of b make a 53-bit
        // fraction below 1.
        uint64_t a = next_u32();
        uint64_t b = next_u32();
        return static_cast<double>(((a & 0x1FFFFFu) << 32) | b) * 0x1p-53;
    };
    double u1 = draw53();
    double u2 = draw53();
    double r = std::sqrt(-2.0 * std::log1p(-u2));
    double theta = u1 * 6.283185307179586;
    // The sine half waits for the next call. It survives across randn() calls, and requests of 16
    // or more leave it untouched.
    cached_normal_ = r * std::sin(theta);
    has_cached_normal_ = true;
    return r * std::cos(theta);
}

void MT19937RNG::box_muller_16(float* e) {
    for (int j = 0; j < 8; ++j) {
        // The flip moves [0, 1) to (0, 1], so the logarithm never sees 0.
        float u1 = 1.0f - e[j];
        float u2 = e[j + 8];
        float r = std::sqrt(std::log(u1) * -2.0f);
        float theta = u2 * 6.2831855f;
        e[j] = r * std::cos(theta);
        e[j + 8] = r * std::sin(theta);
    }
}

std::vector<float> MT19937RNG::randn(uint32_t n) {
    std::vector<float> out(n);
    if (n < 16) {
        for (uint32_t i = 0; i < n; ++i) out[i] = static_cast<float>(next_normal_double());
        return out;
    }
    // Uniforms are drawn in sequence before the parallel part, which then touches no generator
    // state.
    for (uint32_t i = 0; i < n; ++i) out[i] = next_uniform_single();
    // The 16-element blocks transform independently.
    const int64_t blocks = n / 16;
    float* data = out.data();
    sd::parallel_for(0, blocks, kParallelGrain / 16, [data](int64_t begin, int64_t end) {
        for (int64_t blk = begin; blk < end; ++blk) box_muller_16(data + blk * 16);
    });
    if (n % 16 != 0) {
        // The last 16 slots get fresh uniforms, overwriting finished values: n = 20 transforms
        // 0..15, then redraws and transforms 4..19, using 36 words. This has to follow the
        // parallel pass.
        for (uint32_t i = n - 16; i < n; ++i) out[i] = next_uniform_single();
        box_muller_16(out.data() + (n - 16));
    }
    return out;
}

std::shared_ptr<RNG> MT19937RNG::clone() const { return std::make_shared<MT19937RNG>(*this); }
