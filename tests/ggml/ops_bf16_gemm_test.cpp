// The BF16 large products of the kernel paths that have them, bit for bit against a scalar model of
// their instruction (inputs with a zero exponent read as zero, sums rounded to nearest even and
// flushed below the smallest normal; vdpbf16ps: the odd product of each pair first, each product
// added exactly, a sum flushed when it rounds, exponent unbounded, below the smallest normal, as an
// AVX512-BF16 processor does; tdpbf16ps: the even one first, a product below the smallest normal
// flushed before it is added). The emulated paths run on every processor; the real ones
// where the processor has them and are skipped by name elsewhere. Then MUL_MAT on BF16 weights
// through graphs: activations rounded to BF16 once, results equal to the model and identical at
// every thread count; F16 weights in nodes that allow BF16 operands, rounded to BF16 on the paths
// that have the BF16 products and exact elsewhere; and direct convolutions on BF16 kernels the same way.
#include "ops_heavy_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

using namespace ops_test;

namespace {

enum class PairOrder { OddFirst, EvenFirst };

float bf16_model(uint16_t h) {
    const uint32_t u = (h & 0x7F80u) != 0 ? (uint32_t)h << 16 : (uint32_t)(h & 0x8000u) << 16;
    float f;
    std::memcpy(&f, &u, sizeof(f));
    return f;
}

float flush_model(float v) { return std::fabs(v) < std::numeric_limits<float>::min() ? std::copysign(0.0f, v) : v; }

// tdpbf16ps: c + a*b with the product flushed below the smallest normal first.
float flushed_product_step(float c, uint16_t a, uint16_t b) {
    const double p = (double)bf16_model(a) * (double)bf16_model(b);
    return flush_model(c + (std::fabs(p) < (double)std::numeric_limits<float>::min() ? std::copysign(0.0f, (float)p) : (float)p));
}

// vdpbf16ps: c + a*b exactly (in double: exact, or with terms far apart rounding to the same float),
// rounded once; below 2^-126 - 2^-151 the value rounded with an unbounded exponent is under the
// smallest normal and flushed, at it the tie rounds up to the smallest normal.
float exact_product_step(float c, uint16_t a, uint16_t b) {
    const double t = (double)c + (double)bf16_model(a) * (double)bf16_model(b);
    return std::fabs(t) < std::ldexp(1.0, -126) - std::ldexp(1.0, -151) ? (std::signbit(t) ? -0.0f : 0.0f) : (float)t;
}

// C[j*ldc + i] = the chain over the pairs of k from zero, in the given order within each pair.
using StepModel = float (*)(float, uint16_t, uint16_t);

void gemm_model(PairOrder order, int64_t m, int64_t n, int64_t k, const uint16_t * A, int64_t lda, const uint16_t * B,
                int64_t ldb, float * C, int64_t ldc, StepModel step_override = nullptr) {
    const StepModel step =
        step_override ? step_override : order == PairOrder::OddFirst ? exact_product_step : flushed_product_step;
    for (int64_t j = 0; j < n; ++j)
        for (int64_t i = 0; i < m; ++i) {
            float c = 0.0f;
            for (int64_t p = 0; p < k; p += 2) {
                const int64_t first = order == PairOrder::OddFirst && p + 1 < k ? p + 1 : p;
                c = step(c, A[i * lda + first], B[j * ldb + first]);
                if (p + 1 == k) break;   // a last single value
                const int64_t second = first == p ? p + 1 : p;
                c = step(c, A[i * lda + second], B[j * ldb + second]);
            }
            C[j * ldc + i] = c;
        }
}

uint16_t bf16_bits(float f) {
    ggml_bf16_t h;
    ggml_fp32_to_bf16_row_ref(&f, &h, 1);
    uint16_t u;
    std::memcpy(&u, &h, sizeof(u));
    return u;
}

// Ordinary values, or values near the bottom of the normal range (magnitudes about 2^-63, so that
// products lie around the smallest normal and sums cancel into the subnormal range) with BF16
// subnormals and signed zeros among them.
std::vector<uint16_t> bf16_values(uint32_t seed, size_t n, bool tiny) {
    const std::vector<float> u = lcg(seed, n);
    std::vector<uint16_t> v(n);
    for (size_t i = 0; i < n; ++i) {
        if (!tiny) {
            v[i] = bf16_bits(u[i] * (1.0f + 3.0f * std::fabs(u[(i * 7 + 3) % n])));
            continue;
        }
        const int sel = (int)(i * 2654435761u % 16);
        if (sel == 0) v[i] = (uint16_t)(0x0001u + (uint16_t)(i % 0x7F)) | (u[i] < 0 ? 0x8000u : 0);   // subnormal
        else if (sel == 1) v[i] = u[i] < 0 ? 0x8000u : 0x0000u;
        else v[i] = bf16_bits(std::ldexp(u[i], -62 - (int)(i % 4)));
    }
    return v;
}

struct RealOrEmulated {
    const char * name;
    ggml_cpu_kernel_path path;
    PairOrder order;
    const char * needs;
    // Real instructions have been measured on one processor kind only (vdpbf16ps on a Zen 5, no AMX
    // processor): another kind may flush tiny products first where the model adds them exactly, or
    // the other way round; either form must hold over the whole product.
    bool either_tiny_form = false;
};

const RealOrEmulated kBf16Paths[] = {
    {"avx512-bf16", GGML_CPU_KERNEL_AVX512, PairOrder::OddFirst, "a processor with AVX512-BF16", true},
    {"avx512-emulated", GGML_CPU_KERNEL_AVX512_EMULATED, PairOrder::OddFirst, "AVX2"},
    {"amx", GGML_CPU_KERNEL_AMX, PairOrder::EvenFirst, "a processor with AMX-BF16 and its tile state granted", true},
    {"amx-emulated", GGML_CPU_KERNEL_AMX_EMULATED, PairOrder::EvenFirst, "AVX2"},
};

class Bf16Gemm : public ::testing::TestWithParam<RealOrEmulated> {};

const struct ggml_cpu_kernels * table_or_skip(const RealOrEmulated & p) {
    const struct ggml_cpu_kernels * k = ggml_cpu_kernels_for(p.path);
    return k != nullptr && k->gemm_bf16 != nullptr ? k : nullptr;
}

TEST_P(Bf16Gemm, MatchesTheInstructionModelAtEveryEdge) {
    const RealOrEmulated & P = GetParam();
    const struct ggml_cpu_kernels * kr = table_or_skip(P);
    if (!kr) GTEST_SKIP() << P.name << " needs " << P.needs;
    struct Case {
        int64_t m, n, k, pad;   // pad: extra row stride of A and B, and of C
    };
    // rows around the 16/32-row panels and tile halves and the 128-row blocks, columns around the
    // 12-column register tiles and 32-column tile blocks, k around pairs, 32-value tile steps and
    // 512-value blocks; odd strides
    const Case cases[] = {{1, 1, 1, 0},    {16, 12, 2, 0},    {17, 13, 3, 1},   {31, 31, 31, 0}, {32, 32, 32, 0},
                          {33, 33, 33, 3}, {129, 45, 64, 0},  {64, 64, 511, 0}, {40, 24, 512, 2}, {33, 35, 513, 1},
                          {130, 7, 1030, 0}, {5, 70, 100, 5}};
    for (bool tiny : {false, true}) {
        for (const Case & c : cases) {
            SCOPED_TRACE(std::string(kr->name) + (tiny ? " tiny" : "") + " m=" + std::to_string(c.m) + " n=" + std::to_string(c.n) +
                         " k=" + std::to_string(c.k));
            const int64_t lda = c.k + c.pad, ldb = c.k + c.pad, ldc = c.m + c.pad;
            const std::vector<uint16_t> A = bf16_values(11 + (uint32_t)c.k, (size_t)(c.m * lda), tiny);
            const std::vector<uint16_t> B = bf16_values(97 + (uint32_t)c.n, (size_t)(c.n * ldb), tiny);
            const float sentinel = -12345.0f;
            std::vector<float> got((size_t)(c.n * ldc), sentinel), want((size_t)(c.n * ldc), sentinel);
            kr->gemm_bf16(c.m, c.n, c.k, A.data(), lda, B.data(), ldb, got.data(), ldc);
            gemm_model(P.order, c.m, c.n, c.k, A.data(), lda, B.data(), ldb, want.data(), ldc);
            if (P.either_tiny_form && std::memcmp(got.data(), want.data(), got.size() * sizeof(float)) != 0) {
                std::vector<float> other = want;
                gemm_model(P.order, c.m, c.n, c.k, A.data(), lda, B.data(), ldb, other.data(), ldc,
                           P.order == PairOrder::OddFirst ? flushed_product_step : exact_product_step);
                if (std::memcmp(got.data(), other.data(), got.size() * sizeof(float)) == 0) want = other;
            }
            size_t bad = 0;
            for (size_t i = 0; i < got.size(); ++i) {
                uint32_t g, w;
                std::memcpy(&g, &got[i], 4);
                std::memcpy(&w, &want[i], 4);
                if (g != w && bad++ < 5) ADD_FAILURE() << "element " << i << ": " << got[i] << " != " << want[i];
            }
            EXPECT_EQ(bad, 0u);
        }
    }
}

// The broadcast product for few columns (weight rows read where they lie, B in panels of 16 columns),
// on BF16 weights and on F16 weights rounded to BF16 on the way: bit for bit the model, across its
// register tiles (4 rows x 5 vectors of 16 columns, 8 rows up to 3 vectors), column blocks (77 columns
// in one block of 5 vectors, 250 across the 240-column chunk), rows that do not fill a tile or a
// 16-row group, k blocks of 512 values and odd k (the weight's missing half must add nothing).
// The column pack of the same table writes the panel layout it takes: pairs, -0 in the missing half of
// an odd k's last pair, zero columns past n.
TEST_P(Bf16Gemm, BroadcastProductMatchesTheModel) {
    const RealOrEmulated & P = GetParam();
    const struct ggml_cpu_kernels * kr = table_or_skip(P);
    if (!kr) GTEST_SKIP() << P.name << " needs " << P.needs;
    if (!kr->gemm_bf16_bcast) GTEST_SKIP() << P.name << " takes its own tile product for few columns";
    struct Case {
        int64_t m, n, k, pad;
    };
    const Case cases[] = {{16, 16, 2, 0},   {17, 77, 33, 1}, {40, 45, 513, 2}, {29, 64, 1024, 0},
                          {8, 250, 64, 3},  {3, 20, 7, 0},   {77, 77, 769, 1}, {1, 1, 1, 0}};
    const int64_t nr = GGML_CPU_BF16_BCAST_COLS;
    for (bool f16 : {false, true}) {
        for (bool tiny : {false, true}) {
            if (f16 && tiny) continue;   // F16 holds no values near the bottom of BF16's range
            for (const Case & c : cases) {
                SCOPED_TRACE(std::string(kr->name) + (f16 ? " f16" : "") + (tiny ? " tiny" : "") + " m=" + std::to_string(c.m) +
                             " n=" + std::to_string(c.n) + " k=" + std::to_string(c.k));
                const int64_t lda = c.k + c.pad, ldb = c.k + c.pad, ldc = c.m + c.pad, kp = (c.k + 1) / 2;
                std::vector<uint16_t> A = bf16_values(13 + (uint32_t)c.k, (size_t)(c.m * lda), tiny), Ar = A;
                if (f16) {
                    // F16 values with bits BF16 has not; the model takes them rounded to BF16
                    const std::vector<float> u = lcg(17 + (uint32_t)c.m, A.size());
                    for (size_t i = 0; i < A.size(); ++i) {
                        const ggml_fp16_t h = ggml_fp32_to_fp16(3.0f * u[i]);
                        std::memcpy(&A[i], &h, sizeof(h));
                        Ar[i] = bf16_bits(ggml_fp16_to_fp32(h));
                    }
                }
                const std::vector<uint16_t> B = bf16_values(99 + (uint32_t)c.n, (size_t)(c.n * ldb), tiny);
                const int64_t panels = (c.n + nr - 1) / nr;
                std::vector<uint32_t> bp((size_t)(panels * nr * kp), 0);
                for (int64_t j = 0; j < c.n; ++j)
                    for (int64_t q = 0; q < kp; ++q) {
                        const uint32_t hi = 2 * q + 1 < c.k ? B[(size_t)(j * ldb + 2 * q + 1)] : 0x8000u;
                        bp[(size_t)((j / nr) * nr * kp + q * nr + j % nr)] = B[(size_t)(j * ldb + 2 * q)] | hi << 16;
                    }
                const float sentinel = -12345.0f;
                std::vector<float> got((size_t)(c.n * ldc), sentinel), want((size_t)(c.n * ldc), sentinel);
                kr->gemm_bf16_bcast(c.m, c.n, c.k, A.data(), lda, bp.data(), got.data(), ldc, f16, A.data(), std::min<int64_t>(c.m, 16));
                gemm_model(P.order, c.m, c.n, c.k, Ar.data(), lda, B.data(), ldb, want.data(), ldc);
                if (P.either_tiny_form && std::memcmp(got.data(), want.data(), got.size() * sizeof(float)) != 0) {
                    std::vector<float> other = want;
                    gemm_model(P.order, c.m, c.n, c.k, Ar.data(), lda, B.data(), ldb, other.data(), ldc, flushed_product_step);
                    if (std::memcmp(got.data(), other.data(), got.size() * sizeof(float)) == 0) want = other;
                }
                EXPECT_EQ(bits_of(got), bits_of(want));
                if (tiny || !kr->pack_bf16_cols16) continue;
                // the same panels from F32 columns holding the BF16 values, one panel at a time
                std::vector<float> Bf(B.size());
                for (size_t i = 0; i < B.size(); ++i) Bf[i] = bf16_model(B[i]);
                std::vector<uint32_t> packed(bp.size(), 0xDEADBEEFu);
                for (int64_t t = 0; t < panels; ++t) {
                    const float * x[GGML_CPU_BF16_BCAST_COLS];
                    const int nrow = (int)std::min<int64_t>(nr, c.n - t * nr);
                    for (int j = 0; j < nrow; ++j) x[j] = Bf.data() + (t * nr + j) * ldb;
                    kr->pack_bf16_cols16(x, nrow, c.k, packed.data() + t * nr * kp);
                }
                EXPECT_EQ(packed, bp);
            }
        }
    }
}

// The two pair orders give different sums on ordinary values, so the bitwise test above tells them apart.
TEST(Bf16GemmModel, PairOrdersDiffer) {
    const int64_t m = 32, n = 32, k = 256;
    const std::vector<uint16_t> A = bf16_values(5, (size_t)(m * k), false), B = bf16_values(6, (size_t)(n * k), false);
    std::vector<float> odd((size_t)(m * n)), even((size_t)(m * n));
    gemm_model(PairOrder::OddFirst, m, n, k, A.data(), k, B.data(), k, odd.data(), m);
    gemm_model(PairOrder::EvenFirst, m, n, k, A.data(), k, B.data(), k, even.data(), m);
    EXPECT_NE(odd, even);
}

// Large MUL_MAT on BF16 weights, and on F16 weights in a node that allows BF16 operands (rounded to
// BF16, nearest even, as they are packed): units of rows and columns on demand at several thread
// counts, batches with broadcast weights, F16 and transposed (strided) activations converted first;
// an odd K (the last pair's missing half in the activations packed for the product), more
// activation rows than one unit takes (column chunks of whole panels, the last panel part padding),
// enough weight and activation rows for units of 128 rows before the single panels at the end, and
// more F16 weight rows than one unit rounds at a time; up to 1024 activation rows the broadcast
// product's units of 16-row groups (over chunks of columns from 240 on), the activations packed in
// pieces of k (an odd K's last piece of one value), rows that do not fill a unit, and with a unit of
// the first column chunk for every task the later chunks' panels packed by those units while others
// wait for them; beyond, the packed product's units. The numbers of the instruction model on the
// rounded operands, the same at every thread count.
TEST_P(Bf16Gemm, MulMatEqualsTheModelOnRoundedActivations) {
    const RealOrEmulated & P = GetParam();
    if (!table_or_skip(P)) GTEST_SKIP() << P.name << " needs " << P.needs;
    PathGuard guard;
    ASSERT_TRUE(ggml_cpu_kernel_path_set(P.path));
    struct Case {
        int64_t K, M, N, batch;
        ggml_type weights, act;
        bool transposed;
    };
    const ggml_type BF = GGML_TYPE_BF16, H = GGML_TYPE_F16, F = GGML_TYPE_F32;
    const Case cases[] = {{300, 70, 45, 1, BF, F, false},  {1030, 129, 64, 1, BF, F, false}, {64, 48, 100, 2, BF, H, false},
                          {96, 33, 40, 1, BF, F, true},    {301, 40, 601, 1, BF, F, false}, {64, 330, 200, 1, BF, F, false},
                          {300, 70, 45, 1, H, F, false},   {1030, 129, 64, 1, H, F, false}, {301, 40, 601, 1, H, F, false},
                          {64, 330, 200, 1, H, F, false},  {96, 48, 77, 2, H, H, false},    {768, 300, 77, 1, H, F, false},
                          {513, 37, 77, 1, BF, F, false},  {1025, 40, 77, 1, H, F, false},  {64, 100, 192, 1, BF, F, false},
                          {35, 33, 32, 3, BF, F, false},   {64, 40, 1100, 1, BF, F, false}, {65, 33, 1030, 1, H, F, false},
                          {300, 120, 601, 1, BF, F, false}};
    for (const Case & c : cases) {
        SCOPED_TRACE(std::string(P.name) + (c.weights == H ? " F16" : " BF16") + " K=" + std::to_string(c.K) +
                     " M=" + std::to_string(c.M) + " N=" + std::to_string(c.N));
        Context ctx = make_context(64u << 20);
        // F16 weights scaled so that many carry bits BF16 has not (the rounding shows in every sum)
        ggml_tensor * a = c.weights == H ? filled(ctx.get(), H, {c.K, c.M}, 73, 3.0f) : filled(ctx.get(), BF, {c.K, c.M}, 71);
        ggml_tensor * b = c.transposed ? ggml_transpose(ctx.get(), filled(ctx.get(), c.act, {c.N, c.K}, 72))
                                       : filled(ctx.get(), c.act, {c.K, c.N, c.batch}, 72);
        ggml_tensor * y = ggml_mul_mat(ctx.get(), a, b);
        if (c.weights == H) {
            ASSERT_TRUE(ggml_prec_set_acc(y, GGML_PREC_BF16));
        }
        const std::vector<float> av = values_of(a), bv = values_of(b);
        std::vector<uint16_t> A(av.size()), B(bv.size());
        for (size_t i = 0; i < av.size(); ++i) A[i] = bf16_bits(av[i]);
        for (size_t i = 0; i < bv.size(); ++i) B[i] = bf16_bits(bv[i]);
        std::vector<float> want((size_t)(c.M * c.N * c.batch));
        for (int64_t t = 0; t < c.batch; ++t)
            gemm_model(P.order, c.M, c.N, c.K, A.data(), c.K, B.data() + t * c.N * c.K, c.K, want.data() + t * c.M * c.N, c.M);
        const std::vector<float> r1 = compute(ctx.get(), y, 1);
        EXPECT_EQ(bits_of(r1), bits_of(want));
        for (int nt : {3, 4, 8}) EXPECT_EQ(bits_of(r1), bits_of(compute(ctx.get(), y, nt))) << nt << " threads";
    }
}

// The BF16 allowance on F16 weights, on every kernel path: where the path has the BF16 product for
// the shape (dots for few activation rows, the large product otherwise) the result is bit for bit
// the product on BF16 weights holding the rounded values, and within F32 summation of the model on
// the rounded operands; elsewhere it is the exact F16 result, bit for bit. Without the allowance the
// F16 product stays within F32 summation of the exact one. All of it the same at 1, 3 and 8 threads.
TEST(Bf16Allowance, F16WeightsRoundOnlyWhereAllowedAndTheProductExists) {
    PathGuard guard;
    struct Case {
        int64_t K, M, N;
    };
    const Case cases[] = {{4096, 40, 1}, {1000, 200, 31}, {77, 33, 4}, {300, 70, 45}, {768, 96, 77}};
    for (const Case & c : cases) {
        Context ctx = make_context(64u << 20);
        ggml_tensor * a = filled(ctx.get(), GGML_TYPE_F16, {c.K, c.M}, 75, 3.0f);
        ggml_tensor * b = filled(ctx.get(), GGML_TYPE_F32, {c.K, c.N}, 76);
        const std::vector<float> av = values_of(a), bv = values_of(b);
        std::vector<float> ar(av.size()), br(bv.size());
        for (size_t i = 0; i < av.size(); ++i) ar[i] = bf16_model(bf16_bits(av[i]));
        for (size_t i = 0; i < bv.size(); ++i) br[i] = bf16_model(bf16_bits(bv[i]));
        const int64_t ne[4] = {c.K, c.M, 1, 1};
        ggml_tensor * a_bf16 = tensor_from(ctx.get(), GGML_TYPE_BF16, ne, ar);
        ggml_tensor * exact = ggml_mul_mat(ctx.get(), a, b);
        ggml_tensor * allowed = ggml_mul_mat(ctx.get(), a, b);
        ASSERT_TRUE(ggml_prec_set_acc(allowed, GGML_PREC_BF16));
        ggml_tensor * on_bf16 = ggml_mul_mat(ctx.get(), a_bf16, b);
        // within F32 summation: 2e-5 of the sum of |products|
        auto worst = [&](const std::vector<float> & got, const std::vector<float> & x, const std::vector<float> & w) {
            return product_error(got, x, w, c.K, c.M, c.N, 2e-5);
        };
        for (ggml_cpu_kernel_path path : available_paths()) {
            ASSERT_TRUE(ggml_cpu_kernel_path_set(path));
            const struct ggml_cpu_kernels * kr = ggml_cpu_kernels();
            const bool large = c.N >= 32;
            const bool bf16 = kr->f32_to_bf16 != nullptr && (large ? kr->gemm_bf16 != nullptr : kr->dot_bf16_rows != nullptr);
            SCOPED_TRACE(std::string(kr->name) + " K=" + std::to_string(c.K) + " M=" + std::to_string(c.M) + " N=" + std::to_string(c.N));
            const std::vector<float> e1 = compute(ctx.get(), exact, 1), h1 = compute(ctx.get(), allowed, 1);
            for (int nt : {3, 8}) {
                EXPECT_EQ(bits_of(e1), bits_of(compute(ctx.get(), exact, nt))) << nt << " threads";
                EXPECT_EQ(bits_of(h1), bits_of(compute(ctx.get(), allowed, nt))) << nt << " threads";
            }
            EXPECT_LE(worst(e1, av, bv), 1.0);
            if (bf16) {
                EXPECT_EQ(bits_of(h1), bits_of(compute(ctx.get(), on_bf16, 1)));
                EXPECT_LE(worst(h1, ar, br), 1.0);
                EXPECT_GT(worst(h1, av, bv), 1.0);   // the rounding shows
            } else {
                EXPECT_EQ(bits_of(h1), bits_of(e1));
            }
        }
    }
}

// Direct 3x3 and 1x1 convolutions on BF16 kernels: each unfolded tile rounded to BF16 once and
// multiplied by the BF16 product, equal to the model on the unfolded input, across the tile of 256
// positions, strides and padding, and identical at every thread count. Where the table has the
// window tile, shapes with an even channel count and stride 1 pair the channels instead: k runs over
// (channel pair, tap) with channel 2c first in each pair, across the blocks of 256 pair steps,
// output rows of whole 32-position panels (windows) or not (packed panels, from 128 positions on),
// partial panels of positions and of columns, and padded rows.
TEST_P(Bf16Gemm, DirectConvolutionEqualsTheModelOnTheUnfoldedInput) {
    const RealOrEmulated & P = GetParam();
    if (!table_or_skip(P)) GTEST_SKIP() << P.name << " needs " << P.needs;
    PathGuard guard;
    ASSERT_TRUE(ggml_cpu_kernel_path_set(P.path));
    struct Case {
        int64_t KW, IC, OC, W, H, N;
        int s, p;
    };
    const Case cases[] = {{3, 8, 33, 20, 20, 2, 1, 1}, {3, 5, 40, 13, 11, 1, 2, 1}, {1, 64, 48, 17, 17, 1, 1, 0},
                          {3, 8, 33, 64, 5, 2, 1, 1},  {3, 64, 20, 32, 4, 1, 1, 1}, {1, 600, 13, 32, 3, 1, 1, 0},
                          {3, 6, 12, 34, 7, 1, 1, 0},  {5, 4, 25, 32, 6, 1, 1, 2}, {3, 3, 16, 32, 4, 1, 1, 1},
                          {3, 64, 13, 8, 16, 1, 1, 1}, {3, 64, 13, 8, 8, 1, 1, 1}};
    const bool pairs_path = ggml_cpu_kernels_for(P.path)->packed_bf16 != nullptr;
    for (const Case & c : cases) {
        SCOPED_TRACE(std::string(P.name) + " k=" + std::to_string(c.KW) + " IC=" + std::to_string(c.IC) + " OC=" + std::to_string(c.OC) +
                     " " + std::to_string(c.W) + "x" + std::to_string(c.H) + " stride " + std::to_string(c.s));
        Context ctx = make_context(64u << 20);
        ggml_tensor * k = filled(ctx.get(), GGML_TYPE_BF16, {c.KW, c.KW, c.IC, c.OC}, 81);
        ggml_tensor * x = filled(ctx.get(), GGML_TYPE_F32, {c.W, c.H, c.IC, c.N}, 82);
        ggml_tensor * y = ggml_conv_2d_direct(ctx.get(), k, x, c.s, c.s, c.p, c.p, 1, 1);
        const int64_t OW = y->ne[0], OH = y->ne[1], kc = c.IC * c.KW * c.KW, npos = OW * OH, taps = c.KW * c.KW;
        const bool pairs = pairs_path && c.IC % 2 == 0 && c.s == 1 && (OW % 32 == 0 || npos >= 128);
        // unfolded column of (ic, tap): ic*taps + tap, or 2*(pair step) + half with channel pairs
        auto col = [&](int64_t ic, int64_t tap) { return pairs ? ((ic / 2) * taps + tap) * 2 + ic % 2 : ic * taps + tap; };
        const std::vector<float> kv = values_of(k), xv = values_of(x);
        std::vector<uint16_t> K(kv.size());
        for (int64_t oc = 0; oc < c.OC; ++oc)
            for (int64_t ic = 0; ic < c.IC; ++ic)
                for (int64_t t = 0; t < taps; ++t) K[(size_t)(oc * kc + col(ic, t))] = bf16_bits(kv[(size_t)(oc * kc + ic * taps + t)]);
        std::vector<float> want((size_t)(npos * c.OC * c.N));
        for (int64_t n = 0; n < c.N; ++n) {
            std::vector<uint16_t> cols((size_t)(npos * kc));
            for (int64_t pos = 0; pos < npos; ++pos)
                for (int64_t ic = 0; ic < c.IC; ++ic)
                    for (int64_t kh = 0; kh < c.KW; ++kh)
                        for (int64_t kw = 0; kw < c.KW; ++kw) {
                            const int64_t iw = (pos % OW) * c.s + kw - c.p, ih = (pos / OW) * c.s + kh - c.p;
                            const bool in = iw >= 0 && iw < c.W && ih >= 0 && ih < c.H;
                            const float v = in ? xv[(size_t)(((n * c.IC + ic) * c.H + ih) * c.W + iw)] : 0.0f;
                            cols[(size_t)(pos * kc + col(ic, kh * c.KW + kw))] = bf16_bits(v);
                        }
            gemm_model(P.order, npos, c.OC, kc, cols.data(), kc, K.data(), kc, want.data() + n * npos * c.OC, npos);
        }
        const std::vector<float> r1 = compute(ctx.get(), y, 1);
        EXPECT_EQ(r1, want);
        for (int nt : {3, 8}) EXPECT_EQ(r1, compute(ctx.get(), y, nt)) << nt << " threads";
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, Bf16Gemm, ::testing::ValuesIn(kBf16Paths),
                         [](const ::testing::TestParamInfo<RealOrEmulated> & i) {
                             std::string s = i.param.name;
                             for (char & ch : s) ch = ch == '-' ? '_' : ch;
                             return s;
                         });

}  // namespace
