// Graph scheduling and the OpenBLAS route: the caller's OpenBLAS thread count survives a product (and
// is one while the graph runs), products on the OpenBLAS route give bit-identical results with 1, 3, 4
// and 8 threads on shapes crossing every tile boundary, views cost no synchronisation yet the nodes
// after them see finished data, an abort stops every thread at the same node, and a graph run by far
// more threads than the processor has gives the results of one thread.
#include "ops_heavy_util.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

using namespace ops_test;

namespace {

// More threads than the processor runs at once, so that threads are descheduled in the middle of nodes.
int oversubscribed_threads() {
    const int hw = (int) std::max(1u, std::thread::hardware_concurrency());
    return std::clamp(3 * hw, 8, 96);
}

// OpenBLAS is linked into the library, not into the tests: its thread calls are looked up at run time.
struct OpenBlasThreads {
    int (*get)() = nullptr;
    void (*set)(int) = nullptr;
    OpenBlasThreads() {
        get = reinterpret_cast<int (*)()>(dlsym(RTLD_DEFAULT, "openblas_get_num_threads"));
        set = reinterpret_cast<void (*)(int)>(dlsym(RTLD_DEFAULT, "openblas_set_num_threads"));
    }
    bool present() const { return get && set; }
};

std::atomic<int> g_seen_threads{-1};

void record_blas_threads(ggml_tensor * dst, const ggml_tensor * a, int ith, int, void *) {
    (void)a;
    (void)dst;
    static OpenBlasThreads ob;
    if (ith == 0) g_seen_threads.store(ob.get());
}

// The dot product of two rows and the sum of the magnitudes of its products.
double reference_dot(const std::vector<float> & av, const std::vector<float> & bv, int64_t K, int64_t ra, int64_t rb,
                     double * mag = nullptr) {
    double s = 0, q = 0;
    for (int64_t k = 0; k < K; ++k) {
        const double p = (double)av[(size_t)(ra * K + k)] * bv[(size_t)(rb * K + k)];
        s += p;
        q += std::fabs(p);
    }
    if (mag) *mag = q;
    return s;
}

}  // namespace

TEST(GraphSchedule, ProductLeavesTheCallersOpenBlasThreadCount) {
    OpenBlasThreads ob;
    if (!ob.present()) GTEST_SKIP() << "built without OpenBLAS";
    PathGuard guard;
    ggml_cpu_mul_mat_set_blas(true);
    const int before = ob.get();
    for (ggml_cpu_kernel_path path : available_paths()) {
        ASSERT_TRUE(ggml_cpu_kernel_path_set(path));
        // a table that takes large products itself never calls OpenBLAS, which then keeps the count
        const bool calls_blas = ggml_cpu_kernels()->gemm_f32_large == nullptr;
        for (int callers : {3, 1, 2}) {
            SCOPED_TRACE(std::string(ggml_cpu_kernels()->name) + " callers " + std::to_string(callers));
            ob.set(callers);
            const int set_to = ob.get();   // OpenBLAS may cap the count at its own maximum
            Context ctx = make_context(32u << 20);
            ggml_tensor * a = filled(ctx.get(), GGML_TYPE_F32, {256, 96}, 3);
            ggml_tensor * b = filled(ctx.get(), GGML_TYPE_F32, {256, 80}, 4);
            ggml_tensor * y = ggml_mul_mat(ctx.get(), a, b);
            ggml_tensor * probe = ggml_map_custom1(ctx.get(), y, record_blas_threads, 1, nullptr);
            g_seen_threads.store(-1);
            compute(ctx.get(), probe, 4);
            EXPECT_EQ(g_seen_threads.load(), calls_blas ? 1 : set_to);   // single-threaded inside our tasks
            EXPECT_EQ(ob.get(), set_to);                                  // and given back afterwards
        }
    }
    ob.set(before);
}

// The OpenBLAS route's tiles follow from the shape: widths 320/640/1280, odd sizes, batches, both
// sides below the tile minimum, F32 weights and weights converted in panels (F16, Q8_0).
TEST(GraphSchedule, BlasRouteIsBitIdenticalAcrossThreadCounts) {
    struct Case { const char * name; int64_t K, M, N, batch; };
    const Case cases[] = {
        {"width320", 320, 320, 1024, 1},
        {"width640", 640, 640, 256, 1},
        {"width1280", 64, 1280, 200, 1},
        {"odd", 96, 333, 517, 1},
        {"batched", 96, 320, 100, 3},
        {"narrow_m", 64, 40, 300, 1},
        {"narrow_n", 64, 700, 33, 2},
        {"tall_n", 32, 64, 4099, 1},
    };
    PathGuard guard;
    ggml_cpu_mul_mat_set_blas(true);
    for (ggml_cpu_kernel_path path : available_paths()) {
        ASSERT_TRUE(ggml_cpu_kernel_path_set(path));
        for (ggml_type t : {GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_Q8_0}) {
            for (const Case & c : cases) {
                if (c.K % ggml_blck_size(t) != 0) continue;
                SCOPED_TRACE(std::string(c.name) + " " + ggml_type_name(t) + " " + ggml_cpu_kernels()->name);
                Context ctx = make_context(128u << 20);
                ggml_tensor * a = filled(ctx.get(), t, {c.K, c.M}, 11, 0.5f);
                ggml_tensor * b = filled(ctx.get(), GGML_TYPE_F32, {c.K, c.N, c.batch}, 12);
                ggml_tensor * y = ggml_mul_mat(ctx.get(), a, b);
                const std::vector<float> r1 = compute(ctx.get(), y, 1);
                for (int nt : {3, 4, 8}) {
                    const std::vector<float> rn = compute(ctx.get(), y, nt);
                    ASSERT_EQ(r1, rn) << nt << " threads";
                }
                // spot checks against a double reference on the weights as stored, every tile corner included
                const std::vector<float> av = values_of(a), bv = values_of(b);
                const bool q8_tiles = t == GGML_TYPE_Q8_0 && ggml_cpu_kernels()->gemm_q8 != nullptr;
                const int64_t ms[] = {0, 15, 16, 63, 64, 79, 80, 159, 160, 319, c.M - 1};
                const int64_t ns[] = {0, 31, 32, 63, 64, 127, 128, 255, 256, c.N - 1};
                for (int64_t bi = 0; bi < c.batch; ++bi)
                    for (int64_t m : ms)
                        for (int64_t n : ns) {
                            if (m >= c.M || n >= c.N) continue;
                            double mag;
                            const double ref = reference_dot(av, bv, c.K, m, bi * c.N + n, &mag);
                            const float got = r1[(size_t)((bi * c.N + n) * c.M + m)];
                            // activations quantised to Q8_0 where the table has an int8 tile product
                            const double tol = q8_tiles ? 2e-2 * mag : 1e-4 * (1.0 + std::fabs(ref)) * std::sqrt((double)c.K);
                            ASSERT_NEAR(got, ref, tol) << "m " << m << " n " << n;
                        }
            }
        }
    }
}

// A column's result does not depend on how many columns the product has (tiled and whole runs of a
// network agree): the columns of a product equal those of a product over its first columns alone,
// but for the last few of the shorter one.
TEST(GraphSchedule, BlasRouteColumnsDoNotDependOnTheColumnCount) {
    PathGuard guard;
    ggml_cpu_mul_mat_set_blas(true);
    for (ggml_type t : {GGML_TYPE_F32, GGML_TYPE_F16}) {
        SCOPED_TRACE(ggml_type_name(t));
        Context ctx = make_context(64u << 20);
        ggml_tensor * a = filled(ctx.get(), t, {320, 320}, 31, 0.5f);
        ggml_tensor * b = filled(ctx.get(), GGML_TYPE_F32, {320, 1000}, 32);
        const std::vector<float> whole = compute(ctx.get(), ggml_mul_mat(ctx.get(), a, b), 4);
        for (int64_t n : {600, 257, 255, 40}) {
            SCOPED_TRACE(n);
            ggml_tensor * part = ggml_view_2d(ctx.get(), b, 320, n, b->nb[1], 0);
            const std::vector<float> got = compute(ctx.get(), ggml_mul_mat(ctx.get(), a, part), 3);
            // OpenBLAS finishes the last few columns of any call with narrower kernels: those may differ
            const size_t same = (size_t)(n - 8) * 320;
            ASSERT_EQ(std::vector<float>(got.begin(), got.begin() + same), std::vector<float>(whole.begin(), whole.begin() + same));
            EXPECT_LT(excess(got, std::vector<float>(whole.begin(), whole.begin() + n * 320), 1e-5, 1e-5), 1.0);
        }
    }
}

// Long chains of views between real operations: no barrier at the views, one after each real node;
// the results must still be those of the sequential computation for every thread count.
TEST(GraphSchedule, ViewChainsBetweenOperationsKeepTheOrder) {
    for (bool two : {false, true}) {
        ggml_cpu_set_two_barriers_per_node(two);
        Context ctx = make_context(16u << 20);
        ggml_tensor * x = filled(ctx.get(), GGML_TYPE_F32, {64, 48}, 21);
        ggml_tensor * cur = x;
        for (int i = 0; i < 40; ++i) {
            // reshape, permute, view and transpose back to [64, 48], then one real operation
            ggml_tensor * v = ggml_reshape_2d(ctx.get(), cur, 48, 64);
            v = ggml_reshape_2d(ctx.get(), v, 64, 48);
            v = ggml_permute(ctx.get(), v, 1, 0, 2, 3);
            v = ggml_transpose(ctx.get(), v);
            v = ggml_view_2d(ctx.get(), v, 64, 48, v->nb[1], 0);
            cur = i % 2 ? ggml_scale(ctx.get(), v, 0.5f) : ggml_add(ctx.get(), v, x);
        }
        std::vector<float> expect = values_of(x);
        const std::vector<float> xv = values_of(x);
        for (int i = 0; i < 40; ++i) {
            for (size_t j = 0; j < expect.size(); ++j) expect[j] = i % 2 ? expect[j] * 0.5f : expect[j] + xv[j];
        }
        for (int nt : {1, 3, 4, 8}) {
            SCOPED_TRACE(std::to_string(nt) + (two ? " two barriers" : ""));
            EXPECT_EQ(compute(ctx.get(), cur, nt), expect);
        }
    }
    ggml_cpu_set_two_barriers_per_node(false);
}

// The abort request raised after a node stops every thread there: the call returns, reports the abort
// and later nodes are not computed, whatever the thread count.
TEST(GraphSchedule, AbortStopsEveryThreadAtTheSameNode) {
    for (int nt : {1, 3, 8, oversubscribed_threads()}) {
        SCOPED_TRACE(nt);
        Context ctx = make_context(16u << 20);
        ggml_tensor * x = filled(ctx.get(), GGML_TYPE_F32, {256, 64}, 5);
        std::vector<ggml_tensor *> steps;
        ggml_tensor * cur = x;
        for (int i = 0; i < 60; ++i) {
            cur = ggml_scale(ctx.get(), ggml_reshape_2d(ctx.get(), cur, 256, 64), 1.0f);
            steps.push_back(cur);
        }
        ggml_cgraph * g = ggml_new_graph(ctx.get());
        ggml_build_forward_expand(g, cur);
        for (ggml_tensor * s : steps) std::fill((float *)s->data, (float *)s->data + ggml_nelements(s), -7.0f);
        ggml_cplan plan = ggml_graph_plan(g, nt, nullptr);
        std::vector<uint8_t> work(plan.work_size);
        plan.work_data = work.data();
        int calls = 0;
        plan.abort_callback = [](void * data) { return ++*(int *)data >= 10; };
        plan.abort_callback_data = &calls;
        ASSERT_EQ(ggml_graph_compute(g, &plan), GGML_STATUS_ABORTED);
        EXPECT_EQ(calls, 10);
        // the ten nodes before the abort ran, the rest did not
        for (size_t i = 0; i < steps.size(); ++i) {
            const float v = ((const float *)steps[i]->data)[0];
            if (i < 10) { EXPECT_EQ(v, ((const float *)x->data)[0]) << i; }
            else EXPECT_EQ(v, -7.0f) << i;
        }
    }
}

// Nodes of every scheduling kind, with the machine oversubscribed: kinds cut into chunks claimed on
// demand that keep per-thread scratch (depthwise convolution, attention, rope), kinds with a phase
// barrier whose units are claimed on demand (direct convolution with an F16 kernel, F16 product), row
// kinds (group norm, softmax). Every result must equal that of one thread: a chunk that used the
// scratch of another thread, a claim that leaked from one node into the next or a barrier that let a
// thread through early would show as a difference (a lost wake-up as a hang).
TEST(GraphSchedule, OversubscribedThreadsGiveTheResultsOfOne) {
    Context ctx = make_context(128u << 20);
    ggml_context * c = ctx.get();
    ggml_tensor * x = filled(c, GGML_TYPE_F32, {24, 20, 8, 2}, 31);
    ggml_tensor * y = ggml_conv_2d_dw_direct(c, filled(c, GGML_TYPE_F32, {3, 3, 1, 8}, 32), x, 1, 1, 1, 1, 1, 1);
    ggml_tensor * z = ggml_conv_2d_direct(c, filled(c, GGML_TYPE_F16, {3, 3, 8, 6}, 33, 0.2f), y, 1, 1, 1, 1, 1, 1);
    z = ggml_group_norm(c, z, 3, 1e-5f);

    ggml_tensor * q = filled(c, GGML_TYPE_F32, {32, 40, 4, 1}, 34);
    ggml_tensor * k = filled(c, GGML_TYPE_F16, {32, 56, 4, 1}, 35);
    ggml_tensor * v = filled(c, GGML_TYPE_F16, {32, 56, 4, 1}, 36);
    ggml_tensor * fa = ggml_flash_attn_ext(c, q, k, v, nullptr, 0.17f, 0.0f, 0.0f);  // [32, 4, 40]
    ggml_tensor * pos = ggml_new_tensor_1d(c, GGML_TYPE_I32, 40);
    for (int i = 0; i < 40; ++i) ((int32_t *) pos->data)[i] = 3 * i;
    ggml_tensor * r = ggml_rope_ext(c, fa, pos, nullptr, 32, 0, 0, 10000.0f, 1.0f, 0.0f,
                                    1.0f, 0.0f, 0.0f);
    ggml_tensor * p = ggml_mul_mat(c, filled(c, GGML_TYPE_F16, {32, 48}, 37), ggml_reshape_2d(c, r, 32, 160));
    p = ggml_soft_max_ext(c, p, nullptr, 0.5f, 0.0f);

    const std::vector<ggml_tensor *> outs = {z, p};
    auto run = [&](int nt) {
        ggml_cgraph * g = ggml_new_graph(c);
        for (ggml_tensor * o : outs) ggml_build_forward_expand(g, o);
        for (ggml_tensor * o : outs) std::fill((float *) o->data, (float *) o->data + ggml_nelements(o), NAN);
        EXPECT_EQ(ggml_graph_compute_with_ctx(c, g, nt), GGML_STATUS_SUCCESS);
        std::vector<std::vector<float>> values;
        for (ggml_tensor * o : outs) values.push_back(values_of(o));
        return values;
    };
    const auto one = run(1);
    for (int nt : {7, oversubscribed_threads()}) {
        for (int round = 0; round < 3; ++round) {
            const auto many = run(nt);
            for (size_t i = 0; i < outs.size(); ++i) {
                // NaN-safe equality: every value bit for bit
                ASSERT_EQ(0, std::memcmp(many[i].data(), one[i].data(), one[i].size() * sizeof(float)))
                    << nt << " threads, output " << i << ", round " << round;
            }
        }
    }
}
