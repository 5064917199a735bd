// The OpenBLAS side of the F32 product benchmarks: C[N x M] = B[N x K] * A[M x K]^T (the layout of
// the library's product) on `threads` OpenBLAS threads, the best seconds of `reps` products after
// one warm-up.
#pragma once

#include <benchmark/benchmark.h>
#include <cblas.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace bench_ggml {

inline double openblas_sgemm_best(int64_t K, int64_t M, int64_t N, int reps, int threads, const float * A,
                                  const float * B, float * C) {
    openblas_set_num_threads(threads);
    double best = 1e30;
    for (int r = 0; r <= reps; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, (int)N, (int)M, (int)K, 1.0f, B, (int)K, A, (int)K, 0.0f, C,
                    (int)M);
        const double dt = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (r > 0) best = std::min(best, dt);
    }
    benchmark::DoNotOptimize(C);
    return best;
}

}  // namespace bench_ggml
