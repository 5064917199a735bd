// Heavy tensor operations on the CPU back end, side by side with their yardsticks in one run and with
// one thread count (BENCH_THREADS, default 4): OpenBLAS sgemm called directly (in this process, and
// in a process of its own with its own threads), a streaming sum for the memory bandwidth, the plain
// attention route next to flash attention. OPENBLAS_CORETYPE picks OpenBLAS's kernels (its own
// choice on processors it does not know, e.g. Haswell on Zen 5 in 0.3.21); the label names them. The large products run on each kernel path the processor
// has of AVX2 (large products through OpenBLAS) and AVX-512 (the library's own large product); a
// path the processor lacks is reported as skipped.
#include "ggml.h"
#include "ggml-cpu.h"

#include "../ggml/src/ggml-cpu/kernels.h"

#include "bench_ggml_util.h"
#include "openblas_peer.h"

#include <benchmark/benchmark.h>
#include <cblas.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using bench_ggml::Ctx;
using bench_ggml::Runner;
using bench_ggml::threads;

void fill(ggml_tensor * t, uint32_t seed) {
    const int64_t n = ggml_nelements(t);
    std::vector<float> v((size_t)n);
    uint32_t s = seed;
    for (auto & x : v) { s = s * 1664525u + 1013904223u; x = (float)((double)(s >> 8) / 8388608.0 - 1.0) * 0.5f; }
    if (t->type == GGML_TYPE_F32) std::memcpy(t->data, v.data(), (size_t)n * 4);
    else if (t->type == GGML_TYPE_F16) ggml_fp32_to_fp16_row(v.data(), (ggml_fp16_t *)t->data, n);
    else if (t->type == GGML_TYPE_BF16) ggml_fp32_to_bf16_row_ref(v.data(), (ggml_bf16_t *)t->data, n);
    else ggml_quantize_chunk(t->type, v.data(), t->data, 0, n / t->ne[0], t->ne[0], nullptr);
}

double gflop(double flops, benchmark::State & st) { return flops * (double)st.iterations(); }

// ---------------------------------------------------------------- products
void BM_sgemm_openblas(benchmark::State & st) {
    const int n = (int)st.range(0);
    std::vector<float> A((size_t)n * n), B((size_t)n * n), C((size_t)n * n);
    for (size_t i = 0; i < A.size(); ++i) { A[i] = (float)(i % 7) * 0.1f; B[i] = (float)(i % 5) * 0.1f; }
    openblas_set_num_threads(threads());
    for (auto _ : st) {
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, n, n, n, 1.0f, B.data(), n, A.data(), n, 0.0f, C.data(), n);
        benchmark::DoNotOptimize(C.data());
    }
    openblas_set_num_threads(1);
    st.counters["GFLOP/s"] = benchmark::Counter(gflop(2.0 * n * n * n, st), benchmark::Counter::kIsRate, benchmark::Counter::kIs1000);
}

// sgemm n^3 in a process of its own (this program started again with BENCH_SGEMM_PEER set), OpenBLAS
// with the benchmark's thread count there: seconds per product, the best of `reps` after one warm-up.
double sgemm_peer_run(int n, int reps) {
    std::vector<float> A((size_t)n * n), B((size_t)n * n), C((size_t)n * n);
    for (size_t i = 0; i < A.size(); ++i) { A[i] = (float)(i % 7) * 0.1f; B[i] = (float)(i % 5) * 0.1f; }
    return bench_ggml::openblas_sgemm_best(n, n, n, reps, threads(), A.data(), B.data(), C.data());
}

// Starts the peer process and reads its seconds per product (negative on failure) and its kernels.
double sgemm_peer(int n, int reps, std::string & core) {
    std::string out;
    if (!bench_ggml::run_self({"BENCH_SGEMM_PEER=" + std::to_string(n) + "," + std::to_string(reps)}, out)) return -1;
    const size_t space = out.find(' ');
    core = space == std::string::npos ? "" : out.substr(space + 1, out.find_first_of("\r\n", space) - space - 1);
    return std::atof(out.c_str());
}

void BM_sgemm_openblas_own_process(benchmark::State & st) {
    const int n = (int)st.range(0);
    double sec = 0;
    std::string core;
    for (auto _ : st) {
        sec = sgemm_peer(n, 3, core);
        if (sec <= 0) {
            st.SkipWithError("sgemm peer process failed");
            return;
        }
        st.SetIterationTime(sec);
    }
    st.counters["GFLOP/s"] = 2.0 * n * n * n / sec * 1e-9;
    st.SetLabel("OpenBLAS " + core + " kernels");
}

// Forces a kernel path for one benchmark (false, the benchmark skipped, when the processor lacks it);
// the detected path comes back when it ends.
struct ForcedPath {
    bool ok;
    ForcedPath(benchmark::State & st, int path) {
        ok = ggml_cpu_kernel_path_set((ggml_cpu_kernel_path)path);
        if (!ok) st.SkipWithError(path == GGML_CPU_KERNEL_AVX512 ? "no AVX-512 on this processor" : "kernel path not available");
        else st.SetLabel(ggml_cpu_kernels()->name + std::string(ggml_cpu_kernels()->gemm_f32_large ? " (own large product)" : " (large products: OpenBLAS)"));
    }
    ~ForcedPath() { ggml_cpu_kernel_path_set(ggml_cpu_kernel_path_detect()); }
};

// weights [K, M] of `type` times F32 activations [K, N]
void mul_mat(benchmark::State & st, ggml_type type, int64_t K, int64_t M, int64_t N) {
    Ctx c((size_t)(K * M * 4 + K * N * 4 + M * N * 4) + (64u << 20));
    ggml_tensor * a = ggml_new_tensor_2d(c.ctx, type, K, M);
    ggml_tensor * b = ggml_new_tensor_2d(c.ctx, GGML_TYPE_F32, K, N);
    fill(a, 1);
    fill(b, 2);
    Runner r(c.ctx, ggml_mul_mat(c.ctx, a, b), threads());
    for (auto _ : st) r.run();
    st.counters["GFLOP/s"] = benchmark::Counter(gflop(2.0 * K * M * N, st), benchmark::Counter::kIsRate, benchmark::Counter::kIs1000);
    st.counters["weight_GB/s"] = benchmark::Counter((double)ggml_nbytes(a) * (double)st.iterations(), benchmark::Counter::kIsRate,
                                                    benchmark::Counter::kIs1000);
}

void BM_mul_mat_f32(benchmark::State & st) {
    ForcedPath fp(st, (int)st.range(1));
    if (fp.ok) mul_mat(st, GGML_TYPE_F32, st.range(0), st.range(0), st.range(0));
}
void BM_mul_mat_w(benchmark::State & st) {
    ForcedPath fp(st, (int)st.range(2));
    if (fp.ok) mul_mat(st, (ggml_type)st.range(0), 4096, 4096, st.range(1));
}
void BM_matvec(benchmark::State & st) { mul_mat(st, (ggml_type)st.range(0), 4096, st.range(1), st.range(2)); }
// F32 products of the widths the drawing networks use (K = M), few to many activation columns
void BM_mul_mat_width(benchmark::State & st) { mul_mat(st, GGML_TYPE_F32, st.range(0), st.range(0), st.range(1)); }

// streaming sum over 256 MiB split over the threads: the read bandwidth yardstick
void BM_stream_sum(benchmark::State & st) {
    const size_t n = (256u << 20) / sizeof(float);
    std::vector<float> v(n, 1.0f);
    const int nt = threads();
    std::vector<double> part((size_t)nt * 8);
    for (auto _ : st) {
        std::vector<std::thread> th;
        for (int t = 0; t < nt; ++t) {
            th.emplace_back([&, t] {
                const size_t b = n * t / nt, e = n * (t + 1) / nt;
                float acc[16] = {0};
                for (size_t i = b; i + 16 <= e; i += 16)
                    for (int j = 0; j < 16; ++j) acc[j] += v[i + j];
                double s = 0;
                for (float a : acc) s += a;
                part[(size_t)t * 8] = s;
            });
        }
        for (auto & x : th) x.join();
        benchmark::DoNotOptimize(part.data());
    }
    st.counters["GB/s"] = benchmark::Counter((double)(n * 4) * (double)st.iterations(), benchmark::Counter::kIsRate,
                                             benchmark::Counter::kIs1000);
}

// 2-D convolution, kernel of the first argument's type (F16 or BF16), then input channels, output
// channels, input side, kernel side, stride and batch (the UNet's shapes of a 64x64 latent in classifier-free
// guidance): im2col + product and direct, with the work buffer and the unfolded matrix
void conv(benchmark::State & st, bool direct) {
    const int64_t ci = st.range(1), co = st.range(2), side = st.range(3), k = st.range(4), s = st.range(5), n = st.range(6);
    const int p = (int)(k / 2);
    Ctx c(1600u << 20);
    ggml_tensor * w = ggml_new_tensor_4d(c.ctx, (ggml_type)st.range(0), k, k, ci, co);
    ggml_tensor * x = ggml_new_tensor_4d(c.ctx, GGML_TYPE_F32, side, side, ci, n);
    fill(w, 3);
    fill(x, 4);
    ggml_tensor * y = direct ? ggml_conv_2d_direct(c.ctx, w, x, s, s, p, p, 1, 1) : ggml_conv_2d(c.ctx, w, x, s, s, p, p, 1, 1);
    Runner r(c.ctx, y, threads());
    for (auto _ : st) r.run();
    const double out = (double)y->ne[0] * (double)y->ne[1] * (double)n;
    st.counters["GFLOP/s"] = benchmark::Counter(gflop(2.0 * out * (double)(ci * co * k * k), st), benchmark::Counter::kIsRate,
                                                benchmark::Counter::kIs1000);
    st.counters["work_MiB"] = (double)r.plan.work_size / (1 << 20);
    size_t inter = 0;
    for (int i = 0; i < ggml_graph_n_nodes(r.g); ++i) {
        if (ggml_graph_node(r.g, i)->op == GGML_OP_IM2COL) inter += ggml_nbytes(ggml_graph_node(r.g, i));
    }
    st.counters["im2col_MiB"] = (double)inter / (1 << 20);
}
void BM_conv_im2col(benchmark::State & st) { conv(st, false); }
void BM_conv_direct(benchmark::State & st) { conv(st, true); }

// The UNet's convolution shapes: {input channels, output channels, input side, kernel, stride}.
void unet_conv_shapes(benchmark::internal::Benchmark * b) {
    const int64_t shapes[][5] = {
        {4, 320, 64, 3, 1},     {320, 320, 64, 3, 1},   {320, 320, 64, 3, 2},  {320, 640, 32, 3, 1},
        {640, 640, 32, 3, 1},   {1280, 1280, 16, 3, 1}, {1280, 1280, 8, 3, 1}, {2560, 1280, 8, 3, 1},
        {1920, 640, 32, 3, 1},  {960, 320, 64, 3, 1},   {320, 4, 64, 3, 1},    {320, 320, 64, 1, 1},
        {1280, 1280, 16, 1, 1}, {2560, 1280, 8, 1, 1},  {960, 320, 64, 1, 1},
    };
    for (ggml_type t : {GGML_TYPE_F16, GGML_TYPE_BF16}) {
        for (const auto & sh : shapes) b->Args({t, sh[0], sh[1], sh[2], sh[3], sh[4], 2});
    }
}

// The KL decoder's 3x3 convolutions (C -> C channels on S x S) on the direct route; the arguments
// are C, S and the kernel's type (F16 or BF16).
void BM_conv3x3_decoder(benchmark::State & st) {
    const int64_t C = st.range(0), S = st.range(1);
    Ctx c((size_t)(2 * S * S * C * 4 + C * C * 9 * 2) + (64u << 20));
    ggml_tensor * w = ggml_new_tensor_4d(c.ctx, (ggml_type)st.range(2), 3, 3, C, C);
    ggml_tensor * x = ggml_new_tensor_4d(c.ctx, GGML_TYPE_F32, S, S, C, 1);
    fill(w, 3);
    fill(x, 4);
    Runner r(c.ctx, ggml_conv_2d_direct(c.ctx, w, x, 1, 1, 1, 1, 1, 1), threads());
    for (auto _ : st) r.run();
    st.counters["GFLOP/s"] = benchmark::Counter(gflop(2.0 * (double)(S * S * C * C * 9), st), benchmark::Counter::kIsRate,
                                                benchmark::Counter::kIs1000);
}

// attention 4096 x 4096, 8 heads of 40, K and V of the type in the argument (F16 or BF16)
void attention(benchmark::State & st, bool flash) {
    const int64_t L = 4096, D = 40, H = 8;
    const ggml_type kv = (ggml_type)st.range(0);
    Ctx c(1200u << 20);
    ggml_tensor * q = ggml_new_tensor_4d(c.ctx, GGML_TYPE_F32, D, L, H, 1);
    ggml_tensor * k = ggml_new_tensor_4d(c.ctx, kv, D, L, H, 1);
    ggml_tensor * v = ggml_new_tensor_4d(c.ctx, kv, D, L, H, 1);
    fill(q, 5);
    fill(k, 6);
    fill(v, 7);
    const float scale = 0.158f;
    ggml_tensor * out;
    size_t inter = 0;
    if (flash) {
        out = ggml_flash_attn_ext(c.ctx, q, k, v, nullptr, scale, 0.0f, 0.0f);
    } else {
        ggml_tensor * kq = ggml_mul_mat(c.ctx, k, q);
        kq = ggml_soft_max_ext(c.ctx, kq, nullptr, scale, 0.0f);
        ggml_tensor * vt = ggml_cont(c.ctx, ggml_transpose(c.ctx, v));
        out = ggml_cont(c.ctx, ggml_permute(c.ctx, ggml_mul_mat(c.ctx, vt, kq), 0, 2, 1, 3));
        inter = 2 * ggml_nbytes(kq) + ggml_nbytes(vt);
    }
    Runner r(c.ctx, out, threads());
    for (auto _ : st) r.run();
    st.counters["GFLOP/s"] = benchmark::Counter(gflop(4.0 * L * L * D * H, st), benchmark::Counter::kIsRate, benchmark::Counter::kIs1000);
    st.counters["work_MiB"] = (double)r.plan.work_size / (1 << 20);
    st.counters["intermediate_MiB"] = (double)(inter + ggml_nbytes(out)) / (1 << 20);
}
void BM_attention_flash(benchmark::State & st) { attention(st, true); }
void BM_attention_plain(benchmark::State & st) { attention(st, false); }

// bandwidth-bound ops on 64 MiB F32 tensors (bytes read + written per run)
void bw_op(benchmark::State & st, int which) {
    Ctx c(200u << 20);
    ggml_tensor * x = ggml_new_tensor_4d(c.ctx, GGML_TYPE_F32, 64, 64, 320, 8);   // 64 MiB
    fill(x, 8);
    ggml_tensor * y;
    switch (which) {
        case 0: y = ggml_group_norm(c.ctx, x, 32, 1e-6f); break;
        case 1: y = ggml_soft_max_ext(c.ctx, ggml_reshape_2d(c.ctx, x, 4096, ggml_nelements(x) / 4096), nullptr, 0.125f, 0.0f); break;
        case 2: y = ggml_rms_norm(c.ctx, ggml_reshape_2d(c.ctx, x, 4096, ggml_nelements(x) / 4096), 1e-6f); break;
        default: y = ggml_norm(c.ctx, ggml_reshape_2d(c.ctx, x, 4096, ggml_nelements(x) / 4096), 1e-5f); break;
    }
    Runner r(c.ctx, y, threads());
    for (auto _ : st) r.run();
    st.counters["GB/s"] = benchmark::Counter(2.0 * (double)ggml_nbytes(x) * (double)st.iterations(), benchmark::Counter::kIsRate,
                                             benchmark::Counter::kIs1000);
}
void BM_group_norm_64MiB(benchmark::State & st) { bw_op(st, 0); }
void BM_soft_max_64MiB(benchmark::State & st) { bw_op(st, 1); }
void BM_rms_norm_64MiB(benchmark::State & st) { bw_op(st, 2); }
void BM_norm_64MiB(benchmark::State & st) { bw_op(st, 3); }

}  // namespace

BENCHMARK(BM_stream_sum)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_sgemm_openblas)->Arg(4096)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_sgemm_openblas_own_process)->Arg(4096)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_mul_mat_f32)
    ->Args({4096, GGML_CPU_KERNEL_AVX2})->Args({4096, GGML_CPU_KERNEL_AVX512})
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_mul_mat_w)
    ->ArgsProduct({{GGML_TYPE_F16, GGML_TYPE_BF16, GGML_TYPE_Q8_0, GGML_TYPE_Q4_0, GGML_TYPE_Q4_K}, {512},
                   {GGML_CPU_KERNEL_AVX2, GGML_CPU_KERNEL_AVX512}})
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_matvec)
    ->Args({GGML_TYPE_F16, 4096, 1})->Args({GGML_TYPE_Q8_0, 4096, 1})->Args({GGML_TYPE_Q4_0, 4096, 1})
    ->Args({GGML_TYPE_F16, 11008, 1})->Args({GGML_TYPE_Q8_0, 11008, 1})->Args({GGML_TYPE_Q4_0, 11008, 1})
    ->Args({GGML_TYPE_F16, 4096, 4})->Args({GGML_TYPE_Q8_0, 4096, 4})->Args({GGML_TYPE_Q4_0, 4096, 4})
    ->Args({GGML_TYPE_F16, 4096, 8})->Args({GGML_TYPE_Q8_0, 4096, 8})->Args({GGML_TYPE_Q4_0, 4096, 8})
    ->Args({GGML_TYPE_F16, 11008, 8})->Args({GGML_TYPE_Q8_0, 11008, 8})->Args({GGML_TYPE_Q4_0, 11008, 8})
    ->Args({GGML_TYPE_Q4_K, 11008, 1})->Args({GGML_TYPE_Q4_K, 11008, 8})
    ->Args({GGML_TYPE_Q4_1, 4096, 1})->Args({GGML_TYPE_Q4_1, 4096, 8})
    ->Args({GGML_TYPE_BF16, 4096, 1})->Args({GGML_TYPE_BF16, 4096, 8})
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_mul_mat_width)
    ->Args({320, 77})->Args({768, 77})->Args({1280, 77})->Args({320, 1024})->Args({640, 256})->Args({640, 4096})
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_conv_im2col)->Apply(unet_conv_shapes)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_conv_direct)->Apply(unet_conv_shapes)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_conv3x3_decoder)
    ->ArgsProduct({{128}, {512}, {GGML_TYPE_F16, GGML_TYPE_BF16}})
    ->ArgsProduct({{256}, {256}, {GGML_TYPE_F16, GGML_TYPE_BF16}})
    ->ArgsProduct({{512}, {128, 64}, {GGML_TYPE_F16, GGML_TYPE_BF16}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_attention_flash)->Arg(GGML_TYPE_F16)->Arg(GGML_TYPE_BF16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_attention_plain)->Arg(GGML_TYPE_F16)->Arg(GGML_TYPE_BF16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_group_norm_64MiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_soft_max_64MiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_rms_norm_64MiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_norm_64MiB)->Unit(benchmark::kMillisecond)->UseRealTime();
int main(int argc, char ** argv) {
    // the OpenBLAS peer: one product size, its best time on stdout
    if (const char * peer = std::getenv("BENCH_SGEMM_PEER")) {
        int n = 0, reps = 0;
        if (std::sscanf(peer, "%d,%d", &n, &reps) != 2 || n <= 0 || n > 16384 || reps <= 0 || reps > 100) return 2;
        const double sec = sgemm_peer_run(n, reps);
        std::printf("%.9f %s\n", sec, openblas_get_corename());
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
