// Owned tensor copies, the runner cache's stage/capture/commit cycle and the graph-cut cache.
#include <gtest/gtest.h>

#include "core/graph/runner_cache.h"
#include "support/graph_test_util.h"
#include "support/log_capture.h"

using namespace graph_test;
namespace gc = sd::ggml_graph_cut;

namespace {

// A small allocated graph on a back end: y = 2x, z = y + 1, out = -z.
struct SmallGraph {
    ggml_context* ctx = nullptr;
    ggml_cgraph* gf   = nullptr;
    ggml_tensor *x = nullptr, *y = nullptr, *z = nullptr, *out = nullptr, *view = nullptr;
    ggml_backend_buffer_t buffer = nullptr;

    explicit SmallGraph(ggml_backend_t backend) {
        // With no_alloc set the context holds headers only; the data gets its memory from the
        // back-end buffer allocated below.
        ggml_init_params params = {64 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true};
        ctx                     = ggml_init(params);
        x                       = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
        y                       = ggml_scale(ctx, x, 2.0f);
        z                       = ggml_scale_bias(ctx, y, 1.0f, 1.0f);
        // Starts two floats in, so it covers elements 2 and 3 of z and shares their storage.
        view                    = ggml_view_1d(ctx, z, 2, 2 * sizeof(float));
        out                     = ggml_neg(ctx, z);
        gf                      = ggml_new_graph(ctx);
        ggml_build_forward_expand(gf, out);
        // out does not depend on the view, so expanding out alone would leave the view out of the
        // graph's nodes.
        ggml_build_forward_expand(gf, view);
        // This gives each non-view tensor its own memory, unlike a graph allocator that reuses it,
        // so y and z can still be read after the compute. It has to come before x is set.
        buffer = ggml_backend_alloc_ctx_tensors(ctx, backend);
        // These inputs give y = 2, 4, 6, 8, z = 3, 5, 7, 9 and out = -3, -5, -7, -9, the numbers
        // expected in the tests below.
        const float data[4] = {1, 2, 3, 4};
        ggml_backend_tensor_set(x, data, 0, sizeof(data));
        ggml_backend_graph_compute(backend, gf);
    }
    ~SmallGraph() {
        ggml_backend_buffer_free(buffer);
        ggml_free(ctx);
    }
};

// Reads through the back end, so it works for device memory too. The tensor must be contiguous
// F32, or the byte count would not match the vector.
std::vector<float> values(ggml_tensor* t) {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, ggml_nbytes(t));
    return v;
}

// A tensor passes through three states: staged by name, captured as a copy once the graph has run,
// and visible to get() only after graph_end(true).
TEST(RunnerCache, StageCaptureCommit) {
    BackendPtr cpu = make_cpu_backend();
    SmallGraph g(cpu.get());
    sd::RunnerCache cache(cpu.get());
    // A null tensor is ignored and books no name.
    cache.stage("nothing", nullptr);
    EXPECT_TRUE(cache.staged().empty());
    cache.stage("y", g.x);
    cache.stage("y", g.y);  // the later stage wins
    ASSERT_EQ(cache.staged().size(), 1u);
    // The output flag keeps a graph allocator from reusing the tensor's memory before the capture
    // has read it.
    EXPECT_NE(g.y->flags & GGML_TENSOR_FLAG_OUTPUT, 0);
    EXPECT_GT(cache.pending_bytes(g.gf), 0u);
    EXPECT_EQ(cache.capture(g.gf), 0);
    EXPECT_EQ(cache.pending_bytes(g.gf), 0u);  // already captured
    EXPECT_EQ(cache.get("y"), nullptr);         // not committed yet
    cache.graph_end(true);
    ASSERT_NE(cache.get("y"), nullptr);
    EXPECT_EQ(values(cache.get("y")), (std::vector<float>{2, 4, 6, 8}));
    // A failed compute (no commit) keeps the committed copy.
    cache.stage("z", g.z);
    EXPECT_EQ(cache.capture(g.gf), 0);
    // Drops the captured z, while y from the earlier commit stays.
    cache.graph_end(false);
    EXPECT_EQ(cache.get("z"), nullptr);
    EXPECT_NE(cache.get("y"), nullptr);
    // A staged tensor outside the graph is never captured.
    SmallGraph other(cpu.get());
    cache.stage("foreign", other.y);
    EXPECT_EQ(cache.capture(g.gf), 0);
    // The foreign tensor is not left pending for a later graph, even before graph_end.
    EXPECT_EQ(cache.pending_count(), 0u);
    cache.graph_end(true);
    EXPECT_EQ(cache.get("foreign"), nullptr);
    EXPECT_EQ(cache.resident_bytes(ggml_backend_get_device(cpu.get())), 0u);  // host buffers don't count
    cache.clear();
    EXPECT_EQ(cache.get("y"), nullptr);
}

TEST(RunnerCache, DeviceBytesAndCopyStatus) {
    register_test_gpus();
    BackendPtr gpu = make_test_gpu_backend(0);
    SmallGraph g(gpu.get());
    sd::RunnerCache cache(gpu.get());
    cache.stage("out", g.out);
    ASSERT_EQ(cache.capture(g.gf), 0);
    cache.graph_end(true);
    // Four floats are 16 bytes; the buffer may be larger through alignment, hence no exact
    // comparison.
    EXPECT_GE(cache.resident_bytes(test_gpu_device(0)), 16u);
    EXPECT_EQ(cache.resident_bytes(test_gpu_device(1)), 0u);
    EXPECT_EQ(values(cache.get("out")), (std::vector<float>{-3, -5, -7, -9}));

    // Starts at a value other than the expected -1, so the check proves that the call wrote it.
    int status = 1;
    ggml_init_params params = {4 * ggml_tensor_overhead(), nullptr, true};
    ggml_context* ctx       = ggml_init(params);
    // The context has no_alloc set and no buffer is allocated for it, so there is no data to copy.
    ggml_tensor* unplaced   = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
    EXPECT_EQ(sd::CachedTensor::copy(gpu.get(), "u", unplaced, &status), nullptr);
    EXPECT_EQ(status, -1);
    ggml_free(ctx);
}

TEST(GraphCutTensorCache, CapturesOnlyOutputsReadLaterAndPrunes) {
    BackendPtr cpu = make_cpu_backend();
    SmallGraph g(cpu.get());
    gc::mark_graph_cut(g.y, "s0", "y");
    gc::mark_graph_cut(g.view, "s0", "view");
    gc::Segment segment;
    segment.name = "s0";
    for (int i = 0; i < g.gf->n_nodes; ++i) {
        if (g.gf->nodes[i] == g.y || g.gf->nodes[i] == g.view) segment.outputs.push_back(i);
        if (g.gf->nodes[i] == g.out) segment.outputs.push_back(i);  // not a mark: never copied
    }
    sd::GraphCutTensorCache cache(cpu.get());
    EXPECT_EQ(cache.estimate_output_bytes(g.gf, segment), 0u);  // nothing read later
    // y is a marked output as well, but its name is not in this set, so only one copy is made
    // further down.
    segment.live_after = {g.view->name};
    const uint64_t estimate = cache.estimate_output_bytes(g.gf, segment);
    // The view itself has only 8 bytes; z behind it has 16.
    EXPECT_GE(estimate, 16u);  // the whole storage behind the view
    LogCapture logs;
    ASSERT_EQ(cache.capture(g.gf, segment, "test"), 0);
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_EQ(count_lines(logs, "test graph cut cache added"), 1);
    ggml_tensor* copy = cache.get(g.view->name);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(values(copy), (std::vector<float>{3, 5, 7, 9}));  // the view's source, whole
    EXPECT_EQ(gc::cache_source_tensor(g.view), g.z);
    EXPECT_EQ(gc::cache_tensor_bytes(g.view), ggml_nbytes(g.z));
    EXPECT_EQ(gc::tensor_buffer(g.view), g.buffer);
    EXPECT_EQ(gc::tensor_buffer(nullptr), nullptr);
    // The argument names the copies to keep, so the empty set below drops the last one.
    cache.prune({g.view->name});
    EXPECT_EQ(cache.size(), 1u);
    cache.prune({});
    EXPECT_EQ(cache.size(), 0u);
}

}  // namespace
