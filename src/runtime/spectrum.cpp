/*
 * Decides which denoise calls can be forecast, keeps the recent real results and computes the
 * forecasts from them. After spectrum_should_predict, a call must go through either the record or
 * the predict function, not both, since each advances the call counter that gives the position.
 * Recording adds to the bounded history and may widen the window; predicting only reads the
 * history, so forecasts are not fed back into later fits.
 */
#include "runtime/spectrum.h"

#include <algorithm>
#include <cmath>

#include "ggml.h"

namespace sd_sample {

namespace {

// Maps call 0 to -1, call 25 to 0 and call 50 to 1. Later calls fall outside [-1, 1], where the
// polynomials grow fast.
float call_position(int32_t j) { return 2.0f * (static_cast<float>(j) / 50.0f) - 1.0f; }

// Chebyshev polynomials of the first kind T_0..T_m at p.
std::vector<float> chebyshev_row(float p, int32_t m) {
    std::vector<float> row(static_cast<size_t>(m) + 1, 0.0f);
    row[0] = 1.0f;
    if (m >= 1) row[1] = p;
    // Three-term recurrence: p = 0.5 and m = 3 give 1, 0.5, -0.5, -1.
    for (int32_t k = 2; k <= m; ++k) row[k] = 2.0f * p * row[k - 1] - row[k - 2];
    return row;
}

// Row-wise Cholesky of the K x K matrix a; false when a radicand is not positive.
bool cholesky(const std::vector<float>& a, size_t K, std::vector<float>& L) {
    L.assign(K * K, 0.0f);
    for (size_t i = 0; i < K; ++i) {
        for (size_t j = 0; j < i; ++j) {
            float s = a[i * K + j];
            for (size_t k = 0; k < j; ++k) s -= L[i * K + k] * L[j * K + k];
            L[i * K + j] = s / L[j * K + j];
        }
        float d = a[i * K + i];
        for (size_t k = 0; k < i; ++k) d -= L[i * K + k] * L[i * K + k];
        // Written as a negation so that a NaN radicand is refused too.
        if (!(d > 0.0f)) return false;
        L[i * K + i] = std::sqrt(d);
    }
    return true;
}

}  // namespace

bool spectrum_should_predict(const SpectrumState& s) {
    if (!s.enabled) return false;
    if (s.calls < s.warmup) return false;
    if (s.stop_call >= 1 && s.calls >= s.stop_call) return false;
    // The linear part of the forecast reads the last two entries.
    if (s.history.size() < 2) return false;
    // floor(current window), at least 1; a window too large for an int never comes round.
    const float window = std::floor(s.current_window);
    if (window >= 2147483647.0f) return true;
    const int32_t W = window > 1.0f ? static_cast<int32_t>(window) : 1;
    // Each real call is followed by W - 1 forecasts: W = 2 alternates, W = 3 gives two forecasts
    // and then a real call, and W = 1 forecasts nothing.
    return (s.forecasts_since_record + 1) % W != 0;
}

void spectrum_record_denoised(SpectrumState& s, const sd::Tensor<float>& denoised) {
    s.history.push_back(denoised.values());
    s.positions.push_back(call_position(s.calls));
    // History and positions are trimmed together, because entry i of one belongs to entry i of the
    // other.
    while (static_cast<int32_t>(s.history.size()) > s.history_capacity) {
        s.history.erase(s.history.begin());
        s.positions.erase(s.positions.begin());
    }
    // Tests the counter before it advances, so warm-up calls leave the window alone. With window
    // 2.0 and flex 0.5, two later records bring it to 3.
    if (s.calls >= s.warmup) s.current_window += s.flex;
    s.calls += 1;
    s.forecasts_since_record = 0;
}

void spectrum_predict_denoised(SpectrumState& s, sd::Tensor<float>* denoised) {
    GGML_ASSERT(denoised != nullptr);
    const size_t K = static_cast<size_t>(s.m) + 1;
    const size_t N = s.history.size();
    std::vector<std::vector<float>> X;
    for (float p : s.positions) X.push_back(chebyshev_row(p, s.m));
    const std::vector<float> q = chebyshev_row(call_position(s.calls), s.m);

    std::vector<float> A(K * K, 0.0f);
    for (size_t a = 0; a < K; ++a) {
        for (size_t b = 0; b < K; ++b) {
            float sum = 0.0f;
            for (size_t i = 0; i < N; ++i) sum += X[i][a] * X[i][b];
            // A positive lam on the diagonal makes the matrix positive definite even with fewer
            // entries than basis functions, such as two entries for the four functions of m = 3.
            A[a * K + b] = sum + (a == b ? s.lam : 0.0f);
        }
    }
    std::vector<float> L;
    bool factored = cholesky(A, K, L);
    if (!factored) {
        float trace = 0.0f;
        for (size_t i = 0; i < K; ++i) trace += A[i * K + i];
        // One retry with a ten-thousandth of the mean diagonal added.
        const float bump = 1e-4f * trace / static_cast<float>(K);
        for (size_t i = 0; i < K; ++i) A[i * K + i] += bump;
        factored = cholesky(A, K, L);
    }

    // One weight per history entry, found by a single solve and shared by all tensor elements:
    // omega = X v, where A v = q.
    std::vector<float> omega(N, 0.0f);
    if (factored) {
        std::vector<float> y(K), v(K);
        // Forward substitution solves L y = q; the loop after it runs backwards to solve L^T v =
        // y.
        for (size_t i = 0; i < K; ++i) {
            float t = q[i];
            for (size_t k = 0; k < i; ++k) t -= L[i * K + k] * y[k];
            y[i] = t / L[i * K + i];
        }
        for (size_t ii = K; ii-- > 0;) {
            float t = y[ii];
            for (size_t k = ii + 1; k < K; ++k) t -= L[k * K + ii] * v[k];
            v[ii] = t / L[ii * K + ii];
        }
        for (size_t i = 0; i < N; ++i) {
            float sum = 0.0f;
            for (size_t k = 0; k < K; ++k) sum += X[i][k] * v[k];
            omega[i] = sum;
        }
    }
    // Without a factorisation (only possible for lam <= 0) the forecast is the linear extrapolation.
    const float w = factored ? s.w : 0.0f;
    const std::vector<float>& newest = s.history[N - 1];
    const std::vector<float>& before = s.history[N - 2];
    auto& out = denoised->values();
    // Only elements that every history entry holds (a shape change within a run must not read past
    // the shorter entries).
    size_t count = out.size();
    for (const auto& h : s.history) count = std::min(count, h.size());
    for (size_t e = 0; e < count; ++e) {
        float fit = 0.0f;
        for (size_t i = 0; i < N; ++i) fit += omega[i] * s.history[i][e];
        // Goes half of the last change further: 1.0 followed by 1.2 gives 1.3.
        const float linear = newest[e] + 0.5f * (newest[e] - before[e]);
        out[e] = (1.0f - w) * linear + w * fit;
    }
    s.forecast_count += 1;
    s.calls += 1;
    s.forecasts_since_record += 1;
}

}  // namespace sd_sample
