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

// The large products on BF16 values (semantics in kernels-bf16-gemm.h). Weight rows are packed in
// pairs by blocks of up to S5B_MC rows and BF16G_KC values of k into panels of 32 rows
// (ap[q*32 + r] holds the pair q of row r, moved as 32-bit words by 16 x 16 transposes), and B into
// panels of S5B_NR columns (bp[q*S5B_NR + j] the pair q of column j): once per call by the caller
// (gemm_bf16_packed) or per block of columns here (gemm_bf16). Each 32 x 12 register tile (24 sums
// in named variables) runs over one weight panel and one B panel, broadcasting one pair of each
// column per step from a contiguous run. The k blocks follow each other in order, each tile taking
// up the sums of the previous block from C.
#include "kernels-bf16-gemm.h"
#include "kernels-avx512-transpose.h"

#define S5B_NR GGML_CPU_BF16_PANEL_COLS
#define S5B_MC 128     // rows per packed block: 128 x 512 BF16 values = 128 KiB on the stack

// Rows [0, mr) of A over kc values into panels of 32 rows of kp = (kc + 1) / 2 pairs; rows past mr
// (to the panel's end) and the high half of an odd kc's last pair are zeros. A holds BF16 values, or
// with f16 F16 values, each rounded to BF16 (nearest even) on the way: blocks of 16 rows of 32 values
// in the first-level cache, transposed into the panels (whole BF16 blocks straight from A).
static inline __attribute__((always_inline)) void s5b_pack_a_rows(int64_t mr, int64_t kc, const uint16_t * A, int64_t lda,
                                                                  uint32_t * dst, bool f16) {
    const int64_t kp = (kc + 1) / 2, mp = (mr + BF16G_MR - 1) / BF16G_MR * BF16G_MR;
    uint32_t in[256] __attribute__((aligned(64))), tr[256] __attribute__((aligned(64)));
    for (int64_t r0 = 0; r0 < mp; r0 += 16) {
        uint32_t * out = dst + (r0 / BF16G_MR) * BF16G_MR * kp + (r0 % BF16G_MR);
        const int64_t rows = mr - r0 >= 16 ? 16 : mr > r0 ? mr - r0 : 0;
        for (int64_t q0 = 0; q0 < kp; q0 += 16) {
            const int64_t nq = kp - q0 < 16 ? kp - q0 : 16, nv = kc - 2 * q0 < 32 ? kc - 2 * q0 : 32;
            if (!f16 && rows == 16 && nv == 32 && lda % 2 == 0) {
                s5g_transpose16((const float *)(const void *)(A + r0 * lda + 2 * q0), lda / 2, (float *)(void *)(out + q0 * BF16G_MR),
                                BF16G_MR);
                continue;
            }
            const s5_mask mlo = s5_mask_n(nv < 16 ? nv : 16), mhi = s5_mask_n(nv > 16 ? nv - 16 : 0);
            for (int64_t r = 0; r < 16; ++r) {
                uint16_t * row = (uint16_t *)(void *)(in + r * 16);
                if (r >= rows) {
                    memset(row, 0, 64);
                    continue;
                }
                const uint16_t * x = A + (r0 + r) * lda + 2 * q0;
                if (f16) {
                    const s5f lo = nv == 32 ? s5_from_f16(x) : s5_from_f16_m(mlo, x);
                    const s5f hi = nv == 32 ? s5_from_f16(x + 16) : s5_from_f16_m(mhi, x + 16);
                    s5bh_store(row, s5bh_from_f32(lo, hi));   // values past kc: zeros
                } else {
                    if (nv < 32) memset(row, 0, 64);
                    memcpy(row, x, (size_t)nv * sizeof(uint16_t));
                }
            }
            if (nq == 16) {
                s5g_transpose16((const float *)(const void *)in, 16, (float *)(void *)(out + q0 * BF16G_MR), BF16G_MR);
                continue;
            }
            s5g_transpose16((const float *)(const void *)in, 16, (float *)(void *)tr, 16);
            for (int64_t q = 0; q < nq; ++q) memcpy(out + (q0 + q) * BF16G_MR, tr + q * 16, 16 * sizeof(uint32_t));
        }
    }
}

static void s5b_pack_a(int64_t mr, int64_t kc, const uint16_t * A, int64_t lda, uint32_t * dst) {
    s5b_pack_a_rows(mr, kc, A, lda, dst, false);
}

static void s5b_pack_a_f16(int64_t mr, int64_t kc, const uint16_t * A, int64_t lda, uint32_t * dst) {
    s5b_pack_a_rows(mr, kc, A, lda, dst, true);
}

// Columns [0, n) of B over kc values into panels of S5B_NR columns of kp pairs (the layout of
// gemm_bf16_packed's B); columns past n to the panel's end are zeros.
static void s5b_pack_b(int64_t n, int64_t kc, const uint16_t * B, int64_t ldb, uint32_t * dst) {
    const int64_t kp = (kc + 1) / 2, np = (n + S5B_NR - 1) / S5B_NR * S5B_NR;
    for (int64_t j = 0; j < np; ++j) {
        uint32_t * out = dst + (j / S5B_NR) * S5B_NR * kp + j % S5B_NR;
        if (j >= n) {
            for (int64_t q = 0; q < kp; ++q) out[q * S5B_NR] = 0;
            continue;
        }
        for (int64_t q = 0; q < kp; ++q) out[q * S5B_NR] = bf16g_pair(B + j * ldb, 2 * q, kc);
    }
}

// F32 rows x[0..nrow) (columns of B) rounded to BF16 into one panel of nr (12 or 16) columns over k
// values (kernels.h, pack_bf16_cols and pack_bf16_cols16). By chunks of 128 pairs: each row rounded in
// turn into a block in the first-level cache (rows a multiple of 4 KiB apart read together would share
// one cache set), then 16 pairs of all rows at a time transposed into 16 steps of the panel.
static inline __attribute__((always_inline)) void s5b_pack_cols(const int nr, const float * const * x, int nrow, int64_t k,
                                                                uint32_t * out) {
    enum { CQ = 128 };
    const int64_t kp = (k + 1) / 2;
    uint32_t t[16 * CQ] __attribute__((aligned(64))), tr[256] __attribute__((aligned(64)));
    memset(t, 0, sizeof(t));   // rows from nrow on stay zero
    for (int64_t c0 = 0; c0 < kp; c0 += CQ) {
        const int64_t cq = kp - c0 < CQ ? kp - c0 : CQ, cv = k - 2 * c0 < 2 * CQ ? k - 2 * c0 : 2 * CQ;
        for (int j = 0; j < nrow; ++j) {
            const float * r = x[j] + 2 * c0;
            uint16_t * row = (uint16_t *)(void *)(t + j * CQ);
            for (int64_t v = 0; v < cv; v += 32) {
                const int64_t nv = cv - v < 32 ? cv - v : 32;
                const s5_mask mlo = s5_mask_n(nv < 16 ? nv : 16), mhi = s5_mask_n(nv > 16 ? nv - 16 : 0);
                const s5f lo = nv == 32 ? s5_load(r + v) : s5_load_m(mlo, r + v);
                const s5f hi = nv == 32 ? s5_load(r + v + 16) : s5_load_m(mhi, r + v + 16);
                s5bh_store(row + v, s5bh_from_f32(lo, hi));   // values past k: zeros
            }
            if (cv % 2) row[cv] = 0x8000u;   // an odd k's last pair: -0 in its high half
        }
        for (int64_t q0 = 0; q0 < cq; q0 += 16) {
            const int64_t nq = cq - q0 < 16 ? cq - q0 : 16;
            if (nr == 16 && nq == 16) {
                s5g_transpose16((const float *)(const void *)(t + q0), CQ, (float *)(void *)(out + (c0 + q0) * nr), nr);
                continue;
            }
            if (nr < 16 && c0 + q0 + 16 < kp) {
                // rows of 16 written in order nr apart: each overwrites the spare lanes of the one before
                s5g_transpose16((const float *)(const void *)(t + q0), CQ, (float *)(void *)(out + (c0 + q0) * nr), nr);
                continue;
            }
            s5g_transpose16((const float *)(const void *)(t + q0), CQ, (float *)(void *)tr, 16);
            for (int64_t q = 0; q < nq; ++q) memcpy(out + (c0 + q0 + q) * nr, tr + q * 16, (size_t)nr * sizeof(uint32_t));
        }
    }
}

static void s5k_pack_bf16_cols(const float * const * x, int nrow, int64_t k, uint32_t * out) {
    s5b_pack_cols(S5B_NR, x, nrow, k, out);
}

static void s5k_pack_bf16_cols16(const float * const * x, int nrow, int64_t k, uint32_t * out) {
    s5b_pack_cols(16, x, nrow, k, out);
}

// 32 rows (masks m0, m1) x 12 columns over kp pairs; columns from cols on are computed on B's padding
// and neither read from C nor stored. first: the sums start at zero, else they continue from C.
#define S5B_T_COLS(X) X(0) X(1) X(2) X(3) X(4) X(5) X(6) X(7) X(8) X(9) X(10) X(11)
#define S5B_T_DECL(j) s5f c0_##j = s5_zero(), c1_##j = s5_zero();
#define S5B_T_LOAD(j)                                                                                                       \
    if (!first && j < cols) {                                                                                               \
        c0_##j = s5_load_m(m0, c + j * ldc);                                                                                \
        c1_##j = s5_load_m(m1, c + j * ldc + 16);                                                                           \
    }
#define S5B_T_DP(j)                                                                                                         \
    {                                                                                                                       \
        const s5bh bv = s5bh_set1_pair(bp[q * S5B_NR + j]);                                                                 \
        c0_##j = s5_dpbf16(c0_##j, a0, bv);                                                                                 \
        c1_##j = s5_dpbf16(c1_##j, a1, bv);                                                                                 \
    }
#define S5B_T_STORE(j)                                                                                                      \
    if (j < cols) {                                                                                                         \
        s5_store_m(c + j * ldc, m0, c0_##j);                                                                                \
        s5_store_m(c + j * ldc + 16, m1, c1_##j);                                                                           \
    }
static void s5b_tile(int64_t kp, const uint32_t * ap, const uint32_t * bp, float * c, int64_t ldc, s5_mask m0, s5_mask m1, int first,
                     int cols) {
    S5B_T_COLS(S5B_T_DECL)
    S5B_T_COLS(S5B_T_LOAD)
    for (int64_t q = 0; q < kp; ++q) {
        const s5bh a0 = s5bh_load((const uint16_t *)(const void *)(ap + q * BF16G_MR));
        const s5bh a1 = s5bh_load((const uint16_t *)(const void *)(ap + q * BF16G_MR + 16));
        S5B_T_COLS(S5B_T_DP)
    }
    S5B_T_COLS(S5B_T_STORE)
}
#undef S5B_T_COLS
#undef S5B_T_DECL
#undef S5B_T_LOAD
#undef S5B_T_DP
#undef S5B_T_STORE

// One k block of a block of packed rows against n columns of packed B (bp: the block's first pair of
// the first panel, bstride pairs from panel to panel).
static void s5b_block(int64_t mc, int64_t n, int64_t kp, const uint32_t * ap, const uint32_t * bp, int64_t bstride, float * C, int64_t ldc,
                      int first) {
    for (int64_t j0 = 0; j0 < n; j0 += S5B_NR, bp += bstride) {
        const int cols = n - j0 < S5B_NR ? (int)(n - j0) : S5B_NR;
        for (int64_t r0 = 0; r0 < mc; r0 += BF16G_MR) {
            const int64_t rows = mc - r0;
            const s5_mask m0 = s5_mask_n(rows), m1 = rows > 16 ? s5_mask_n(rows - 16) : (s5_mask)0;
            s5b_tile(kp, ap + r0 * kp, bp, C + j0 * ldc + r0, ldc, m0, m1, first, cols);
        }
    }
}

static void s5k_gemm_bf16(int64_t m, int64_t n, int64_t k, const uint16_t * A, int64_t lda,
                          const uint16_t * B, int64_t ldb, float * C, int64_t ldc) {
    if (m <= 0 || n <= 0) return;
    if (k <= 0) {
        for (int64_t j = 0; j < n; ++j) memset(C + j * ldc, 0, (size_t)m * sizeof(float));
        return;
    }
    uint32_t apack[S5B_MC * BF16G_KC / 2] __attribute__((aligned(64)));
    uint32_t bpack[S5B_NR * BF16G_KC / 2] __attribute__((aligned(64)));
    for (int64_t p0 = 0; p0 < k; p0 += BF16G_KC) {
        const int64_t kc = k - p0 < BF16G_KC ? k - p0 : BF16G_KC, kp = (kc + 1) / 2;
        for (int64_t i0 = 0; i0 < m; i0 += S5B_MC) {
            const int64_t mc = m - i0 < S5B_MC ? m - i0 : S5B_MC;
            s5b_pack_a(mc, kc, A + i0 * lda + p0, lda, apack);
            for (int64_t j0 = 0; j0 < n; j0 += S5B_NR) {
                const int64_t nc = n - j0 < S5B_NR ? n - j0 : S5B_NR;
                s5b_pack_b(nc, kc, B + j0 * ldb + p0, ldb, bpack);
                s5b_block(mc, nc, kp, apack, bpack, 0, C + j0 * ldc + i0, ldc, p0 == 0);
            }
        }
    }
}

// The product against B packed once by the caller (kernels.h, gemm_bf16_packed); f16: A holds F16
// values, rounded to BF16 as they are packed (gemm_f16_bf16_packed).
static inline __attribute__((always_inline)) void s5b_gemm_packed(const int f16, int64_t m, int64_t n, int64_t k, const uint16_t * A,
                                                                  int64_t lda, const uint32_t * Bp, float * C, int64_t ldc) {
    if (m <= 0 || n <= 0) return;
    if (k <= 0) {
        for (int64_t j = 0; j < n; ++j) memset(C + j * ldc, 0, (size_t)m * sizeof(float));
        return;
    }
    uint32_t apack[S5B_MC * BF16G_KC / 2] __attribute__((aligned(64)));
    const int64_t kpt = (k + 1) / 2;
    for (int64_t p0 = 0; p0 < k; p0 += BF16G_KC) {
        const int64_t kc = k - p0 < BF16G_KC ? k - p0 : BF16G_KC, kp = (kc + 1) / 2;
        for (int64_t i0 = 0; i0 < m; i0 += S5B_MC) {
            const int64_t mc = m - i0 < S5B_MC ? m - i0 : S5B_MC;
            if (f16) s5b_pack_a_f16(mc, kc, A + i0 * lda + p0, lda, apack);
            else s5b_pack_a(mc, kc, A + i0 * lda + p0, lda, apack);
            s5b_block(mc, n, kp, apack, Bp + (p0 / 2) * S5B_NR, S5B_NR * kpt, C + i0, ldc, p0 == 0);
        }
    }
}

static void s5k_gemm_bf16_packed(int64_t m, int64_t n, int64_t k, const uint16_t * A, int64_t lda, const uint32_t * Bp, float * C,
                                 int64_t ldc) {
    s5b_gemm_packed(0, m, n, k, A, lda, Bp, C, ldc);
}

static void s5k_gemm_f16_bf16_packed(int64_t m, int64_t n, int64_t k, const uint16_t * A, int64_t lda, const uint32_t * Bp, float * C,
                                     int64_t ldc) {
    s5b_gemm_packed(1, m, n, k, A, lda, Bp, C, ldc);
}

// The product on weight rows read where they lie (kernels.h, gemm_bf16_bcast), for up to some
// hundreds of columns: B in panels of 16 columns (bp[q*16 + j] the pair q of column j), so that one
// vector holds a pair of 16 columns and each weight pair, broadcast from its row, meets it in one
// step; no weight pack, and the columns padded to 16 only. Register tiles of R rows x V vectors of columns (4 x 5 = 80 columns, 8
// rows up to 3 vectors) over k blocks of S5W_KB values, the sums of a group of 16 rows kept between
// blocks in part[16][S5W_NB] (exactly, as F32), which 16 x 16 transposes write into C. Rows past m
// repeat the last row (computed, not stored). With f16, each block of the group's F16 rows is rounded
// to BF16 (nearest even) into a first-level-cache buffer by the tiles of the first column block as
// they compute, 32 values ahead of their use (a separate pass before the dots cost 5-6 % of the
// product: its conversions do not overlap the dots, which they do inside the tile's loop).
#define S5W_NR 16
#define S5W_KB 512
#define S5W_NB 240

// 32 values read from F16 (so no F32 subnormals among them) rounded to BF16, nearest even: the
// instruction where there is one (it reads subnormals as zeros, which F16 values never are).
static inline __attribute__((always_inline)) s5bh s5w_bf16_of_f16(s5f lo, s5f hi) {
#ifdef GGML_SIMD512_EMULATED
    return s5bh_from_f32(lo, hi);
#else
    return _mm512_cvtne2ps_pbh(hi, lo);
#endif
}

// Values [v, v + 32) of an F16 row (those from kc on as zeros) rounded to BF16 into y + v.
static inline __attribute__((always_inline)) void s5w_round_32(const uint16_t * x, uint16_t * y, int64_t v, int64_t kc) {
    const int64_t nn = kc - v < 32 ? kc - v : 32;
    const s5_mask mlo = s5_mask_n(nn < 16 ? nn : 16), mhi = s5_mask_n(nn > 16 ? nn - 16 : 0);
    const s5f lo = nn == 32 ? s5_from_f16(x + v) : s5_from_f16_m(mlo, x + v);
    const s5f hi = nn == 32 ? s5_from_f16(x + v + 16) : s5_from_f16_m(mhi, x + v + 16);
    s5bh_store(y + v, s5w_bf16_of_f16(lo, hi));
}

// R rows (rows[r]: the block's values) x V vectors over nq pairs, then with odd a last single value;
// bp: the block's first pair of the first panel, panels ps words apart; part: row r at part + r*S5W_NB.
// pf (or NULL): the R weight rows' next block, fetched towards the cache a line (32 values) of one row
// every 16 / R steps. src (or NULL): the F16 values of the first cr (<= R) rows, rounded into rows[r]
// as the tile goes, 32 values (16 steps) ahead of the steps that read them, so that the rounding
// runs beside the dots. Rows from cr on repeat row cr - 1, which this tile rounds.
static inline __attribute__((always_inline)) void s5w_tile(const int R, const int V, int64_t nq, int odd, const uint16_t * const * rows,
                                                           const uint32_t * bp, int64_t ps, float * part, int first,
                                                           const uint16_t * const * pf, const uint16_t * const * src, int cr) {
    s5f acc[8][5];
    const int64_t kc = 2 * nq + odd;
    if (src)
        for (int r = 0; r < R; ++r)
            if (r < cr) s5w_round_32(src[r], (uint16_t *)rows[r], 0, kc);
    for (int r = 0; r < R; ++r)
        for (int v = 0; v < V; ++v) acc[r][v] = first ? s5_zero() : s5_load(part + r * S5W_NB + v * S5W_NR);
    for (int64_t q = 0; q < nq; ++q) {
        if (pf && q % (16 / R) == 0) {
            const int64_t j = q / (16 / R);
            s5_prefetch(pf[j % R] + (j / R) * 32);
        }
        if (src && q % 16 == 0 && 2 * q + 32 < kc)
            for (int r = 0; r < R; ++r)
                if (r < cr) s5w_round_32(src[r], (uint16_t *)rows[r], 2 * q + 32, kc);
        s5bh b[5];
        for (int v = 0; v < V; ++v) b[v] = s5bh_load((const uint16_t *)(const void *)(bp + v * ps + q * S5W_NR));
        for (int r = 0; r < R; ++r) {
            uint32_t w;
            memcpy(&w, rows[r] + 2 * q, sizeof(w));
            const s5bh a = s5bh_set1_pair(w);
            for (int v = 0; v < V; ++v) acc[r][v] = s5_dpbf16(acc[r][v], a, b[v]);
        }
    }
    if (odd) {
        // the weight's missing half +0 (the activations' is -0): the product adds -0, which leaves every sum
        s5bh b[5];
        for (int v = 0; v < V; ++v) b[v] = s5bh_load((const uint16_t *)(const void *)(bp + v * ps + nq * S5W_NR));
        for (int r = 0; r < R; ++r) {
            const s5bh a = s5bh_set1_pair(rows[r][2 * nq]);
            for (int v = 0; v < V; ++v) acc[r][v] = s5_dpbf16(acc[r][v], a, b[v]);
        }
    }
    for (int r = 0; r < R; ++r)
        for (int v = 0; v < V; ++v) s5_store(part + r * S5W_NB + v * S5W_NR, acc[r][v]);
}

// One column block of vb vectors over the group's rows; pf (or NULL): the next block's 16 rows,
// fetched by the block's first column block; with round, src: the group's F16 rows, rounded into
// rows by this (the first) column block. The two forms are separate functions, so that the
// rounding's registers do not weigh on the plain tile.
static inline __attribute__((always_inline)) void s5w_tile_vr(const int round, int V, int64_t nq, int odd, const uint16_t * const * rows,
                                                              const uint32_t * bp, int64_t ps, float * part, int first, int mr,
                                                              const uint16_t * const * pf, const uint16_t * const * src) {
    // 4 rows for 4 or 5 vectors (20 sums), else 8 (up to 24)
    switch (V) {
#define S5W_TILES(R, V)                                                                                                                   \
    for (int r = 0; r < mr; r += R)                                                                                                       \
        s5w_tile(R, V, nq, odd, rows + r, bp, ps, part + r * S5W_NB, first, pf ? pf + r : NULL, round ? src + r : NULL, mr - r);          \
    break;
        case 5: S5W_TILES(4, 5)
        case 4: S5W_TILES(4, 4)
        case 3: S5W_TILES(8, 3)
        case 2: S5W_TILES(8, 2)
        default: S5W_TILES(8, 1)
#undef S5W_TILES
    }
}

static void s5w_tile_v(int V, int64_t nq, int odd, const uint16_t * const * rows, const uint32_t * bp, int64_t ps, float * part, int first,
                       int mr, const uint16_t * const * pf) {
    s5w_tile_vr(0, V, nq, odd, rows, bp, ps, part, first, mr, pf, NULL);
}

static void s5w_tile_v_round(int V, int64_t nq, int odd, const uint16_t * const * rows, const uint32_t * bp, int64_t ps, float * part,
                             int first, int mr, const uint16_t * const * pf, const uint16_t * const * src) {
    s5w_tile_vr(1, V, nq, odd, rows, bp, ps, part, first, mr, pf, src);
}

static inline __attribute__((always_inline)) void s5w_gemm(const int f16, int64_t m, int64_t n, int64_t k, const uint16_t * A, int64_t lda,
                                                           const uint32_t * Bp, float * C, int64_t ldc, const uint16_t * next,
                                                           int64_t next_rows) {
    if (m <= 0 || n <= 0) return;
    if (k <= 0) {
        for (int64_t j = 0; j < n; ++j) memset(C + j * ldc, 0, (size_t)m * sizeof(float));
        return;
    }
    const int64_t kp = (k + 1) / 2, ps = S5W_NR * kp;
    float part[16 * S5W_NB] __attribute__((aligned(64)));
    float tr[256] __attribute__((aligned(64)));
    uint16_t wb[16 * S5W_KB] __attribute__((aligned(64)));   // f16: the group's rounded rows
    for (int64_t j0 = 0; j0 < n; j0 += S5W_NB) {
        const int64_t nc = n - j0 < S5W_NB ? n - j0 : S5W_NB;
        const int nv = (int)((nc + S5W_NR - 1) / S5W_NR), nblk = (nv + 4) / 5;
        const uint32_t * bc = Bp + (j0 / S5W_NR) * ps;
        for (int64_t i0 = 0; i0 < m; i0 += 16) {
            const int mr = m - i0 < 16 ? (int)(m - i0) : 16;
            for (int64_t p0 = 0; p0 < k; p0 += S5W_KB) {
                const int64_t kc = k - p0 < S5W_KB ? k - p0 : S5W_KB;
                const uint16_t * rows[16];
                // the rows' next block, or the next group's first (the caller's next rows after the last),
                // fetched while this one is computed
                const uint16_t * pf[16];
                const bool in_row = p0 + S5W_KB < k, in_call = i0 + 16 < m;
                const bool ahead = in_row || in_call || (next && next_rows > 0);
                for (int r = 0; r < 16 && ahead; ++r) {
                    if (in_row) pf[r] = A + (i0 + (r < mr ? r : mr - 1)) * lda + p0 + S5W_KB;
                    else if (in_call) pf[r] = A + (i0 + 16 + r < m ? i0 + 16 + r : m - 1) * lda;
                    else pf[r] = next + (r < next_rows ? r : next_rows - 1) * lda;
                }
                // f16: the rows' values rounded into wb by the first column block's tiles
                const uint16_t * src[16];
                for (int r = 0; r < mr; ++r) {
                    src[r] = A + (i0 + r) * lda + p0;
                    rows[r] = f16 ? wb + r * S5W_KB : src[r];
                }
                for (int r = mr; r < 16; ++r) rows[r] = rows[mr - 1];
                const uint32_t * bk = bc + (p0 / 2) * S5W_NR;
                // column blocks of at most 5 vectors, as equal as they come
                for (int b = 0, v0 = 0; b < nblk; ++b) {
                    const int vb = (nv - v0 + (nblk - b) - 1) / (nblk - b);
                    if (f16 && b == 0)
                        s5w_tile_v_round(vb, kc / 2, (int)(kc % 2), rows, bk + (int64_t)v0 * ps, ps, part + v0 * S5W_NR, p0 == 0, mr,
                                         ahead ? pf : NULL, src);
                    else
                        s5w_tile_v(vb, kc / 2, (int)(kc % 2), rows, bk + (int64_t)v0 * ps, ps, part + v0 * S5W_NR, p0 == 0, mr,
                                   ahead && b == 0 ? pf : NULL);
                    v0 += vb;
                }
            }
            for (int64_t c0 = 0; c0 < nc; c0 += 16) {
                const int64_t cols = nc - c0 < 16 ? nc - c0 : 16;
                float * out = C + (j0 + c0) * ldc + i0;
                if (mr == 16 && cols == 16) {
                    s5g_transpose16(part + c0, S5W_NB, out, ldc);
                    continue;
                }
                s5g_transpose16(part + c0, S5W_NB, tr, 16);
                for (int64_t c = 0; c < cols; ++c) memcpy(out + c * ldc, tr + c * 16, (size_t)mr * sizeof(float));
            }
        }
    }
}

static void s5k_gemm_bf16_bcast(int64_t m, int64_t n, int64_t k, const uint16_t * A, int64_t lda, const uint32_t * Bp, float * C,
                                int64_t ldc, bool f16, const uint16_t * next, int64_t next_rows) {
    if (f16) s5w_gemm(1, m, n, k, A, lda, Bp, C, ldc, next, next_rows);
    else s5w_gemm(0, m, n, k, A, lda, Bp, C, ldc, next, next_rows);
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
