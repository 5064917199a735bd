// Matrix products against a double-precision reference on the dequantised weights: every weight type,
// broadcasting, strided and transposed activations, F16 activations, K = 1; each kernel path, with and
// without the OpenBLAS route, 1 and 4 threads (identical results).
#include "ops_heavy_util.h"

#include <gtest/gtest.h>

using namespace ops_test;

namespace {

struct Shape {
    const char * name;
    int64_t K, M, N, A2, A3, B2, B3;
    ggml_type act;      // activation type
    int layout;         // 0 packed, 1 rows strided across batches (permuted view), 2 transposed (element stride)
};

const Shape kShapes[] = {
    {"matvec", 256, 16, 1, 1, 1, 1, 1, GGML_TYPE_F32, 0},
    {"few_rows_odd_m", 256, 37, 5, 1, 1, 1, 1, GGML_TYPE_F32, 0},
    {"broadcast", 256, 33, 7, 2, 1, 6, 2, GGML_TYPE_F32, 0},
    {"blas_sized", 512, 64, 48, 1, 1, 1, 1, GGML_TYPE_F32, 0},
    {"blas_broadcast", 256, 40, 35, 2, 1, 4, 1, GGML_TYPE_F32, 0},
    {"permuted_rows", 256, 20, 9, 1, 1, 3, 1, GGML_TYPE_F32, 1},
    {"transposed_act", 256, 12, 6, 1, 1, 1, 1, GGML_TYPE_F32, 2},
    {"f16_activations", 256, 19, 34, 1, 1, 1, 1, GGML_TYPE_F16, 0},
    {"f16_act_few", 256, 19, 3, 1, 1, 1, 1, GGML_TYPE_F16, 0},
    {"k1", 1, 29, 3, 1, 1, 1, 1, GGML_TYPE_F32, 0},
    {"k1_wide", 1, 64, 40, 1, 1, 1, 1, GGML_TYPE_F32, 0},
    // long rows: the packed small-batch products walk several block ranges, 8 + 4 activation rows, and
    // the single-row kernel has blocks left over after its groups of eight
    {"long_k_rows", 4128, 21, 12, 1, 1, 1, 1, GGML_TYPE_F32, 0},
    {"long_k_matvec", 4128, 19, 1, 1, 1, 1, 1, GGML_TYPE_F32, 0},
};

const ggml_type kTypes[] = {
    GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_BF16, GGML_TYPE_Q4_0, GGML_TYPE_Q4_1, GGML_TYPE_Q5_0, GGML_TYPE_Q5_1,
    GGML_TYPE_Q8_0, GGML_TYPE_Q2_K, GGML_TYPE_Q3_K, GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K, GGML_TYPE_IQ4_NL,
    GGML_TYPE_IQ4_XS, GGML_TYPE_MXFP4,
};

ggml_tensor * activations(ggml_context * c, const Shape & s) {
    if (s.layout == 1) {
        // [K, B2, N] permuted to [K, N, B2]: rows packed, dims 1 and 2 exchanged
        ggml_tensor * t = filled(c, s.act, {s.K, s.B2, s.N, s.B3}, 77);
        return ggml_permute(c, t, 0, 2, 1, 3);
    }
    if (s.layout == 2) {
        ggml_tensor * t = filled(c, s.act, {s.N, s.K, s.B2, s.B3}, 77);
        return ggml_transpose(c, t);
    }
    return filled(c, s.act, {s.K, s.N, s.B2, s.B3}, 77);
}

// ref[m, n, b2, b3] and the scale sum |a||b| per element
void reference(const ggml_tensor * a, const ggml_tensor * b, std::vector<double> & ref, std::vector<double> & mag) {
    const std::vector<float> av = values_of(a), bv = values_of(b);
    const int64_t K = a->ne[0], M = a->ne[1], N = b->ne[1], B2 = b->ne[2], B3 = b->ne[3];
    const int64_t r2 = B2 / a->ne[2], r3 = B3 / a->ne[3];
    ref.assign((size_t)(M * N * B2 * B3), 0.0);
    mag.assign(ref.size(), 0.0);
    for (int64_t i3 = 0; i3 < B3; ++i3)
        for (int64_t i2 = 0; i2 < B2; ++i2)
            for (int64_t n = 0; n < N; ++n)
                for (int64_t m = 0; m < M; ++m) {
                    const float * ar = av.data() + (((i3 / r3) * a->ne[2] + i2 / r2) * M + m) * K;
                    const float * br = bv.data() + ((i3 * B2 + i2) * N + n) * K;
                    double s = 0, q = 0;
                    for (int64_t k = 0; k < K; ++k) { s += (double)ar[k] * br[k]; q += std::fabs((double)ar[k] * br[k]); }
                    const size_t o = (size_t)(((i3 * B2 + i2) * N + n) * M + m);
                    ref[o] = s;
                    mag[o] = q;
                }
}

}  // namespace

TEST(OpsHeavyMatmul, EveryWeightTypeShapePathAndRoute) {
    PathGuard guard;
    for (ggml_type t : kTypes) {
        const int64_t blck = ggml_blck_size(t);
        for (const Shape & s : kShapes) {
            if (s.K % blck != 0) continue;
            const bool small_q8 = (t == GGML_TYPE_Q8_0 || t == GGML_TYPE_Q4_0 || t == GGML_TYPE_Q4_1 || t == GGML_TYPE_Q5_0 || t == GGML_TYPE_Q5_1 ||
                                   t == GGML_TYPE_IQ4_NL || t == GGML_TYPE_MXFP4 || t == GGML_TYPE_Q2_K || t == GGML_TYPE_Q3_K || t == GGML_TYPE_Q4_K ||
                                   t == GGML_TYPE_Q5_K || t == GGML_TYPE_Q6_K || t == GGML_TYPE_IQ4_XS) && s.N < 32;
            const bool tile_q8_type = t == GGML_TYPE_Q8_0 || t == GGML_TYPE_Q4_0 || t == GGML_TYPE_Q5_0 || t == GGML_TYPE_IQ4_NL || t == GGML_TYPE_MXFP4 ||
                                      t == GGML_TYPE_Q2_0 || t == GGML_TYPE_Q1_0;
            for (ggml_cpu_kernel_path path : available_paths()) {
                ASSERT_TRUE(ggml_cpu_kernel_path_set(path));
                // activations quantised to Q8_0 on the small-batch route and on the int8 tile product
                // (large shapes), rounded to BF16 (2^-9) against BF16 weights where the table has BF16
                // dots (few rows) or a BF16 product (large shapes); F16 activations are exact in F32
                const bool large = s.N >= 32 && s.M >= 32 && s.K >= 32;
                const bool q8_route = small_q8 || (large && tile_q8_type && ggml_cpu_kernels()->gemm_q8 != nullptr);
                const bool bf16_route = t == GGML_TYPE_BF16 && (large ? ggml_cpu_kernels()->gemm_bf16 != nullptr
                                                                      : s.N < 32 && ggml_cpu_kernels()->dot_bf16_rows);
                const double tol = q8_route ? 2e-2 : bf16_route ? 1.0 / 512 + 2e-5 : 2e-5;
                for (bool blas : {true, false}) {
                    ggml_cpu_mul_mat_set_blas(blas);
                    SCOPED_TRACE(std::string(ggml_type_name(t)) + " " + s.name + " " + ggml_cpu_kernels()->name + (blas ? " blas" : ""));
                    Context ctx = make_context(64u << 20);
                    ggml_tensor * a = filled(ctx.get(), t, {s.K, s.M, s.A2, s.A3}, 55);
                    ggml_tensor * b = activations(ctx.get(), s);
                    ggml_tensor * y = ggml_mul_mat(ctx.get(), a, b);
                    ASSERT_EQ(y->type, GGML_TYPE_F32);
                    ASSERT_EQ(y->ne[0], s.M);
                    ASSERT_EQ(y->ne[1], s.N);
                    ASSERT_EQ(y->ne[2], s.B2);
                    ASSERT_EQ(y->ne[3], s.B3);
                    const std::vector<float> r1 = compute(ctx.get(), y, 1);
                    const std::vector<float> r4 = compute(ctx.get(), y, 4);
                    std::vector<double> ref, mag;
                    reference(a, b, ref, mag);
                    double worst = 0;
                    for (size_t i = 0; i < ref.size(); ++i) {
                        worst = std::max(worst, std::fabs(r1[i] - ref[i]) / (tol * mag[i] + 1e-6));
                    }
                    EXPECT_LE(worst, 1.0);
                    EXPECT_EQ(r1, r4);
                }
            }
        }
    }
}

TEST(OpsHeavyMatmul, PrecisionHintIsAccepted) {
    Context ctx = make_context();
    ggml_tensor * a = filled(ctx.get(), GGML_TYPE_F16, {64, 8}, 1);
    ggml_tensor * b = filled(ctx.get(), GGML_TYPE_F32, {64, 3}, 2);
    ggml_tensor * y = ggml_mul_mat(ctx.get(), a, b);
    ggml_mul_mat_set_prec(y, GGML_PREC_F32);
    const std::vector<float> r = compute(ctx.get(), y, 2);
    std::vector<double> ref, mag;
    reference(a, b, ref, mag);
    for (size_t i = 0; i < r.size(); ++i) EXPECT_NEAR(r[i], ref[i], 1e-4);
}

TEST(OpsHeavyMatmul, MulMatIdSelectsExpertsPerToken) {
    for (ggml_type t : {GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_Q8_0, GGML_TYPE_Q4_K}) {
        SCOPED_TRACE(ggml_type_name(t));
        Context ctx = make_context();
        const int64_t K = 256, M = 24, E = 4, NB = 2, T = 5, U = 4;
        ggml_tensor * as = filled(ctx.get(), t, {K, M, E}, 3);
        ggml_tensor * b = filled(ctx.get(), GGML_TYPE_F32, {K, NB, T}, 4);
        // ids as a strided view: the first U columns of a [U + 2, T] table
        ggml_tensor * table = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_I32, U + 2, T);
        for (int64_t i = 0; i < (U + 2) * T; ++i) ((int32_t *)table->data)[i] = (int32_t)((i * 5 + 1) % E);
        ggml_tensor * ids = ggml_view_2d(ctx.get(), table, U, T, table->nb[1], 0);
        ggml_tensor * y = ggml_mul_mat_id(ctx.get(), as, b, ids);
        const std::vector<float> r1 = compute(ctx.get(), y, 1);
        const std::vector<float> r4 = compute(ctx.get(), y, 4);
        EXPECT_EQ(r1, r4);
        const std::vector<float> av = values_of(as), bv = values_of(b);
        for (int64_t tt = 0; tt < T; ++tt)
            for (int64_t e = 0; e < U; ++e) {
                const int32_t x = ((int32_t *)table->data)[tt * (U + 2) + e];
                for (int64_t m = 0; m < M; ++m) {
                    double s = 0;
                    for (int64_t k = 0; k < K; ++k) s += (double)av[(x * M + m) * K + k] * bv[(tt * NB + e % NB) * K + k];
                    EXPECT_NEAR(r1[(tt * U + e) * M + m], s, 1e-3 * (1 + std::fabs(s)));
                }
            }
    }
}

TEST(OpsHeavyMatmul, AddIdAddsTheSelectedRow) {
    Context ctx = make_context();
    ggml_tensor * a = filled(ctx.get(), GGML_TYPE_F32, {6, 3, 2}, 5);
    ggml_tensor * b = filled(ctx.get(), GGML_TYPE_F32, {6, 4}, 6);
    ggml_tensor * ids = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_I32, 3, 2);
    const int32_t idv[6] = {3, 0, 2, 1, 1, 3};
    memcpy(ids->data, idv, sizeof(idv));
    const std::vector<float> r = compute(ctx.get(), ggml_add_id(ctx.get(), a, b, ids), 2);
    const std::vector<float> av = values_of(a), bv = values_of(b);
    for (int i2 = 0; i2 < 2; ++i2)
        for (int i1 = 0; i1 < 3; ++i1)
            for (int i0 = 0; i0 < 6; ++i0) {
                const size_t o = (size_t)((i2 * 3 + i1) * 6 + i0);
                EXPECT_FLOAT_EQ(r[o], av[o] + bv[idv[i2 * 3 + i1] * 6 + i0]);
            }
}

TEST(OpsHeavyMatmul, OutProd) {
    Context ctx = make_context();
    ggml_tensor * a = filled(ctx.get(), GGML_TYPE_F32, {5, 7}, 8);   // [M, K]
    ggml_tensor * b = filled(ctx.get(), GGML_TYPE_F32, {3, 7}, 9);   // [N, K]
    const std::vector<float> r = compute(ctx.get(), ggml_out_prod(ctx.get(), a, b), 2);
    const std::vector<float> av = values_of(a), bv = values_of(b);
    for (int n = 0; n < 3; ++n)
        for (int m = 0; m < 5; ++m) {
            double s = 0;
            for (int k = 0; k < 7; ++k) s += (double)av[k * 5 + m] * bv[k * 3 + n];
            EXPECT_NEAR(r[n * 5 + m], s, 1e-5);
        }
}

// Small batches are split over the weight rows in units of about 64 KiB of weights (16 rows or a
// multiple): row counts below, at and across those units, several units per thread and a remainder,
// give the same bits with 1, 3, 4 and 8 threads on every kernel path, and agree with the reference.
TEST(OpsHeavyMatmul, SmallBatchesAreIdenticalAcrossThreadCounts) {
    PathGuard guard;
    struct Case {
        ggml_type type;
        int64_t K;
    };
    // K = 4096: 16-row units for F16 and Q8_0, 48-row units for Q4_0 and Q4_K; K = 256: F16 rows of
    // 512 bytes give 256-row units, F32 rows of 1 KiB 128-row units
    const Case cases[] = {{GGML_TYPE_F16, 4096}, {GGML_TYPE_Q8_0, 4096}, {GGML_TYPE_Q4_0, 4096},
                          {GGML_TYPE_Q4_K, 4096}, {GGML_TYPE_F16, 256}, {GGML_TYPE_F32, 256}};
    const int64_t rows[] = {1, 17, 129, 200, 300};
    const int64_t acts[] = {1, 8, 31};
    ggml_cpu_mul_mat_set_blas(false);
    for (const Case & c : cases) {
        for (int64_t M : rows) {
            Context ctx = make_context(64u << 20);
            ggml_tensor * a = filled(ctx.get(), c.type, {c.K, M}, 91);
            for (int64_t N : acts) {
                ggml_tensor * b = filled(ctx.get(), GGML_TYPE_F32, {c.K, N}, 92);
                ggml_tensor * y = ggml_mul_mat(ctx.get(), a, b);
                std::vector<double> ref, mag;
                reference(a, b, ref, mag);
                const bool q8 = c.type != GGML_TYPE_F32 && c.type != GGML_TYPE_F16;
                const double tol = q8 ? 2e-2 : 2e-5;
                for (ggml_cpu_kernel_path path : available_paths()) {
                    ASSERT_TRUE(ggml_cpu_kernel_path_set(path));
                    SCOPED_TRACE(std::string(ggml_type_name(c.type)) + " K=" + std::to_string(c.K) + " M=" + std::to_string(M) +
                                 " N=" + std::to_string(N) + " " + ggml_cpu_kernels()->name);
                    const std::vector<float> r1 = compute(ctx.get(), y, 1);
                    for (int nt : {3, 4, 8}) EXPECT_EQ(r1, compute(ctx.get(), y, nt)) << nt << " threads";
                    double worst = 0;
                    for (size_t i = 0; i < ref.size(); ++i) worst = std::max(worst, std::fabs(r1[i] - ref[i]) / (tol * mag[i] + 1e-6));
                    EXPECT_LE(worst, 1.0);
                }
            }
        }
    }
}
