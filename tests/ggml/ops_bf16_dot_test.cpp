// BF16-weight products with BF16 dot products (the tables that have them; here the emulated path):
// the rounding of activations to BF16, the dot kernel at every tail against a double reference on
// the rounded values, and MUL_MAT with few activation rows through graphs, bit-identical at 1, 3, 4
// and 8 threads and within the activations' BF16 rounding (2^-9 relative) of the F32 product.
#include "ops_heavy_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>

using namespace ops_test;

namespace {

float bf16_value(uint16_t h) {
    const uint32_t u = (uint32_t)h << 16;
    float f;
    std::memcpy(&f, &u, sizeof(f));
    return f;
}

std::vector<const struct ggml_cpu_kernels *> bf16_tables() {
    std::vector<const struct ggml_cpu_kernels *> v;
    for (ggml_cpu_kernel_path p : available_paths()) {
        const struct ggml_cpu_kernels * k = ggml_cpu_kernels_for(p);
        if (k->dot_bf16_rows) v.push_back(k);
    }
    return v;
}

}  // namespace

TEST(OpsBf16Dot, RoundingToBf16IsNearestEven) {
    const auto tables = bf16_tables();
    if (tables.empty()) GTEST_SKIP() << "no kernel table with BF16 dot products";
    // ties both ways, values just above and below ties, signs, zeros, infinities, the largest finite
    // value (rounds to infinity), subnormals of both signs (kept, not flushed; the largest rounds up
    // to the smallest normal), NaNs (made quiet, never rounded into infinity or the sign), and
    // ordinary values for every tail length
    std::vector<float> x;
    for (uint32_t u : {0x3F808000u, 0x3F818000u, 0x3F808001u, 0x3F817FFFu, 0xBF808000u, 0x00000000u, 0x80000000u,
                       0x7F800000u, 0xFF800000u, 0x7F7FFFFFu, 0x00008000u, 0x00018000u, 0x007FFFFFu, 0x80018000u,
                       0x00000001u, 0x7F800001u, 0x7FFFFFFFu, 0xFFC00000u}) {
        float f;
        std::memcpy(&f, &u, sizeof(f));
        x.push_back(f);
    }
    const std::vector<float> more = lcg(5, 64);
    x.insert(x.end(), more.begin(), more.end());
    for (const auto * k : tables) {
        SCOPED_TRACE(k->name);
        for (size_t n : {(size_t)1, (size_t)13, (size_t)32, (size_t)45, x.size()}) {
            std::vector<uint16_t> got(n + 1, 0xAAAA), want(n);
            k->f32_to_bf16(x.data(), got.data(), (int64_t)n);
            ggml_fp32_to_bf16_row_ref(x.data(), (ggml_bf16_t *)want.data(), (int64_t)n);
            for (size_t i = 0; i < n; ++i) EXPECT_EQ(got[i], want[i]) << "element " << i << " of " << n;
            EXPECT_EQ(got[n], 0xAAAA) << "wrote past the end";
        }
    }
}

TEST(OpsBf16Dot, DotsMatchDoubleReferenceAtEveryTail) {
    const auto tables = bf16_tables();
    if (tables.empty()) GTEST_SKIP() << "no kernel table with BF16 dot products";
    for (const auto * k : tables) {
        for (int64_t n : {1, 2, 31, 32, 33, 64, 100, 1000}) {
            for (int nr = 1; nr <= 4; ++nr) {
                SCOPED_TRACE(std::string(k->name) + " n=" + std::to_string(n) + " rows=" + std::to_string(nr));
                const std::vector<float> xf = lcg(3 + (uint32_t)n, (size_t)n);
                std::vector<uint16_t> x((size_t)n);
                ggml_fp32_to_bf16_row_ref(xf.data(), (ggml_bf16_t *)x.data(), n);
                std::vector<std::vector<uint16_t>> y((size_t)nr);
                const uint16_t * ys[4];
                for (int r = 0; r < nr; ++r) {
                    const std::vector<float> yf = lcg(40 + (uint32_t)(r * 7 + n), (size_t)n);
                    y[(size_t)r].resize((size_t)n);
                    k->f32_to_bf16(yf.data(), y[(size_t)r].data(), n);
                    ys[r] = y[(size_t)r].data();
                }
                float out[5];
                out[nr] = std::numeric_limits<float>::quiet_NaN();
                k->dot_bf16_rows(n, x.data(), ys, nr, out);
                for (int r = 0; r < nr; ++r) {
                    double s = 0, q = 0;
                    for (int64_t i = 0; i < n; ++i) {
                        const double p = (double)bf16_value(x[(size_t)i]) * bf16_value(ys[r][i]);
                        s += p;
                        q += std::fabs(p);
                    }
                    // products of BF16 pairs are exact in F32: only the F32 sums round
                    EXPECT_NEAR(out[r], s, 1e-6 * q + 1e-7) << "row " << r;
                }
                EXPECT_TRUE(std::isnan(out[nr])) << "wrote past the rows";
            }
        }
    }
}

// Few activation rows against BF16 weights: units of weight rows on demand, several thread counts,
// activation groups of 4 with tails; F16 and strided activations convert first.
TEST(OpsBf16Dot, FewRowProductsAreIdenticalAcrossThreadCounts) {
    PathGuard guard;
    struct Case {
        int64_t K, M, N;
        ggml_type act;
        bool transposed;
    };
    const Case cases[] = {{4096, 40, 1, GGML_TYPE_F32, false}, {4096, 129, 5, GGML_TYPE_F32, false},
                          {1000, 200, 31, GGML_TYPE_F32, false}, {77, 33, 4, GGML_TYPE_F16, false},
                          {96, 17, 3, GGML_TYPE_F32, true}};
    for (const Case & c : cases) {
        Context ctx = make_context(64u << 20);
        ggml_tensor * a = filled(ctx.get(), GGML_TYPE_BF16, {c.K, c.M}, 61);
        ggml_tensor * b = c.transposed ? ggml_transpose(ctx.get(), filled(ctx.get(), c.act, {c.N, c.K}, 62))
                                       : filled(ctx.get(), c.act, {c.K, c.N}, 62);
        ggml_tensor * y = ggml_mul_mat(ctx.get(), a, b);
        const std::vector<float> av = values_of(a), bv = values_of(b);
        for (ggml_cpu_kernel_path path : available_paths()) {
            ASSERT_TRUE(ggml_cpu_kernel_path_set(path));
            const bool bf16 = ggml_cpu_kernels()->dot_bf16_rows != nullptr;
            SCOPED_TRACE(std::string(ggml_cpu_kernels()->name) + " K=" + std::to_string(c.K) + " M=" + std::to_string(c.M) +
                         " N=" + std::to_string(c.N));
            const std::vector<float> r1 = compute(ctx.get(), y, 1);
            for (int nt : {3, 4, 8}) EXPECT_EQ(r1, compute(ctx.get(), y, nt)) << nt << " threads";
            // the F32 product of the weights and the activations as given: the activations' rounding
            // to BF16 allows 2^-9 of the sum of |products| where the table has BF16 dots
            const double tol = bf16 ? 1.0 / 512 + 2e-5 : 2e-5;
            EXPECT_LE(product_error(r1, av, bv, c.K, c.M, c.N, tol), 1.0);
        }
    }
}
