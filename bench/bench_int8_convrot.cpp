// Int8 tensorwise product with group rotation against the F32 product of the same shape, on the
// CPU back end with BENCH_THREADS threads (default 4). Arguments: K (= N), activation rows,
// group size, dot kernel (0 best available, 1 portable). Also the quantiser alone.
#include "ggml.h"
#include "ggml-cpu.h"

#include "../ggml/src/ggml-cpu/ops-int8.h"

#include "bench_ggml_util.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using bench_ggml::Ctx;
using bench_ggml::Runner;
using bench_ggml::threads;

// The generator wraps modulo 2^32. Its upper 24 bits, divided by 2^23 and lowered by 1, give
// values in [-1, 1) that a float holds exactly. Seed 1 first gives s = 1015568748, s >> 8 =
// 3967065 and d[0] of about -0.527.
void fill_f32(ggml_tensor * t, uint32_t seed) {
    float * d = (float *) t->data;
    uint32_t s = seed;
    for (int64_t i = 0; i < ggml_nelements(t); i++) {
        s = s * 1664525u + 1013904223u;
        d[i] = (float) ((double) (s >> 8) / 8388608.0 - 1.0);
    }
}

// The remainder 0..254 less 127 gives the symmetric range -127..127, so -128 never occurs. Seed 1
// starts with 3967065 % 255 = 30, stored as -97.
void fill_i8(ggml_tensor * t, uint32_t seed) {
    int8_t * d = (int8_t *) t->data;
    uint32_t s = seed;
    for (int64_t i = 0; i < ggml_nelements(t); i++) {
        s = s * 1664525u + 1013904223u;
        d[i] = (int8_t) ((int) ((s >> 8) % 255) - 127);
    }
}

// The choice outlives the benchmark that makes it, so callers go back to GGML_I8_DOT_AUTO when
// done. The label is read back after the change instead of being derived from choice.
void set_kernel(benchmark::State & st, int64_t choice) {
    ggml_i8_dot_set_path(choice == 1 ? GGML_I8_DOT_PORTABLE : GGML_I8_DOT_AUTO);
    st.SetLabel(ggml_i8_dot_path_name(ggml_i8_dot_get_path()));
}

void report(benchmark::State & st, int64_t k, int64_t n, int64_t rows) {
    st.counters["GFLOP/s"] = benchmark::Counter(2.0 * (double) k * (double) n * (double) rows * (double) st.iterations(),
                                                benchmark::Counter::kIsRate, benchmark::Counter::kIs1000);
}

void BM_int8_product(benchmark::State & st) {
    const int64_t k = st.range(0), n = k, rows = st.range(1);
    const int g = (int) st.range(2);
    set_kernel(st, st.range(3));
    // The context has a fixed size, so it must cover all tensors up front. The weights take k * n
    // bytes and x takes 4 * k * rows; the other 4 * k * rows leaves room for a four-byte result,
    // as n = k. At 3072 and 256 rows these terms are 9 MiB and 6 MiB; the 64 MiB on top covers
    // graph and headers.
    Ctx c((size_t) (k * n + 8 * k * rows + 16 * n) + (64u << 20));
    ggml_tensor * w = ggml_new_tensor_2d(c.ctx, GGML_TYPE_I8, k, n);
    ggml_tensor * x = ggml_new_tensor_2d(c.ctx, GGML_TYPE_F32, k, rows);
    ggml_tensor * ws = ggml_new_tensor_1d(c.ctx, GGML_TYPE_F32, n);
    ggml_tensor * b = ggml_new_tensor_1d(c.ctx, GGML_TYPE_F32, n);
    fill_i8(w, 1);
    fill_f32(x, 2);
    fill_f32(ws, 3);
    fill_f32(b, 4);
    Runner r(c.ctx, ggml_mul_mat_i8_tensorwise(c.ctx, w, x, ws, b, g), threads());
    for (auto _ : st) r.run();
    report(st, k, n, rows);
    ggml_i8_dot_set_path(GGML_I8_DOT_AUTO);
}

void BM_int8_product_prequantised(benchmark::State & st) {
    const int64_t k = st.range(0), n = k, rows = st.range(1);
    const int g = (int) st.range(2);
    set_kernel(st, st.range(3));
    Ctx c((size_t) (k * n + 8 * k * rows + 16 * n) + (64u << 20));
    ggml_tensor * w = ggml_new_tensor_2d(c.ctx, GGML_TYPE_I8, k, n);
    ggml_tensor * x = ggml_new_tensor_2d(c.ctx, GGML_TYPE_F32, k, rows);
    ggml_tensor * ws = ggml_new_tensor_1d(c.ctx, GGML_TYPE_F32, n);
    fill_i8(w, 1);
    fill_f32(x, 2);
    fill_f32(ws, 3);
    // A separate node of the same graph, so it runs again in each iteration and its time is part
    // of the result. The product must be given the same g.
    ggml_tensor * xq = ggml_quantize_i8_convrot(c.ctx, x, g);
    Runner r(c.ctx, ggml_mul_mat_i8_tensorwise(c.ctx, w, xq, ws, nullptr, g), threads());
    for (auto _ : st) r.run();
    report(st, k, n, rows);
    ggml_i8_dot_set_path(GGML_I8_DOT_AUTO);
}

void BM_f32_product(benchmark::State & st) {
    const int64_t k = st.range(0), n = k, rows = st.range(1);
    Ctx c((size_t) (4 * k * n + 8 * k * rows + 8 * n * rows) + (64u << 20));
    ggml_tensor * w = ggml_new_tensor_2d(c.ctx, GGML_TYPE_F32, k, n);
    ggml_tensor * x = ggml_new_tensor_2d(c.ctx, GGML_TYPE_F32, k, rows);
    fill_f32(w, 1);
    fill_f32(x, 2);
    Runner r(c.ctx, ggml_mul_mat(c.ctx, w, x), threads());
    for (auto _ : st) r.run();
    report(st, k, n, rows);
}

// Reports elements instead of operations: 3072 * 256 = 786432 per iteration.
void BM_quantize_convrot(benchmark::State & st) {
    const int64_t k = st.range(0), rows = st.range(1);
    const int g = (int) st.range(2);
    Ctx c((size_t) (8 * k * rows) + (16u << 20));
    ggml_tensor * x = ggml_new_tensor_2d(c.ctx, GGML_TYPE_F32, k, rows);
    fill_f32(x, 2);
    Runner r(c.ctx, ggml_quantize_i8_convrot(c.ctx, x, g), threads());
    for (auto _ : st) r.run();
    st.counters["elements/s"] = benchmark::Counter((double) (k * rows) * (double) st.iterations(), benchmark::Counter::kIsRate);
}

} // namespace

// The pool's workers do much of the computing, which the main thread's CPU time would miss;
// UseRealTime bases times and rates on the wall clock.
BENCHMARK(BM_f32_product)->Args({3072, 1})->Args({3072, 64})->Args({3072, 256})->Unit(benchmark::kMillisecond)->UseRealTime();
// Rows pair up by one changed argument: {3072, 64, 0, 0} against {3072, 64, 0, 1} compares the dot
// kernels, and against {3072, 64, 256, 0} shows the cost of the rotation.
BENCHMARK(BM_int8_product)
    ->Args({3072, 1, 0, 0})
    ->Args({3072, 64, 0, 0})
    ->Args({3072, 256, 0, 0})
    ->Args({3072, 64, 256, 0})
    ->Args({3072, 256, 256, 0})
    ->Args({3072, 64, 0, 1})
    ->Args({3072, 256, 0, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// Same arguments as the {3072, 256, 256, 0} row above, for a direct comparison.
BENCHMARK(BM_int8_product_prequantised)->Args({3072, 256, 256, 0})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_quantize_convrot)->Args({3072, 256, 16})->Args({3072, 256, 256})->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
