// The runner base and graph execution: results, status codes, segmented runs under a budget,
// the weight pipeline's calls, output caches and the layer split over two test devices.
#include <gtest/gtest.h>

#include "core/graph/ggml_runner.h"
#include "core/graph/graph_watch.h"
#include "support/graph_test_util.h"
#include "support/log_capture.h"

using namespace graph_test;

namespace {

constexpr int kDim    = 16;
constexpr int kBatch  = 3;
constexpr int kLayers = 12;

void expect_matches(const std::vector<float>& expected, const sd::Tensor<float>& got, float tol) {
    ASSERT_EQ(static_cast<size_t>(got.numel()), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(got.data()[i], expected[i], tol) << "element " << i;
}

TEST(RunnerCompute, CpuChainMatchesHostReferenceAndReusesWorkspace) {
    BackendPtr cpu = make_cpu_backend();
    auto manager   = std::make_shared<RecordingManager>();
    ChainRunner runner(cpu.get(), manager, 4, kDim, kBatch, 1);
    auto first = runner.run();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(runner.last_status, 0);
    EXPECT_EQ(first->shape(), (std::vector<int64_t>{kDim, kBatch}));
    expect_matches(runner.reference(), *first, 1e-5f);
    // A CPU runner never cuts: one whole-graph segment whose weights were prepared once.
    ASSERT_EQ(manager->prepared.size(), 1u);
    EXPECT_EQ(manager->prepared[0].size(), 8u);
    const auto* allocator = runner.workspace.allocator();
    EXPECT_NE(allocator, nullptr);
    EXPECT_EQ(runner.workspace.reserve_count(), 1u);
    // The size measured when the plan was made is what the allocator then took.
    EXPECT_EQ(runner.plan_cache.plans.front().compute_bytes, runner.workspace.bytes(cpu.get()));
    auto second = runner.run();
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(runner.workspace.allocator(), allocator);
    EXPECT_EQ(runner.workspace.reserve_count(), 1u);
    EXPECT_TRUE(runner.runner_active());
    runner.runner_end();
    EXPECT_FALSE(runner.runner_active());
    EXPECT_EQ(runner.workspace.allocator(), nullptr);
}


TEST(RunnerCompute, ChainCutUnderBudgetGivesTheWholeGraphResult) {
    register_test_gpus();
    BackendPtr gpu = make_test_gpu_backend(0);
    auto manager   = std::make_shared<RecordingManager>();
    ChainRunner runner(gpu.get(), manager, kLayers, kDim, kBatch, 1);

    auto whole = runner.run();
    ASSERT_TRUE(whole.has_value());
    expect_matches(runner.reference(), *whole, 1e-5f);
    ASSERT_EQ(manager->prepared.size(), 1u);  // fits: one segment named "graph"
    EXPECT_EQ(manager->prepared[0].size(), 2u * kLayers);
    ASSERT_EQ(runner.plan_cache.size(), 1u);
    const auto& plan = runner.plan_cache.plans.front();
    EXPECT_TRUE(plan.valid);
    // The last mark is replaced by the result name: 11 cut segments and the closing one.
    ASSERT_EQ(plan.segments.size(), 12u);
    EXPECT_EQ(plan.segments.back().name, "ggml_runner.final");

    // A budget below the whole graph plus its 128 MiB headroom forces the cut.
    runner.max_graph_vram_bytes = 64u << 20;
    manager->prepared.clear();
    manager->released.clear();
    LogCapture logs;
    auto cut = runner.run();
    ASSERT_TRUE(cut.has_value());
    EXPECT_EQ(runner.last_status, 0);
    ASSERT_EQ(cut->numel(), whole->numel());
    for (int64_t i = 0; i < cut->numel(); ++i) EXPECT_EQ(cut->data()[i], whole->data()[i]) << i;
    EXPECT_EQ(count_lines(logs, "chain using 12 segments"), 1);
    EXPECT_EQ(count_lines(logs, "build cached graph cut plan"), 0);  // the cached plan served
    EXPECT_EQ(count_lines(logs, "chain executing segment 12/12: ggml_runner.final"), 1);
    EXPECT_EQ(count_lines(logs, "(peak across 12 segments)"), 1);
    // Each segment's weights were staged on their own, in order.
    ASSERT_EQ(manager->prepared.size(), 12u);
    for (int i = 0; i < kLayers; ++i) {
        ASSERT_EQ(manager->prepared[i].size(), 2u) << i;
        EXPECT_NE(std::find(manager->prepared[i].begin(), manager->prepared[i].end(), runner.weights[i]),
                  manager->prepared[i].end());
    }
    EXPECT_EQ(manager->released.size(), 12u);
    // The next segment's weights were prefetched while each segment ran and activated when it began.
    EXPECT_EQ(manager->prefetched.size(), 11u);
    EXPECT_EQ(manager->activated.size(), 11u);
    EXPECT_EQ(manager->activated[0], manager->prefetched[0]);

    // Same graph again: no new log lines about segments or peak sizes.
    LogCapture quiet;
    ASSERT_TRUE(runner.run().has_value());
    EXPECT_EQ(count_lines(quiet, "using"), 0);
    EXPECT_EQ(count_lines(quiet, "compute buffer size"), 0);

    // Back to whole-graph execution is reported too.
    runner.max_graph_vram_bytes = 0;
    LogCapture back;
    ASSERT_TRUE(runner.run().has_value());
    EXPECT_EQ(count_lines(back, "chain using 1 segment"), 1);
}

TEST(RunnerCompute, FourSegmentChainAndNoPrefetchWhenSwitchedOff) {
    register_test_gpus();
    BackendPtr gpu = make_test_gpu_backend(0);
    auto manager   = std::make_shared<RecordingManager>();
    manager->prefetch = false;
    ChainRunner runner(gpu.get(), manager, kLayers, kDim, kBatch, 3);
    runner.max_graph_vram_bytes = 64u << 20;
    auto out = runner.run();
    ASSERT_TRUE(out.has_value());
    expect_matches(runner.reference(), *out, 1e-5f);
    ASSERT_EQ(runner.plan_cache.plans.front().segments.size(), 4u);
    EXPECT_EQ(manager->prepared.size(), 4u);
    EXPECT_TRUE(manager->prefetched.empty());
}

TEST(RunnerCompute, NoRoomForASegmentIsAnAllocationFailure) {
    register_test_gpus();
    BackendPtr gpu = make_test_gpu_backend(0);
    auto manager   = std::make_shared<RecordingManager>();
    manager->ensure_ok = false;
    ChainRunner runner(gpu.get(), manager, 4, kDim, kBatch, 1);
    runner.max_graph_vram_bytes = 1;
    LogCapture logs;
    EXPECT_FALSE(runner.run().has_value());
    EXPECT_EQ(runner.last_status, -2);
    EXPECT_EQ(count_lines(logs, "chain segment 1/4 (chain.layers.0) failed during weight preparation"), 1);
    EXPECT_GE(manager->ensure_calls, 1);
    EXPECT_TRUE(manager->prepared.empty());
    EXPECT_EQ(runner.workspace.allocator(), nullptr);  // a failed call gives its buffers back
}

TEST(RunnerCompute, SegmentedComputeSwitchedOffRunsWhole) {
    register_test_gpus();
    BackendPtr gpu = make_test_gpu_backend(0);
    auto manager   = std::make_shared<RecordingManager>();
    manager->segmented = false;
    ChainRunner runner(gpu.get(), manager, 6, kDim, kBatch, 1);
    runner.max_graph_vram_bytes = 64u << 20;
    ASSERT_TRUE(runner.run().has_value());
    EXPECT_EQ(manager->prepared.size(), 1u);
}

TEST(RunnerCompute, StatusCodesAndFailurePhases) {
    BackendPtr cpu = make_cpu_backend();
    auto manager   = std::make_shared<RecordingManager>();
    ChainRunner runner(cpu.get(), manager, 2, kDim, kBatch, 0);

    {  // A null graph: -1, nothing kept.
        LogCapture logs;
        auto out = runner.compute([]() -> ggml_cgraph* { return nullptr; }, 1);
        EXPECT_FALSE(out.has_value());
        EXPECT_EQ(runner.last_status, -1);
        EXPECT_EQ(runner.compute_ctx, nullptr);
        EXPECT_FALSE(runner.graph_active());
    }
    {  // Weights that cannot be made resident.
        manager->prepare_ok = false;
        LogCapture logs;
        EXPECT_FALSE(runner.run().has_value());
        EXPECT_EQ(runner.last_status, -1);
        EXPECT_EQ(count_lines(logs, "chain segment 1/1 (graph) failed during weight preparation"), 1);
        manager->prepare_ok = true;
    }
    {  // finalize returning false, and skip_output with a good run.
        LogCapture logs;
        auto out = runner.compute([&]() { return runner.build(); }, 1, false, true, []() { return false; });
        EXPECT_FALSE(out.has_value());
        EXPECT_EQ(count_lines(logs, "failed during output finalization"), 1);
        auto skipped = runner.compute([&]() { return runner.build(); }, 1, false, true);
        ASSERT_TRUE(skipped.has_value());
        EXPECT_TRUE(skipped->empty());
        EXPECT_EQ(runner.last_status, 0);
    }
    {  // A builder or finalizer that throws: -1 with the execution message, the runner stays usable.
        struct Case {
            std::function<ggml_cgraph*()> builder;
            std::function<bool()> finalize;
            const char* message;
        };
        const Case cases[] = {
            {[]() -> ggml_cgraph* { throw std::runtime_error("boom"); }, nullptr,
             "chain graph execution failed on CPU: boom"},
            {[]() -> ggml_cgraph* { throw 42; }, nullptr, "chain graph execution failed on CPU: unknown exception"},
            {[&]() { return runner.build(); }, []() -> bool { throw 7; },
             "chain graph execution failed on CPU: unknown exception"},
        };
        for (const Case& c : cases) {
            LogCapture logs;
            auto out = runner.compute(c.builder, 1, false, false, c.finalize);
            EXPECT_FALSE(out.has_value()) << c.message;
            EXPECT_EQ(runner.last_status, -1) << c.message;
            EXPECT_EQ(count_lines(logs, c.message), 1) << c.message;
            EXPECT_FALSE(runner.graph_active()) << c.message;
            EXPECT_EQ(runner.compute_ctx, nullptr) << c.message;
            EXPECT_TRUE(runner.run().has_value()) << c.message;
        }
    }
}

// A stop request of the thread's watch ends a CPU graph between its nodes (status 1, no result), also
// before its first node; the runner computes again once the watch is gone, and the check is removed
// from the back end with the graph.
TEST(RunnerCompute, AStopRequestEndsTheGraphBetweenNodes) {
    BackendPtr cpu = make_cpu_backend();
    auto manager   = std::make_shared<RecordingManager>();
    ChainRunner runner(cpu.get(), manager, kLayers, kDim, kBatch, 0);
    const int nodes = 3 * kLayers;
    for (const int stop_at : {1, 4}) {
        SCOPED_TRACE(stop_at);
        int asked = 0;
        {
            const sd::GraphWatchScope watch([&] { return ++asked >= stop_at; }, "");
            LogCapture logs;
            EXPECT_FALSE(runner.run().has_value());
            EXPECT_EQ(runner.last_status, GGML_STATUS_ABORTED);
            EXPECT_EQ(count_lines(logs, "chain compute stopped on request"), 1);
        }
        EXPECT_EQ(asked, stop_at);  // asked before the graph and after each node, until told to stop
        EXPECT_LT(asked, nodes);
        auto again = runner.run();
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(asked, stop_at);
        expect_matches(runner.reference(), *again, 1e-5f);
    }
}

// A graph whose compute buffer is larger than the free memory is refused before anything is
// allocated (-2), with a line naming both amounts and the watch's label.
TEST(RunnerCompute, AGraphBeyondTheFreeMemoryIsRefused) {
    BackendPtr cpu = make_cpu_backend();
    auto manager   = std::make_shared<RecordingManager>();
    ChainRunner runner(cpu.get(), manager, 1, kDim, kBatch, 0);
    auto huge = [&]() {
        ggml_cgraph* gf = runner.new_graph_custom(64);
        ggml_tensor* x  = ggml_new_tensor_1d(runner.compute_ctx, GGML_TYPE_F32, 1);
        runner.set_backend_tensor_data(x, runner.input.data());
        // 2^40 floats: 4 TiB.
        ggml_tensor* shape = ggml_new_tensor_2d(runner.compute_ctx, GGML_TYPE_F32, int64_t{1} << 20, int64_t{1} << 20);
        ggml_build_forward_expand(gf, ggml_sum(runner.compute_ctx, ggml_repeat(runner.compute_ctx, x, shape)));
        return gf;
    };
    const sd::GraphWatchScope watch(nullptr, "a 9x9 picture");
    LogCapture logs;
    EXPECT_FALSE(runner.compute(huge, 1).has_value());
    EXPECT_EQ(runner.last_status, GGML_STATUS_ALLOC_FAILED);
    EXPECT_EQ(count_lines(logs, "the chain needs 4096."), 1);
    EXPECT_EQ(count_lines(logs, "GiB of working memory for a 9x9 picture, but only "), 1);
    EXPECT_EQ(runner.workspace.allocator(), nullptr);
    EXPECT_TRUE(runner.run().has_value());
}

TEST(RunnerCompute, NestedComputeIsRefused) {
    BackendPtr cpu = make_cpu_backend();
    auto manager   = std::make_shared<RecordingManager>();
    ChainRunner runner(cpu.get(), manager, 2, kDim, kBatch, 0);
    LogCapture logs;
    bool inner_had_value = true;
    int inner_status     = 0;
    auto out = runner.compute([&]() { return runner.build(); }, 1, false, false, [&]() {
        inner_had_value = runner.compute([&]() { return runner.build(); }, 1).has_value();
        inner_status    = runner.last_status;
        return true;
    });
    EXPECT_FALSE(inner_had_value);
    EXPECT_EQ(inner_status, -1);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(runner.last_status, 0);
    expect_matches(runner.reference(), *out, 1e-5f);
    EXPECT_EQ(count_lines(logs, "chain does not support reentrant graph execution"), 1);
}

// A graph too large for the device: -2, and a caller that retries only on -2 succeeds smaller.
class BigRunner : public GGMLRunner {
public:
    using GGMLRunner::GGMLRunner;
    std::string describe() const override { return "big"; }
    int64_t elements = int64_t{1} << 30;  // 4 GiB of floats: more than a test device holds
    std::vector<float> data;
    ggml_cgraph* build() {
        ggml_cgraph* gf = new_graph_custom(16);
        ggml_tensor* x  = ggml_new_tensor_1d(compute_ctx, GGML_TYPE_F32, elements);
        if (elements <= 1024) {
            data.assign(static_cast<size_t>(elements), 2.0f);
            set_backend_tensor_data(x, data.data());
        }
        ggml_build_forward_expand(gf, ggml_scale(compute_ctx, x, 0.5f));
        return gf;
    }
};

TEST(RunnerCompute, AllocationFailureGivesMinusTwoAndOnlyThatIsRetried) {
    register_test_gpus();
    BackendPtr gpu = make_test_gpu_backend(1);
    BigRunner runner(gpu.get(), nullptr);
    int attempts = 0;
    std::optional<sd::Tensor<float>> out;
    LogCapture logs;
    while (attempts < 3) {
        ++attempts;
        out = runner.compute([&]() { return runner.build(); }, 1);
        if (out || runner.last_status != -2) break;
        runner.elements = 1024;  // the caller's smaller retry
    }
    EXPECT_EQ(attempts, 2);
    ASSERT_TRUE(out.has_value());
    EXPECT_FLOAT_EQ(out->data()[0], 1.0f);
    EXPECT_EQ(count_lines(logs, "big segment 1/1 (graph) failed during workspace allocation"), 1);
    EXPECT_EQ(runner.workspace.allocator() != nullptr, true);

    // A failure that is not an allocation failure is not retried.
    attempts = 0;
    while (attempts < 3) {
        ++attempts;
        out = runner.compute([]() -> ggml_cgraph* { return nullptr; }, 1);
        if (out || runner.last_status != -2) break;
    }
    EXPECT_EQ(attempts, 1);
    EXPECT_EQ(runner.last_status, -1);
}

// Staged outputs survive a successful compute and are read back by name in the next one.
class CachingRunner : public GGMLRunner {
public:
    using GGMLRunner::GGMLRunner;
    std::string describe() const override { return "cacher"; }
    std::vector<float> data{1, 2, 3, 4};
    bool use_cached = false;
    ggml_cgraph* build() {
        ggml_cgraph* gf = new_graph_custom(64);
        GGMLRunnerContext ctx = get_context(gf);
        ggml_tensor* x        = ggml_new_tensor_1d(compute_ctx, GGML_TYPE_F32, 4);
        ctx.set_input_data(x, data.data());
        ggml_tensor* doubled = ggml_scale(compute_ctx, x, 2.0f);
        ctx.cache("doubled", doubled);
        ggml_tensor* prev = ctx.get_cache("doubled");
        ggml_tensor* out  = use_cached && prev ? ggml_add(compute_ctx, x, to_backend(prev)) : ggml_neg(compute_ctx, x);
        ggml_build_forward_expand(gf, out);
        return gf;
    }
};

TEST(RunnerCompute, RunnerCacheCommitsOnSuccessAndFeedsTheNextCall) {
    BackendPtr cpu = make_cpu_backend();
    CachingRunner runner(cpu.get(), nullptr);
    auto first = runner.compute([&]() { return runner.build(); }, 1);
    ASSERT_TRUE(first.has_value());
    EXPECT_FLOAT_EQ(first->data()[3], -4.0f);
    ASSERT_NE(runner.runner_cache.get("doubled"), nullptr);
    runner.use_cached = true;
    runner.data       = {10, 20, 30, 40};
    auto second       = runner.compute([&]() { return runner.build(); }, 1);
    ASSERT_TRUE(second.has_value());
    EXPECT_FLOAT_EQ(second->data()[0], 12.0f);  // 10 + the previous call's 2 * 1
    EXPECT_FLOAT_EQ(second->data()[3], 48.0f);
    // A failed compute keeps the committed entry.
    EXPECT_FALSE(runner.compute([]() -> ggml_cgraph* { return nullptr; }, 1).has_value());
    EXPECT_NE(runner.runner_cache.get("doubled"), nullptr);
    runner.runner_end();
    EXPECT_EQ(runner.runner_cache.get("doubled"), nullptr);
}

TEST(RunnerCompute, ActiveSpanRegistersReclaimerAndEndEvicts) {
    BackendPtr cpu = make_cpu_backend();
    auto manager   = std::make_shared<RecordingManager>();
    ChainRunner runner(cpu.get(), manager, 2, kDim, kBatch, 0);
    ASSERT_TRUE(runner.run().has_value());
    ASSERT_EQ(manager->reclaimers.count(runner.owner_id()), 1u);
    const auto key = std::make_pair(runner.owner_id(), cpu.get());
    EXPECT_GT(manager->residency[key], 0u);
    // The reclaimer gives the buffers back between computes and reports it.
    EXPECT_TRUE(manager->reclaimers[runner.owner_id()]());
    EXPECT_EQ(runner.workspace.allocator(), nullptr);
    EXPECT_EQ(manager->residency[key], 0u);
    ASSERT_TRUE(runner.run(/*release_after=*/true).has_value());
    EXPECT_FALSE(runner.runner_active());
    EXPECT_EQ(manager->reclaimers.count(runner.owner_id()), 0u);
    ASSERT_FALSE(manager->evicted.empty());
    EXPECT_EQ(manager->evicted.back().size(), 4u);
}

TEST(RunnerCompute, LayerSplitSpreadsSegmentsOverTwoDevicesWithTheWholeResult) {
    register_test_gpus();
    BackendPtr gpu0 = make_test_gpu_backend(0);
    BackendPtr gpu1 = make_test_gpu_backend(1);
    auto manager    = std::make_shared<RecordingManager>();
    ChainRunner reference_runner(gpu0.get(), manager, kLayers, kDim, kBatch, 1);
    auto expected = reference_runner.run();
    ASSERT_TRUE(expected.has_value());

    ChainRunner runner(gpu0.get(), manager, kLayers, kDim, kBatch, 1);
    runner.set_runtime_backends({gpu0.get(), gpu1.get(), nullptr, gpu1.get()});
    ASSERT_EQ(runner.extra_runtime_backends.size(), 1u);
    // Room for the weights of 5 layers (and the small compute buffer) on the first device.
    const uint64_t layer_bytes = (kDim * kDim + kDim) * sizeof(float);
    runner.set_graph_cut_layer_split_backend_vram_limits({5 * layer_bytes + layer_bytes * 9 / 10, 0});
    runner.set_graph_cut_layer_split_enabled(true);
    LogCapture logs;
    auto out = runner.run();
    ASSERT_TRUE(out.has_value()) << runner.last_status;
    for (int64_t i = 0; i < out->numel(); ++i) EXPECT_NEAR(out->data()[i], expected->data()[i], 1e-6f);
    ASSERT_EQ(manager->assigned.size(), 2u);
    EXPECT_EQ(manager->assigned[0].second, gpu0.get());
    EXPECT_EQ(manager->assigned[0].first.size(), 10u);
    EXPECT_EQ(manager->assigned[1].second, gpu1.get());
    EXPECT_EQ(manager->assigned[1].first.size(), 14u);
    EXPECT_EQ(count_lines(logs, "chain graph-cut layer split: TestGPU0 <- segments [0, 5), 10 tensors"), 1);
    EXPECT_EQ(count_lines(logs, "chain graph-cut layer split: TestGPU1 <- segments [5, 12), 14 tensors"), 1);
    EXPECT_NE(runner.workspace.scheduler(), nullptr);  // one scheduler graph over both devices
    // Again: the parameters keep their devices and the lines drop to debug level; an
    // evaluation callback cannot be honoured by the scheduler (warned once).
    sd_set_backend_eval_callback([](ggml_tensor*, bool, void*) { return false; }, nullptr);
    LogCapture again;
    ASSERT_TRUE(runner.run().has_value());
    ASSERT_TRUE(runner.run().has_value());
    sd_set_backend_eval_callback(nullptr, nullptr);
    EXPECT_EQ(count_lines(again, "chain: eval callback is not supported with the backend scheduler; ignoring"), 1);
    for (const auto& line : again.lines()) {
        if (line.text.find("layer split: TestGPU") != std::string::npos) {
            EXPECT_EQ(line.level, SD_LOG_DEBUG);
        }
    }
}

TEST(RunnerCompute, LayerSplitNeedsSeveralBackendsAndFallsBackWithoutMarks) {
    register_test_gpus();
    BackendPtr gpu0 = make_test_gpu_backend(0);
    BackendPtr gpu1 = make_test_gpu_backend(1);
    auto manager    = std::make_shared<RecordingManager>();
    ChainRunner single(gpu0.get(), manager, 2, kDim, kBatch, 1);
    single.set_graph_cut_layer_split_enabled(true);
    {
        LogCapture logs;
        EXPECT_FALSE(single.run().has_value());
        EXPECT_EQ(count_lines(logs, "chain graph-cut layer split requires multiple runtime backends"), 1);
    }
    ChainRunner unmarked(gpu0.get(), manager, 2, kDim, kBatch, 0);
    unmarked.set_runtime_backends({gpu1.get()});
    unmarked.set_graph_cut_layer_split_enabled(true);
    LogCapture logs;
    ASSERT_TRUE(unmarked.run().has_value());
    ASSERT_TRUE(unmarked.run().has_value());
    int warned = 0, debug = 0;
    for (const auto& line : logs.lines()) {
        if (line.text.find("graph has no mark_graph_cut segments; using primary backend TestGPU0 for 4 graph params") ==
            std::string::npos) {
            continue;
        }
        warned += line.level == SD_LOG_WARN;
        debug += line.level == SD_LOG_DEBUG;
    }
    EXPECT_EQ(warned, 1);
    EXPECT_EQ(debug, 1);
}

}  // namespace
