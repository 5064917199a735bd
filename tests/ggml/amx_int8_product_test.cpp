// The quantised large product on AMX-INT8 tiles (gemm_q8) of the paths that have it, bit for bit
// against the int8 dot kernels' order: per output and 32-value block the exact integer sum of the
// weight's int8 values times the Q8_0 activation's, then c = fma(isum, dW * dA, c) over the blocks
// in order. The weight values come from the library's dequantiser (value / block scale, exact for
// these formats), so a wrong expansion of a format shows here. The emulated path runs on every
// processor, the real one where the processor has AMX-INT8 and its tile state is granted (skipped
// by name elsewhere). Then MUL_MAT through graphs on that route.
#include "ops_heavy_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

using namespace ops_test;

namespace {

struct Q8Format {
    ggml_type type;
    ggml_cpu_q8_weights wt;
};

const Q8Format kQ8Formats[] = {
    {GGML_TYPE_Q8_0, GGML_CPU_Q8W_Q8_0}, {GGML_TYPE_Q4_0, GGML_CPU_Q8W_Q4_0},     {GGML_TYPE_Q5_0, GGML_CPU_Q8W_Q5_0},
    {GGML_TYPE_IQ4_NL, GGML_CPU_Q8W_IQ4_NL}, {GGML_TYPE_MXFP4, GGML_CPU_Q8W_MXFP4}, {GGML_TYPE_Q2_0, GGML_CPU_Q8W_Q2_0},
    {GGML_TYPE_Q1_0, GGML_CPU_Q8W_Q1_0},
};

// Scale of a weight block (its first bytes as the formats define them).
float q8_block_scale(ggml_type t, const uint8_t * blk) {
    if (t == GGML_TYPE_MXFP4) return std::ldexp(1.0f, (int)blk[0] - 128);
    uint16_t h;
    std::memcpy(&h, blk, 2);
    return ggml_fp16_to_fp32(h);
}

// Weight rows as int8 values and one scale per run of 32 values, from the dequantised values.
struct Q8Expanded {
    std::vector<int> q;        // [row][k]
    std::vector<float> d;      // [row][run]
};

Q8Expanded expand_weights(ggml_type t, const std::vector<uint8_t> & rows, size_t lda, int64_t m, int64_t k) {
    Q8Expanded e;
    e.q.resize((size_t)(m * k));
    e.d.resize((size_t)(m * (k / 32)));
    const size_t bs = ggml_type_size(t);
    const int64_t runs = ggml_blck_size(t) / 32;   // runs of 32 values per block
    std::vector<float> x((size_t)k);
    for (int64_t i = 0; i < m; ++i) {
        const uint8_t * r = rows.data() + (size_t)i * lda;
        ggml_get_type_traits(t)->to_float(r, x.data(), k);
        for (int64_t b = 0; b < k / 32; ++b) {
            const float d = q8_block_scale(t, r + (size_t)(b / runs) * bs);
            e.d[(size_t)(i * (k / 32) + b)] = d;
            for (int j = 0; j < 32; ++j) {
                const float v = x[(size_t)(b * 32 + j)];
                e.q[(size_t)(i * k + b * 32 + j)] = d != 0.0f ? (int)(v / d) : 0;
                if (d != 0.0f) {
                    EXPECT_EQ((float)e.q[(size_t)(i * k + b * 32 + j)] * d, v) << "not an int8 times the scale";
                }
            }
        }
    }
    return e;
}

// The int8 dot kernels' order: c = fma(isum, dW * dA, c) over the blocks.
float block_chain(const Q8Expanded & w, int64_t i, const ggml_kq8_0_t * y, int64_t k) {
    float c = 0.0f;
    for (int64_t b = 0; b < k / 32; ++b) {
        int32_t s = 0;
        for (int j = 0; j < 32; ++j) s += w.q[(size_t)(i * k + b * 32 + j)] * y[b].qs[j];
        c = std::fma((float)s, w.d[(size_t)(i * (k / 32) + b)] * ggml_fp16_to_fp32(y[b].d), c);
    }
    return c;
}

// m rows of type t over k values, lda bytes apart: values of spread magnitudes per row; Q8_0 rows also
// hold -128 (which no quantiser writes) in some blocks.
std::vector<uint8_t> q8_weight_rows(ggml_type t, int64_t m, int64_t k, size_t lda, uint32_t seed) {
    std::vector<float> v = lcg(seed, (size_t)(m * k));
    for (int64_t i = 0; i < m; ++i)
        for (int64_t p = 0; p < k; ++p) v[(size_t)(i * k + p)] *= (float)(1 + (i + p / 32) % 5);
    std::vector<uint8_t> rows((size_t)m * lda, 0xA5);
    for (int64_t i = 0; i < m; ++i) ggml_quantize_chunk(t, v.data() + i * k, rows.data() + (size_t)i * lda, 0, 1, k, nullptr);
    if (t == GGML_TYPE_Q8_0)
        for (int64_t i = 0; i < m; i += 3)
            for (int64_t b = i % 2; b < k / 32; b += 2) rows[(size_t)i * lda + (size_t)b * 34 + 2 + (size_t)(b % 32)] = 0x80;
    return rows;
}

// n activation rows of k / 32 blocks, ldb bytes apart.
std::vector<uint8_t> q8_activation_rows(const struct ggml_cpu_kernels * kr, int64_t n, int64_t k, size_t ldb, uint32_t seed) {
    std::vector<float> v = lcg(seed, (size_t)(n * k));
    for (int64_t j = 0; j < n; ++j)
        for (int64_t p = 0; p < k; ++p) v[(size_t)(j * k + p)] *= (float)(1 + (j * 3 + p / 64) % 7) * 0.25f;
    std::vector<uint8_t> rows((size_t)n * ldb, 0x5A);
    for (int64_t j = 0; j < n; ++j) kr->quantize_q8_0(v.data() + j * k, (ggml_kq8_0_t *)(rows.data() + (size_t)j * ldb), k);
    return rows;
}

struct AmxQ8Path {
    const char * name;
    ggml_cpu_kernel_path path;
    const char * needs;
};

const AmxQ8Path kAmxQ8Paths[] = {
    {"amx", GGML_CPU_KERNEL_AMX, "a processor with AMX-INT8 and its tile state granted"},
    {"amx-emulated", GGML_CPU_KERNEL_AMX_EMULATED, "AVX2"},
};

void PrintTo(const AmxQ8Path & p, std::ostream * os) { *os << p.name; }

class AmxInt8Product : public ::testing::TestWithParam<AmxQ8Path> {};

const struct ggml_cpu_kernels * amx_q8_table(const AmxQ8Path & p) {
    const struct ggml_cpu_kernels * k = ggml_cpu_kernels_for(p.path);
    return k != nullptr && k->gemm_q8 != nullptr ? k : nullptr;
}

TEST_P(AmxInt8Product, EqualsTheBlockChainAtEveryEdge) {
    const AmxQ8Path & P = GetParam();
    const struct ggml_cpu_kernels * kr = amx_q8_table(P);
    if (!kr) GTEST_SKIP() << P.name << " needs " << P.needs;
    struct Case {
        int64_t m, n, k, pad;   // pad: extra bytes between rows of A and B, extra elements between columns of C
    };
    // rows around the 16-row tiles, 32-row panels and 128-row ranges; activation rows around the
    // 16- and 32-row tiles; blocks around the ranges of 32 blocks; odd strides
    const Case cases[] = {{1, 1, 32, 0},     {16, 16, 32, 0},   {17, 15, 64, 3},  {31, 33, 96, 1},   {32, 32, 1024, 0},
                          {33, 17, 1056, 5}, {128, 32, 64, 0},  {129, 47, 160, 2}, {150, 64, 2080, 7}, {40, 1, 3104, 0},
                          {45, 40, 1152, 3}};
    const struct ggml_cpu_kernels * quant = ggml_cpu_kernels_for(GGML_CPU_KERNEL_PORTABLE);
    for (const Q8Format & f : kQ8Formats) {
        for (const Case & c : cases) {
            if (c.k % ggml_blck_size(f.type) != 0) continue;
            SCOPED_TRACE(std::string(ggml_type_name(f.type)) + " m " + std::to_string(c.m) + " n " + std::to_string(c.n) +
                         " k " + std::to_string(c.k));
            const size_t lda = ggml_row_size(f.type, c.k) + (size_t)c.pad;
            const size_t ldb = (size_t)(c.k / 32) * sizeof(ggml_kq8_0_t) + (size_t)c.pad;
            const int64_t ldc = c.m + c.pad;
            const std::vector<uint8_t> A = q8_weight_rows(f.type, c.m, c.k, lda, 11 + (uint32_t)c.k);
            const std::vector<uint8_t> B = q8_activation_rows(quant, c.n, c.k, ldb, 12 + (uint32_t)c.n);
            const Q8Expanded w = expand_weights(f.type, A, lda, c.m, c.k);
            std::vector<float> C((size_t)(c.n * ldc + 1), 7.0f);
            kr->gemm_q8(f.wt, c.m, c.n, c.k, A.data(), lda, (const ggml_kq8_0_t *)B.data(), ldb, C.data(), ldc);
            int wrong = 0;
            for (int64_t j = 0; j < c.n; ++j)
                for (int64_t i = 0; i < ldc; ++i) {
                    const float got = C[(size_t)(j * ldc + i)];
                    const float want = i < c.m ? block_chain(w, i, (const ggml_kq8_0_t *)(B.data() + (size_t)j * ldb), c.k) : 7.0f;
                    if (got != want && wrong++ < 5) ADD_FAILURE() << "i " << i << " j " << j << ": " << got << " != " << want;
                }
            EXPECT_EQ(C.back(), 7.0f) << "written past the end";
        }
    }
}

// The packed small-batch kernels of the AVX-512 tables give the same bits for Q8_0 and Q4_0 weights
// (the portable one adds the product rounded, so it agrees within 2^-24 per step and block of the
// sum of |isum * dW * dA|): the large product and the small batches of a network agree.
TEST_P(AmxInt8Product, EqualsThePackedDotKernels) {
    const AmxQ8Path & P = GetParam();
    const struct ggml_cpu_kernels * kr = amx_q8_table(P);
    if (!kr) GTEST_SKIP() << P.name << " needs " << P.needs;
    const int64_t m = 37, n = 21, k = 1600, nb = k / 32;
    const struct ggml_cpu_kernels * quant = ggml_cpu_kernels_for(GGML_CPU_KERNEL_PORTABLE);
    const size_t ldb = (size_t)nb * sizeof(ggml_kq8_0_t);
    const std::vector<uint8_t> B = q8_activation_rows(quant, n, k, ldb, 5);
    std::vector<int8_t> qs((size_t)(nb * 8 * 32));
    std::vector<float> d((size_t)(nb * 8));
    std::vector<int32_t> sums((size_t)(nb * 8));
    ggml_kq8_0_pack_t pk = {qs.data(), d.data(), sums.data()};
    for (const Q8Format & f : {kQ8Formats[0], kQ8Formats[1]}) {
        const size_t lda = ggml_row_size(f.type, k);
        const std::vector<uint8_t> A = q8_weight_rows(f.type, m, k, lda, 4);
        const Q8Expanded w = expand_weights(f.type, A, lda, m, k);
        std::vector<float> C((size_t)(m * n));
        kr->gemm_q8(f.wt, m, n, k, A.data(), lda, (const ggml_kq8_0_t *)B.data(), ldb, C.data(), m);
        for (ggml_cpu_kernel_path path : {GGML_CPU_KERNEL_AVX512, GGML_CPU_KERNEL_AVX512_EMULATED, GGML_CPU_KERNEL_PORTABLE}) {
            const struct ggml_cpu_kernels * pkr = ggml_cpu_kernels_for(path);
            if (!pkr) continue;
            SCOPED_TRACE(std::string(ggml_type_name(f.type)) + " against " + pkr->name);
            auto pdot = f.type == GGML_TYPE_Q8_0 ? pkr->dot_q8_0_pack : pkr->dot_q4_0_pack;
            for (int64_t j0 = 0; j0 < n; j0 += 8) {
                const int nr = n - j0 < 8 ? (int)(n - j0) : 8;
                const ggml_kq8_0_t * ys[8];
                for (int r = 0; r < nr; ++r) ys[r] = (const ggml_kq8_0_t *)(B.data() + (size_t)(j0 + r) * ldb);
                ggml_kernels_pack_q8_0(ys, nr, nb, &pk);
                for (int64_t i = 0; i < m; i += 2) {
                    const int nw = i + 1 < m ? 2 : 1;
                    float out[16] = {0};
                    pdot(k, A.data() + (size_t)i * lda, lda, nw, &pk, out);
                    for (int wi = 0; wi < nw; ++wi)
                        for (int r = 0; r < nr; ++r) {
                            const float got = C[(size_t)((j0 + r) * m + i + wi)], want = out[wi * 8 + r];
                            if (path != GGML_CPU_KERNEL_PORTABLE) {
                                ASSERT_EQ(got, want) << "i " << i + wi << " j " << j0 + r;
                                continue;
                            }
                            double mag = 0;
                            for (int64_t b = 0; b < nb; ++b) {
                                int32_t s = 0;
                                for (int q = 0; q < 32; ++q) s += w.q[(size_t)((i + wi) * k + b * 32 + q)] * ys[r][b].qs[q];
                                mag += std::fabs((double)s * w.d[(size_t)((i + wi) * nb + b)] * ggml_fp16_to_fp32(ys[r][b].d));
                            }
                            ASSERT_LE(std::fabs((double)got - want), (2.0 * (double)nb + 1.0) * std::ldexp(mag, -24))
                                << "i " << i + wi << " j " << j0 + r;
                        }
                }
            }
        }
    }
}

// MUL_MAT on the route: activations quantised by the table, results equal to the block chain at
// every thread count, and the first columns equal to a product over those columns alone (a small
// batch, on the packed kernels for Q8_0 and Q4_0).
TEST_P(AmxInt8Product, MulMatEqualsTheChainOnQuantisedActivations) {
    const AmxQ8Path & P = GetParam();
    if (!amx_q8_table(P)) GTEST_SKIP() << P.name << " needs " << P.needs;
    PathGuard guard;
    ASSERT_TRUE(ggml_cpu_kernel_path_set(P.path));
    const struct ggml_cpu_kernels * kr = ggml_cpu_kernels();
    const int64_t K = 384, M = 70, N = 45;
    for (const Q8Format & f : kQ8Formats) {
        SCOPED_TRACE(ggml_type_name(f.type));
        Context ctx = make_context(16u << 20);
        ggml_tensor * a = filled(ctx.get(), f.type, {K, M}, 61);
        ggml_tensor * b = filled(ctx.get(), GGML_TYPE_F32, {K, N}, 62);
        ggml_tensor * y = ggml_mul_mat(ctx.get(), a, b);
        const std::vector<float> r1 = compute(ctx.get(), y, 1);
        for (int nt : {3, 8}) EXPECT_EQ(compute(ctx.get(), y, nt), r1) << nt << " threads";
        std::vector<uint8_t> A((const uint8_t *)a->data, (const uint8_t *)a->data + ggml_nbytes(a));
        const Q8Expanded w = expand_weights(f.type, A, a->nb[1], M, K);
        std::vector<ggml_kq8_0_t> yq((size_t)(K / 32));
        int wrong = 0;
        for (int64_t j = 0; j < N; ++j) {
            kr->quantize_q8_0((const float *)b->data + j * K, yq.data(), K);
            for (int64_t i = 0; i < M; ++i) {
                const float want = block_chain(w, i, yq.data(), K);
                if (r1[(size_t)(j * M + i)] != want && wrong++ < 5) ADD_FAILURE() << "i " << i << " j " << j;
            }
        }
        if (f.type == GGML_TYPE_Q8_0 || f.type == GGML_TYPE_Q4_0) {
            ggml_tensor * part = ggml_view_2d(ctx.get(), b, K, 24, b->nb[1], 0);
            const std::vector<float> small = compute(ctx.get(), ggml_mul_mat(ctx.get(), a, part), 4);
            EXPECT_EQ(small, std::vector<float>(r1.begin(), r1.begin() + 24 * M));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, AmxInt8Product, ::testing::ValuesIn(kAmxQ8Paths),
                         [](const ::testing::TestParamInfo<AmxQ8Path> & i) {
                             std::string s = i.param.name;
                             for (char & ch : s)
                                 if (ch == '-') ch = '_';
                             return s;
                         });

}  // namespace
