// Large F32 products of the CPU back end beside OpenBLAS sgemm in a process of its own, paired round by
// round in one run: 4096^3 and the shapes of a 512^2 UNet call (projections over 2 x 4096 tokens, the
// feed-forward, 3x3 convolutions as im2col products). Threads: BENCH_THREADS (default 8), the same for
// both. The peer runs with the kernels OpenBLAS picks for this processor and, where they run, with
// its SkylakeX (AVX-512) kernels (OPENBLAS_CORETYPE=SKYLAKEX); its label names the kernels it used.
// Counters: ours and the peer's GFLOP/s (best of each round's products), their ratio per round
// (median over the rounds); our time is the benchmark's time.
//
// The same program is the peer: BENCH_SGEMM_LARGE_PEER="K,M,N,reps" prints the best seconds of
// `reps` products after one warm-up and the name of the OpenBLAS kernels; BENCH_SGEMM_LARGE_OWN (same
// form) does the same for the library's product, so that two whole processes can be timed in turn.
#include "ggml.h"
#include "ggml-cpu.h"

#include "../ggml/src/ggml-cpu/kernels.h"

#include "bench_ggml_util.h"
#include "openblas_peer.h"

#include <benchmark/benchmark.h>
#include <cblas.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

extern "C" char * openblas_get_corename(void);

namespace {

using bench_ggml::Ctx;
using bench_ggml::Runner;

int threads() { return bench_ggml::threads(8); }

void fill(float * v, size_t n, uint32_t seed) {
    uint32_t s = seed;
    for (size_t i = 0; i < n; ++i) {
        s = s * 1664525u + 1013904223u;
        v[i] = (float)((double)(s >> 8) / 8388608.0 - 1.0) * 0.5f;
    }
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double own_seconds(int64_t K, int64_t M, int64_t N, int reps);

// Peer: C[N x M] = B[N x K] * A[M x K]^T, the layout of the library's product (own: that product).
int peer_main(const char * shape, bool own) {
    long K = 0, M = 0, N = 0;
    int reps = 0;
    if (std::sscanf(shape, "%ld,%ld,%ld,%d", &K, &M, &N, &reps) != 4 || K <= 0 || M <= 0 || N <= 0 || K > 65536 ||
        M > 65536 || N > 65536 || (double)K * M + (double)K * N + (double)M * N > 1.5e9 || reps <= 0 || reps > 100)
        return 2;
    if (own) {
        const double sec = own_seconds(K, M, N, reps);
        if (sec <= 0) return 1;
        std::printf("%.9f %s\n", sec, ggml_cpu_kernels()->name);
        return 0;
    }
    std::vector<float> A((size_t)K * M), B((size_t)K * N), C((size_t)M * N);
    fill(A.data(), A.size(), 1);
    fill(B.data(), B.size(), 2);
    const double best = bench_ggml::openblas_sgemm_best(K, M, N, reps, threads(), A.data(), B.data(), C.data());
    std::printf("%.9f %s\n", best, openblas_get_corename());
    return 0;
}

// Starts the peer (coretype: OPENBLAS_CORETYPE for it, or empty for OpenBLAS's own choice); false on failure.
bool run_peer(int64_t K, int64_t M, int64_t N, int reps, const std::string & coretype, double * sec, std::string * core) {
    std::string out;
    if (!bench_ggml::run_self({"BENCH_SGEMM_LARGE_PEER=" + std::to_string(K) + "," + std::to_string(M) + "," + std::to_string(N) +
                                   "," + std::to_string(reps),
                               coretype.empty() ? "OPENBLAS_CORETYPE" : "OPENBLAS_CORETYPE=" + coretype, "BENCH_SGEMM_LARGE_OWN"},
                              out))
        return false;
    char name[64] = {0};
    if (std::sscanf(out.c_str(), "%lf %63s", sec, name) != 2 || *sec <= 0) return false;
    *core = name;
    return true;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// The library's product (MUL_MAT of F32 weights [K, M] and activations [K, N]) on the benchmark's
// threads, with its first run as warm-up.
struct Own {
    Ctx c;
    std::unique_ptr<Runner> r;
    Own(int64_t K, int64_t M, int64_t N) : c((size_t)(K * M + K * N + M * N) * sizeof(float) + (64u << 20)) {
        ggml_tensor * a = ggml_new_tensor_2d(c.ctx, GGML_TYPE_F32, K, M);
        ggml_tensor * b = ggml_new_tensor_2d(c.ctx, GGML_TYPE_F32, K, N);
        fill((float *)a->data, (size_t)(K * M), 1);
        fill((float *)b->data, (size_t)(K * N), 2);
        r = std::make_unique<Runner>(c.ctx, ggml_mul_mat(c.ctx, a, b), threads());
        r->run();
    }
    double best_of(int reps) {
        double best = 1e30;
        for (int i = 0; i < reps; ++i) {
            const auto t0 = std::chrono::steady_clock::now();
            r->run();
            best = std::min(best, seconds_since(t0));
        }
        return best;
    }
};

double own_seconds(int64_t K, int64_t M, int64_t N, int reps) {
    if (!ggml_cpu_kernel_path_set(GGML_CPU_KERNEL_AVX512)) return -1;
    Own own(K, M, N);
    return own.best_of(reps);
}

// Ours on the AVX-512 path against the peer, each round ours best of 3, then the peer best of 3.
void pair(benchmark::State & st, const std::string & coretype) {
    const int64_t K = st.range(0), M = st.range(1), N = st.range(2);
    if (!ggml_cpu_kernel_path_set(GGML_CPU_KERNEL_AVX512)) {
        st.SkipWithError("no AVX-512 on this processor");
        return;
    }
    Own own(K, M, N);
    const double flop = 2.0 * (double)K * (double)M * (double)N;
    std::vector<double> ours, peer, ratio;
    std::string core;
    for (auto _ : st) {
        const double best = own.best_of(3);
        st.SetIterationTime(best);
        double ps = 0;
        if (!run_peer(K, M, N, 3, coretype, &ps, &core)) {
            st.SkipWithError("OpenBLAS peer process failed");
            break;
        }
        ours.push_back(flop / best * 1e-9);
        peer.push_back(flop / ps * 1e-9);
        ratio.push_back(ps / best);
    }
    ggml_cpu_kernel_path_set(ggml_cpu_kernel_path_detect());
    if (ours.empty()) return;
    st.counters["ours_GFLOP/s"] = median(ours);
    st.counters["peer_GFLOP/s"] = median(peer);
    st.counters["peer_time/ours"] = median(ratio);
    st.SetLabel(std::string(ggml_cpu_kernels()->name) + " vs OpenBLAS " + core);
}

void BM_f32_vs_openblas(benchmark::State & st) { pair(st, ""); }
void BM_f32_vs_openblas_skylakex(benchmark::State & st) { pair(st, "SKYLAKEX"); }

void shapes(benchmark::internal::Benchmark * b) {
    b->ArgNames({"K", "M", "N"});
    b->Args({4096, 4096, 4096});
    b->Args({320, 320, 8192});      // attention projection, 64 x 64 latent, batch 2
    b->Args({320, 2560, 8192});     // feed-forward in (GEGLU)
    b->Args({1280, 320, 8192});     // feed-forward out
    b->Args({2880, 320, 8192});     // 3x3 convolution 320 -> 320 (im2col), 64 x 64
    b->Args({5760, 640, 2048});     // 3x3 convolution 640 -> 640, 32 x 32
    b->Args({11520, 1280, 512});    // 3x3 convolution 1280 -> 1280, 16 x 16
    b->Iterations(5)->Unit(benchmark::kMillisecond)->UseManualTime();
}

}  // namespace

BENCHMARK(BM_f32_vs_openblas)->Apply(shapes);
BENCHMARK(BM_f32_vs_openblas_skylakex)->Apply(shapes);

int main(int argc, char ** argv) {
    if (const char * shape = std::getenv("BENCH_SGEMM_LARGE_PEER")) return peer_main(shape, false);
    if (const char * shape = std::getenv("BENCH_SGEMM_LARGE_OWN")) return peer_main(shape, true);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
