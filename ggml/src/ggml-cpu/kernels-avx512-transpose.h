// 16 x 16 transpose of 32-bit elements for the AVX-512 kernels (F32 values, or BF16 pairs moved as
// 32-bit words: permutes move the bits as they are). Included by the F32 and the BF16 products.
#pragma once

// Selectors of the 16 x 16 transpose: stage j exchanges bit j of the row with bit j of the column,
// pairing rows r and r + 2^j (first and second vector of each pair).
static const int32_t s5g_tr_idx[4][2][16] = {
    {{0, 16, 2, 18, 4, 20, 6, 22, 8, 24, 10, 26, 12, 28, 14, 30}, {1, 17, 3, 19, 5, 21, 7, 23, 9, 25, 11, 27, 13, 29, 15, 31}},
    {{0, 1, 16, 17, 4, 5, 20, 21, 8, 9, 24, 25, 12, 13, 28, 29}, {2, 3, 18, 19, 6, 7, 22, 23, 10, 11, 26, 27, 14, 15, 30, 31}},
    {{0, 1, 2, 3, 16, 17, 18, 19, 8, 9, 10, 11, 24, 25, 26, 27}, {4, 5, 6, 7, 20, 21, 22, 23, 12, 13, 14, 15, 28, 29, 30, 31}},
    {{0, 1, 2, 3, 4, 5, 6, 7, 16, 17, 18, 19, 20, 21, 22, 23}, {8, 9, 10, 11, 12, 13, 14, 15, 24, 25, 26, 27, 28, 29, 30, 31}},
};

// out[c*ldo + r] = src[r*ld + c] for r, c < 16 (written out in full so that the 16 rows stay in registers).
#define S5G_X(a, b) do { const s5f x_ = v##a, y_ = v##b; v##a = s5_perm2(x_, ia, y_); v##b = s5_perm2(x_, ib, y_); } while (0)
static inline __attribute__((always_inline)) void s5g_transpose16(const float * src, int64_t ld, float * out, int64_t ldo) {
    s5f v0 = s5_load(src + 0 * ld); s5f v1 = s5_load(src + 1 * ld); s5f v2 = s5_load(src + 2 * ld); s5f v3 = s5_load(src + 3 * ld);
    s5f v4 = s5_load(src + 4 * ld); s5f v5 = s5_load(src + 5 * ld); s5f v6 = s5_load(src + 6 * ld); s5f v7 = s5_load(src + 7 * ld);
    s5f v8 = s5_load(src + 8 * ld); s5f v9 = s5_load(src + 9 * ld); s5f v10 = s5_load(src + 10 * ld); s5f v11 = s5_load(src + 11 * ld);
    s5f v12 = s5_load(src + 12 * ld); s5f v13 = s5_load(src + 13 * ld); s5f v14 = s5_load(src + 14 * ld); s5f v15 = s5_load(src + 15 * ld);
    {
        const s5i ia = s5i_load(s5g_tr_idx[0][0]), ib = s5i_load(s5g_tr_idx[0][1]);
        S5G_X(0, 1); S5G_X(2, 3); S5G_X(4, 5); S5G_X(6, 7); S5G_X(8, 9); S5G_X(10, 11); S5G_X(12, 13); S5G_X(14, 15);
    }
    {
        const s5i ia = s5i_load(s5g_tr_idx[1][0]), ib = s5i_load(s5g_tr_idx[1][1]);
        S5G_X(0, 2); S5G_X(1, 3); S5G_X(4, 6); S5G_X(5, 7); S5G_X(8, 10); S5G_X(9, 11); S5G_X(12, 14); S5G_X(13, 15);
    }
    {
        const s5i ia = s5i_load(s5g_tr_idx[2][0]), ib = s5i_load(s5g_tr_idx[2][1]);
        S5G_X(0, 4); S5G_X(1, 5); S5G_X(2, 6); S5G_X(3, 7); S5G_X(8, 12); S5G_X(9, 13); S5G_X(10, 14); S5G_X(11, 15);
    }
    {
        const s5i ia = s5i_load(s5g_tr_idx[3][0]), ib = s5i_load(s5g_tr_idx[3][1]);
        S5G_X(0, 8); S5G_X(1, 9); S5G_X(2, 10); S5G_X(3, 11); S5G_X(4, 12); S5G_X(5, 13); S5G_X(6, 14); S5G_X(7, 15);
    }
    s5_store(out + 0 * ldo, v0); s5_store(out + 1 * ldo, v1); s5_store(out + 2 * ldo, v2); s5_store(out + 3 * ldo, v3);
    s5_store(out + 4 * ldo, v4); s5_store(out + 5 * ldo, v5); s5_store(out + 6 * ldo, v6); s5_store(out + 7 * ldo, v7);
    s5_store(out + 8 * ldo, v8); s5_store(out + 9 * ldo, v9); s5_store(out + 10 * ldo, v10); s5_store(out + 11 * ldo, v11);
    s5_store(out + 12 * ldo, v12); s5_store(out + 13 * ldo, v13); s5_store(out + 14 * ldo, v14); s5_store(out + 15 * ldo, v15);
}
#undef S5G_X
