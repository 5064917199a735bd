// Element-wise tensor loops and bilinear resizing of a 2048x2048x3 picture, on a worker pool of one
// thread and of every hardware thread.
#include <benchmark/benchmark.h>

#include <thread>

#include "core/tensor/tensor_ops.h"

namespace {

using sd::Tensor;

// hardware_concurrency() may return 0 when the count is unknown; the floor of 1 keeps the pool
// size valid.
int all_threads() { return static_cast<int>(std::max(1u, std::thread::hardware_concurrency())); }

// The fill depends only on the index, so every run sees the same data. Values lie in [0, 100/101]
// and repeat every 101 elements: i = 3 gives 111 % 101 = 10, about 0.099.
Tensor<float> picture(int64_t w, int64_t h, int64_t c) {
    Tensor<float> t({w, h, c, 1});
    for (int64_t i = 0; i < t.numel(); ++i) t[static_cast<size_t>(i)] = static_cast<float>((i * 37) % 101) / 101.0f;
    return t;
}

// Callers build their inputs before this call, so that setup stays outside the timed loop.
// `elements` is the work of one op() and scales the items-per-second rate.
template <typename Op>
void run_with_pool(benchmark::State& state, Op op, int64_t elements) {
    sd::ParallelExecutor pool(static_cast<int32_t>(state.range(0)));
    // Declared after the pool, so it is destroyed first and the pool outlives its installation.
    sd::parallel_detail::ScopedExecutor install(&pool);
    for (auto _ : state) op();
    state.SetItemsProcessed(state.iterations() * elements);
    state.counters["threads"] = static_cast<double>(pool.thread_count());
}

void BM_ScalarMulInPlace(benchmark::State& state) {
    Tensor<float> a = picture(2048, 2048, 3);
    run_with_pool(state, [&] {
        // The product carries over between iterations: 10000 of them scale the data by about 2.7,
        // far from float overflow.
        a *= 1.0001f;
        benchmark::DoNotOptimize(a.data());
    }, a.numel());
}

void BM_AddSameShape(benchmark::State& state) {
    Tensor<float> a = picture(2048, 2048, 3);
    const Tensor<float> b = picture(2048, 2048, 3);
    run_with_pool(state, [&] {
        a += b;
        benchmark::DoNotOptimize(a.data());
    }, a.numel());
}

void BM_MulBroadcastMask(benchmark::State& state) {
    const Tensor<float> a = picture(2048, 2048, 3);
    const Tensor<float> mask = picture(2048, 2048, 1);
    run_with_pool(state, [&] {
        // The result is created and destroyed inside the timed body, so its storage is part of the
        // cost.
        Tensor<float> r = a * mask;
        benchmark::DoNotOptimize(r.data());
    }, a.numel());
}

void BM_MulBroadcastMaskInPlace(benchmark::State& state) {
    Tensor<float> a = picture(2048, 2048, 3);
    // Ones leave `a` unchanged; factors below 1 would shrink it each iteration towards denormals
    // and zero, which could distort the timing.
    const Tensor<float> mask = Tensor<float>::full({2048, 2048, 1, 1}, 1.0f);
    run_with_pool(state, [&] {
        a *= mask;
        benchmark::DoNotOptimize(a.data());
    }, a.numel());
}

void BM_Exp(benchmark::State& state) {
    const Tensor<float> a = picture(2048, 2048, 3);
    run_with_pool(state, [&] {
        Tensor<float> r = sd::ops::exp(a);
        benchmark::DoNotOptimize(r.data());
    }, a.numel());
}

void BM_Clamp(benchmark::State& state) {
    const Tensor<float> a = picture(2048, 2048, 3);
    run_with_pool(state, [&] {
        // The picture reaches all three cases: 10/101 is raised to 0.25, 37/101 is kept, 84/101 is
        // lowered to 0.75.
        Tensor<float> r = sd::ops::clamp(a, 0.25f, 0.75f);
        benchmark::DoNotOptimize(r.data());
    }, a.numel());
}

void BM_BilinearDown(benchmark::State& state) {
    const Tensor<float> a = picture(2048, 2048, 3);
    run_with_pool(state, [&] {
        Tensor<float> r = sd::ops::interpolate(a, {1024, 1024, 3, 1}, sd::ops::InterpolateMode::Bilinear);
        // The rate counts output elements, here a quarter of the input's.
        benchmark::DoNotOptimize(r.data());
    }, 1024 * 1024 * 3);
}

void BM_BilinearDownAntialias(benchmark::State& state) {
    const Tensor<float> a = picture(2048, 2048, 3);
    run_with_pool(state, [&] {
        // Sizes match BM_BilinearDown, so the two rates compare directly.
        Tensor<float> r = sd::ops::interpolate(a, {1024, 1024, 3, 1}, sd::ops::InterpolateMode::Bilinear, false, true);
        benchmark::DoNotOptimize(r.data());
    }, 1024 * 1024 * 3);
}

void BM_BilinearUp(benchmark::State& state) {
    const Tensor<float> a = picture(2048, 2048, 3);
    run_with_pool(state, [&] {
        Tensor<float> r = sd::ops::interpolate(a, {3072, 3072, 3, 1}, sd::ops::InterpolateMode::Bilinear);
        benchmark::DoNotOptimize(r.data());
    }, 3072 * 3072 * 3);
}

void thread_args(benchmark::internal::Benchmark* b) {
    b->Arg(1);
    // Skipped on a single-thread machine, where it would repeat the first run.
    if (all_threads() > 1) b->Arg(all_threads());
    // Wall time is needed because the main thread's CPU time omits work done on pool threads.
    b->UseRealTime()->Unit(benchmark::kMillisecond);
}

}  // namespace

BENCHMARK(BM_ScalarMulInPlace)->Apply(thread_args);
BENCHMARK(BM_AddSameShape)->Apply(thread_args);
BENCHMARK(BM_MulBroadcastMask)->Apply(thread_args);
BENCHMARK(BM_MulBroadcastMaskInPlace)->Apply(thread_args);
BENCHMARK(BM_Exp)->Apply(thread_args);
BENCHMARK(BM_Clamp)->Apply(thread_args);
BENCHMARK(BM_BilinearDown)->Apply(thread_args);
BENCHMARK(BM_BilinearDownAntialias)->Apply(thread_args);
BENCHMARK(BM_BilinearUp)->Apply(thread_args);

BENCHMARK_MAIN();
