// Processor-side cost of one sampling step on a 128x128x16 latent: the method's tensor
// arithmetic plus classifier-free guidance of precomputed conditional and unconditional outputs
// (the network itself is not run). Each iteration is a 10-step run; the "per_step" counter gives
// the time of one step.
#include <benchmark/benchmark.h>

#include <memory>

#include "core/base/parallel_executor.h"
#include "core/tensor/tensor_ops.h"
#include "runtime/guidance.h"
#include "runtime/random_generators.h"
#include "runtime/sampling.h"
#include "runtime/sigma_schedulers.h"

namespace {

constexpr int kSteps = 10;

// Lends the process-wide executor pointer to a local pool, builds all inputs before the timed loop
// so only sampling and guidance are measured, and puts the pointer back at the end. range(0) is
// the method, range(1) the thread count.
void BM_SamplingStep(benchmark::State& state) {
    const auto method = static_cast<sample_method_t>(state.range(0));
    const int threads = static_cast<int>(state.range(1));
    std::unique_ptr<sd::ParallelExecutor> pool;
    auto* saved = sd::parallel_detail::executor;
    if (threads > 1) {
        pool = std::make_unique<sd::ParallelExecutor>(threads);
        // The global holds a bare pointer while `pool` keeps ownership, so it must be reset before
        // this function returns and the pool is destroyed.
        sd::parallel_detail::executor = pool.get();
    }
    const std::vector<int64_t> shape = {128, 128, 16, 1};
    auto rng = std::make_shared<PhiloxRNG>();
    rng->manual_seed(1);
    const sd::Tensor<float> cond = sd::randn(shape, rng) * 0.5f;
    const sd::Tensor<float> uncond = sd::randn(shape, rng) * 0.5f;
    // Scaled by 14.6 to match the largest sigma passed to the scheduler below.
    const sd::Tensor<float> start = sd::randn(shape, rng) * 14.6f;
    const std::vector<float> sigmas = KarrasScheduler().generate(kSteps, 0.03f, 14.6f, nullptr);
    sd::guidance::ClassifierFreeGuidance cfg(7.0f, 1.0f);
    // Ignores the latent and sigma it is given, so guidance combines the same two tensors at every
    // call.
    DenoiseFn denoise = [&](const sd::Tensor<float>&, float, int step) {
        sd::guidance::GuidanceInput in;
        in.step = step;
        in.sigma_count = sigmas.size();
        in.cond_output = &cond;
        in.uncond_output = &uncond;
        auto out = cfg.forward(in, {});
        out.uncond_denoised = uncond;
        return out;
    };
    auto denoiser = std::make_shared<CompVisDenoiser>();
    int evaluations = 0;
    for (auto _ : state) {
        // Reseeding gives each run the same noise sequence, so iterations of methods that draw
        // noise stay comparable.
        rng->manual_seed(2);
        auto out = run_sampling_method(method, denoise, start, sigmas, rng, false, nullptr, 1.0f, denoiser);
        benchmark::DoNotOptimize(out.data());
        ++evaluations;
    }
    // `evaluations` counts whole runs, not denoise calls. Rate plus invert yields seconds per
    // step: 50 runs in 2 s are 500 steps, shown as 4 ms.
    state.counters["per_step"] =
        benchmark::Counter(static_cast<double>(evaluations) * kSteps, benchmark::Counter::kIsRate |
                                                                          benchmark::Counter::kInvert);
    sd::parallel_detail::executor = saved;
}

void all_methods(benchmark::internal::Benchmark* b) {
    for (int threads : {1, 3}) {
        // Argument order must match the range() indices read in the benchmark; `m` is cast
        // straight to the method enum.
        for (int m = 0; m < SAMPLE_METHOD_COUNT; ++m) b->Args({m, threads});
    }
}

}  // namespace

// Wall time also drives the per_step counter, so work moved to pool threads still counts as
// elapsed time.
BENCHMARK(BM_SamplingStep)->Apply(all_methods)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
