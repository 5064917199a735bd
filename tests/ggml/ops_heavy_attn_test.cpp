// Flash attention against the plain route (product, masked softmax, product) on sizes spanning several
// tiles and ending inside the kernels' key and value blocks, on every kernel path with 1, 3, 4 and 8
// threads; grouped K/V heads, a fully masked query row, sinks, and a peak work buffer independent of Lk.
// BF16 K/V take the BF16 product where the path has one (queries and softmax weights rounded to BF16,
// as the plain route's BF16 products round their activations): a wider bound there, of which the
// largest difference measured takes 0.3.
#include "ops_heavy_util.h"

#include <gtest/gtest.h>

using namespace ops_test;

namespace {

struct AttnCase {
    int64_t D, Dv, Lq, Lk, H, Hkv, B;
    bool mask;
    ggml_type kv;
};

ggml_tensor * plain(ggml_context * c, ggml_tensor * q, ggml_tensor * k, ggml_tensor * v, ggml_tensor * mask, ggml_tensor * sinks, float scale) {
    ggml_tensor * kq = ggml_mul_mat(c, k, q);
    kq = ggml_soft_max_ext(c, kq, mask, scale, 0.0f);
    if (sinks) ggml_soft_max_add_sinks(kq, sinks);
    ggml_tensor * vt = ggml_cont(c, ggml_transpose(c, v));
    return ggml_cont(c, ggml_permute(c, ggml_mul_mat(c, vt, kq), 0, 2, 1, 3));
}

}  // namespace

TEST(OpsHeavyAttention, FlashEqualsPlainRoute) {
    const AttnCase cases[] = {
        {40, 40, 70, 200, 4, 2, 1, true, GGML_TYPE_F16},
        {64, 32, 33, 65, 2, 1, 2, true, GGML_TYPE_F32},
        {16, 16, 5, 130, 3, 3, 1, false, GGML_TYPE_F16},
        {32, 32, 9, 64, 4, 4, 1, true, GGML_TYPE_F16},
        // key tiles ending in 15 and 4 keys, value widths of one and a half and of just over one vector
        {24, 48, 6, 47, 2, 2, 1, false, GGML_TYPE_F32},
        {8, 17, 5, 100, 1, 1, 1, true, GGML_TYPE_F16},
        // BF16: grouped heads over several key tiles; a tile of 47 keys (odd product depth), odd Dv
        {40, 40, 70, 200, 4, 2, 1, true, GGML_TYPE_BF16},
        {24, 48, 6, 47, 2, 2, 1, false, GGML_TYPE_BF16},
        {8, 17, 5, 100, 1, 1, 1, true, GGML_TYPE_BF16},
    };
    PathGuard guard;
    for (ggml_cpu_kernel_path path : available_paths()) {
        ASSERT_TRUE(ggml_cpu_kernel_path_set(path));
        for (const AttnCase & a : cases) {
            for (bool sinks : {false, true}) {
                SCOPED_TRACE(std::string(ggml_cpu_kernels()->name) + " D=" + std::to_string(a.D) + " Dv=" + std::to_string(a.Dv) +
                             " Lq=" + std::to_string(a.Lq) + " Lk=" + std::to_string(a.Lk) + (sinks ? " sinks" : ""));
                Context ctx = make_context(128u << 20);
                ggml_context * c = ctx.get();
                ggml_tensor * q = filled(c, GGML_TYPE_F32, {a.D, a.Lq, a.H, a.B}, 1);
                ggml_tensor * k = filled(c, a.kv, {a.D, a.Lk, a.Hkv, a.B}, 2);
                ggml_tensor * v = filled(c, a.kv, {a.Dv, a.Lk, a.Hkv, a.B}, 3);
                ggml_tensor * mask = nullptr;
                if (a.mask) {
                    mask = ggml_new_tensor_2d(c, GGML_TYPE_F16, a.Lk, a.Lq);
                    std::vector<float> m = lcg(4, (size_t)(a.Lk * a.Lq));
                    for (int64_t i = 0; i < a.Lq; ++i)
                        for (int64_t j = 0; j < a.Lk; ++j) {
                            float x = m[i * a.Lk + j];
                            if (j > i + a.Lk / 2) x = -INFINITY;   // causal-like band
                            ((ggml_fp16_t *)mask->data)[i * a.Lk + j] = ggml_fp32_to_fp16(x);
                        }
                }
                ggml_tensor * sk = nullptr;
                if (sinks) sk = filled(c, GGML_TYPE_F32, {a.H}, 5, 2.0f);
                const float scale = 1.0f / std::sqrt((float)a.D);
                ggml_tensor * fa = ggml_flash_attn_ext(c, q, k, v, mask, scale, 0.0f, 0.0f);
                if (sk) ggml_flash_attn_ext_add_sinks(fa, sk);
                ggml_tensor * pl = plain(c, q, k, v, mask, sk, scale);
                const std::vector<float> f1 = compute(c, fa, 1);
                const std::vector<float> p = compute(c, pl, 3);
                for (int nt : {3, 4, 8}) EXPECT_EQ(compute(c, fa, nt), f1) << nt << " threads";
                size_t at = 0;
                const bool bf16 = a.kv == GGML_TYPE_BF16;
                EXPECT_LE(excess(f1, p, bf16 ? 2e-3 : 1e-5, bf16 ? 2e-2 : 1e-3, &at), 1.0) << at << ": " << f1[at] << " vs " << p[at];
            }
        }
    }
}

TEST(OpsHeavyAttention, FullyMaskedQueryGivesZeros) {
    Context ctx = make_context();
    ggml_context * c = ctx.get();
    const int64_t D = 8, Lq = 3, Lk = 70;
    ggml_tensor * q = filled(c, GGML_TYPE_F32, {D, Lq, 1, 1}, 1);
    ggml_tensor * k = filled(c, GGML_TYPE_F16, {D, Lk, 1, 1}, 2);
    ggml_tensor * v = filled(c, GGML_TYPE_F16, {D, Lk, 1, 1}, 3);
    ggml_tensor * mask = ggml_new_tensor_2d(c, GGML_TYPE_F16, Lk, Lq);
    for (int64_t i = 0; i < Lq * Lk; ++i) {
        ((ggml_fp16_t *)mask->data)[i] = ggml_fp32_to_fp16(i / Lk == 1 ? -INFINITY : 0.0f);
    }
    const std::vector<float> r = compute(c, ggml_flash_attn_ext(c, q, k, v, mask, 0.3f, 0.0f, 0.0f), 2);
    for (int64_t d = 0; d < D; ++d) {
        EXPECT_EQ(r[1 * D + d], 0.0f);
        EXPECT_NE(r[0 * D + d], 0.0f);
    }
}

TEST(OpsHeavyAttention, WorkBufferDoesNotGrowWithSequenceLength) {
    Context ctx = make_context(16u << 20);
    ggml_context * c = ctx.get();
    ggml_init_params meta = {64u << 20, nullptr, true};
    Context mctx(ggml_init(meta));
    size_t sizes[2];
    int idx = 0;
    for (int64_t L : {256, 16384}) {
        ggml_tensor * q = ggml_new_tensor_4d(mctx.get(), GGML_TYPE_F32, 40, L, 8, 1);
        ggml_tensor * k = ggml_new_tensor_4d(mctx.get(), GGML_TYPE_F16, 40, L, 8, 1);
        ggml_tensor * v = ggml_new_tensor_4d(mctx.get(), GGML_TYPE_F16, 40, L, 8, 1);
        ggml_tensor * fa = ggml_flash_attn_ext(mctx.get(), q, k, v, nullptr, 0.15f, 0.0f, 0.0f);
        ggml_cgraph * g = ggml_new_graph(mctx.get());
        ggml_build_forward_expand(g, fa);
        sizes[idx++] = ggml_graph_plan(g, 4, nullptr).work_size;
    }
    GGML_UNUSED(c);
    EXPECT_EQ(sizes[0], sizes[1]);
    EXPECT_LT(sizes[1], (size_t)1 << 20);
}
