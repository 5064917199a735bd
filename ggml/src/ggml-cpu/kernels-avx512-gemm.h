// Blocked F32 matrix product of the AVX-512 tables (included by kernels-avx512-body.h in its base
// section): C[j*ldc + i] = sum_p A[i*lda + p] * B[j*ldb + p] for i < m, j < n, C overwritten.
//
// A is packed by blocks of S5G_MC rows and S5G_KC values of k into k-major panels of 32 rows (two
// vectors per k; rows past m are zeros, their lanes never stored). Each 32 x 12 register tile (24
// accumulators) runs over one panel, broadcasting the B values of its 12 columns. The k blocks follow
// each other in order, each tile taking up the sums of the previous block from C, so every output is
// the single chain c = fma(a[p], b[p], c) over p = 0..k-1 from c = 0: the numbers do not depend on
// where the work is cut in m or n, on the tile or block edges, or on the emulated form.

#define S5G_MR 32
#define S5G_NR 12
#define S5G_KC 256
#define S5G_MC 128     // rows per packed block: 128 x 256 floats = 128 KiB on the stack

// Packs rows [0, mr) of A (row stride lda) over kc values into panels of S5G_MR rows, k-major.
static void s5g_pack_a(int64_t mr, int64_t kc, const float * A, int64_t lda, float * dst) {
    for (int64_t r0 = 0; r0 < mr; r0 += S5G_MR) {
        float * panel = dst + r0 * kc;
        const int64_t rows = mr - r0 < S5G_MR ? mr - r0 : S5G_MR;
        for (int64_t r = 0; r < rows; ++r) {
            const float * a = A + (r0 + r) * lda;
            for (int64_t p = 0; p < kc; ++p) panel[p * S5G_MR + r] = a[p];
        }
        for (int64_t r = rows; r < S5G_MR; ++r) {
            for (int64_t p = 0; p < kc; ++p) panel[p * S5G_MR + r] = 0.0f;
        }
    }
}

// One tile: nr (compile-time constant at each call) columns, rows under the masks m0 (lanes 0..15)
// and m1 (16..31). first: the sums start at zero, else they continue from C.
static inline __attribute__((always_inline)) void s5g_tile(const int nr, int64_t kc, const float * ap, const float * b, int64_t ldb,
                                                           float * c, int64_t ldc, s5_mask m0, s5_mask m1, int first) {
    s5f c0[S5G_NR], c1[S5G_NR];
    for (int j = 0; j < nr; ++j) {
        if (first) {
            c0[j] = s5_zero();
            c1[j] = s5_zero();
        } else {
            c0[j] = s5_load_m(m0, c + j * ldc);
            c1[j] = s5_load_m(m1, c + j * ldc + 16);
        }
    }
    for (int64_t p = 0; p < kc; ++p) {
        const s5f a0 = s5_load(ap + p * S5G_MR), a1 = s5_load(ap + p * S5G_MR + 16);
        for (int j = 0; j < nr; ++j) {
            const s5f bv = s5_set1(b[j * ldb + p]);
            c0[j] = s5_fmadd(a0, bv, c0[j]);
            c1[j] = s5_fmadd(a1, bv, c1[j]);
        }
    }
    for (int j = 0; j < nr; ++j) {
        s5_store_m(c + j * ldc, m0, c0[j]);
        s5_store_m(c + j * ldc + 16, m1, c1[j]);
    }
}

static void s5g_tile12(int64_t kc, const float * ap, const float * b, int64_t ldb, float * c, int64_t ldc, s5_mask m0, s5_mask m1, int first) {
    s5g_tile(12, kc, ap, b, ldb, c, ldc, m0, m1, first);
}
static void s5g_tile8(int64_t kc, const float * ap, const float * b, int64_t ldb, float * c, int64_t ldc, s5_mask m0, s5_mask m1, int first) {
    s5g_tile(8, kc, ap, b, ldb, c, ldc, m0, m1, first);
}
static void s5g_tile4(int64_t kc, const float * ap, const float * b, int64_t ldb, float * c, int64_t ldc, s5_mask m0, s5_mask m1, int first) {
    s5g_tile(4, kc, ap, b, ldb, c, ldc, m0, m1, first);
}
static void s5g_tile2(int64_t kc, const float * ap, const float * b, int64_t ldb, float * c, int64_t ldc, s5_mask m0, s5_mask m1, int first) {
    s5g_tile(2, kc, ap, b, ldb, c, ldc, m0, m1, first);
}
static void s5g_tile1(int64_t kc, const float * ap, const float * b, int64_t ldb, float * c, int64_t ldc, s5_mask m0, s5_mask m1, int first) {
    s5g_tile(1, kc, ap, b, ldb, c, ldc, m0, m1, first);
}

static void s5k_gemm_f32(int64_t m, int64_t n, int64_t k, const float * A, int64_t lda,
                         const float * B, int64_t ldb, float * C, int64_t ldc) {
    if (m <= 0 || n <= 0) return;
    if (k <= 0) {
        for (int64_t j = 0; j < n; ++j) memset(C + j * ldc, 0, (size_t)m * sizeof(float));
        return;
    }
    float apack[S5G_MC * S5G_KC] __attribute__((aligned(64)));
    for (int64_t p0 = 0; p0 < k; p0 += S5G_KC) {
        const int64_t kc = k - p0 < S5G_KC ? k - p0 : S5G_KC;
        const int first = p0 == 0;
        for (int64_t i0 = 0; i0 < m; i0 += S5G_MC) {
            const int64_t mc = m - i0 < S5G_MC ? m - i0 : S5G_MC;
            s5g_pack_a(mc, kc, A + i0 * lda + p0, lda, apack);
            for (int64_t j0 = 0; j0 < n;) {
                const int64_t left = n - j0;
                const int nr = left >= 12 ? 12 : left >= 8 ? 8 : left >= 4 ? 4 : left >= 2 ? 2 : 1;
                const float * b = B + j0 * ldb + p0;
                for (int64_t r0 = 0; r0 < mc; r0 += S5G_MR) {
                    const int64_t rows = mc - r0;
                    const s5_mask m0 = s5_mask_n(rows);
                    const s5_mask m1 = rows > 16 ? s5_mask_n(rows - 16) : (s5_mask)0;
                    const float * ap = apack + r0 * kc;
                    float * c = C + j0 * ldc + i0 + r0;
                    switch (nr) {
                        case 12: s5g_tile12(kc, ap, b, ldb, c, ldc, m0, m1, first); break;
                        case 8:  s5g_tile8(kc, ap, b, ldb, c, ldc, m0, m1, first); break;
                        case 4:  s5g_tile4(kc, ap, b, ldb, c, ldc, m0, m1, first); break;
                        case 2:  s5g_tile2(kc, ap, b, ldb, c, ldc, m0, m1, first); break;
                        default: s5g_tile1(kc, ap, b, ldb, c, ldc, m0, m1, first); break;
                    }
                }
                j0 += nr;
            }
        }
    }
}
