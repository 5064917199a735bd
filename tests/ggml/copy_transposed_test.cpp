// Copies of transposed and permuted views (the tiled path) for every element size of the plain types:
// shapes on both sides of the 32-element tiles, odd sizes, a dimension of one, 3-D and 4-D permutations,
// packed and strided destinations; results element by element as the view addresses them, identical
// for 1, 3, 4 and 8 threads.
#include "ops_heavy_util.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace ops_test;

namespace {

struct Perm { int a, b, c, d; };

// expected bytes: the view's elements in logical order, dimension 0 fastest
std::vector<uint8_t> logical_bytes(const ggml_tensor * t) {
    const size_t es = ggml_type_size(t->type);
    std::vector<uint8_t> out;
    out.reserve((size_t)ggml_nelements(t) * es);
    for (int64_t i3 = 0; i3 < t->ne[3]; ++i3)
        for (int64_t i2 = 0; i2 < t->ne[2]; ++i2)
            for (int64_t i1 = 0; i1 < t->ne[1]; ++i1)
                for (int64_t i0 = 0; i0 < t->ne[0]; ++i0) {
                    const uint8_t * p = (const uint8_t *)t->data + i0 * t->nb[0] + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3];
                    out.insert(out.end(), p, p + es);
                }
    return out;
}

ggml_tensor * patterned(ggml_context * c, ggml_type t, const int64_t ne[4]) {
    ggml_tensor * x = ggml_new_tensor(c, t, 4, ne);
    uint8_t * p = (uint8_t *)x->data;
    uint32_t s = 12345;
    for (size_t i = 0; i < ggml_nbytes(x); ++i) {
        s = s * 1664525u + 1013904223u;
        p[i] = (uint8_t)(s >> 24);
    }
    return x;
}

}  // namespace

TEST(CopyTransposed, EveryElementSizeShapeAndPermutation) {
    const ggml_type types[] = {GGML_TYPE_I8, GGML_TYPE_F16, GGML_TYPE_BF16, GGML_TYPE_I16, GGML_TYPE_F32, GGML_TYPE_I32,
                               GGML_TYPE_I64, GGML_TYPE_F64};
    struct Case { int64_t ne[4]; Perm p; };
    const Case cases[] = {
        {{33, 47, 1, 1}, {1, 0, 2, 3}},      // plain transpose, odd sizes across the tiles
        {{32, 64, 1, 1}, {1, 0, 2, 3}},      // exact tiles
        {{64, 31, 1, 1}, {1, 0, 2, 3}},
        {{1, 70, 1, 1}, {1, 0, 2, 3}},       // source rows of one element
        {{70, 2, 1, 1}, {1, 0, 2, 3}},
        {{17, 5, 9, 1}, {1, 2, 0, 3}},       // dims 0,1,2 -> 1,2,0
        {{40, 3, 35, 2}, {2, 1, 0, 3}},      // 0 <-> 2 with batches
        {{6, 7, 8, 33}, {3, 1, 2, 0}},       // 0 <-> 3
        {{65, 4, 3, 2}, {1, 3, 2, 0}},
    };
    for (ggml_type t : types) {
        for (const Case & c : cases) {
            SCOPED_TRACE(std::string(ggml_type_name(t)) + " " + std::to_string(c.ne[0]) + "x" + std::to_string(c.ne[1]) + "x" +
                         std::to_string(c.ne[2]) + "x" + std::to_string(c.ne[3]));
            Context ctx = make_context(16u << 20);
            ggml_tensor * x = patterned(ctx.get(), t, c.ne);
            ggml_tensor * v = ggml_permute(ctx.get(), x, c.p.a, c.p.b, c.p.c, c.p.d);
            const std::vector<uint8_t> expect = logical_bytes(v);
            // packed destination
            ggml_tensor * y = ggml_cont(ctx.get(), v);
            // strided destination: the same shape as a view of a wider tensor (rows padded by 3 elements)
            ggml_tensor * wide = ggml_new_tensor_4d(ctx.get(), t, v->ne[0] + 3, v->ne[1], v->ne[2], v->ne[3]);
            ggml_tensor * win = ggml_view_4d(ctx.get(), wide, v->ne[0], v->ne[1], v->ne[2], v->ne[3], wide->nb[1], wide->nb[2],
                                             wide->nb[3], 0);
            ggml_tensor * z = ggml_cpy(ctx.get(), v, win);
            for (int nt : {1, 3, 4, 8}) {
                SCOPED_TRACE(nt);
                ggml_cgraph * g = ggml_new_graph(ctx.get());
                ggml_build_forward_expand(g, y);
                ggml_build_forward_expand(g, z);
                std::memset(y->data, 0, ggml_nbytes(y));
                std::memset(wide->data, 0, ggml_nbytes(wide));
                ASSERT_EQ(ggml_graph_compute_with_ctx(ctx.get(), g, nt), GGML_STATUS_SUCCESS);
                EXPECT_EQ(logical_bytes(y), expect);
                EXPECT_EQ(logical_bytes(win), expect);
            }
        }
    }
}
