/*
 * Turns a step count into noise levels, either by spacing timesteps and mapping them through
 * t_to_sigma or by interpolating between the two sigma bounds. For n of 1 or more each list ends
 * in an exact 0; for n = 0 some schedules return an empty list and others a single 0, so a caller
 * has to accept both. The beta schedule rests on a chain of helpers: beta_quantile inverts
 * regularized_incomplete_beta, which evaluates a continued fraction scaled with log_beta.
 */
#include <cmath>
#include <limits>

#include "runtime/sigma_schedulers.h"

std::vector<float> DiscreteScheduler::generate(uint32_t n, float, float, TToSigmaFn t_to_sigma) {
    std::vector<float> result;
    if (n == 0) return result;
    if (n == 1) return {t_to_sigma(999.0f), 0.0f};
    // Dividing by n - 1 puts both ends of the axis in the list: n = 4 gives timesteps 999, 666,
    // 333 and 0. The early return for n = 1 keeps this from dividing by zero.
    float step = -999.0f / static_cast<float>(n - 1);
    for (uint32_t i = 0; i < n; ++i) {
        float t = std::fma(step, static_cast<float>(i), 999.0f);
        result.push_back(t_to_sigma(t));
    }
    result.push_back(0.0f);
    return result;
}

std::vector<float> KarrasScheduler::generate(uint32_t n, float sigma_min, float sigma_max, TToSigmaFn) {
    if (n == 0) return {0.0f};
    if (n == 1) return {sigma_max, 0.0f};
    // A zero minimum would put a second 0 before the closing one, and a negative one would make
    // pow return NaN.
    float s = sigma_min <= 1e-6f ? 1e-6f : sigma_min;
    const float inv_rho = 0.14285715f;
    float a = std::pow(sigma_max, inv_rho);
    float b = std::pow(s, inv_rho);
    std::vector<float> result(n + 1, 0.0f);
    for (uint32_t i = 0; i < n; ++i) {
        float r = static_cast<float>(i) / static_cast<float>(n - 1);
        // Interpolates linearly between the seventh roots, then undoes the root. With bounds 128
        // and 1 the roots are 2 and 1, so n = 3 gives 128, 1.5^7 = 17.09 and 1, then the 0 left
        // from the fill.
        result[i] = std::pow(a + r * (b - a), 7.0f);
    }
    return result;
}

std::vector<float> ExponentialScheduler::generate(uint32_t n, float sigma_min, float sigma_max, TToSigmaFn) {
    if (n == 0) return {0.0f};
    if (n == 1) return {sigma_max, 0.0f};
    float lmax = std::log(sigma_max);
    float lmin = std::log(sigma_min);
    // Even steps in the logarithm give a constant ratio between levels, so both bounds must be
    // positive. Bounds 100 and 1 with n = 3 give 100, 10, 1 and the final 0.
    float step = -(lmax - lmin) / static_cast<float>(n - 1);
    std::vector<float> result;
    for (uint32_t i = 0; i < n; ++i) result.push_back(std::exp(step * static_cast<float>(i) + lmax));
    result.push_back(0.0f);
    return result;
}

std::vector<float> SGMUniformScheduler::generate(uint32_t n, float, float, TToSigmaFn t_to_sigma) {
    if (n == 0) return {0.0f};
    std::vector<float> result;
    // Divides by n, not n - 1, so timestep 0 is left out and n = 1 needs no special case: n = 3
    // gives 999, 666 and 333.
    float step = 999.0f / static_cast<float>(n);
    float g = 999.0f;
    for (uint32_t i = 0; i < n; ++i) {
        result.push_back(t_to_sigma(g));
        g -= step;
    }
    result.push_back(0.0f);
    return result;
}

std::vector<float> SimpleScheduler::generate(uint32_t n, float, float, TToSigmaFn t_to_sigma) {
    std::vector<float> result;
    if (n == 0) return result;
    // Timestep 999 - floor(1000 i / n) in integers: a float 1000 / n times i lands just below
    // whole numbers (n = 30, i = 15 gives 499.99997) and shifts those timesteps by one.
    for (uint32_t i = 0; i < n; ++i) {
        // The 64-bit product cannot overflow for a 32-bit i. For n = 4 the timesteps are 999, 749,
        // 499 and 249.
        const int t = 999 - static_cast<int>(1000ull * i / n);  // i < n keeps t in [0, 999]
        result.push_back(t_to_sigma(static_cast<float>(t)));
    }
    result.push_back(0.0f);
    return result;
}

std::vector<float> SmoothStepScheduler::generate(uint32_t n, float, float, TToSigmaFn t_to_sigma) {
    std::vector<float> result;
    if (n == 0) return result;
    if (n == 1) return {t_to_sigma(999.0f), 0.0f};
    for (uint32_t i = 0; i < n; ++i) {
        float u = 1.0f - static_cast<float>(i) / static_cast<float>(n);
        // The cubic is flat at both ends, so timesteps crowd near 999 and near 0. For n = 4, u is
        // 1, 0.75, 0.5 and 0.25, which gives 999, 843, 500 and 156.
        float t = std::round(u * u * (3.0f - 2.0f * u) * 999.0f);
        result.push_back(t_to_sigma(t));
    }
    result.push_back(0.0f);
    return result;
}

std::vector<float> KLOptimalScheduler::generate(uint32_t n, float sigma_min, float sigma_max, TToSigmaFn) {
    std::vector<float> result;
    if (n == 0) return result;
    if (n == 1) return {sigma_max, 0.0f};
    float s = sigma_min <= 1e-6f ? 1e-6f : sigma_min;
    float a_min = std::atan(s);
    float a_max = std::atan(sigma_max);
    for (uint32_t i = 0; i < n; ++i) {
        float tau = static_cast<float>(i) / static_cast<float>(n - 1);
        // Spaces the levels evenly in their arctangent, from a_max at tau = 0 to a_min at tau = 1.
        // Bounds 10 and 0.1 with n = 3 give 10, 1 and 0.1.
        result.push_back(std::tan(tau * a_min + (1.0f - tau) * a_max));
    }
    result.push_back(0.0f);
    return result;
}

std::vector<float> LCMScheduler::generate(uint32_t n, float, float, TToSigmaFn t_to_sigma) {
    if (n == 0) return {0.0f};
    std::vector<float> result;
    for (uint32_t i = 0; i < n; ++i) {
        // Picks from a grid of 50 timesteps, 20 apart, from 999 down to 19. Integer division
        // chooses the grid index: n = 4 gives 999, 759, 499 and 259. With n above 50 some
        // timesteps repeat.
        uint32_t t = (50u - (50u * i) / n) * 20u - 1u;
        result.push_back(t_to_sigma(static_cast<float>(t)));
    }
    result.push_back(0.0f);
    return result;
}

namespace {

// The factor is 2 / pi, so the result lies between 0 and 1; it falls as x grows for a positive
// slope and is 0.5 at the pivot.
float bong_v(float x, float slope, float pivot) {
    return (0.63661975f * std::atan(-slope * (x - pivot)) + 1.0f) * 0.5f;
}

std::vector<float> bong_tangent_segment(int count, float slope, int pivot, float start, float end) {
    std::vector<float> out;
    if (count <= 0) return out;
    float p = static_cast<float>(pivot);
    float vmax = bong_v(0.0f, slope, p);
    float vmin = bong_v(static_cast<float>(count - 1), slope, p);
    // A flat curve would make the rescaling below divide by zero, so it becomes a straight line. A
    // count of 1 also lands here, as both ends are then the same point, and must return before the
    // division by count - 1.
    if (std::fabs(vmax - vmin) < 1e-8f) {
        if (count == 1) return {start};
        for (int i = 0; i < count; ++i) {
            out.push_back(start + (end - start) * static_cast<float>(i) / static_cast<float>(count - 1));
        }
        return out;
    }
    for (int i = 0; i < count; ++i) {
        float v = bong_v(static_cast<float>(i), slope, p);
        // Stretches the curve so that the segment begins at start and finishes at end, whatever
        // part of the arctangent it covers.
        out.push_back(((v - vmin) / (vmax - vmin)) * (start - end) + end);
    }
    return out;
}

}  // namespace

std::vector<float> BongTangentScheduler::generate(uint32_t n, float sigma_min, float sigma_max, TToSigmaFn) {
    if (n == 0) return {};
    // The two extra points pay for the joint and the tail: both segments contain mid, and one copy
    // is popped. For n = 20 the segments have 13 and 9 points, leaving 12 + 9 = 21 = n + 1, whose
    // last entry, sigma_min, is then overwritten with 0.
    float steps = static_cast<float>(n + 2);
    float mid = sigma_min + 0.5f * (sigma_max - sigma_min);
    int midpoint = static_cast<int>((steps * 0.6f + steps * 0.6f) * 0.5f);
    // The slope shrinks as the steps grow, which keeps the curve's shape about the same: 0.2 at 40
    // steps, 0.4 at 20.
    float slope = 0.2f / (steps / 40.0f);
    int pivot = static_cast<int>(steps * 0.6f);
    auto first = bong_tangent_segment(midpoint, slope, pivot, sigma_max, mid);
    auto second = bong_tangent_segment(static_cast<int>(n + 2) - midpoint, slope, pivot - midpoint, mid, sigma_min);
    if (!first.empty()) first.pop_back();
    first.insert(first.end(), second.begin(), second.end());
    first.resize(n + 1, sigma_min);
    first[n] = 0.0f;
    return first;
}

// ---------------------------------------------------------------- beta

namespace {

// Works with logarithms of the gamma function, as the gamma values themselves overflow for large
// arguments.
double log_beta(double a, double b) { return std::lgamma(a) + std::lgamma(b) - std::lgamma(a + b); }

// Continued fraction of the incomplete beta function (modified Lentz).
double betacf(double x, double a, double b) {
    // Stands in for a denominator that comes too close to zero, so the reciprocals and quotients
    // below stay finite.
    const double tiny = 1e-30;
    double qab = a + b, qap = a + 1.0, qam = a - 1.0;
    double c = 1.0;
    double d = 1.0 - qab * x / qap;
    if (std::fabs(d) < tiny) d = tiny;
    d = 1.0 / d;
    double h = d;
    for (int m = 1; m <= 200; ++m) {
        double m2 = 2.0 * m;
        // Each round applies two terms of the fraction, this one and the negative one below,
        // updating c, d and h after each.
        double aa = m * (b - m) * x / ((qam + m2) * (a + m2));
        d = 1.0 + aa * d;
        if (std::fabs(d) < tiny) d = tiny;
        c = 1.0 + aa / c;
        if (std::fabs(c) < tiny) c = tiny;
        d = 1.0 / d;
        h *= d * c;
        aa = -(a + m) * (qab + m) * x / ((a + m2) * (qap + m2));
        d = 1.0 + aa * d;
        if (std::fabs(d) < tiny) d = tiny;
        c = 1.0 + aa / c;
        if (std::fabs(c) < tiny) c = tiny;
        d = 1.0 / d;
        double del = d * c;
        h *= del;
        // Stops once a round's last factor hardly changes h; after 200 rounds the current value is
        // returned as it is.
        if (std::fabs(del - 1.0) < 3e-7) break;
    }
    return h;
}

double incomplete_beta_fraction(double x, double a, double b) {
    return betacf(x, a, b) * std::exp(a * std::log(x) + b * std::log(1.0 - x) - log_beta(a, b)) / a;
}

double regularized_incomplete_beta(double x, double a, double b) {
    if (x <= 0.0) return 0.0;
    if (x >= 1.0) return 1.0;
    // The fraction converges quickly below this bound; above it the symmetry I_x(a, b) = 1 -
    // I_(1-x)(b, a) moves x to the fast side. For a = b = 0.6 the bound is 1.6 / 3.2 = 0.5.
    if (x < (a + 1.0) / (a + b + 2.0)) return incomplete_beta_fraction(x, a, b);
    return 1.0 - incomplete_beta_fraction(1.0 - x, b, a);
}

}  // namespace

double beta_quantile(double u, double a, double b) {
    double x = 0.5;
    for (int it = 0; it < 30; ++it) {
        double f = x == 1.0 ? 1.0 : regularized_incomplete_beta(x, a, b);
        if (std::fabs(f - u) < 1e-10) break;
        // The beta density at x, which is the derivative Newton's step divides by.
        double p = std::exp((a - 1.0) * std::log(x) + (b - 1.0) * std::log(1.0 - x) - log_beta(a, b));
        x = x - (f - u) / p;
        // Keeps x strictly inside 0 and 1, where both logarithms are finite. For u = 1 and a = b =
        // 0.6 the first step overshoots to the upper clamp, which the beta schedule rounds to
        // timestep 999.
        if (x <= 0.0) x = 1e-10;
        if (x >= 1.0) x = 0.9999999999;
    }
    return x;
}

std::vector<float> BetaScheduler::generate(uint32_t n, float, float, TToSigmaFn t_to_sigma) {
    std::vector<float> result;
    if (n == 0) return result;
    if (n == 1) return {t_to_sigma(999.0f), 0.0f};
    double prev = -1.0;
    for (uint32_t i = 0; i < n; ++i) {
        double u = 1.0 - static_cast<double>(i) / static_cast<double>(n);
        double x = beta_quantile(u, alpha, beta);
        double t = std::round(x * 999.0);
        // Neighbouring quantiles can round to the same timestep; repeats are dropped, so the list
        // may hold fewer than n + 1 values. The initial prev of -1 matches no timestep.
        if (t != prev) result.push_back(t_to_sigma(static_cast<float>(t)));
        prev = t;
    }
    result.push_back(0.0f);
    return result;
}
