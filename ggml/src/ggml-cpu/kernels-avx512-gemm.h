// Blocked F32 matrix product of the AVX-512 tables (included by kernels-avx512-body.h in its base
// section): C[j*ldc + i] = sum_p A[i*lda + p] * B[j*ldb + p] for i < m, j < n, C overwritten.
//
// A is packed, by 16 x 16 register transposes, in blocks of S5G_MC rows (half that for k blocks over
// 512) and at most S5G_KC values of k (k cut into blocks of equal size, multiples of 16 but for the
// last) into k-major panels of 32 rows (two vectors per k; rows past m are zeros, their lanes never
// stored; the block lives on the stack, so no call allocates), fetching the next rows' lines ahead.
// Each 64 x 6 register tile (24 accumulators) runs over two neighbouring panels, broadcasting the B
// values of its 6 columns (read where they are: one stream per column); columns short of a whole
// tile take one 64-row tile of 1 to 5 columns, and the rows short of 64 at a block's end one row group
// of 1 to 4 vectors (tiles of 16 x 16, 32 x 12, 48 x 8 or 64 x 6, masked rows, the last columns
// narrower), which keep up to 24 sums in registers with one A stream per vector. Long k blocks keep
// a tile's sums in registers longer: every block reloads and stores the tile's part of C, whose
// lines are fetched while the tile before it runs. The k blocks follow each other in order, each
// tile taking up the sums of the previous block from C, so every output is the single chain
// c = fma(a[p], b[p], c) over p = 0..k-1 from c = 0: the numbers do not depend on where the work is
// cut in m or n, on the tile or block edges, or on the emulated form.

#define S5G_MR 32
#define S5G_NR 12
#define S5G_KC 1024    // longest k block
#define S5G_MC 128     // most rows per packed block (64 for k blocks over 512): 256 KiB on the stack

#include "kernels-avx512-transpose.h"

// s5g_transpose16 on 16 F16 rows, converted as they are loaded (no F32 copy in between).
#define S5G_HX(a, b) do { const s5f x_ = v##a, y_ = v##b; v##a = s5_perm2(x_, ia, y_); v##b = s5_perm2(x_, ib, y_); } while (0)
#define S5G_HSTAGE(st, X0, X1, X2, X3, X4, X5, X6, X7)                                                                     \
    {                                                                                                                       \
        const s5i ia = s5i_load(s5g_tr_idx[st][0]), ib = s5i_load(s5g_tr_idx[st][1]);                                       \
        X0; X1; X2; X3; X4; X5; X6; X7;                                                                                     \
    }
static inline __attribute__((always_inline)) void s5g_transpose16_h(const uint16_t * src, int64_t ld, float * out, int64_t ldo) {
    s5f v0 = s5_from_f16(src + 0 * ld), v1 = s5_from_f16(src + 1 * ld), v2 = s5_from_f16(src + 2 * ld), v3 = s5_from_f16(src + 3 * ld);
    s5f v4 = s5_from_f16(src + 4 * ld), v5 = s5_from_f16(src + 5 * ld), v6 = s5_from_f16(src + 6 * ld), v7 = s5_from_f16(src + 7 * ld);
    s5f v8 = s5_from_f16(src + 8 * ld), v9 = s5_from_f16(src + 9 * ld), v10 = s5_from_f16(src + 10 * ld);
    s5f v11 = s5_from_f16(src + 11 * ld), v12 = s5_from_f16(src + 12 * ld), v13 = s5_from_f16(src + 13 * ld);
    s5f v14 = s5_from_f16(src + 14 * ld), v15 = s5_from_f16(src + 15 * ld);
    S5G_HSTAGE(0, S5G_HX(0, 1), S5G_HX(2, 3), S5G_HX(4, 5), S5G_HX(6, 7), S5G_HX(8, 9), S5G_HX(10, 11), S5G_HX(12, 13), S5G_HX(14, 15))
    S5G_HSTAGE(1, S5G_HX(0, 2), S5G_HX(1, 3), S5G_HX(4, 6), S5G_HX(5, 7), S5G_HX(8, 10), S5G_HX(9, 11), S5G_HX(12, 14), S5G_HX(13, 15))
    S5G_HSTAGE(2, S5G_HX(0, 4), S5G_HX(1, 5), S5G_HX(2, 6), S5G_HX(3, 7), S5G_HX(8, 12), S5G_HX(9, 13), S5G_HX(10, 14), S5G_HX(11, 15))
    S5G_HSTAGE(3, S5G_HX(0, 8), S5G_HX(1, 9), S5G_HX(2, 10), S5G_HX(3, 11), S5G_HX(4, 12), S5G_HX(5, 13), S5G_HX(6, 14), S5G_HX(7, 15))
    s5_store(out + 0 * ldo, v0); s5_store(out + 1 * ldo, v1); s5_store(out + 2 * ldo, v2); s5_store(out + 3 * ldo, v3);
    s5_store(out + 4 * ldo, v4); s5_store(out + 5 * ldo, v5); s5_store(out + 6 * ldo, v6); s5_store(out + 7 * ldo, v7);
    s5_store(out + 8 * ldo, v8); s5_store(out + 9 * ldo, v9); s5_store(out + 10 * ldo, v10); s5_store(out + 11 * ldo, v11);
    s5_store(out + 12 * ldo, v12); s5_store(out + 13 * ldo, v13); s5_store(out + 14 * ldo, v14); s5_store(out + 15 * ldo, v15);
}
#undef S5G_HX
#undef S5G_HSTAGE

// Packs rows [0, mr) of A (row stride lda) over kc values into panels of S5G_MR rows, k-major
// (panel[p*32 + r] = A[r*lda + p]; rows past mr are zeros), by 16 x 16 transposes; partial blocks
// go through a zero-padded copy. F16 rows (A16 instead of A) are converted on the way (exactly), so
// the product of F16 weights needs no F32 copy of them.
static inline __attribute__((always_inline)) void s5g_pack_a_any(int64_t mr, int64_t kc, const float * A, const uint16_t * A16,
                                                                 int64_t lda, float * dst) {
    for (int64_t r0 = 0; r0 < mr; r0 += 16) {
        float * out = dst + (r0 / S5G_MR) * S5G_MR * kc + (r0 % S5G_MR);
        const int64_t rows = mr - r0 < 16 ? mr - r0 : 16;
        // the next 16 rows' lines are fetched a whole row group ahead of their transposes
        const int64_t ahead = mr - r0 - 16 < 16 ? (mr - r0 - 16 > 0 ? mr - r0 - 16 : 0) : 16;
        for (int64_t p0 = 0; p0 < kc; p0 += 16) {
            const int64_t np = kc - p0 < 16 ? kc - p0 : 16;
            for (int64_t r = 0; r < ahead; ++r) {
                if (A16) s5_prefetch(A16 + (r0 + 16 + r) * lda + p0);
                else s5_prefetch(A + (r0 + 16 + r) * lda + p0);
            }
            if (rows == 16 && np == 16) {
                if (A16) s5g_transpose16_h(A16 + r0 * lda + p0, lda, out + p0 * S5G_MR, S5G_MR);
                else s5g_transpose16(A + r0 * lda + p0, lda, out + p0 * S5G_MR, S5G_MR);
                continue;
            }
            float in[256] __attribute__((aligned(64))), tr[256] __attribute__((aligned(64)));
            const s5_mask mk = s5_mask_n(np);
            for (int64_t r = 0; r < 16; ++r) {
                s5f v = s5_zero();
                if (r < rows) v = A16 ? s5_from_f16_m(mk, A16 + (r0 + r) * lda + p0) : s5_load_m(mk, A + (r0 + r) * lda + p0);
                s5_store(in + r * 16, v);
            }
            s5g_transpose16(in, 16, tr, 16);
            for (int64_t p = 0; p < np; ++p) s5_store(out + (p0 + p) * S5G_MR, s5_load(tr + p * 16));
        }
    }
    // a block ending inside a panel's first half: the second half is zero
    if (mr % S5G_MR != 0 && mr % S5G_MR <= 16) {
        float * out = dst + (mr / S5G_MR) * S5G_MR * kc + 16;
        for (int64_t p = 0; p < kc; ++p) s5_store(out + p * S5G_MR, s5_zero());
    }
}

// One tile: nr (compile-time constant at each call) columns, B value (column j, k p) at
// b[j*bj + p*bp], rows under the masks m0 (lanes 0..15) and m1 (16..31); columns from cols on are
// neither read from C nor stored. first: the sums start at zero, else they continue from C. cnext:
// the part of C the next tile takes up (its lines are fetched while this tile runs), or NULL.
#define S5G_T_COLS(X) X(0) X(1) X(2) X(3) X(4) X(5) X(6) X(7) X(8) X(9) X(10) X(11)
#define S5G_T_DECL(j) s5f c0_##j = s5_zero(), c1_##j = s5_zero();
#define S5G_T_LOAD(j)                                                                                                       \
    if (j < nr && !first && j < cols) {                                                                                     \
        c0_##j = s5_load_m(m0, c + j * ldc);                                                                                \
        c1_##j = s5_load_m(m1, c + j * ldc + 16);                                                                           \
    }
#define S5G_T_FETCH(j)                                                                                                      \
    if (j < nr) {                                                                                                           \
        s5_prefetch(cnext + j * ldc);                                                                                       \
        s5_prefetch(cnext + j * ldc + 16);                                                                                  \
    }
#define S5G_T_FMA(j)                                                                                                        \
    if (j < nr) {                                                                                                           \
        const s5f bv = s5_set1(b[j * bj + p * bp]);                                                                        \
        c0_##j = s5_fmadd(a0, bv, c0_##j);                                                                                  \
        c1_##j = s5_fmadd(a1, bv, c1_##j);                                                                                  \
    }
#define S5G_T_STORE(j)                                                                                                      \
    if (j < nr && j < cols) {                                                                                               \
        s5_store_m(c + j * ldc, m0, c0_##j);                                                                                \
        s5_store_m(c + j * ldc + 16, m1, c1_##j);                                                                           \
    }
static inline __attribute__((always_inline)) void s5g_tile(const int nr, int64_t kc, const float * ap, const float * b, int64_t bj,
                                                           int64_t bp, float * c, int64_t ldc, s5_mask m0, s5_mask m1, int first,
                                                           int cols, const float * cnext) {
    // the sums live in named variables (in arrays the compiler keeps a copy of them on the stack)
    S5G_T_COLS(S5G_T_DECL)
    S5G_T_COLS(S5G_T_LOAD)
    if (cnext) {
        S5G_T_COLS(S5G_T_FETCH)
    }
    for (int64_t p = 0; p < kc; ++p) {
        const s5f a0 = s5_load(ap + p * S5G_MR), a1 = s5_load(ap + p * S5G_MR + 16);
        S5G_T_COLS(S5G_T_FMA)
    }
    S5G_T_COLS(S5G_T_STORE)
}
#undef S5G_T_COLS
#undef S5G_T_DECL
#undef S5G_T_LOAD
#undef S5G_T_FETCH
#undef S5G_T_FMA
#undef S5G_T_STORE

// 64 rows (two neighbouring panels, all rows in C) x 6 columns: half the columns of C and streams of
// B per tile of the 32 x 12 tile, for the same 24 sums per k. Shortly before the end of the k loop
// the tile's own part of C (for the stores) and cnext's (for the next tile's loads) are fetched, so
// that neither waits for memory.
#define S5G_FETCH_AHEAD 48
// the 24 sums live in named variables (in arrays the compiler keeps a copy of them on the stack)
#define S5G_W_COLS(X) X(0) X(1) X(2) X(3) X(4) X(5)
#define S5G_W_DECL(j) s5f c0##j, c1##j, c2##j, c3##j;
#define S5G_W_LOAD(j)                                                                                                       \
    c0##j = first ? s5_zero() : s5_load(c + j * ldc);                                                                       \
    c1##j = first ? s5_zero() : s5_load(c + j * ldc + 16);                                                                  \
    c2##j = first ? s5_zero() : s5_load(c + j * ldc + 32);                                                                  \
    c3##j = first ? s5_zero() : s5_load(c + j * ldc + 48);
#define S5G_W_FMA(j)                                                                                                        \
    {                                                                                                                       \
        const s5f bv = s5_set1(b[j * ldb + p]);                                                                            \
        c0##j = s5_fmadd(a0, bv, c0##j);                                                                                    \
        c1##j = s5_fmadd(a1, bv, c1##j);                                                                                    \
        c2##j = s5_fmadd(a2, bv, c2##j);                                                                                    \
        c3##j = s5_fmadd(a3, bv, c3##j);                                                                                    \
    }
#define S5G_W_FETCH(j)                                                                                                      \
    for (int l = 0; l < 4; ++l) s5_prefetch(c + j * ldc + 16 * l);                                                         \
    if (cnext) for (int l = 0; l < 4; ++l) s5_prefetch(cnext + j * ldc + 16 * l);
#define S5G_W_STORE(j)                                                                                                      \
    s5_store(c + j * ldc, c0##j);                                                                                           \
    s5_store(c + j * ldc + 16, c1##j);                                                                                      \
    s5_store(c + j * ldc + 32, c2##j);                                                                                      \
    s5_store(c + j * ldc + 48, c3##j);
static void s5g_tile64x6(int64_t kc, const float * ap, const float * b, int64_t ldb, float * c, int64_t ldc, int first,
                         const float * cnext) {
    const float * ap2 = ap + S5G_MR * kc;
    S5G_W_COLS(S5G_W_DECL)
    S5G_W_COLS(S5G_W_LOAD)
    const int64_t pe = kc > S5G_FETCH_AHEAD ? kc - S5G_FETCH_AHEAD : 0;
    int64_t p = 0;
    for (; p < pe; ++p) {
        const s5f a0 = s5_load(ap + p * S5G_MR), a1 = s5_load(ap + p * S5G_MR + 16);
        const s5f a2 = s5_load(ap2 + p * S5G_MR), a3 = s5_load(ap2 + p * S5G_MR + 16);
        S5G_W_COLS(S5G_W_FMA)
    }
    S5G_W_COLS(S5G_W_FETCH)
    for (; p < kc; ++p) {
        const s5f a0 = s5_load(ap + p * S5G_MR), a1 = s5_load(ap + p * S5G_MR + 16);
        const s5f a2 = s5_load(ap2 + p * S5G_MR), a3 = s5_load(ap2 + p * S5G_MR + 16);
        S5G_W_COLS(S5G_W_FMA)
    }
    S5G_W_COLS(S5G_W_STORE)
}
#undef S5G_W_COLS
#undef S5G_W_DECL
#undef S5G_W_LOAD
#undef S5G_W_FMA
#undef S5G_W_FETCH
#undef S5G_W_STORE

// Row-group tile: rv (1..4) vectors of 16 rows of the packed panels (ap[v] at the vector's lanes of
// its panel, S5G_MR floats per k) x nr (1..16, at most 24 sums) columns of B (column j at b + j*ldb),
// both compile-time constants at each call; C loaded (unless first) and stored under the row masks
// mk[v]. Each sum is the same chain over p as in the tiles above.
#define S5G_G_J(X) X(0) X(1) X(2) X(3) X(4) X(5) X(6) X(7) X(8) X(9) X(10) X(11) X(12) X(13) X(14) X(15)
#define S5G_G_DECL(j) s5f g0_##j = s5_zero(), g1_##j = s5_zero(), g2_##j = s5_zero(), g3_##j = s5_zero();
#define S5G_G_LOAD(j)                                                                                                       \
    if (j < nr && !first) {                                                                                                 \
        g0_##j = s5_load_m(mk[0], c + j * ldc);                                                                             \
        if (rv > 1) g1_##j = s5_load_m(mk[1], c + j * ldc + 16);                                                            \
        if (rv > 2) g2_##j = s5_load_m(mk[2], c + j * ldc + 32);                                                            \
        if (rv > 3) g3_##j = s5_load_m(mk[3], c + j * ldc + 48);                                                            \
    }
#define S5G_G_FETCH(j)                                                                                                      \
    if (j < nr) {                                                                                                           \
        for (int v = 0; v < rv; ++v) s5_prefetch(cnext + j * ldc + 16 * v);                                                \
    }
#define S5G_G_FMA(j)                                                                                                        \
    if (j < nr) {                                                                                                           \
        const s5f bv = s5_set1(b[j * ldb + p]);                                                                            \
        g0_##j = s5_fmadd(a0, bv, g0_##j);                                                                                  \
        if (rv > 1) g1_##j = s5_fmadd(a1, bv, g1_##j);                                                                      \
        if (rv > 2) g2_##j = s5_fmadd(a2, bv, g2_##j);                                                                      \
        if (rv > 3) g3_##j = s5_fmadd(a3, bv, g3_##j);                                                                      \
    }
#define S5G_G_STORE(j)                                                                                                      \
    if (j < nr) {                                                                                                           \
        s5_store_m(c + j * ldc, mk[0], g0_##j);                                                                             \
        if (rv > 1) s5_store_m(c + j * ldc + 16, mk[1], g1_##j);                                                            \
        if (rv > 2) s5_store_m(c + j * ldc + 32, mk[2], g2_##j);                                                            \
        if (rv > 3) s5_store_m(c + j * ldc + 48, mk[3], g3_##j);                                                            \
    }
static inline __attribute__((always_inline)) void s5g_group_tile(const int rv, const int nr, int64_t kc, const float * const * ap,
                                                                 const float * b, int64_t ldb, float * c, int64_t ldc,
                                                                 const s5_mask * mk, int first, const float * cnext) {
    const float * ap0 = ap[0];
    const float * ap1 = rv > 1 ? ap[1] : ap0;
    const float * ap2 = rv > 2 ? ap[2] : ap0;
    const float * ap3 = rv > 3 ? ap[3] : ap0;
    S5G_G_J(S5G_G_DECL)
    S5G_G_J(S5G_G_LOAD)
    if (cnext) {
        S5G_G_J(S5G_G_FETCH)
    }
    for (int64_t p = 0; p < kc; ++p) {
        const s5f a0 = s5_load(ap0 + p * S5G_MR);
        const s5f a1 = rv > 1 ? s5_load(ap1 + p * S5G_MR) : a0;
        const s5f a2 = rv > 2 ? s5_load(ap2 + p * S5G_MR) : a0;
        const s5f a3 = rv > 3 ? s5_load(ap3 + p * S5G_MR) : a0;
        S5G_G_J(S5G_G_FMA)
    }
    S5G_G_J(S5G_G_STORE)
}
#undef S5G_G_J
#undef S5G_G_DECL
#undef S5G_G_LOAD
#undef S5G_G_FETCH
#undef S5G_G_FMA
#undef S5G_G_STORE

typedef void (*s5g_group_fn)(int64_t, const float * const *, const float *, int64_t, float *, int64_t, const s5_mask *, int,
                             const float *);
#define S5G_GT(RV, NR)                                                                                                       \
    static void s5g_gt##RV##_##NR(int64_t kc, const float * const * ap, const float * b, int64_t ldb, float * c, int64_t ldc,  \
                                  const s5_mask * mk, int first, const float * cnext) {                                     \
        s5g_group_tile(RV, NR, kc, ap, b, ldb, c, ldc, mk, first, cnext);                                                    \
    }
S5G_GT(4, 1) S5G_GT(4, 2) S5G_GT(4, 3) S5G_GT(4, 4) S5G_GT(4, 5) S5G_GT(4, 6)
S5G_GT(3, 1) S5G_GT(3, 2) S5G_GT(3, 3) S5G_GT(3, 4) S5G_GT(3, 5) S5G_GT(3, 6) S5G_GT(3, 7) S5G_GT(3, 8)
S5G_GT(2, 1) S5G_GT(2, 2) S5G_GT(2, 3) S5G_GT(2, 4) S5G_GT(2, 5) S5G_GT(2, 6) S5G_GT(2, 7) S5G_GT(2, 8)
S5G_GT(2, 9) S5G_GT(2, 10) S5G_GT(2, 11) S5G_GT(2, 12)
S5G_GT(1, 1) S5G_GT(1, 2) S5G_GT(1, 3) S5G_GT(1, 4) S5G_GT(1, 5) S5G_GT(1, 6) S5G_GT(1, 7) S5G_GT(1, 8)
S5G_GT(1, 9) S5G_GT(1, 10) S5G_GT(1, 11) S5G_GT(1, 12) S5G_GT(1, 13) S5G_GT(1, 14) S5G_GT(1, 15) S5G_GT(1, 16)
#undef S5G_GT
// widest column count per row-group height (24 sums for 2 to 4 vectors, 16 for one)
static const int s5g_group_cols[5] = {0, 16, 12, 8, 6};
static const s5g_group_fn s5g_group_tiles[5][17] = {
    {NULL},
    {NULL, s5g_gt1_1, s5g_gt1_2, s5g_gt1_3, s5g_gt1_4, s5g_gt1_5, s5g_gt1_6, s5g_gt1_7, s5g_gt1_8, s5g_gt1_9, s5g_gt1_10,
     s5g_gt1_11, s5g_gt1_12, s5g_gt1_13, s5g_gt1_14, s5g_gt1_15, s5g_gt1_16},
    {NULL, s5g_gt2_1, s5g_gt2_2, s5g_gt2_3, s5g_gt2_4, s5g_gt2_5, s5g_gt2_6, s5g_gt2_7, s5g_gt2_8, s5g_gt2_9, s5g_gt2_10,
     s5g_gt2_11, s5g_gt2_12},
    {NULL, s5g_gt3_1, s5g_gt3_2, s5g_gt3_3, s5g_gt3_4, s5g_gt3_5, s5g_gt3_6, s5g_gt3_7, s5g_gt3_8},
    {NULL, s5g_gt4_1, s5g_gt4_2, s5g_gt4_3, s5g_gt4_4, s5g_gt4_5, s5g_gt4_6},
};

// Rows [r0, r0 + rows) of a packed block (r0 a multiple of S5G_MR, rows <= 64) as one row group over
// all n columns, in tiles of the widest column count (the last narrower).
static void s5g_group_rows(int64_t r0, int64_t rows, int64_t kc, const float * apack, const float * B, int64_t ldb, float * C,
                           int64_t ldc, int64_t n, int first, const float * cafter) {
    const int rv = (int)((rows + 15) / 16);
    const float * ap[4];
    s5_mask mk[4];
    for (int v = 0; v < 4; ++v) {
        const int64_t r = r0 + 16 * v, left = rows - 16 * v;
        ap[v] = apack + (r / S5G_MR) * S5G_MR * kc + r % S5G_MR;
        mk[v] = s5_mask_n(left > 0 ? left : 0);
    }
    const int wide = s5g_group_cols[rv];
    for (int64_t j0 = 0; j0 < n;) {
        const int nr = n - j0 < wide ? (int)(n - j0) : wide;
        float * c = C + j0 * ldc + r0;
        const float * cn = j0 + nr < n ? c + nr * ldc : cafter;
        s5g_group_tiles[rv][nr](kc, ap, B + j0 * ldb, ldb, c, ldc, mk, first, cn);
        j0 += nr;
    }
}


// Packed-panel tile of the implicit convolution product: 32 rows (two vectors per k, as the panels
// above) x 12 columns broadcast from the packed B panel (bp[p*12 + j]); columns past cols are
// computed on B's zero padding and not stored.
static void s5g_packed_tile(int64_t kc, const float * ap, const float * bp, float * c, int64_t ldc, int rows, int cols, int first) {
    const s5_mask m0 = s5_mask_n(rows > 0 ? rows : 0), m1 = rows > 16 ? s5_mask_n(rows - 16) : (s5_mask)0;
    s5g_tile(S5G_NR, kc, ap, bp, 1, S5G_NR, c, ldc, m0, m1, first, cols, NULL);
}

// The window form of that tile (kernels.h): kwc is the compile-time tap count where it is known
// (0: kw at run time); A is two unaligned loads per k step from the group's window.
static inline __attribute__((always_inline)) void s5g_win_tile(const int kwc, int64_t ng, int kw, const float * const * aw,
                                                               const float * bp, float * c, int64_t ldc, int cols, int first) {
    const int taps = kwc ? kwc : kw;
    s5f c0[S5G_NR], c1[S5G_NR];
    for (int j = 0; j < S5G_NR; ++j) {
        if (first || j >= cols) {
            c0[j] = s5_zero();
            c1[j] = s5_zero();
        } else {
            c0[j] = s5_load(c + j * ldc);
            c1[j] = s5_load(c + j * ldc + 16);
        }
    }
    for (int64_t g = 0; g < ng; ++g) {
        const float * w = aw[g];
        for (int x = 0; x < taps; ++x, bp += S5G_NR) {
            const s5f a0 = s5_load(w + x), a1 = s5_load(w + x + 16);
            for (int j = 0; j < S5G_NR; ++j) {
                const s5f bv = s5_set1(bp[j]);
                c0[j] = s5_fmadd(a0, bv, c0[j]);
                c1[j] = s5_fmadd(a1, bv, c1[j]);
            }
        }
    }
    for (int j = 0; j < S5G_NR; ++j) {
        if (j < cols) {
            s5_store(c + j * ldc, c0[j]);
            s5_store(c + j * ldc + 16, c1[j]);
        }
    }
}
static void s5g_window_tile(int64_t ng, int kw, const float * const * aw, const float * bp, float * c, int64_t ldc, int cols,
                            int first) {
    if (kw == 3) s5g_win_tile(3, ng, kw, aw, bp, c, ldc, cols, first);
    else s5g_win_tile(0, ng, kw, aw, bp, c, ldc, cols, first);
}
static const struct ggml_cpu_packed_gemm s5g_packed_gemm = {S5G_MR, S5G_NR, s5g_packed_tile, s5g_window_tile};

static inline __attribute__((always_inline)) void s5k_gemm_any(int64_t m, int64_t n, int64_t k, const float * A, const uint16_t * A16,
                                                               int64_t lda, const float * B, int64_t ldb, float * C, int64_t ldc) {
    if (m <= 0 || n <= 0) return;
    if (k <= 0) {
        for (int64_t j = 0; j < n; ++j) memset(C + j * ldc, 0, (size_t)m * sizeof(float));
        return;
    }
    float apack[S5G_MC * S5G_KC / 2] __attribute__((aligned(64)));
    const int64_t nkb = (k + S5G_KC - 1) / S5G_KC;
    const int64_t kstep = ((k + nkb - 1) / nkb + 15) / 16 * 16;   // <= S5G_KC, as S5G_KC % 16 == 0
    const int64_t mcb = kstep <= S5G_KC / 2 ? S5G_MC : S5G_MC / 2;
    for (int64_t p0 = 0; p0 < k; p0 += kstep) {
        const int64_t kc = k - p0 < kstep ? k - p0 : kstep;
        const int first = p0 == 0;
        for (int64_t i0 = 0; i0 < m; i0 += mcb) {
            const int64_t mc = m - i0 < mcb ? m - i0 : mcb;
            if (A16) s5g_pack_a_any(mc, kc, NULL, A16 + i0 * lda + p0, lda, apack);
            else s5g_pack_a_any(mc, kc, A + i0 * lda + p0, NULL, lda, apack);
            // rows [0, mw) in 64 x 6 tiles (the last columns in one 64-row tile of 1 to 5)
            const int64_t mw = mc / (2 * S5G_MR) * (2 * S5G_MR);
            const s5_mask all[4] = {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF};
            for (int64_t j0 = 0; mw > 0 && j0 < n;) {
                const int64_t left = n - j0;
                const int nr = left >= 6 ? 6 : (int)left;
                const float * b = B + j0 * ldb + p0;
                for (int64_t r0 = 0; r0 < mw; r0 += 2 * S5G_MR) {
                    const float * ap = apack + r0 * kc;
                    float * c = C + j0 * ldc + i0 + r0;
                    // the next tile: the next rows of these columns, else the first of the next columns
                    const float * cn = r0 + 2 * S5G_MR < mw ? c + 2 * S5G_MR : j0 + nr < n ? C + (j0 + nr) * ldc + i0 : mw < mc ? C + i0 + mw : NULL;
                    if (nr == 6) {
                        s5g_tile64x6(kc, ap, b, ldb, c, ldc, first, cn);
                    } else {
                        const float * aps[4] = {ap, ap + 16, ap + S5G_MR * kc, ap + S5G_MR * kc + 16};
                        s5g_group_tiles[4][nr](kc, aps, b, ldb, c, ldc, all, first, cn);
                    }
                }
                j0 += nr;
            }
            // fewer than 64 rows left: one row group of 1 to 4 vectors over all columns
            if (mw < mc) s5g_group_rows(mw, mc - mw, kc, apack, B + p0, ldb, C + i0, ldc, n, first, NULL);
        }
    }
}

static void s5k_gemm_f32(int64_t m, int64_t n, int64_t k, const float * A, int64_t lda,
                         const float * B, int64_t ldb, float * C, int64_t ldc) {
    s5k_gemm_any(m, n, k, A, NULL, lda, B, ldb, C, ldc);
}

// The same product on F16 rows of A (the numbers of s5k_gemm_f32 on the rows converted to F32).
static void s5k_gemm_f16(int64_t m, int64_t n, int64_t k, const uint16_t * A, int64_t lda,
                         const float * B, int64_t ldb, float * C, int64_t ldc) {
    s5k_gemm_any(m, n, k, NULL, A, lda, B, ldb, C, ldc);
}
