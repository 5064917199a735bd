// Large products: the kernels' own blocked product (gemm_f32_large, the AVX-512 tables; here run
// through the emulated path) and the small-product kernel against a double reference at odd shapes
// crossing every register-tile, panel and k-block edge; the same numbers whatever the cut; MUL_MAT
// through graphs on every path, bit-identical at 1, 3, 4 and 8 threads; OpenBLAS's thread count
// left alone by graphs that do not call it.
#include "ops_heavy_util.h"

#include "../../ggml/src/ggml-cpu/ops-common.h"

#include <gtest/gtest.h>

#include <limits>

using namespace ops_test;

namespace {

using gemm_fn = void (*)(int64_t, int64_t, int64_t, const float *, int64_t, const float *, int64_t, float *, int64_t);

struct Gemm {
    const char * name;
    gemm_fn fn;
};

std::vector<Gemm> gemms_of(const struct ggml_cpu_kernels * k) {
    std::vector<Gemm> v = {{"gemm_f32", k->gemm_f32}};
    if (k->gemm_f32_large) v.push_back({"gemm_f32_large", k->gemm_f32_large});
    return v;
}

// C (m x n, stride ldc) for A (m rows, stride lda) and B (n rows, stride ldb), all NaN-padded; NaN in
// C beforehand (C is overwritten, so none may survive inside the product).
struct Problem {
    int64_t m, n, k, lda, ldb, ldc;
    std::vector<float> A, B;
    Problem(int64_t m_, int64_t n_, int64_t k_) : m(m_), n(n_), k(k_), lda(k_ + 3), ldb(k_ + 1), ldc(m_ + 5) {
        A = lcg(11 + (uint32_t)(m * 7 + k), (size_t)(m * lda));
        B = lcg(12 + (uint32_t)(n * 5 + k), (size_t)(n * ldb));
        const float nan = std::numeric_limits<float>::quiet_NaN();
        for (int64_t i = 0; i < m; ++i)
            for (int64_t p = k; p < lda; ++p) A[(size_t)(i * lda + p)] = nan;
        for (int64_t j = 0; j < n; ++j)
            for (int64_t p = k; p < ldb; ++p) B[(size_t)(j * ldb + p)] = nan;
    }
    std::vector<float> run(gemm_fn f) const {
        std::vector<float> C((size_t)(n * ldc), std::numeric_limits<float>::quiet_NaN());
        f(m, n, k, A.data(), lda, B.data(), ldb, C.data(), ldc);
        return C;
    }
};

}  // namespace

TEST(OpsLargeMatmul, KernelsMatchDoubleReferenceAtEveryEdge) {
    // m: one 32-row panel, partial panels (lanes 0..15 only, both halves), the 64-row tile alone and
    // with rows left over in a block (row groups of one to four vectors, the last one masked), the 64-
    // and 128-row block edges; n: every width of register tile (16, 12, 8, 6 and the narrower last
    // ones) and their sums, 29 columns (whole tiles and a ragged last one at every row-group height, as
    // a 77-token prompt has them); k: zero, one, short and long single blocks, the 512 edge of the
    // block height, the longest block, two and three blocks of equal size with a shorter last one
    const int64_t ms[] = {1, 17, 32, 33, 49, 64, 100, 120, 129, 161};
    const int64_t ns[] = {1, 3, 7, 10, 12, 13, 25, 29};
    const int64_t ks[] = {0, 1, 255, 256, 257, 511, 512, 513, 520, 1024, 1100, 2100};
    for (ggml_cpu_kernel_path path : available_paths()) {
        const struct ggml_cpu_kernels * kr = ggml_cpu_kernels_for(path);
        for (const Gemm & g : gemms_of(kr)) {
            for (int64_t m : ms)
                for (int64_t n : ns)
                    for (int64_t k : ks) {
                        SCOPED_TRACE(std::string(kr->name) + " " + g.name + " m=" + std::to_string(m) + " n=" + std::to_string(n) +
                                     " k=" + std::to_string(k));
                        const Problem pr(m, n, k);
                        const std::vector<float> C = pr.run(g.fn);
                        double worst = 0;
                        bool padding_kept = true;
                        for (int64_t j = 0; j < n; ++j) {
                            for (int64_t i = 0; i < m; ++i) {
                                double s = 0, q = 0;
                                for (int64_t p = 0; p < k; ++p) {
                                    const double x = (double)pr.A[(size_t)(i * pr.lda + p)] * pr.B[(size_t)(j * pr.ldb + p)];
                                    s += x;
                                    q += std::fabs(x);
                                }
                                const double d = std::fabs((double)C[(size_t)(j * pr.ldc + i)] - s) / (2e-5 * q + 1e-6);
                                worst = std::max(worst, std::isnan(d) ? INFINITY : d);
                            }
                            for (int64_t i = m; i < pr.ldc; ++i) padding_kept &= std::isnan(C[(size_t)(j * pr.ldc + i)]);
                        }
                        EXPECT_LE(worst, 1.0);
                        EXPECT_TRUE(padding_kept) << "wrote outside the m x n product";
                    }
        }
    }
}

// Every output of the large product is one chain over k: the product cut into pieces at any rows and
// columns gives the same bits as the whole.
TEST(OpsLargeMatmul, LargeKernelGivesTheSameBitsWhereverTheWorkIsCut) {
    bool any = false;
    for (ggml_cpu_kernel_path path : available_paths()) {
        const struct ggml_cpu_kernels * kr = ggml_cpu_kernels_for(path);
        if (!kr->gemm_f32_large) continue;
        any = true;
        SCOPED_TRACE(kr->name);
        const Problem pr(150, 29, 600);
        const std::vector<float> whole = pr.run(kr->gemm_f32_large);
        struct Cut {
            int64_t mcut, ncut;
        };
        for (const Cut c : {Cut{40, 5}, Cut{1, 13}, Cut{129, 1}, Cut{97, 24}}) {
            std::vector<float> C((size_t)(pr.n * pr.ldc), 0.0f);
            const int64_t mb[] = {0, c.mcut, pr.m}, nb[] = {0, c.ncut, pr.n};
            for (int a = 0; a < 2; ++a)
                for (int b = 0; b < 2; ++b)
                    kr->gemm_f32_large(mb[a + 1] - mb[a], nb[b + 1] - nb[b], pr.k, pr.A.data() + mb[a] * pr.lda, pr.lda,
                                       pr.B.data() + nb[b] * pr.ldb, pr.ldb, C.data() + nb[b] * pr.ldc + mb[a], pr.ldc);
            for (int64_t j = 0; j < pr.n; ++j)
                for (int64_t i = 0; i < pr.m; ++i)
                    ASSERT_EQ(C[(size_t)(j * pr.ldc + i)], whole[(size_t)(j * pr.ldc + i)])
                        << "cut at m=" << c.mcut << " n=" << c.ncut << ", output " << i << "," << j;
        }
    }
    if (!any) GTEST_SKIP() << "no kernel table with its own large product";
}

// Every output of the large product is the single float chain c = fma(a[p], b[p], c) over p in order
// from zero, bit for bit: the blocking of k, m and n never changes a result (so a change of block
// sizes leaves every picture drawn through the product as it was).
TEST(OpsLargeMatmul, LargeProductIsTheOrderedFmaChain) {
    bool any = false;
    for (ggml_cpu_kernel_path path : available_paths()) {
        const struct ggml_cpu_kernels * kr = ggml_cpu_kernels_for(path);
        if (!kr->gemm_f32_large) continue;
        any = true;
        for (const int64_t m : {33, 49, 100, 120, 161})
            for (const int64_t n : {13, 25, 29})
                for (const int64_t k : {1, 257, 513, 1100, 2100}) {
                    SCOPED_TRACE(std::string(kr->name) + " m=" + std::to_string(m) + " n=" + std::to_string(n) + " k=" + std::to_string(k));
                    const Problem pr(m, n, k);
                    const std::vector<float> C = pr.run(kr->gemm_f32_large);
                    for (int64_t j = 0; j < n; ++j)
                        for (int64_t i = 0; i < m; ++i) {
                            float c = 0.0f;
                            for (int64_t p = 0; p < k; ++p) c = std::fma(pr.A[(size_t)(i * pr.lda + p)], pr.B[(size_t)(j * pr.ldb + p)], c);
                            ASSERT_EQ(C[(size_t)(j * pr.ldc + i)], c) << "output " << i << "," << j;
                        }
                }
    }
    if (!any) GTEST_SKIP() << "no kernel table with its own large product";
}

// The large product on F16 rows (converted while packed) gives the bits of the F32 large product on
// the converted rows, across the panel, block and k-block edges.
TEST(OpsLargeMatmul, F16LargeProductIsTheF32ProductOfTheConvertedRows) {
    bool any = false;
    for (ggml_cpu_kernel_path path : available_paths()) {
        const struct ggml_cpu_kernels * kr = ggml_cpu_kernels_for(path);
        if (!kr->gemm_f16_large) continue;
        any = true;
        for (const int64_t m : {17, 33, 120, 161})
            for (const int64_t n : {7, 25, 77})
                for (const int64_t k : {1, 255, 257, 520, 1100}) {
                    SCOPED_TRACE(std::string(kr->name) + " m=" + std::to_string(m) + " n=" + std::to_string(n) + " k=" + std::to_string(k));
                    Problem pr(m, n, k);
                    std::vector<uint16_t> A16(pr.A.size());
                    ggml_fp32_to_fp16_row(pr.A.data(), (ggml_fp16_t *)A16.data(), (int64_t)A16.size());
                    ggml_fp16_to_fp32_row((const ggml_fp16_t *)A16.data(), pr.A.data(), (int64_t)A16.size());
                    const std::vector<float> want = pr.run(kr->gemm_f32_large);
                    std::vector<float> C(want.size(), std::numeric_limits<float>::quiet_NaN());
                    kr->gemm_f16_large(m, n, k, A16.data(), pr.lda, pr.B.data(), pr.ldb, C.data(), pr.ldc);
                    for (size_t i = 0; i < C.size(); ++i) {
                        ASSERT_TRUE(std::isnan(want[i]) ? std::isnan(C[i]) : C[i] == want[i]) << "output " << i;
                    }
                }
    }
    if (!any) GTEST_SKIP() << "no kernel table with its own large product";
}

namespace {

struct MmShape {
    const char * name;
    int64_t K, M, N, A2, B2;
    ggml_type act;
};

// Tiles of the large route: rows in multiples of 32 (halved down from the whole), columns in tiles of
// up to 960; panels of about 1 MiB of converted weights (128 rows at K = 2048); k blocks of up to 1024.
const MmShape kMmShapes[] = {
    {"smallest_large", 256, 32, 32, 1, 1, GGML_TYPE_F32},
    {"edges", 288, 161, 970, 1, 1, GGML_TYPE_F32},          // past 960 columns, 6- and 4-column and 32-row tails, k tail
    {"panels", 2048, 161, 40, 1, 1, GGML_TYPE_F32},         // more rows than one converted panel
    {"broadcast", 512, 40, 33, 2, 4, GGML_TYPE_F32},
    {"f16_acts", 256, 70, 37, 1, 1, GGML_TYPE_F16},
    // few activation columns: units of whole row groups over all 77 columns, their height following
    // the thread count; odd k, and k past 512 (units of at most 64 rows); batches
    {"prompt_rows", 201, 120, 77, 1, 1, GGML_TYPE_F32},
    {"prompt_rows_deep", 600, 200, 77, 1, 1, GGML_TYPE_F32},
    {"prompt_rows_batched", 64, 50, 77, 2, 2, GGML_TYPE_F32},
};

// The double-precision product on the dequantised weights, and the scale sum |a||b| per output.
void mm_reference(const ggml_tensor * a, const ggml_tensor * b, std::vector<double> & ref, std::vector<double> & mag) {
    const std::vector<float> av = values_of(a), bv = values_of(b);
    const int64_t K = a->ne[0], M = a->ne[1], N = b->ne[1], B2 = b->ne[2];
    const int64_t r2 = B2 / a->ne[2];
    ref.assign((size_t)(M * N * B2), 0.0);
    mag.assign(ref.size(), 0.0);
    for (int64_t i2 = 0; i2 < B2; ++i2)
        for (int64_t n = 0; n < N; ++n)
            for (int64_t m = 0; m < M; ++m) {
                const float * ar = av.data() + ((i2 / r2) * M + m) * K;
                const float * br = bv.data() + (i2 * N + n) * K;
                double s = 0, q = 0;
                for (int64_t k = 0; k < K; ++k) {
                    s += (double)ar[k] * br[k];
                    q += std::fabs((double)ar[k] * br[k]);
                }
                ref[(size_t)((i2 * N + n) * M + m)] = s;
                mag[(size_t)((i2 * N + n) * M + m)] = q;
            }
}

}  // namespace

TEST(OpsLargeMatmul, LargeProductsAreIdenticalAcrossThreadCountsOnEveryPath) {
    PathGuard guard;
    const ggml_type types[] = {GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_BF16, GGML_TYPE_Q8_0, GGML_TYPE_Q4_K};
    for (ggml_type t : types) {
        for (const MmShape & s : kMmShapes) {
            if (s.K % ggml_blck_size(t) != 0) continue;
            Context ctx = make_context(128u << 20);
            ggml_tensor * a = filled(ctx.get(), t, {s.K, s.M, s.A2}, 31);
            ggml_tensor * b = filled(ctx.get(), s.act, {s.K, s.N, s.B2}, 32);
            ggml_tensor * y = ggml_mul_mat(ctx.get(), a, b);
            std::vector<double> ref, mag;
            mm_reference(a, b, ref, mag);
            for (ggml_cpu_kernel_path path : available_paths()) {
                ASSERT_TRUE(ggml_cpu_kernel_path_set(path));
                for (bool blas : {true, false}) {
                    ggml_cpu_mul_mat_set_blas(blas);
                    SCOPED_TRACE(std::string(ggml_type_name(t)) + " " + s.name + " " + ggml_cpu_kernels()->name + (blas ? " blas" : ""));
                    const std::vector<float> r1 = compute(ctx.get(), y, 1);
                    for (int nt : {3, 4, 8}) EXPECT_EQ(r1, compute(ctx.get(), y, nt)) << nt << " threads";
                    // the weights are compared as dequantised; the activations stay F32 on these routes
                    // except against BF16 weights where the table has a BF16 product: rounded to BF16
                    // there (2^-9 of the sum of |products|), and against Q8_0 weights where it has an
                    // int8 tile product: quantised to Q8_0 (2e-2, as on the small-batch route)
                    const double tol = t == GGML_TYPE_BF16 && ggml_cpu_kernels()->gemm_bf16 ? 1.0 / 512 + 2e-5
                                     : t == GGML_TYPE_Q8_0 && ggml_cpu_kernels()->gemm_q8 ? 2e-2 : 2e-5;
                    double worst = 0;
                    for (size_t i = 0; i < ref.size(); ++i) {
                        const double d = std::fabs(r1[i] - ref[i]) / (tol * mag[i] + 1e-6);
                        worst = std::max(worst, std::isnan(d) ? INFINITY : d);
                    }
                    EXPECT_LE(worst, 1.0);
                }
            }
        }
    }
}

namespace {

void record_blas_threads(ggml_tensor * dst, const ggml_tensor * a, int ith, int nth, void * userdata) {
    (void)dst;
    (void)a;
    (void)nth;
    if (ith == 0) *(int *)userdata = ops_blas_threads();
}

}  // namespace

// Graphs set OpenBLAS to one thread only while they may call it: with a kernel table that takes large
// products itself, OpenBLAS keeps the caller's count during the graph too.
TEST(OpsLargeMatmul, OpenBlasThreadsAreSetOnlyAroundItsOwnCalls) {
    PathGuard guard;
    const int saved = ops_blas_threads();
    if (saved == 0) GTEST_SKIP() << "built without OpenBLAS";
    ops_blas_set_threads(3);
    ggml_cpu_mul_mat_set_blas(true);
    for (ggml_cpu_kernel_path path : available_paths()) {
        ASSERT_TRUE(ggml_cpu_kernel_path_set(path));
        const struct ggml_cpu_kernels * kr = ggml_cpu_kernels();
        SCOPED_TRACE(kr->name);
        Context ctx = make_context(16u << 20);
        ggml_tensor * a = filled(ctx.get(), GGML_TYPE_F32, {64, 64}, 41);
        ggml_tensor * b = filled(ctx.get(), GGML_TYPE_F32, {64, 64}, 42);
        ggml_tensor * y = ggml_mul_mat(ctx.get(), a, b);
        int during = -1;
        ggml_tensor * probe = ggml_map_custom1(ctx.get(), y, record_blas_threads, 1, &during);
        compute(ctx.get(), probe, 4);
        EXPECT_EQ(during, kr->gemm_f32_large ? 3 : 1);
        EXPECT_EQ(ops_blas_threads(), 3);
    }
    ops_blas_set_threads(saved);
}

namespace {

struct GgmlLogLines {
    std::vector<std::string> lines;
    ggml_log_callback saved_cb = nullptr;
    void * saved_data = nullptr;
    GgmlLogLines() {
        ggml_log_get(&saved_cb, &saved_data);
        ggml_log_set([](ggml_log_level, const char * text, void * self) { static_cast<GgmlLogLines *>(self)->lines.push_back(text); },
                     this);
    }
    ~GgmlLogLines() { ggml_log_set(saved_cb, saved_data); }
    int count(const std::string & part) const {
        int n = 0;
        for (const std::string & l : lines) n += l.find(part) != std::string::npos;
        return n;
    }
};

}  // namespace

// Where OpenBLAS's buffers (and threads) do not fit in what the memory limits leave, a graph's large
// float products keep off OpenBLAS and take the table's own gemm_f32: the numbers of the route without
// OpenBLAS (bit for bit for F32 weights, whose own product gives the same numbers however the work is
// cut), said once in an info line; with room again they go back to OpenBLAS.
TEST(OpsLargeMatmul, ProductsKeepOffOpenBlasWhereItsBuffersDoNotFit) {
    PathGuard guard;
    if (ops_blas_threads() == 0) GTEST_SKIP() << "built without OpenBLAS";
    struct RoomGuard {
        ~RoomGuard() { ggml_cpu_blas_room_for_test(-1); }
    } room_guard;
    for (ggml_cpu_kernel_path path : available_paths()) {
        ASSERT_TRUE(ggml_cpu_kernel_path_set(path));
        ggml_cpu_mul_mat_set_blas(true);
        if (!ggml_cpu_blas_in_use()) continue;  // the table's own large product: OpenBLAS is never called
        for (ggml_type t : {GGML_TYPE_F32, GGML_TYPE_F16}) {
            SCOPED_TRACE(std::string(ggml_cpu_kernels()->name) + " " + ggml_type_name(t));
            Context ctx = make_context(32u << 20);
            ggml_tensor * a = filled(ctx.get(), t, {160, 96}, 5);
            ggml_tensor * b = filled(ctx.get(), GGML_TYPE_F32, {160, 300}, 6);
            ggml_tensor * y = ggml_mul_mat(ctx.get(), a, b);
            // more threads than OpenBLAS was made to hold buffers for, so that the room is asked
            const int threads = std::min(ggml_cpu_blas_buffers_reserved() + 1, 16);
            ggml_cpu_mul_mat_set_blas(false);
            const std::vector<float> own = compute(ctx.get(), y, threads);
            ggml_cpu_mul_mat_set_blas(true);

            GgmlLogLines log;
            ggml_cpu_blas_room_for_test(0);
            const int reserved = ggml_cpu_blas_buffers_reserved();
            const std::vector<float> held = compute(ctx.get(), y, threads);
            const std::vector<float> again = compute(ctx.get(), y, threads);
            EXPECT_EQ(ggml_cpu_blas_buffers_reserved(), reserved);
            if (t == GGML_TYPE_F32) {
                EXPECT_EQ(bits_of(held), bits_of(own));
            } else {
                EXPECT_LE(excess(held, own, 1e-5, 1e-5), 1.0);
            }
            EXPECT_EQ(bits_of(again), bits_of(held));
            EXPECT_EQ(log.count("large float products take the library's own kernel"), 1);

            ggml_cpu_blas_room_for_test(-1);
            const std::vector<float> blas = compute(ctx.get(), y, threads);
            EXPECT_GE(ggml_cpu_blas_buffers_reserved(), threads);
            EXPECT_LE(excess(blas, own, 1e-5, 1e-5), 1.0);
            EXPECT_EQ(log.count("large float products take the library's own kernel"), 1);
        }
    }
}

// A product whose weight rows are items of several rows each (a batch of pictures unfolded by a
// column-expanded convolution) gives every item the bits of the product of that item alone, on every
// path, with and without OpenBLAS (whose numbers for a row depend on where the row lies in its call),
// for item sizes that are not whole chunks or panels of any route.
TEST(OpsLargeMatmul, ItemsOfAProductGetTheBitsOfTheirOwnProducts) {
    PathGuard guard;
    const struct {
        int64_t K, rows, items, N;
    } shapes[] = {{256, 144, 2, 128}, {64, 36, 3, 300}, {96, 200, 2, 40}};
    const ggml_type types[] = {GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_BF16, GGML_TYPE_Q8_0};
    for (const auto & s : shapes) {
        for (ggml_type t : types) {
            Context ctx = make_context(64u << 20);
            ggml_tensor * a = filled(ctx.get(), t, {s.K, s.rows * s.items}, 51);
            ggml_tensor * b = filled(ctx.get(), GGML_TYPE_F32, {s.K, s.N}, 52);
            ggml_tensor * all = ggml_mul_mat(ctx.get(), a, b);
            ggml_mul_mat_set_item_rows(all, s.rows);
            std::vector<ggml_tensor *> alone;
            for (int64_t i = 0; i < s.items; ++i) {
                ggml_tensor * item = ggml_cont(ctx.get(), ggml_view_2d(ctx.get(), a, s.K, s.rows, a->nb[1], (size_t)(i * s.rows) * a->nb[1]));
                alone.push_back(ggml_mul_mat(ctx.get(), item, b));
            }
            for (ggml_cpu_kernel_path path : available_paths()) {
                ASSERT_TRUE(ggml_cpu_kernel_path_set(path));
                for (bool blas : {true, false}) {
                    ggml_cpu_mul_mat_set_blas(blas);
                    SCOPED_TRACE(std::string(ggml_type_name(t)) + " " + std::to_string(s.items) + " x " + std::to_string(s.rows) +
                                 " rows, " + ggml_cpu_kernels()->name + (blas ? " blas" : ""));
                    const std::vector<uint32_t> got = bits_of(compute(ctx.get(), all, 3));
                    for (int64_t i = 0; i < s.items; ++i) {
                        const std::vector<uint32_t> want = bits_of(compute(ctx.get(), alone[(size_t)i], 3));
                        size_t differ = 0;
                        for (int64_t n = 0; n < s.N; ++n)
                            for (int64_t m = 0; m < s.rows; ++m)
                                differ += got[(size_t)(n * s.rows * s.items + i * s.rows + m)] != want[(size_t)(n * s.rows + m)];
                        EXPECT_EQ(differ, 0u) << "item " << i;
                    }
                }
            }
        }
    }
}
