// Matrix-vector products (one and eight activation rows) of F32, BF16, F16, Q8_0, Q4_0 and Q4_K weights on the CPU
// back end, beside OpenBLAS sgemv / sgemm on F32 weights of the same shape, run in a child process
// with its own OpenBLAS threads in the same session. Threads: BENCH_THREADS (default 8).
// Counters: GFLOP/s and weight_GB/s, the bytes of weights read per second (the memory-bound figure).
#include "ggml.h"
#include "ggml-cpu.h"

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

int threads() {
    const char * e = std::getenv("BENCH_THREADS");
    return e ? std::atoi(e) : 8;
}

void fill(ggml_tensor * t, uint32_t seed) {
    const int64_t n = ggml_nelements(t);
    std::vector<float> v((size_t) n);
    uint32_t s = seed;
    for (auto & x : v) {
        s = s * 1664525u + 1013904223u;
        x = (float) ((double) (s >> 8) / 8388608.0 - 1.0) * 0.5f;
    }
    if (t->type == GGML_TYPE_F32) {
        std::memcpy(t->data, v.data(), (size_t) n * 4);
    } else if (t->type == GGML_TYPE_F16) {
        ggml_fp32_to_fp16_row(v.data(), (ggml_fp16_t *) t->data, n);
    } else {
        // the fast reference quantiser: the search is not what is measured here
        ggml_get_type_traits(t->type)->from_float_ref(v.data(), t->data, n);
    }
}

void counters(benchmark::State & st, double flops, double weight_bytes, double seconds) {
    st.counters["GFLOP/s"] = flops * (double) st.iterations() / seconds * 1e-9;
    st.counters["weight_GB/s"] = weight_bytes * (double) st.iterations() / seconds * 1e-9;
}

// range(0): weight type, range(1): weight rows M, range(2): activation rows N; K = 4096
void BM_matvec(benchmark::State & st) {
    const ggml_type type = (ggml_type) st.range(0);
    const int64_t K = 4096, M = st.range(1), N = st.range(2);
    Ctx c((size_t) (K * M * 4 + K * N * 4 + M * N * 4) + (64u << 20));
    ggml_tensor * a = ggml_new_tensor_2d(c.ctx, type, K, M);
    ggml_tensor * b = ggml_new_tensor_2d(c.ctx, GGML_TYPE_F32, K, N);
    fill(a, 1);
    fill(b, 2);
    Runner r(c.ctx, ggml_mul_mat(c.ctx, a, b), threads());
    r.run();
    double total = 0;
    for (auto _ : st) {
        const auto t0 = std::chrono::steady_clock::now();
        r.run();
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        st.SetIterationTime(s);
        total += s;
    }
    counters(st, 2.0 * (double) (K * M * N), (double) ggml_nbytes(a), total);
    st.SetLabel(ggml_type_name(type));
}

// OpenBLAS on F32 weights [M, K] in a child process: sgemv for one row, sgemm for more; the child
// times `reps` calls after a warm-up and sends back the seconds per call.
double openblas_in_child(int64_t K, int64_t M, int64_t N, int reps) {
    int fd[2];
    if (pipe(fd) != 0) return -1.0;
    const pid_t pid = fork();
    if (pid == 0) {
        close(fd[0]);
        std::vector<float> A((size_t) (M * K)), B((size_t) (N * K)), C((size_t) (M * N));
        for (size_t i = 0; i < A.size(); ++i) A[i] = (float) (i % 7) * 0.1f;
        for (size_t i = 0; i < B.size(); ++i) B[i] = (float) (i % 5) * 0.1f;
        openblas_set_num_threads(threads());
        auto call = [&] {
            if (N == 1) {
                cblas_sgemv(CblasRowMajor, CblasNoTrans, (int) M, (int) K, 1.0f, A.data(), (int) K, B.data(), 1, 0.0f, C.data(), 1);
            } else {
                cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, (int) N, (int) M, (int) K, 1.0f, B.data(), (int) K, A.data(),
                            (int) K, 0.0f, C.data(), (int) M);
            }
        };
        call();
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < reps; ++i) call();
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / reps;
        const ssize_t w = write(fd[1], &s, sizeof(s));
        _exit(w == (ssize_t) sizeof(s) ? 0 : 1);
    }
    close(fd[1]);
    double s = -1.0;
    if (pid < 0 || read(fd[0], &s, sizeof(s)) != (ssize_t) sizeof(s)) s = -1.0;
    close(fd[0]);
    if (pid > 0) waitpid(pid, nullptr, 0);
    return s;
}

// range(0): weight rows M, range(1): activation rows N
void BM_matvec_openblas_peer(benchmark::State & st) {
    const int64_t K = 4096, M = st.range(0), N = st.range(1);
    double total = 0;
    for (auto _ : st) {
        const double s = openblas_in_child(K, M, N, 200);
        if (s <= 0) {
            st.SkipWithError("peer failed");
            return;
        }
        st.SetIterationTime(s);
        total += s;
    }
    counters(st, 2.0 * (double) (K * M * N), 4.0 * (double) (K * M), total);
    st.SetLabel(N == 1 ? "sgemv f32" : "sgemm f32");
}

}  // namespace

BENCHMARK(BM_matvec_openblas_peer)->ArgNames({"M", "N"})
    ->Args({4096, 1})->Args({11008, 1})->Args({4096, 8})->Args({11008, 8})
    ->Iterations(3)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_matvec)->ArgNames({"type", "M", "N"})
    ->Args({GGML_TYPE_F32, 4096, 1})->Args({GGML_TYPE_BF16, 4096, 1})->Args({GGML_TYPE_F32, 11008, 1})
    ->Args({GGML_TYPE_F16, 4096, 1})->Args({GGML_TYPE_Q8_0, 4096, 1})->Args({GGML_TYPE_Q4_0, 4096, 1})
    ->Args({GGML_TYPE_F16, 11008, 1})->Args({GGML_TYPE_Q8_0, 11008, 1})->Args({GGML_TYPE_Q4_0, 11008, 1})
    ->Args({GGML_TYPE_F16, 4096, 8})->Args({GGML_TYPE_Q8_0, 4096, 8})->Args({GGML_TYPE_Q4_0, 4096, 8})
    ->Args({GGML_TYPE_F16, 11008, 8})->Args({GGML_TYPE_Q8_0, 11008, 8})->Args({GGML_TYPE_Q4_0, 11008, 8})
    ->Args({GGML_TYPE_Q4_K, 4096, 1})->Args({GGML_TYPE_Q4_K, 11008, 1})->Args({GGML_TYPE_Q4_K, 4096, 8})
    ->Args({GGML_TYPE_Q4_K, 11008, 8})
    ->UseManualTime()->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
