// Graph scheduling costs and the OpenBLAS route's work split, with their yardsticks in the same run
// (BENCH_THREADS threads, default 4):
//   - per-node overhead of a 2,000-node graph of views, and of 2,000 nodes half views and half tiny
//     operations, under the former schedule (two barriers around every node) and the current one;
//   - products at the common widths 320/640/1280 (weights [w, w], 4096 activation rows) and F32 4096^3
//     beside OpenBLAS sgemm of the same shape run in a child process with its own threads.
#include "ggml.h"
#include "ggml-cpu.h"

#include "../ggml/src/ggml-cpu/kernels.h"
#include "bench_ggml_util.h"

#include <benchmark/benchmark.h>
#include <cblas.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using bench_ggml::Ctx;
using bench_ggml::Runner;
using bench_ggml::threads;

constexpr int kNodes = 2000;

void fill(ggml_tensor * t, uint32_t seed) {
    const int64_t n = ggml_nelements(t);
    std::vector<float> v((size_t)n);
    uint32_t s = seed;
    for (auto & x : v) { s = s * 1664525u + 1013904223u; x = (float)((double)(s >> 8) / 8388608.0 - 1.0) * 0.5f; }
    if (t->type == GGML_TYPE_F32) std::memcpy(t->data, v.data(), (size_t)n * 4);
    else if (t->type == GGML_TYPE_F16) ggml_fp32_to_fp16_row(v.data(), (ggml_fp16_t *)t->data, n);
    else ggml_quantize_chunk(t->type, v.data(), t->data, 0, n / t->ne[0], t->ne[0], nullptr);
}

// range(0): 1 = former schedule (two barriers per node), 0 = current; range(1): tiny operations
// between the views (0: views only)
void BM_graph_nodes(benchmark::State & st) {
    const bool two = st.range(0) != 0, ops = st.range(1) != 0;
    Ctx c(64u << 20);
    ggml_tensor * x = ggml_new_tensor_2d(c.ctx, GGML_TYPE_F32, 8, 8);
    fill(x, 1);
    ggml_tensor * cur = x;
    for (int i = 0; i < kNodes; ++i) {
        if (ops && i % 2) {
            cur = ggml_scale(c.ctx, cur, 1.0f);
        } else {
            switch (i % 4) {
                case 0: cur = ggml_reshape_2d(c.ctx, cur, 16, 4); break;
                case 1: cur = ggml_view_2d(c.ctx, cur, 16, 4, cur->nb[1], 0); break;
                case 2: cur = ggml_reshape_2d(c.ctx, cur, 8, 8); break;
                default: cur = ggml_view_1d(c.ctx, cur, 64, 0); break;
            }
        }
    }
    Runner r(c.ctx, cur, threads());
    if (ggml_graph_n_nodes(r.g) < kNodes) st.SkipWithError("graph shorter than expected");
    ggml_cpu_set_two_barriers_per_node(two);
    for (auto _ : st) r.run();
    ggml_cpu_set_two_barriers_per_node(false);
    st.counters["ns/node"] = benchmark::Counter((double)kNodes * (double)st.iterations() * 1e-9,
                                                benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    st.counters["threads"] = threads();
}

double flops_of(int64_t K, int64_t M, int64_t N) { return 2.0 * (double)K * (double)M * (double)N; }

// weights [K, M] of `type` times F32 activations [K, N] through our CPU back end
void mul_mat(benchmark::State & st, ggml_type type, int64_t K, int64_t M, int64_t N) {
    Ctx c((size_t)(K * M * 4 + K * N * 4 + M * N * 4) + (64u << 20));
    ggml_tensor * a = ggml_new_tensor_2d(c.ctx, type, K, M);
    ggml_tensor * b = ggml_new_tensor_2d(c.ctx, GGML_TYPE_F32, K, N);
    fill(a, 1);
    fill(b, 2);
    Runner r(c.ctx, ggml_mul_mat(c.ctx, a, b), threads());
    r.run();
    for (auto _ : st) r.run();
    st.counters["GFLOP/s"] = benchmark::Counter(flops_of(K, M, N) * (double)st.iterations(), benchmark::Counter::kIsRate,
                                                benchmark::Counter::kIs1000);
}

// OpenBLAS sgemm of the same shape in a child process with threads() OpenBLAS threads; the child
// times `reps` calls after a warm-up and sends back the seconds per call.
double sgemm_in_child(int64_t K, int64_t M, int64_t N, int reps) {
    int fd[2];
    if (pipe(fd) != 0) return -1.0;
    const pid_t pid = fork();
    if (pid == 0) {
        close(fd[0]);
        std::vector<float> A((size_t)(M * K)), B((size_t)(N * K)), C((size_t)(M * N));
        for (size_t i = 0; i < A.size(); ++i) A[i] = (float)(i % 7) * 0.1f;
        for (size_t i = 0; i < B.size(); ++i) B[i] = (float)(i % 5) * 0.1f;
        openblas_set_num_threads(threads());
        auto call = [&] {
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, (int)N, (int)M, (int)K, 1.0f, B.data(), (int)K, A.data(),
                        (int)K, 0.0f, C.data(), (int)M);
        };
        call();
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < reps; ++i) call();
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / reps;
        const ssize_t w = write(fd[1], &s, sizeof(s));
        _exit(w == (ssize_t)sizeof(s) ? 0 : 1);
    }
    close(fd[1]);
    double s = -1.0;
    if (pid < 0 || read(fd[0], &s, sizeof(s)) != (ssize_t)sizeof(s)) s = -1.0;
    close(fd[0]);
    if (pid > 0) waitpid(pid, nullptr, 0);
    return s;
}

void sgemm_peer(benchmark::State & st, int64_t K, int64_t M, int64_t N) {
    double total = 0.0;
    for (auto _ : st) {
        const double s = sgemm_in_child(K, M, N, 10);
        if (s <= 0) {
            st.SkipWithError("peer failed");
            return;
        }
        st.SetIterationTime(s);
        total += s;
    }
    st.counters["GFLOP/s"] = flops_of(K, M, N) * (double)st.iterations() / total * 1e-9;
}

// range(0): width w (K = M = w, N = 4096 activation rows); range(1): weight type
void BM_width(benchmark::State & st) {
    mul_mat(st, (ggml_type)st.range(1), st.range(0), st.range(0), 4096);
}
void BM_width_openblas_peer(benchmark::State & st) { sgemm_peer(st, st.range(0), st.range(0), 4096); }
void BM_f32_cube(benchmark::State & st) { mul_mat(st, GGML_TYPE_F32, st.range(0), st.range(0), st.range(0)); }
void BM_f32_cube_openblas_peer(benchmark::State & st) { sgemm_peer(st, st.range(0), st.range(0), st.range(0)); }

BENCHMARK(BM_graph_nodes)->ArgNames({"two_barriers", "ops"})
    ->Args({1, 0})->Args({0, 0})->Args({1, 1})->Args({0, 1})->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_width_openblas_peer)->Arg(320)->Arg(640)->Arg(1280)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_width)->ArgNames({"w", "type"})
    ->Args({320, GGML_TYPE_F32})->Args({640, GGML_TYPE_F32})->Args({1280, GGML_TYPE_F32})
    ->Args({320, GGML_TYPE_F16})->Args({640, GGML_TYPE_F16})->Args({1280, GGML_TYPE_F16})
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_f32_cube_openblas_peer)->Arg(4096)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_f32_cube)->Arg(4096)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
