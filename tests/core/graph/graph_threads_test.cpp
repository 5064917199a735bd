// The default thread count of a graph: the work of its nodes against the cores.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/graph/graph_threads.h"
#include "ggml.h"

namespace {

struct GraphContextDeleter {
    void operator()(ggml_context* c) const { ggml_free(c); }
};

// Builds a graph of shapes only (no data) and returns its default thread count for `cores`.
int threads_for(const std::function<ggml_tensor*(ggml_context*)>& build, int cores) {
    ggml_init_params p = {8u << 20, nullptr, true};
    std::unique_ptr<ggml_context, GraphContextDeleter> ctx(ggml_init(p));
    ggml_cgraph* g = ggml_new_graph(ctx.get());
    ggml_build_forward_expand(g, build(ctx.get()));
    return sd::graph_default_threads(g, cores);
}

ggml_tensor* product(ggml_context* c, int64_t m, int64_t n, int64_t k) {
    return ggml_mul_mat(c, ggml_new_tensor_2d(c, GGML_TYPE_F16, k, m), ggml_new_tensor_2d(c, GGML_TYPE_F32, k, n));
}

// `count` additions of 64-element rows after `first`.
ggml_tensor* small_nodes(ggml_context* c, ggml_tensor* first, int count) {
    ggml_tensor* cur = ggml_new_tensor_1d(c, GGML_TYPE_F32, 64);
    ggml_tensor* one = ggml_new_tensor_1d(c, GGML_TYPE_F32, 64);
    if (first != nullptr) cur = ggml_add(c, ggml_view_1d(c, first, 64, 0), one);
    for (int i = 0; i < count; ++i) cur = ggml_add(c, cur, one);
    return cur;
}

}  // namespace

TEST(GraphThreads, FollowTheWorkPerNodeUpToTheCores) {
    struct Case {
        const char* what;
        std::function<ggml_tensor*(ggml_context*)> build;
        int cores;
        int expected;
    };
    const Case cases[] = {
        {"views only", [](ggml_context* c) { return ggml_reshape_1d(c, ggml_new_tensor_2d(c, GGML_TYPE_F32, 8, 8), 64); },
         16, 1},
        {"many small nodes", [](ggml_context* c) { return small_nodes(c, nullptr, 200); }, 16, 1},
        // 2 * 1024 * 1024 * 64 operations in one node: sqrt(2237) threads' worth
        {"one large product, few cores", [](ggml_context* c) { return product(c, 1024, 64, 1024); }, 8, 8},
        {"one large product, many cores", [](ggml_context* c) { return product(c, 1024, 64, 1024); }, 128, 47},
        // the same product among 99 small nodes: a hundredth of the work per node, a tenth of the threads
        {"large product among small nodes", [](ggml_context* c) { return small_nodes(c, product(c, 1024, 64, 1024), 98); },
         128, 4},
        {"cores below one", [](ggml_context* c) { return product(c, 1024, 64, 1024); }, 0, 1},
    };
    for (const Case& t : cases) {
        EXPECT_EQ(threads_for(t.build, t.cores), t.expected) << t.what;
    }
}

TEST(GraphThreads, ArithmeticOfTheHeavyKinds) {
    ggml_init_params p = {1u << 20, nullptr, true};
    std::unique_ptr<ggml_context, GraphContextDeleter> ctx(ggml_init(p));
    ggml_context* c = ctx.get();
    auto flagged = [](ggml_tensor* t) {
        t->flags |= GGML_TENSOR_FLAG_COMPUTE;
        return t;
    };
    // [K=48, M=40] x [K=48, N=10]: 2 K M N
    EXPECT_DOUBLE_EQ(sd::node_flops(flagged(product(c, 40, 10, 48))), 2.0 * 48 * 40 * 10);
    // kernel [3, 3, IC=4, OC=6] on [16, 12, 4, 2]: 2 KW KH IC per output element
    ggml_tensor* conv = ggml_conv_2d_direct(c, ggml_new_tensor_4d(c, GGML_TYPE_F32, 3, 3, 4, 6),
                                            ggml_new_tensor_4d(c, GGML_TYPE_F32, 16, 12, 4, 2), 1, 1, 1, 1, 1, 1);
    EXPECT_DOUBLE_EQ(sd::node_flops(flagged(conv)), 2.0 * 3 * 3 * 4 * (16 * 12 * 6 * 2));
    // q [D=32, Lq=10, H=2], k and v [32, Lk=24, 2]: 4 D Lq Lk H
    ggml_tensor* fa = ggml_flash_attn_ext(c, ggml_new_tensor_3d(c, GGML_TYPE_F32, 32, 10, 2),
                                          ggml_new_tensor_3d(c, GGML_TYPE_F16, 32, 24, 2),
                                          ggml_new_tensor_3d(c, GGML_TYPE_F16, 32, 24, 2), nullptr, 0.2f, 0.0f, 0.0f);
    EXPECT_DOUBLE_EQ(sd::node_flops(flagged(fa)), 4.0 * 32 * 10 * 24 * 2);
    // a node outside the computed branches does no work
    ggml_tensor* idle = product(c, 40, 10, 48);
    idle->flags &= ~GGML_TENSOR_FLAG_COMPUTE;
    EXPECT_EQ(sd::node_flops(idle), 0.0);
}
