// Compute buffers: strategy choice, measurement, keeping and releasing buffers, re-reserving
// only on a layout change, and the scheduler with extra back ends.
#include <gtest/gtest.h>

#include "core/graph/compute_workspace.h"
#include "support/graph_test_util.h"

using namespace graph_test;

namespace {

struct ScaleGraph {
    ggml_context* ctx = nullptr;
    ggml_cgraph* gf   = nullptr;
    ggml_tensor* x    = nullptr;
    ggml_tensor* y    = nullptr;
    explicit ScaleGraph(int64_t n, bool unsupported = false) {
        ggml_init_params params = {64 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true};
        ctx                     = ggml_init(params);
        x                       = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, n);
        ggml_set_input(x);
        y = ggml_scale(ctx, ggml_neg(ctx, x), 3.0f);
        // Stand-in for an operation only some back ends run (never executed here).
        if (unsupported) y->op = GGML_OP_SOL_ATTN;
        gf = ggml_new_graph(ctx);
        ggml_build_forward_expand(gf, y);
    }
    ~ScaleGraph() { ggml_free(ctx); }
};

const sd::ComputeWorkspace::PinFn kNoPin = [](ggml_backend_sched_t, ggml_cgraph*) {};

TEST(ComputeWorkspace, AllocatorStrategyKeepsBuffersAndReservesOnLayoutChange) {
    BackendPtr cpu = make_cpu_backend();
    sd::ComputeWorkspace ws(cpu.get());
    ScaleGraph small(256);
    auto m = ws.measure(small.gf, 1234, nullptr, nullptr);
    ASSERT_EQ(m.sizes.size(), 1u);
    EXPECT_EQ(m.sizes[0].backend, cpu.get());
    EXPECT_EQ(m.sizes[0].bytes, 1234u);
    EXPECT_FALSE(m.uses_scheduler);
    EXPECT_TRUE(ws.measurement_matches(small.gf, m));

    EXPECT_FALSE(ws.prepare(sd::ComputeWorkspace::Measurement{}));
    ASSERT_TRUE(ws.prepare(m));
    ASSERT_TRUE(ws.allocate(small.gf, kNoPin));
    EXPECT_TRUE(ws.active());
    EXPECT_FALSE(ws.release());  // refused while the segment runs
    EXPECT_FALSE(ws.release_excess({{{cpu.get(), 0}}, false}));
    EXPECT_NE(ws.allocator(), nullptr);
    EXPECT_TRUE(ws.segment_end());
    EXPECT_FALSE(ws.active());
    const uint64_t held = ws.bytes(cpu.get());
    EXPECT_GE(held, 2048u);
    EXPECT_EQ(ws.reserve_count(), 1u);

    // The same layout built afresh: no new reservation; a size within the buffer keeps it.
    ASSERT_TRUE(ws.prepare({{{cpu.get(), held}}, false}));
    EXPECT_NE(ws.allocator(), nullptr);
    ScaleGraph again(256);
    ASSERT_TRUE(ws.allocate(again.gf, kNoPin));
    ws.segment_end();
    EXPECT_EQ(ws.reserve_count(), 1u);
    // A larger measured size releases at prepare; a new layout reserves again.
    ASSERT_TRUE(ws.prepare({{{cpu.get(), held * 4}}, false}));
    EXPECT_EQ(ws.allocator(), nullptr);
    ScaleGraph big(4096);
    ASSERT_TRUE(ws.allocate(big.gf, kNoPin));
    ws.segment_end();
    EXPECT_EQ(ws.reserve_count(), 2u);
    // Buffers larger than needed are given back on request.
    EXPECT_TRUE(ws.release_excess({{{cpu.get(), 16}}, false}));
    EXPECT_EQ(ws.bytes(cpu.get()), 0u);
    EXPECT_FALSE(ws.release_excess({{{cpu.get(), 16}}, false}));
    EXPECT_TRUE(ws.release());
}

TEST(ComputeWorkspace, SchedulerWithAnExtraBackEnd) {
    register_test_gpus();
    BackendPtr gpu0 = make_test_gpu_backend(0);
    BackendPtr gpu1 = make_test_gpu_backend(1);
    sd::ComputeWorkspace ws(gpu0.get());
    ScaleGraph g(1024);
    const auto single = ws.measure(g.gf, 99, nullptr, nullptr);
    EXPECT_FALSE(single.uses_scheduler);
    ws.set_extra_backends({gpu1.get()});
    EXPECT_TRUE(ws.needs_scheduler(g.gf));
    EXPECT_FALSE(ws.measurement_matches(g.gf, single));  // measured for the allocator, now needs the scheduler
    int pins = 0;
    auto m   = ws.measure(g.gf, 99, nullptr, [&](ggml_backend_sched_t sched, ggml_cgraph* copy) {
        ++pins;
        EXPECT_NE(copy, g.gf);  // measuring works on a copy
        for (int i = 0; i < copy->n_nodes; ++i) ggml_backend_sched_set_tensor_backend(sched, copy->nodes[i], gpu1.get());
    });
    EXPECT_EQ(pins, 1);
    ASSERT_TRUE(m.uses_scheduler);
    ASSERT_EQ(m.sizes.size(), 2u);
    EXPECT_EQ(m.sizes[0].backend, gpu0.get());
    EXPECT_EQ(m.sizes[1].backend, gpu1.get());
    EXPECT_GT(m.sizes[1].bytes, 0u);
    EXPECT_EQ(g.x->data, nullptr);  // the graph itself was not touched
    EXPECT_EQ(ggml_backend_test_gpu_used_memory(test_gpu_device(1)), 0u);

    ASSERT_TRUE(ws.prepare(m));
    ASSERT_TRUE(ws.allocate(g.gf, [&](ggml_backend_sched_t sched, ggml_cgraph* graph) {
        for (int i = 0; i < graph->n_nodes; ++i) ggml_backend_sched_set_tensor_backend(sched, graph->nodes[i], gpu1.get());
    }));
    ASSERT_NE(ws.scheduler(), nullptr);
    EXPECT_EQ(ws.allocator(), nullptr);
    EXPECT_EQ(ggml_backend_sched_get_n_backends(ws.scheduler()), 3);  // both devices and the CPU
    std::vector<float> in(1024, 1.0f);
    ggml_backend_tensor_set(g.x, in.data(), 0, in.size() * sizeof(float));
    ASSERT_EQ(ggml_backend_sched_graph_compute(ws.scheduler(), g.gf), GGML_STATUS_SUCCESS);
    ws.synchronize();
    float out = 0;
    ggml_backend_tensor_get(g.y, &out, 0, sizeof(out));
    EXPECT_FLOAT_EQ(out, -3.0f);
    EXPECT_GT(ws.bytes(gpu1.get()), 0u);
    EXPECT_TRUE(ws.segment_end());
    // A measurement for the scheduler does not match once the extra back end is gone.
    ws.set_extra_backends({});
    EXPECT_EQ(ws.scheduler(), nullptr);
    EXPECT_FALSE(ws.measurement_matches(g.gf, m));
}

TEST(ComputeWorkspace, UnsupportedOperationNeedsTheScheduler) {
    register_test_gpus();
    BackendPtr gpu = make_test_gpu_backend(0);
    sd::ComputeWorkspace ws(gpu.get());
    ScaleGraph plain(128);
    ScaleGraph odd(128, true);
    EXPECT_FALSE(ws.needs_scheduler(plain.gf));
    EXPECT_TRUE(ws.needs_scheduler(odd.gf));
    ggml_cgraph empty = ggml_graph_view(odd.gf, 0, 0);
    EXPECT_FALSE(ws.needs_scheduler(&empty));
}

TEST(ComputeWorkspace, CpuPrimaryGetsNoExtraCpuBackEnd) {
    BackendPtr cpu = make_cpu_backend();
    sd::ComputeWorkspace ws(cpu.get());
    ggml_backend_sched_t sched = ws.make_scheduler(64);
    ASSERT_NE(sched, nullptr);
    EXPECT_EQ(ggml_backend_sched_get_n_backends(sched), 1);
    EXPECT_EQ(ws.cpu_backend(), nullptr);
    ggml_backend_sched_free(sched);
}

}  // namespace
