// Back-end API: registry and devices, buffers, tensor transfer, graph allocator rules, the
// test-only GPU devices and the multi-back-end scheduler.

#include "ggml_test_util.h"
#include "ggml-test-gpu.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <cmath>

namespace {

// Drives the back-end layer from device lookup to multi-device execution and checks results
// against plain C++ arithmetic. The compute tests share one path: tensors are described in a
// metadata-only context, a graph is expanded from the result, a graph allocator or scheduler gives
// the tensors memory, and only then are inputs written, the graph run and results read back.
// Writing an input before that allocation fails because the tensor has no memory yet. The test GPU
// registry is process-wide state, so the tests that use it must agree on its device count and
// sizes. Allocators and schedulers are freed by hand, while contexts, buffers and back ends belong
// to scoped owners.
struct Ctx {
    ggml_context * ctx;
    // The budget covers n_tensors headers plus four default-size graphs. Operation results and
    // views take a header just like plain tensors, so a test that adds nodes must raise its count.
    // With no_alloc set, tensor data stays null until a buffer or an allocator supplies it.
    explicit Ctx(size_t n_tensors) {
        ggml_init_params p = {ggml_tensor_overhead() * n_tensors + 4 * ggml_graph_overhead(), nullptr, true};
        ctx = ggml_init(p);
    }
    // Also runs with a null pointer: one scheduler test frees the context early and clears the
    // field.
    ~Ctx() { ggml_free(ctx); }
    // A copy would hold the same raw context and free it a second time.
    Ctx(const Ctx &) = delete;
    Ctx & operator=(const Ctx &) = delete;
};

// Releases through the library call, since the struct is opaque here and a plain delete could not
// destroy it. Raw ggml_backend_t handles taken with get() are borrowed and must not outlive the
// owner.
struct BackendDeleter {
    void operator()(ggml_backend * b) const { ggml_backend_free(b); }
};
using BackendPtr = std::unique_ptr<ggml_backend, BackendDeleter>;

// unique_ptr skips the deleter for null, so a failed allocation can be wrapped directly and then
// tested with ASSERT_TRUE.
struct BufferDeleter {
    void operator()(ggml_backend_buffer * b) const { ggml_backend_buffer_free(b); }
};
using BufferPtr = std::unique_ptr<ggml_backend_buffer, BufferDeleter>;

// The byte count comes from the vector, not the tensor: a shorter vector fills only the beginning,
// and a longer one trips the bounds check. Going through the back-end call instead of t->data
// keeps this usable for device memory that the host may not address.
void set_f32(ggml_tensor * t, const std::vector<float> & v) { ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(float)); }
// Sizes the result from the element count, so it expects a packed F32 tensor that already has
// memory. The copy is independent of the tensor and stays valid after later graph runs.
std::vector<float> get_f32(const ggml_tensor * t) {
    std::vector<float> v((size_t) ggml_nelements(t));
    ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    return v;
}

TEST(Registry, CpuRegistryDeviceAndProcedures) {
    // Lookup ignores case: the lower-case request finds the registry that reports itself as "CPU".
    ggml_backend_reg_t reg = ggml_backend_reg_by_name("cpu");
    ASSERT_NE(reg, nullptr);
    EXPECT_STREQ(ggml_backend_reg_name(reg), "CPU");
    ASSERT_EQ(ggml_backend_reg_dev_count(reg), 1u);
    ggml_backend_dev_t dev = ggml_backend_reg_dev_get(reg, 0);
    EXPECT_STREQ(ggml_backend_dev_name(dev), "CPU");
    EXPECT_EQ(ggml_backend_dev_type(dev), GGML_BACKEND_DEVICE_TYPE_CPU);
    EXPECT_EQ(ggml_backend_dev_backend_reg(dev), reg);
    size_t free = 0, total = 0;
    ggml_backend_dev_memory(dev, &free, &total);
    // 1 << 28 bytes is 256 MiB, a floor low enough for ordinary test machines. Free memory is
    // fetched but not checked because it varies while the test runs.
    EXPECT_GT(total, (size_t) 1 << 28);
    ggml_backend_dev_props props;
    ggml_backend_dev_get_props(dev, &props);
    EXPECT_FALSE(props.caps.async);
    EXPECT_FALSE(props.caps.events);
    EXPECT_TRUE(props.caps.buffer_from_host_ptr);
    EXPECT_EQ(ggml_backend_dev_host_buffer_type(dev), nullptr);
    // Agrees with caps.events being false: a device without events answers null instead of
    // aborting.
    EXPECT_EQ(ggml_backend_event_new(dev), nullptr);

    // Optional functions are reached by name and come back untyped, so the cast must match the
    // real signature. An unknown name gives null, as the split buffer query below shows, and
    // callers have to test for that before calling.
    auto set_threads = (ggml_backend_set_n_threads_t) ggml_backend_reg_get_proc_address(reg, "ggml_backend_set_n_threads");
    auto features = (ggml_backend_get_features_t) ggml_backend_reg_get_proc_address(reg, "ggml_backend_get_features");
    ASSERT_NE(set_threads, nullptr);
    ASSERT_NE(features, nullptr);
    EXPECT_EQ(ggml_backend_reg_get_proc_address(reg, "ggml_backend_split_buffer_type"), nullptr);
    int n = 0;
    // The feature array carries no length; an entry with a null name ends it.
    for (ggml_backend_feature * f = features(reg); f->name; f++) n++;
    EXPECT_GE(n, 0);

    BackendPtr be(ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr));
    ASSERT_TRUE(be);
    EXPECT_TRUE(ggml_backend_is_cpu(be.get()));
    EXPECT_STREQ(ggml_backend_name(be.get()), "CPU");
    EXPECT_EQ(ggml_backend_get_alignment(be.get()), 32u);
    set_threads(be.get(), 3);
    EXPECT_EQ(ggml_backend_reg_by_name("RPC"), nullptr);
    EXPECT_EQ(ggml_backend_init_by_name("no such device", nullptr), nullptr);
}

TEST(Buffers, PlaceholderAndMappedBuffers) {
    ggml_backend_buffer_type_t buft = ggml_backend_cpu_buffer_type();
    EXPECT_STREQ(ggml_backend_buft_name(buft), "CPU");
    EXPECT_TRUE(ggml_backend_buft_is_host(buft));
    // A request for zero bytes still yields a buffer object, with size 0 and a null base, so null
    // remains free to mean failure and the usage flag can still be stored.
    BufferPtr zero(ggml_backend_buft_alloc_buffer(buft, 0));
    ASSERT_TRUE(zero);
    EXPECT_EQ(ggml_backend_buffer_get_size(zero.get()), 0u);
    EXPECT_EQ(ggml_backend_buffer_get_base(zero.get()), nullptr);
    ggml_backend_buffer_set_usage(zero.get(), GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    EXPECT_EQ(ggml_backend_buffer_get_usage(zero.get()), GGML_BACKEND_BUFFER_USAGE_WEIGHTS);

    // a mapped file region: tensors at unaligned addresses
    std::vector<uint8_t> file(1000);
    // Each byte holds its own index modulo 256, so a value read back tells which file offset it
    // came from.
    for (size_t i = 0; i < file.size(); i++) file[i] = (uint8_t) i;
    // The buffer borrows this memory and does not copy it. `file` is declared first and therefore
    // destroyed after `mapped`.
    BufferPtr mapped(ggml_backend_cpu_buffer_from_ptr(file.data(), file.size()));
    EXPECT_STREQ(ggml_backend_buffer_name(mapped.get()), "CPU_Mapped");
    Ctx c(4);
    ggml_tensor * t = ggml_new_tensor_1d(c.ctx, GGML_TYPE_I8, 16);
    ASSERT_EQ(ggml_backend_tensor_alloc(mapped.get(), t, file.data() + 13), GGML_STATUS_SUCCESS);
    uint8_t got[4];
    // The tensor starts at file offset 13, so reading 4 bytes from tensor offset 2 covers file
    // bytes 15 to 18.
    ggml_backend_tensor_get(t, got, 2, 4);
    EXPECT_EQ(got[0], 15);
    EXPECT_EQ(got[3], 18);
    // Created after the tensor was placed, so the view picks up its buffer at once. Its first byte
    // is at 13 + 8 = 21.
    ggml_tensor * v = ggml_view_1d(c.ctx, t, 4, 8);
    EXPECT_EQ(v->buffer, mapped.get());
    ggml_backend_tensor_get(v, got, 0, 1);
    EXPECT_EQ(got[0], 21);
    // 14 + 4 = 18 runs past the 16-byte tensor, though it still lies inside the 1000-byte buffer:
    // the limit is the tensor, not the buffer. The death assertion runs the call in a child
    // process, so the test goes on afterwards.
    EXPECT_DEATH(ggml_backend_tensor_get(t, got, 14, 4), "tensor read out of bounds");
    // ranges whose end wraps around are out of bounds too
    EXPECT_DEATH(ggml_backend_tensor_get(t, got, SIZE_MAX, 2), "tensor read out of bounds");
    // SIZE_MAX + 2 wraps around to 1, which would pass a simple "offset + size <= 16" comparison.
    // The check has to hold without relying on that sum.
    EXPECT_DEATH(ggml_backend_tensor_set(t, got, SIZE_MAX, 2), "tensor write out of bounds");
    EXPECT_DEATH(ggml_backend_tensor_memset(t, 0, SIZE_MAX, 2), "tensor write out of bounds");
}

TEST(Buffers, ContextAllocationSkipsTensorsWithDataAndReportsNothingToDo) {
    Ctx c(8);
    ggml_tensor * a = ggml_new_tensor_1d(c.ctx, GGML_TYPE_F32, 10);
    ggml_tensor * b = ggml_new_tensor_2d(c.ctx, GGML_TYPE_F16, 7, 3);
    ggml_tensor * view = ggml_view_1d(c.ctx, a, 5, 8);
    // Ten floats take 40 bytes and 7 x 3 half floats take 42; each is rounded up to a multiple of
    // the 32-byte alignment, giving 64. The view adds nothing because it lives in the memory of
    // `a`. The size is asked before allocating, while the tensors still lack data.
    EXPECT_EQ(ggml_backend_alloc_ctx_tensors_from_buft_size(c.ctx, ggml_backend_cpu_buffer_type()), 64u + 64u);
    BufferPtr buf(ggml_backend_alloc_ctx_tensors_from_buft(c.ctx, ggml_backend_cpu_buffer_type()));
    ASSERT_TRUE(buf);
    EXPECT_NE(a->data, nullptr);
    EXPECT_NE(b->data, nullptr);
    // The view's address can only be derived once its source is placed, and it keeps its 8-byte
    // offset.
    EXPECT_EQ(view->data, (char *) a->data + 8);
    Ctx empty(2);
    // Null here means there was nothing to allocate, so a caller cannot treat null alone as
    // running out of memory.
    EXPECT_EQ(ggml_backend_alloc_ctx_tensors_from_buft(empty.ctx, ggml_backend_cpu_buffer_type()), nullptr);
}

// x (input) -> chain of in-place capable nodes, with one intermediate marked output.
struct AllocFixture {
    // Members are destroyed in reverse order: the weight buffer goes first, then the back end,
    // then the context with the tensor headers.
    Ctx c{64};
    BackendPtr be{ggml_backend_cpu_init()};
    ggml_tensor * w = nullptr;
    ggml_tensor * x = nullptr;
    ggml_tensor * mid = nullptr;
    ggml_tensor * out = nullptr;
    ggml_cgraph * gf = nullptr;
    BufferPtr weights;

    AllocFixture() {
        w = ggml_new_tensor_1d(c.ctx, GGML_TYPE_F32, 256);
        // Must run while `w` is the only tensor in the context. Anything created earlier would
        // also land in this buffer, and the graph allocator would then leave it alone instead of
        // planning its memory.
        weights.reset(ggml_backend_alloc_ctx_tensors(c.ctx, be.get()));
        x = ggml_new_tensor_1d(c.ctx, GGML_TYPE_F32, 256);
        ggml_set_input(x);
        ggml_tensor * y = ggml_add(c.ctx, x, w);
        for (int i = 0; i < 4; i++) y = ggml_scale(c.ctx, ggml_silu(c.ctx, y), 0.5f);
        mid = y;
        // Without the output flag the next node could compute in place over this tensor, and its
        // values would be gone by the end of the run.
        ggml_set_output(mid);
        for (int i = 0; i < 4; i++) y = ggml_add(c.ctx, ggml_sqr(c.ctx, y), w);
        out = y;
        ggml_set_output(out);
        gf = ggml_new_graph(c.ctx);
        ggml_build_forward_expand(gf, out);
    }
};

// Compares three routes to the same plan: a size-only reserve, a real reserve and a direct
// allocation. Each tensor holds 256 floats, or 1 KiB, and 18 graph tensors besides `w` need
// memory, so the 6 KiB limit passes only when buffers are reused.
TEST(GraphAllocator, MeasuredSizeEqualsAllocatedSizeAndRulesHold) {
    AllocFixture f;
    void * w_data = f.w->data;
    ggml_gallocr_t measure = ggml_gallocr_new(ggml_backend_cpu_buffer_type());
    size_t sizes[1] = {0};
    ggml_gallocr_reserve_n_size(measure, f.gf, nullptr, nullptr, sizes);
    EXPECT_EQ(ggml_gallocr_get_buffer_size(measure, 0), 0u) << "size-only reserve must not allocate";
    ASSERT_TRUE(ggml_gallocr_reserve(measure, f.gf));
    EXPECT_EQ(ggml_gallocr_get_buffer_size(measure, 0), sizes[0]);
    ggml_gallocr_free(measure);

    ggml_gallocr_t galloc = ggml_gallocr_new(ggml_backend_cpu_buffer_type());
    // This allocator was never reserved; allocating the graph plans and creates the buffer itself,
    // and must reach the same size as the measured plan.
    ASSERT_TRUE(ggml_gallocr_alloc_graph(galloc, f.gf));
    EXPECT_EQ(ggml_gallocr_get_buffer_size(galloc, 0), sizes[0]);
    EXPECT_EQ(f.w->data, w_data) << "tensors with data are not moved";
    // in-place reuse keeps the chain small: input + output + mid + a couple of temporaries
    EXPECT_LE(sizes[0], 6u * 1024u);

    std::vector<float> xv = ggml_test::lcg(1, 256), wv = ggml_test::lcg(2, 256, 0.1f);
    set_f32(f.x, xv);
    set_f32(f.w, wv);
    ASSERT_EQ(ggml_backend_graph_compute(f.be.get(), f.gf), GGML_STATUS_SUCCESS);
    EXPECT_EQ(get_f32(f.x), xv) << "inputs are never overwritten";
    std::vector<float> m(256);
    for (int i = 0; i < 256; i++) {
        float y = xv[i] + wv[i];
        // Mirrors one silu and scale pair, silu being y / (1 + e^-y). Four rounds starting from x
        // + w reproduce `mid`.
        for (int k = 0; k < 4; k++) y = 0.5f * (y / (1.0f + expf(-y)));
        m[i] = y;
    }
    // Read after the whole graph has run, so the later square and add nodes have had their chance
    // to overwrite it.
    const std::vector<float> mid = get_f32(f.mid);
    for (int i = 0; i < 256; i++) ASSERT_NEAR(mid[i], m[i], 1e-6f) << "outputs are never overwritten";
    ggml_gallocr_free(galloc);
}

TEST(GraphAllocator, GrowsAutomaticallyForABiggerGraph) {
    Ctx c(16);
    BackendPtr be(ggml_backend_cpu_init());
    ggml_tensor * small = ggml_scale(c.ctx, ggml_new_tensor_1d(c.ctx, GGML_TYPE_F32, 16), 2.0f);
    ggml_tensor * big = ggml_scale(c.ctx, ggml_new_tensor_1d(c.ctx, GGML_TYPE_F32, 4096), 2.0f);
    ggml_cgraph * g1 = ggml_new_graph(c.ctx);
    ggml_build_forward_expand(g1, small);
    ggml_cgraph * g2 = ggml_new_graph(c.ctx);
    ggml_build_forward_expand(g2, big);
    ggml_gallocr_t galloc = ggml_gallocr_new(ggml_backend_cpu_buffer_type());
    ASSERT_TRUE(ggml_gallocr_alloc_graph(galloc, g1));
    const size_t s1 = ggml_gallocr_get_buffer_size(galloc, 0);
    // The same allocator moves from a 16-float graph (64 bytes per tensor) to a 4096-float one
    // (16384 bytes per tensor) without an explicit reserve. Its old buffer is too small and has to
    // be replaced, so tensors of the first graph should not be used after this.
    ASSERT_TRUE(ggml_gallocr_alloc_graph(galloc, g2));
    EXPECT_GT(ggml_gallocr_get_buffer_size(galloc, 0), s1);
    ggml_gallocr_free(galloc);
}

TEST(CpuBackend, AbortCallbackStopsComputation) {
    Ctx c(8);
    BackendPtr be(ggml_backend_cpu_init());
    ggml_tensor * x = ggml_new_tensor_1d(c.ctx, GGML_TYPE_F32, 8);
    ggml_set_input(x);
    ggml_tensor * y = ggml_scale(c.ctx, ggml_scale(c.ctx, x, 2.0f), 3.0f);
    ggml_cgraph * gf = ggml_new_graph(c.ctx);
    ggml_build_forward_expand(gf, y);
    ggml_gallocr_t galloc = ggml_gallocr_new(ggml_backend_cpu_buffer_type());
    ASSERT_TRUE(ggml_gallocr_alloc_graph(galloc, gf));
    set_f32(x, std::vector<float>(8, 1.0f));
    // Returning true asks the back end to stop, which is reported as ABORTED and not as a failure.
    // The lambda captures nothing, as required for conversion to a C function pointer.
    ggml_backend_cpu_set_abort_callback(be.get(), [](void *) { return true; }, nullptr);
    EXPECT_EQ(ggml_backend_graph_compute(be.get(), gf), GGML_STATUS_ABORTED);
    ggml_backend_cpu_set_abort_callback(be.get(), nullptr, nullptr);
    // After the callback is cleared, the same back end and allocation must work again. `x` is
    // marked as input, so its ones survive the aborted run and give 1 * 2 * 3 = 6.
    EXPECT_EQ(ggml_backend_graph_compute(be.get(), gf), GGML_STATUS_SUCCESS);
    EXPECT_EQ(get_f32(y), std::vector<float>(8, 6.0f));
    ggml_gallocr_free(galloc);
}

TEST(CpuBackend, ThreadPoolSurvivesManyGraphsAndThreadCountChanges) {
    Ctx c(8);
    BackendPtr be(ggml_backend_cpu_init());
    ggml_tensor * x = ggml_new_tensor_2d(c.ctx, GGML_TYPE_F32, 64, 16);
    ggml_set_input(x);
    ggml_tensor * y = ggml_sum_rows(c.ctx, ggml_silu(c.ctx, ggml_scale(c.ctx, x, 0.5f)));
    ggml_cgraph * gf = ggml_new_graph(c.ctx);
    ggml_build_forward_expand(gf, y);
    ggml_gallocr_t galloc = ggml_gallocr_new(ggml_backend_cpu_buffer_type());
    ASSERT_TRUE(ggml_gallocr_alloc_graph(galloc, gf));
    set_f32(x, ggml_test::lcg(3, 64 * 16));
    ASSERT_EQ(ggml_backend_graph_compute(be.get(), gf), GGML_STATUS_SUCCESS);
    // Reference result, taken before any thread count is set explicitly.
    const std::vector<float> want = get_f32(y);
    for (int i = 0; i < 200; i++) {
        // Cycles through 1, 2, 3 and 4 threads, changing the count before each run.
        ggml_backend_cpu_set_n_threads(be.get(), 1 + i % 4);
        ASSERT_EQ(ggml_backend_graph_compute(be.get(), gf), GGML_STATUS_SUCCESS);
        // Compared exactly, without tolerance: a row's sum must not depend on how the work is
        // divided between threads.
        ASSERT_EQ(get_f32(y), want) << "run " << i;
    }
    ggml_gallocr_free(galloc);
}

TEST(CpuBackend, ForwardSelectComputesOnlyTheChosenBranch) {
    Ctx c(16);
    BackendPtr be(ggml_backend_cpu_init());
    ggml_tensor * x = ggml_new_tensor_1d(c.ctx, GGML_TYPE_F32, 4);
    ggml_set_input(x);
    ggml_tensor * shared = ggml_scale(c.ctx, x, 1.0f);
    // Static storage lets the captureless lambda below reach the counters. It also outlives the
    // test body, hence the explicit reset for repeated runs in one process.
    static int calls[2];
    calls[0] = calls[1] = 0;
    auto counted = [](ggml_tensor * dst, const ggml_tensor * a, int, int, void * ud) {
        // The user pointer carries the branch index itself and is never dereferenced. Branch 0
        // multiplies by 2 and branch 1 by 3, so the output shows which one ran.
        const int which = (int) (intptr_t) ud;
        calls[which]++;
        for (int i = 0; i < 4; i++) ((float *) dst->data)[i] = ((const float *) a->data)[i] * (float) (which + 2);
    };
    // One task each, so the unsynchronised counter increments by exactly one per execution.
    ggml_tensor * branches[2] = {ggml_map_custom1(c.ctx, shared, counted, 1, (void *) (intptr_t) 0),
                                 ggml_map_custom1(c.ctx, shared, counted, 1, (void *) (intptr_t) 1)};
    ggml_set_output(branches[0]);
    ggml_set_output(branches[1]);
    ggml_cgraph * gf = ggml_new_graph(c.ctx);
    EXPECT_EQ(ggml_build_forward_select(gf, branches, 2, 1), branches[1]);
    // The shared node and both branches are in the graph, with `x` as a leaf. Selection therefore
    // does not drop the other branch from the node list; it only keeps it from being computed,
    // which the counters below confirm.
    EXPECT_EQ(ggml_graph_n_nodes(gf), 3);
    ggml_gallocr_t galloc = ggml_gallocr_new(ggml_backend_cpu_buffer_type());
    ASSERT_TRUE(ggml_gallocr_alloc_graph(galloc, gf));
    set_f32(x, {1, 2, 3, 4});
    ASSERT_EQ(ggml_backend_graph_compute(be.get(), gf), GGML_STATUS_SUCCESS);
    EXPECT_EQ(get_f32(branches[1]), (std::vector<float>{3, 6, 9, 12}));
    EXPECT_EQ(calls[0], 0);
    EXPECT_EQ(calls[1], 1);
    ggml_gallocr_free(galloc);
}

TEST(CpuBackend, CustomOpsRunOncePerTask) {
    Ctx c(8);
    BackendPtr be(ggml_backend_cpu_init());
    // Deliberately more threads than the 3 tasks requested below, so the two numbers cannot be
    // confused.
    ggml_backend_cpu_set_n_threads(be.get(), 4);
    ggml_tensor * x = ggml_new_tensor_1d(c.ctx, GGML_TYPE_F32, 12);
    // Task ith writes elements ith, ith + nth, ith + 2 * nth and so on, so tasks never touch the
    // same element. Each adds nth * 100 + ith to record who wrote it.
    ggml_tensor * y = ggml_map_custom1(c.ctx, x, [](ggml_tensor * dst, const ggml_tensor * a, int ith, int nth, void *) {
        for (int i = ith; i < 12; i += nth) ((float *) dst->data)[i] = ((const float *) a->data)[i] + (float) nth * 100 + (float) ith;
    }, 3, nullptr);
    ggml_cgraph * gf = ggml_new_graph(c.ctx);
    ggml_build_forward_expand(gf, y);
    ggml_gallocr_t galloc = ggml_gallocr_new(ggml_backend_cpu_buffer_type());
    ASSERT_TRUE(ggml_gallocr_alloc_graph(galloc, gf));
    set_f32(x, std::vector<float>(12, 0.0f));
    ASSERT_EQ(ggml_backend_graph_compute(be.get(), gf), GGML_STATUS_SUCCESS);
    const std::vector<float> got = get_f32(y);
    // Element 7, for example, must be 301: three tasks in total, written by task 7 % 3 = 1. A
    // result near 400 would mean the thread count was passed in place of the task count.
    for (int i = 0; i < 12; i++) EXPECT_EQ(got[i], 300.0f + (float) (i % 3));
    ggml_gallocr_free(galloc);
}

// Call this before looking up a test device by name, since the lookup depends on the registration.
// Device 0 gets 64 MiB and device 1 gets 1 MiB; the second is kept small so that a test can
// exhaust it cheaply.
ggml_backend_reg_t test_gpus() {
    static const size_t sizes[2] = {(size_t) 64 << 20, (size_t) 1 << 20};
    return ggml_backend_test_gpu_register(2, sizes);
}

TEST(TestGpu, DevicesReportGpuTypeAndEnforceTheirMemory) {
    ggml_backend_reg_t reg = test_gpus();
    ASSERT_EQ(ggml_backend_reg_dev_count(reg), 2u);
    ggml_backend_dev_t small = ggml_backend_dev_by_name("testgpu1");
    ASSERT_NE(small, nullptr);
    EXPECT_EQ(ggml_backend_dev_type(small), GGML_BACKEND_DEVICE_TYPE_GPU);
    size_t free = 0, total = 0;
    ggml_backend_dev_memory(small, &free, &total);
    EXPECT_EQ(total, (size_t) 1 << 20);
    ggml_backend_buffer_type_t buft = ggml_backend_dev_buffer_type(small);
    EXPECT_FALSE(ggml_backend_buft_is_host(buft));
    EXPECT_EQ(ggml_backend_buft_get_device(buft), small);
    BufferPtr a(ggml_backend_buft_alloc_buffer(buft, 600 << 10));
    ASSERT_TRUE(a);
    // Usage is compared exactly, which works as long as no other test leaves memory allocated on
    // device 1; the scheduler tests use device 0.
    EXPECT_EQ(ggml_backend_test_gpu_used_memory(small), (size_t) 600 << 10);
    // Two requests of 614400 bytes make 1228800, above the 1048576-byte budget. The refusal is a
    // null result, not an abort, and must leave the first buffer usable.
    EXPECT_EQ(ggml_backend_buft_alloc_buffer(buft, 600 << 10), nullptr) << "over the device budget";
    a.reset();
    EXPECT_EQ(ggml_backend_test_gpu_used_memory(small), 0u);
    BackendPtr best(ggml_backend_init_best());
    EXPECT_EQ(ggml_backend_dev_type(ggml_backend_get_device(best.get())), GGML_BACKEND_DEVICE_TYPE_GPU);
    BackendPtr gpu(ggml_backend_dev_init(small, nullptr));
    Ctx c(4);
    ggml_tensor * q = ggml_new_tensor_1d(c.ctx, GGML_TYPE_F32, 1);
    // The device declines this operation while accepting a plain scale. Such an answer is what
    // lets a scheduler send a node to another back end.
    EXPECT_FALSE(ggml_backend_supports_op(gpu.get(), ggml_quantize_i8_convrot(c.ctx, ggml_new_tensor_1d(c.ctx, GGML_TYPE_F32, 16), 16)));
    EXPECT_TRUE(ggml_backend_supports_op(gpu.get(), ggml_scale(c.ctx, q, 2.0f)));
    // The device does not read CPU buffers directly, so a value crossing between the two has to be
    // staged as a copy.
    EXPECT_FALSE(ggml_backend_supports_buft(gpu.get(), ggml_backend_cpu_buffer_type()));
}

// Weights on a test GPU and on the CPU; the scheduler splits the graph and stages inputs.
TEST(Scheduler, TwoBackendsGiveTheSameResultAsTheCpuAlone) {
    test_gpus();
    ggml_backend_dev_t dev = ggml_backend_dev_by_name("TestGPU0");
    BackendPtr gpu(ggml_backend_dev_init(dev, nullptr));
    BackendPtr cpu(ggml_backend_cpu_init());

    // Separate contexts because allocation places all unallocated tensors of a context in one back
    // end's buffer.
    Ctx wctx_gpu(4), wctx_cpu(4);
    ggml_tensor * w_gpu = ggml_new_tensor_1d(wctx_gpu.ctx, GGML_TYPE_F32, 64);
    ggml_tensor * w_cpu = ggml_new_tensor_1d(wctx_cpu.ctx, GGML_TYPE_F32, 64);
    BufferPtr bg(ggml_backend_alloc_ctx_tensors(wctx_gpu.ctx, gpu.get()));
    BufferPtr bc(ggml_backend_alloc_ctx_tensors(wctx_cpu.ctx, cpu.get()));
    // The weights mark steers placement: the scheduler prefers to run an operation where its
    // weights live. It has to be set before the graph is reserved, when nodes are assigned.
    ggml_backend_buffer_set_usage(bg.get(), GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    ggml_backend_buffer_set_usage(bc.get(), GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    const std::vector<float> wg = ggml_test::lcg(5, 64), wc = ggml_test::lcg(6, 64), xv = ggml_test::lcg(7, 64);
    set_f32(w_gpu, wg);
    set_f32(w_cpu, wc);
    EXPECT_GT(ggml_backend_test_gpu_used_memory(dev), 0u);

    Ctx c(32);
    ggml_tensor * x = ggml_new_tensor_1d(c.ctx, GGML_TYPE_F32, 64);
    ggml_set_input(x);
    ggml_tensor * y = ggml_silu(c.ctx, ggml_add(c.ctx, x, w_gpu));        // on the GPU
    ggml_tensor * z = ggml_mul(c.ctx, ggml_add(c.ctx, y, w_cpu), w_cpu);   // on the CPU
    ggml_tensor * out = ggml_sub(c.ctx, ggml_add(c.ctx, z, w_gpu), y);    // back on the GPU
    ggml_set_output(out);
    ggml_cgraph * gf = ggml_new_graph(c.ctx);
    ggml_build_forward_expand(gf, out);

    // Order is priority, with the CPU last as the fallback.
    ggml_backend_t backends[2] = {gpu.get(), cpu.get()};
    ggml_backend_sched_t sched = ggml_backend_sched_new(backends, nullptr, 2, GGML_DEFAULT_GRAPH_SIZE, false, false);
    ASSERT_TRUE(ggml_backend_sched_reserve(sched, gf));
    ASSERT_TRUE(ggml_backend_sched_alloc_graph(sched, gf));
    // The graph goes GPU, CPU, GPU, so three splits are the minimum. `y` is needed in the second
    // and again in the third.
    EXPECT_GE(ggml_backend_sched_get_n_splits(sched), 3);
    EXPECT_GT(ggml_backend_sched_get_buffer_size(sched, gpu.get()), 0u);
    EXPECT_EQ(ggml_backend_sched_get_tensor_backend(sched, y), gpu.get());
    EXPECT_EQ(ggml_backend_sched_get_tensor_backend(sched, z), cpu.get());
    // Only now does `x` have memory, since the scheduler allocates the graph's inputs too.
    set_f32(x, xv);
    ASSERT_EQ(ggml_backend_sched_graph_compute(sched, gf), GGML_STATUS_SUCCESS);
    const std::vector<float> got = get_f32(out);
    for (int i = 0; i < 64; i++) {
        // Repeats the graph by hand: y is silu(x + wg), z is (y + wc) * wc, and the result is z +
        // wg - y.
        const float yv = (xv[i] + wg[i]) / (1.0f + expf(-(xv[i] + wg[i])));
        const float zv = (yv + wc[i]) * wc[i];
        ASSERT_NEAR(got[i], zv + wg[i] - yv, 1e-5f) << i;
    }
    // Node 0 is the addition that feeds `y`. To run a split, sources can be redirected to staged
    // copies, so the original links must be back in place afterwards.
    EXPECT_EQ(y->src[0], ggml_graph_node(gf, 0)) << "the caller's graph is left as it was after compute";
    for (int i = 0; i < ggml_graph_n_nodes(gf); i++) {
        // The source array has a fixed length and unused slots are null. Staged copies are
        // recognised by a '#' in their name.
        for (ggml_tensor * src : ggml_graph_node(gf, i)->src) {
            if (src) {
                EXPECT_EQ(strchr(src->name, '#'), nullptr) << "a node still reads a staged copy: " << src->name;
            }
        }
    }
    // The graph may be freed before the scheduler is reset: reset must not write into it.
    ggml_free(c.ctx);
    // Keeps the destructor of `c` from freeing the context again.
    c.ctx = nullptr;
    ggml_backend_sched_reset(sched);
    ggml_backend_sched_free(sched);
}

TEST(Scheduler, NodesPlacedOnTheTestDeviceLiveInItsMemory) {
    test_gpus();
    ggml_backend_dev_t dev = ggml_backend_dev_by_name("TestGPU0");
    BackendPtr gpu(ggml_backend_dev_init(dev, nullptr));
    BackendPtr cpu(ggml_backend_cpu_init());
    Ctx c(16);
    ggml_tensor * x = ggml_new_tensor_1d(c.ctx, GGML_TYPE_F32, 32);
    ggml_set_input(x);
    ggml_tensor * a = ggml_scale(c.ctx, x, 2.0f);
    ggml_tensor * b = ggml_sqr(c.ctx, a);
    ggml_tensor * out = ggml_add(c.ctx, b, a);
    ggml_set_output(out);
    ggml_cgraph * gf = ggml_new_graph(c.ctx);
    ggml_build_forward_expand(gf, out);
    ggml_backend_t backends[2] = {gpu.get(), cpu.get()};
    ggml_backend_sched_t sched = ggml_backend_sched_new(backends, nullptr, 2, GGML_DEFAULT_GRAPH_SIZE, false, false);
    // without weights everything would go to the first back end; pin the input and the first node to the CPU
    ggml_backend_sched_set_tensor_backend(sched, x, cpu.get());
    // Pins must be set before the graph is allocated, as placement is decided there. `out` is left
    // unpinned for the scheduler to place.
    ggml_backend_sched_set_tensor_backend(sched, a, cpu.get());
    ggml_backend_sched_set_tensor_backend(sched, b, gpu.get());
    const size_t used_before = ggml_backend_test_gpu_used_memory(dev);
    ASSERT_TRUE(ggml_backend_sched_alloc_graph(sched, gf));
    // `a` stays in CPU memory while `b`, which reads it, sits on the device, so this split cannot
    // work without a staged copy of `a`.
    EXPECT_EQ(ggml_backend_buffer_get_type(b->buffer), ggml_backend_dev_buffer_type(dev));
    EXPECT_EQ(ggml_backend_buffer_get_type(a->buffer), ggml_backend_cpu_buffer_type());
    EXPECT_GT(ggml_backend_test_gpu_used_memory(dev), used_before);
    std::vector<float> xv = ggml_test::lcg(11, 32);
    set_f32(x, xv);
    ASSERT_EQ(ggml_backend_sched_graph_compute(sched, gf), GGML_STATUS_SUCCESS);
    const std::vector<float> got = get_f32(out);
    // a = 2x and b = a * a = 4x^2, so the sum is 4x^2 + 2x; x = 0.5 gives 2.
    for (int i = 0; i < 32; i++) ASSERT_FLOAT_EQ(got[i], 4.0f * xv[i] * xv[i] + 2.0f * xv[i]);
    ggml_backend_sched_free(sched);
}

// A tensor that only a later split reads (a skip connection) must stay alive until that split
// stages its copy: here `a` is read on the CPU by `b` and on the test device by `out`; the CPU
// nodes after `b` would otherwise take its memory.
TEST(Scheduler, ATensorReadOnlyByALaterSplitKeepsItsMemoryUntilCopied) {
    test_gpus();
    ggml_backend_dev_t dev = ggml_backend_dev_by_name("TestGPU0");
    BackendPtr gpu(ggml_backend_dev_init(dev, nullptr));
    BackendPtr cpu(ggml_backend_cpu_init());
    Ctx c(16);
    ggml_tensor * x = ggml_new_tensor_1d(c.ctx, GGML_TYPE_F32, 32);
    ggml_set_input(x);
    ggml_tensor * a = ggml_scale(c.ctx, x, 2.0f);
    ggml_tensor * b = ggml_sqr(c.ctx, a);
    ggml_tensor * e = ggml_mul(c.ctx, b, b);
    ggml_tensor * f = ggml_add(c.ctx, e, b);
    ggml_tensor * out = ggml_add(c.ctx, f, a);
    ggml_set_output(out);
    ggml_cgraph * gf = ggml_new_graph(c.ctx);
    ggml_build_forward_expand(gf, out);
    ggml_backend_t backends[2] = {gpu.get(), cpu.get()};
    ggml_backend_sched_t sched = ggml_backend_sched_new(backends, nullptr, 2, GGML_DEFAULT_GRAPH_SIZE, false, false);
    // Everything but the final addition runs on the CPU, giving one CPU split followed by one GPU
    // split.
    for (ggml_tensor * t : {x, a, b, e, f}) ggml_backend_sched_set_tensor_backend(sched, t, cpu.get());
    ggml_backend_sched_set_tensor_backend(sched, out, gpu.get());
    ASSERT_TRUE(ggml_backend_sched_alloc_graph(sched, gf));
    EXPECT_EQ(ggml_backend_sched_get_n_splits(sched), 2);
    const std::vector<float> xv = ggml_test::lcg(13, 32);
    set_f32(x, xv);
    ASSERT_EQ(ggml_backend_sched_graph_compute(sched, gf), GGML_STATUS_SUCCESS);
    const std::vector<float> got = get_f32(out);
    for (int i = 0; i < 32; i++) {
        const float av = 2.0f * xv[i], bv = av * av;
        // For x = 0.5, a and b are both 1 and the result is 1 + 1 + 1 = 3. Had `e` or `f` taken
        // over the memory of `a`, only the last term would be wrong.
        ASSERT_NEAR(got[i], bv * bv + bv + av, 1e-5f) << i;
    }
    ggml_backend_sched_free(sched);
}

TEST(Scheduler, EvalCallbackSeesChosenNodesAndCanStop) {
    BackendPtr cpu(ggml_backend_cpu_init());
    Ctx c(16);
    ggml_tensor * x = ggml_new_tensor_1d(c.ctx, GGML_TYPE_F32, 4);
    ggml_set_input(x);
    ggml_tensor * a = ggml_scale(c.ctx, x, 2.0f);
    ggml_tensor * b = ggml_scale(c.ctx, a, 3.0f);
    ggml_tensor * d = ggml_scale(c.ctx, b, 5.0f);
    ggml_set_output(d);
    ggml_cgraph * gf = ggml_new_graph(c.ctx);
    ggml_build_forward_expand(gf, d);
    ggml_backend_t backends[1] = {cpu.get()};
    ggml_backend_sched_t sched = ggml_backend_sched_new(backends, nullptr, 1, GGML_DEFAULT_GRAPH_SIZE, false, false);
    struct State {
        int seen = 0;
        float b_value = 0;
        // Has no default value, so it must be assigned before the first compute, when the callback
        // compares against it.
        ggml_tensor * b;
    } st;
    st.b = b;
    // The callback plays two roles. With ask true it says whether it wants to see the node; with
    // ask false the node has been computed and can be read, and the return value says whether to
    // continue.
    ggml_backend_sched_set_eval_callback(sched, [](ggml_tensor * t, bool ask, void * ud) {
        State * s = (State *) ud;
        if (ask) return t == s->b;
        s->seen++;
        ggml_backend_tensor_get(t, &s->b_value, 0, sizeof(float));
        return false; // stop after b
    }, &st);
    ASSERT_TRUE(ggml_backend_sched_alloc_graph(sched, gf));
    set_f32(x, {1, 1, 1, 1});
    // A stop requested by this callback still counts as success, unlike the CPU back end's abort
    // callback, which yields ABORTED. Callers cannot learn from the status that later nodes were
    // skipped.
    EXPECT_EQ(ggml_backend_sched_graph_compute(sched, gf), GGML_STATUS_SUCCESS);
    EXPECT_EQ(st.seen, 1);
    EXPECT_EQ(st.b_value, 6.0f);
    EXPECT_NE(get_f32(d)[0], 30.0f) << "nodes after the stop are not computed";

    // A callback that wants no node is asked about every node (the last one too) and never
    // shown one; the whole graph still runs.
    struct Asked {
        int asked = 0;
        int shown = 0;
    } ak;
    // Reuses the existing allocation and the ones in `x`, which survive because `x` is marked as
    // input. False means "not wanted" in the ask role, so here it does not stop the run.
    ggml_backend_sched_set_eval_callback(sched, [](ggml_tensor *, bool ask, void * ud) {
        Asked * s = (Asked *) ud;
        (ask ? s->asked : s->shown)++;
        return false;
    }, &ak);
    EXPECT_EQ(ggml_backend_sched_graph_compute(sched, gf), GGML_STATUS_SUCCESS);
    EXPECT_EQ(ak.asked, ggml_graph_n_nodes(gf));
    EXPECT_EQ(ak.shown, 0);
    // 1 * 2 * 3 * 5 = 30, the value that the stopped run did not reach.
    EXPECT_EQ(get_f32(d)[0], 30.0f);
    ggml_backend_sched_free(sched);
}

} // namespace
