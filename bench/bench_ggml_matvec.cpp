// Matrix-vector products (1, 2, 4 and 8 activation rows) of F32, BF16, F16 and the quantised weight types
// on the CPU back end, beside OpenBLAS sgemv / sgemm on F32 weights of the same shape, run in a child
// process with its own OpenBLAS threads in the same session.
//
// A decode pass reads every weight once, so each engine row streams its weights from memory: the graph
// holds enough copies of the weight matrix (each its own product against the same activations) that
// together they exceed the last-level cache several times, and the time of one product is the graph's
// time over the copies. The F16 and BF16 rows of the same shape are the peers of the quantised rows in
// bytes per second.
//
// Counters: GFLOP/s and weight_GB/s, the bytes of weights read per second (the memory-bound figure).
// Threads: --threads T (before the benchmark flags) or BENCH_THREADS (default 8). MATVEC_COPIES=n sets the
// number of copies (1: the weights stay in the cache where they fit, as a single product run again).
// Rows are named matvec/<type>/M:<rows>/K:<columns>/N:<activation rows>, e.g.
//   bench_ggml_matvec --threads 7 --benchmark_filter='matvec/(F16|Q4_K)/M:11008/'
#include "ggml.h"
#include "ggml-cpu.h"

#include "bench_ggml_util.h"

#include <benchmark/benchmark.h>
#include <cblas.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using bench_ggml::Ctx;

int g_threads = 0;

int threads() {
    if (g_threads > 0) return g_threads;
    const char * e = std::getenv("BENCH_THREADS");
    return e ? std::atoi(e) : 8;
}

// The weight bytes one timed graph streams: several times the last-level cache.
constexpr double kStreamBytes = 256.0 * 1024 * 1024;

// Values of n elements (the first n of t) in t's type.
void fill_n(ggml_tensor * t, int64_t n, uint32_t seed) {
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
    } else if (t->type == GGML_TYPE_BF16) {
        ggml_fp32_to_bf16_row_ref(v.data(), (ggml_bf16_t *) t->data, n);
    } else if (ggml_get_type_traits(t->type)->from_float_ref) {
        // the fast reference quantiser: the search is not what is measured here
        ggml_get_type_traits(t->type)->from_float_ref(v.data(), t->data, n);
    } else {
        // no quantiser (NVFP4): random bytes, the values do not change the timing
        uint32_t s = seed;
        uint8_t * p = (uint8_t *) t->data;
        for (size_t i = 0; i < (size_t) n / (size_t) ggml_blck_size(t->type) * ggml_type_size(t->type); ++i) {
            s = s * 1664525u + 1013904223u;
            p[i] = (uint8_t) (s >> 24);
        }
    }
}

// Rows of t: the first 64 filled, the rest copies of them (the values do not change the timing, and
// the reference quantisers would take most of the run on matrices this size).
void fill(ggml_tensor * t, uint32_t seed) {
    const int64_t rows = ggml_nrows(t), first = rows < 64 ? rows : 64;
    fill_n(t, first * t->ne[0], seed);
    for (int64_t r = first; r < rows; r += first) {
        const int64_t n = rows - r < first ? rows - r : first;
        std::memcpy((char *) t->data + (size_t) r * t->nb[1], t->data, (size_t) n * t->nb[1]);
    }
}

void counters(benchmark::State & st, double flops, double weight_bytes, double seconds) {
    st.counters["GFLOP/s"] = flops * (double) st.iterations() / seconds * 1e-9;
    st.counters["weight_GB/s"] = weight_bytes * (double) st.iterations() / seconds * 1e-9;
}

// One product of weights [K, M] of `type` against N activation rows, timed per product over a graph of
// copies of the weights.
void BM_matvec(benchmark::State & st, ggml_type type, int64_t M, int64_t K, int64_t N) {
    const size_t wbytes = ggml_row_size(type, K) * (size_t) M;
    int copies = (int) (kStreamBytes / (double) wbytes) + 1;
    if (copies > 64) copies = 64;
    if (const char * e = std::getenv("MATVEC_COPIES")) copies = std::max(1, std::atoi(e));   // 1: weights stay in cache
    Ctx c(wbytes * (size_t) copies + (size_t) (K * N * 4) + (size_t) (M * N * 4) * (size_t) copies + (64u << 20));
    ggml_tensor * b = ggml_new_tensor_2d(c.ctx, GGML_TYPE_F32, K, N);
    fill(b, 2);
    ggml_cgraph * g = ggml_new_graph_custom(c.ctx, 2 * (size_t) copies + 8, false);
    const void * first = nullptr;
    for (int i = 0; i < copies; ++i) {
        ggml_tensor * a = ggml_new_tensor_2d(c.ctx, type, K, M);
        if (first) std::memcpy(a->data, first, wbytes);
        else fill(a, 1);
        first = a->data;
        ggml_build_forward_expand(g, ggml_mul_mat(c.ctx, a, b));
    }
    ggml_threadpool_params tp = ggml_threadpool_params_default(threads());
    ggml_threadpool * pool = ggml_threadpool_new(&tp);
    ggml_cplan plan = ggml_graph_plan(g, threads(), pool);
    std::vector<uint8_t> work(plan.work_size + 1);
    plan.work_data = work.data();
    ggml_graph_compute(g, &plan);
    double total = 0;
    for (auto _ : st) {
        const auto t0 = std::chrono::steady_clock::now();
        ggml_graph_compute(g, &plan);
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / copies;
        st.SetIterationTime(s);
        total += s;
    }
    ggml_threadpool_free(pool);
    counters(st, 2.0 * (double) (K * M * N), (double) wbytes, total);
    st.SetLabel(std::string(ggml_type_name(type)) + " x" + std::to_string(copies));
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

void BM_matvec_openblas_peer(benchmark::State & st, int64_t M, int64_t K, int64_t N) {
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

std::string shape_name(int64_t M, int64_t K, int64_t N) {
    return "/M:" + std::to_string(M) + "/K:" + std::to_string(K) + "/N:" + std::to_string(N);
}

void register_rows() {
    const ggml_type types[] = {GGML_TYPE_F32,  GGML_TYPE_F16,  GGML_TYPE_BF16, GGML_TYPE_Q8_0, GGML_TYPE_Q4_0,
                               GGML_TYPE_Q4_1, GGML_TYPE_Q5_0, GGML_TYPE_Q5_1, GGML_TYPE_Q4_K, GGML_TYPE_Q5_K,
                               GGML_TYPE_Q6_K, GGML_TYPE_Q2_K, GGML_TYPE_Q3_K, GGML_TYPE_IQ4_NL, GGML_TYPE_IQ4_XS,
                               GGML_TYPE_MXFP4, GGML_TYPE_NVFP4, GGML_TYPE_Q2_0, GGML_TYPE_Q1_0};
    const int64_t shapes[][2] = {{4096, 4096}, {11008, 4096}, {4096, 11008}};   // {M, K}
    for (const auto & s : shapes) {
        for (int64_t N : {1, 8}) {
            benchmark::RegisterBenchmark(("openblas" + shape_name(s[0], s[1], N)).c_str(), BM_matvec_openblas_peer, s[0], s[1], N)
                ->Iterations(3)->UseManualTime()->Unit(benchmark::kMicrosecond);
        }
    }
    for (const auto & s : shapes) {
        for (int64_t N : {1, 2, 4, 8}) {
            for (ggml_type t : types) {
                benchmark::RegisterBenchmark(("matvec/" + std::string(ggml_type_name(t)) + shape_name(s[0], s[1], N)).c_str(), BM_matvec,
                                             t, s[0], s[1], N)
                    ->UseManualTime()->Unit(benchmark::kMicrosecond);
            }
        }
    }
}

}  // namespace

int main(int argc, char ** argv) {
    // --threads T, taken out before the benchmark library reads its flags
    std::vector<char *> args;
    for (int i = 0; i < argc; ++i) {
        if (i + 1 < argc && !std::strcmp(argv[i], "--threads")) {
            g_threads = std::atoi(argv[++i]);
            continue;
        }
        args.push_back(argv[i]);
    }
    int n = (int) args.size();
    register_rows();
    benchmark::Initialize(&n, args.data());
    if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
