// A 12-layer chain of linear layers (width 512 or 32, 64 columns) run whole and cut into 4
// segments; the narrow chain shows the fixed cost of cutting.
// The cut run needs a non-CPU primary back end, so both runs use the CPU-backed test device
// (its kernels are the CPU back end's, 2 threads); the CPU back end itself gives the baseline.
// Cutting overhead per segment = (cut time - whole time) / 4.
#include <benchmark/benchmark.h>

#include "../tests/support/graph_test_util.h"

namespace {

using namespace graph_test;

constexpr int kLayers = 12;
constexpr int kBatch  = 64;

void run_chain(benchmark::State& state, bool on_test_device, bool cut) {
    register_test_gpus();
    BackendPtr backend = on_test_device ? make_test_gpu_backend(0) : make_cpu_backend();
    auto manager       = std::make_shared<RecordingManager>();
    manager->prefetch  = false;
    const int dim = static_cast<int>(state.range(0));
    ChainRunner runner(backend.get(), manager, kLayers, dim, kBatch, cut ? 3 : 0);
    if (cut) runner.max_graph_vram_bytes = 64u << 20;  // below the whole graph's 128 MiB headroom
    if (!runner.run().has_value()) {
        state.SkipWithError("compute failed");
        return;
    }
    for (auto _ : state) {
        manager->prepared.clear();
        manager->released.clear();
        auto out = runner.run();
        benchmark::DoNotOptimize(out);
    }
    state.counters["segments"] = static_cast<double>(runner.reported_segment_count);
    state.SetItemsProcessed(state.iterations() * int64_t{kLayers} * dim * dim * kBatch * 2);
}

void BM_ChainWholeCpu(benchmark::State& state) { run_chain(state, false, false); }
void BM_ChainWholeTestDevice(benchmark::State& state) { run_chain(state, true, false); }
void BM_ChainCut4TestDevice(benchmark::State& state) { run_chain(state, true, true); }

BENCHMARK(BM_ChainWholeCpu)->Arg(512)->Arg(32)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ChainWholeTestDevice)->Arg(512)->Arg(32)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ChainCut4TestDevice)->Arg(512)->Arg(32)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
