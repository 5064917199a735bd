// BF16-weight products for few activation rows with BF16 dot products (included by
// kernels-avx512-body.h in its BF16 section). The activations are rounded to BF16 once (nearest
// even), so these products trade accuracy for speed: each activation carries a relative error of up
// to 2^-9 against the F32 product; the products of BF16 pairs are exact and summed in F32.

// y = x rounded to BF16 (nearest even), any n.
static void s5k_f32_to_bf16(const float * x, uint16_t * y, int64_t n) {
    int64_t i = 0;
    for (; i + 32 <= n; i += 32) s5bh_store(y + i, s5bh_from_f32(s5_load(x + i), s5_load(x + i + 16)));
    if (i < n) {
        float t[32] = {0};
        uint16_t u[32];
        memcpy(t, x + i, (size_t)(n - i) * sizeof(float));
        s5bh_store(u, s5bh_from_f32(s5_load(t), s5_load(t + 16)));
        memcpy(y + i, u, (size_t)(n - i) * sizeof(uint16_t));
    }
}

// out[r] = x . y[r] for nr (compile-time constant at each call) rows: per output one accumulator
// over the 32-value steps in order (a zero-padded last step), then s5_reduce.
static inline __attribute__((always_inline)) void s5b_dot_rows(const int nr, int64_t n, const uint16_t * x,
                                                               const uint16_t * const * y, float * out) {
    s5f acc[4];
    for (int r = 0; r < nr; ++r) acc[r] = s5_zero();
    int64_t i = 0;
    for (; i + 32 <= n; i += 32) {
        const s5bh w = s5bh_load(x + i);
        for (int r = 0; r < nr; ++r) acc[r] = s5_dpbf16(acc[r], w, s5bh_load(y[r] + i));
    }
    if (i < n) {
        uint16_t tw[32] = {0}, ty[32] = {0};
        memcpy(tw, x + i, (size_t)(n - i) * sizeof(uint16_t));
        const s5bh w = s5bh_load(tw);
        for (int r = 0; r < nr; ++r) {
            memcpy(ty, y[r] + i, (size_t)(n - i) * sizeof(uint16_t));
            acc[r] = s5_dpbf16(acc[r], w, s5bh_load(ty));
        }
    }
    for (int r = 0; r < nr; ++r) out[r] = s5_reduce(acc[r]);
}

// One BF16 weight row x against nr <= 4 BF16 activation rows: out[r] = x . y[r]
static void s5k_dot_bf16_rows(int64_t n, const uint16_t * x, const uint16_t * const * y, int nr, float * out) {
    switch (nr) {
        case 4:  s5b_dot_rows(4, n, x, y, out); break;
        case 3:  s5b_dot_rows(3, n, x, y, out); break;
        case 2:  s5b_dot_rows(2, n, x, y, out); break;
        default: s5b_dot_rows(1, n, x, y, out); break;
    }
}

// The large product on BF16 values (semantics in kernels-bf16-gemm.h): weight rows packed in pairs
// by blocks of S5B_MC rows and BF16G_KC values of k, each 32 x 12 register tile (24 accumulators)
// running over one panel, broadcasting one pair of each of its columns per step; the k blocks follow
// each other in order, each tile taking up the sums of the previous block from C.
#include "kernels-bf16-gemm.h"

#define S5B_NR 12
#define S5B_MC 128     // rows per packed block: 128 x 512 BF16 values = 128 KiB on the stack

static inline __attribute__((always_inline)) void s5b_tile(const int nr, int64_t kc, const uint16_t * ap, const uint16_t * b, int64_t ldb,
                                                           float * c, int64_t ldc, s5_mask m0, s5_mask m1, int first) {
    s5f c0[S5B_NR], c1[S5B_NR];
    for (int j = 0; j < nr; ++j) {
        if (first) {
            c0[j] = s5_zero();
            c1[j] = s5_zero();
        } else {
            c0[j] = s5_load_m(m0, c + j * ldc);
            c1[j] = s5_load_m(m1, c + j * ldc + 16);
        }
    }
    // whole pairs broadcast straight from B, then a last single value with its -0 partner
    const int64_t kw = kc / 2;
    for (int64_t q = 0; q < kw; ++q) {
        const s5bh a0 = s5bh_load(ap + q * 64), a1 = s5bh_load(ap + q * 64 + 32);
        for (int j = 0; j < nr; ++j) {
            uint32_t pair;
            memcpy(&pair, b + j * ldb + 2 * q, sizeof(pair));
            const s5bh bv = s5bh_set1_pair(pair);
            c0[j] = s5_dpbf16(c0[j], a0, bv);
            c1[j] = s5_dpbf16(c1[j], a1, bv);
        }
    }
    if (kc & 1) {
        const s5bh a0 = s5bh_load(ap + kw * 64), a1 = s5bh_load(ap + kw * 64 + 32);
        for (int j = 0; j < nr; ++j) {
            const s5bh bv = s5bh_set1_pair(bf16g_pair(b + j * ldb, 2 * kw, kc));
            c0[j] = s5_dpbf16(c0[j], a0, bv);
            c1[j] = s5_dpbf16(c1[j], a1, bv);
        }
    }
    for (int j = 0; j < nr; ++j) {
        s5_store_m(c + j * ldc, m0, c0[j]);
        s5_store_m(c + j * ldc + 16, m1, c1[j]);
    }
}

#define S5B_TILE_FN(W) \
    static void s5b_tile##W(int64_t kc, const uint16_t * ap, const uint16_t * b, int64_t ldb, float * c, int64_t ldc, \
                            s5_mask m0, s5_mask m1, int first) { s5b_tile(W, kc, ap, b, ldb, c, ldc, m0, m1, first); }
S5B_TILE_FN(12)
S5B_TILE_FN(8)
S5B_TILE_FN(4)
S5B_TILE_FN(2)
S5B_TILE_FN(1)
#undef S5B_TILE_FN

static void s5k_gemm_bf16(int64_t m, int64_t n, int64_t k, const uint16_t * A, int64_t lda,
                          const uint16_t * B, int64_t ldb, float * C, int64_t ldc) {
    if (m <= 0 || n <= 0) return;
    if (k <= 0) {
        for (int64_t j = 0; j < n; ++j) memset(C + j * ldc, 0, (size_t)m * sizeof(float));
        return;
    }
    uint16_t apack[S5B_MC * BF16G_KC] __attribute__((aligned(64)));
    for (int64_t p0 = 0; p0 < k; p0 += BF16G_KC) {
        const int64_t kc = k - p0 < BF16G_KC ? k - p0 : BF16G_KC;
        const int64_t kp = (kc + 1) / 2;
        const int first = p0 == 0;
        for (int64_t i0 = 0; i0 < m; i0 += S5B_MC) {
            const int64_t mc = m - i0 < S5B_MC ? m - i0 : S5B_MC;
            bf16g_pack_pairs(mc, kc, kp, A + i0 * lda + p0, lda, apack);
            for (int64_t j0 = 0; j0 < n;) {
                const int64_t left = n - j0;
                const int nr = left >= 12 ? 12 : left >= 8 ? 8 : left >= 4 ? 4 : left >= 2 ? 2 : 1;
                const uint16_t * b = B + j0 * ldb + p0;
                for (int64_t r0 = 0; r0 < mc; r0 += BF16G_MR) {
                    const int64_t rows = mc - r0;
                    const s5_mask m0 = s5_mask_n(rows);
                    const s5_mask m1 = rows > 16 ? s5_mask_n(rows - 16) : (s5_mask)0;
                    const uint16_t * ap = apack + r0 * 2 * kp;
                    float * c = C + j0 * ldc + i0 + r0;
                    switch (nr) {
                        case 12: s5b_tile12(kc, ap, b, ldb, c, ldc, m0, m1, first); break;
                        case 8:  s5b_tile8(kc, ap, b, ldb, c, ldc, m0, m1, first); break;
                        case 4:  s5b_tile4(kc, ap, b, ldb, c, ldc, m0, m1, first); break;
                        case 2:  s5b_tile2(kc, ap, b, ldb, c, ldc, m0, m1, first); break;
                        default: s5b_tile1(kc, ap, b, ldb, c, ldc, m0, m1, first); break;
                    }
                }
                j0 += nr;
            }
        }
    }
}

// Window tile of the BF16 direct convolutions (kernels.h, ggml_cpu_packed_bf16): 32 positions (two
// vectors of pairs, unaligned loads from the window) x 12 columns broadcast from the packed B panel.
static void s5b_pair_rows(int64_t n, const float * x0, const float * x1, uint32_t * y) {
    int64_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const s5i lo = s5_bf16_bits(s5_load(x0 + i)), hi = s5_bf16_bits(s5_load(x1 + i));
        s5i_store(y + i, s5i_or(lo, s5i_slli32(hi, 16)));
    }
    if (i < n) {
        const s5_mask m = s5_mask_n(n - i);
        const s5i lo = s5_bf16_bits(s5_load_m(m, x0 + i)), hi = s5_bf16_bits(s5_load_m(m, x1 + i));
        s5_store_m((float *)(void *)(y + i), m, s5i_as_f(s5i_or(lo, s5i_slli32(hi, 16))));   // the bits as they are
    }
}

static inline __attribute__((always_inline)) void s5b_win_tile(const int kwc, int64_t ng, int kw, const uint32_t * const * aw,
                                                               const uint32_t * bp, float * c, int64_t ldc, int rows, int cols,
                                                               int first) {
    const int taps = kwc ? kwc : kw;
    const s5_mask m0 = s5_mask_n(rows), m1 = rows > 16 ? s5_mask_n(rows - 16) : (s5_mask)0;
    s5f c0[S5B_NR], c1[S5B_NR];
    for (int j = 0; j < S5B_NR; ++j) {
        if (first || j >= cols) {
            c0[j] = s5_zero();
            c1[j] = s5_zero();
        } else {
            c0[j] = s5_load_m(m0, c + j * ldc);
            c1[j] = s5_load_m(m1, c + j * ldc + 16);
        }
    }
    for (int64_t g = 0; g < ng; ++g) {
        const uint32_t * w = aw[g];
        for (int x = 0; x < taps; ++x, bp += S5B_NR) {
            const s5bh a0 = s5bh_load((const uint16_t *)(w + x)), a1 = s5bh_load((const uint16_t *)(w + x + 16));
            for (int j = 0; j < S5B_NR; ++j) {
                const s5bh bv = s5bh_set1_pair(bp[j]);
                c0[j] = s5_dpbf16(c0[j], a0, bv);
                c1[j] = s5_dpbf16(c1[j], a1, bv);
            }
        }
    }
    for (int j = 0; j < S5B_NR && j < cols; ++j) {
        s5_store_m(c + j * ldc, m0, c0[j]);
        s5_store_m(c + j * ldc + 16, m1, c1[j]);
    }
}
static void s5b_window_tile(int64_t ng, int kw, const uint32_t * const * aw, const uint32_t * bp, float * c, int64_t ldc, int rows,
                            int cols, int first) {
    if (kw == 3) s5b_win_tile(3, ng, kw, aw, bp, c, ldc, rows, cols, first);
    else if (kw == 1) s5b_win_tile(1, ng, kw, aw, bp, c, ldc, rows, cols, first);
    else s5b_win_tile(0, ng, kw, aw, bp, c, ldc, rows, cols, first);
}
static const struct ggml_cpu_packed_bf16 s5b_packed_bf16 = {BF16G_MR, S5B_NR, s5b_pair_rows, s5b_window_tile};
