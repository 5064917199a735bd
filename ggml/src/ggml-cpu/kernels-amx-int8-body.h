// The quantised large product on AMX tiles (semantics of gemm_q8 in kernels.h), written on the tile
// operations AMX_Q8_BEGIN (loads the tile configuration below), AMX_END, AMX_ZERO, AMX_LOAD,
// AMX_STORE and AMX_DPBSSD (C[m][n] += sum over 4-byte groups g of A[m][4g..4g+3] . B[g][4n..4n+3],
// signed bytes, 32-bit sums) defined by the including file: kernels-amx.c maps them to the
// instructions, kernels-amx-emulated.c to plain C that computes what they define.
//
// The scales belong to blocks of 32 values, and a tile product sums over the whole depth of its
// tiles, so every product covers exactly one block: activation tiles of 16 rows of 32 bytes (one
// block of 16 activation rows), weight tiles of 8 rows of 64 bytes (one block of 16 weight rows, 4
// bytes of each per row), result tiles of 16 x 16 int32. Tiles 0-3 hold the exact block sums of 32
// activation rows j (tile rows) by 32 weight rows i (tile columns), 4-5 the activations, 6-7 the
// weights. After each block the sums are stored and every output adds isum * (dA * dB) to its float
// chain with one fma, in block order, as the packed int8 dot kernels do; the chain lives in C between
// ranges of blocks, so the numbers do not depend on the ranges or on the caller's cut.
//
// Weights are expanded once per range: AMXQ_MC rows over AMXQ_KB blocks of 32 values, in panels of 32
// rows whose blocks are two weight tiles (rows 16 x 4 bytes, 64 bytes apart) and 32 scales.
#include <math.h>
#include <string.h>

#define AMXQ_MC 128                 // weight rows per expanded range
#define AMXQ_KB 32                  // blocks per expanded range

// bytes and runs of 32 values per block of each format
static const size_t amxq_block_bytes[GGML_CPU_Q8W_COUNT] = {34, 18, 22, 18, 17, 18, 18};
static const int amxq_block_runs[GGML_CPU_Q8W_COUNT] = {1, 1, 1, 1, 1, 2, 4};

static inline float amxq_h(const uint8_t * p) {
    uint16_t h;
    memcpy(&h, p, 2);
    return ggml_kh_to_f32(h);
}

// The 32 int8 values of run b of a weight row and their scale.
static inline float amxq_expand(enum ggml_cpu_q8_weights wt, const uint8_t * row, int64_t b, int8_t * q) {
    const int runs = amxq_block_runs[wt];
    const uint8_t * blk = row + (size_t)(b / runs) * amxq_block_bytes[wt];
    const int e0 = (int)(b % runs) * 32;   // first value of the run in its block
    switch (wt) {
        case GGML_CPU_Q8W_Q8_0:
            memcpy(q, blk + 2, 32);
            return amxq_h(blk);
        case GGML_CPU_Q8W_Q4_0:
            for (int j = 0; j < 16; ++j) {
                q[j] = (int8_t)((blk[2 + j] & 0xF) - 8);
                q[j + 16] = (int8_t)((blk[2 + j] >> 4) - 8);
            }
            return amxq_h(blk);
        case GGML_CPU_Q8W_Q5_0: {
            uint32_t h;
            memcpy(&h, blk + 2, 4);
            for (int j = 0; j < 16; ++j) {
                q[j] = (int8_t)(((blk[6 + j] & 0xF) | ((h >> j) & 1) << 4) - 16);
                q[j + 16] = (int8_t)(((blk[6 + j] >> 4) | ((h >> (j + 16)) & 1) << 4) - 16);
            }
            return amxq_h(blk);
        }
        case GGML_CPU_Q8W_IQ4_NL:
            for (int j = 0; j < 16; ++j) {
                q[j] = ggml_kernels_iq4nl_values[blk[2 + j] & 0xF];
                q[j + 16] = ggml_kernels_iq4nl_values[blk[2 + j] >> 4];
            }
            return amxq_h(blk);
        case GGML_CPU_Q8W_MXFP4:
            for (int j = 0; j < 16; ++j) {
                q[j] = ggml_kernels_mxfp4_values[blk[1 + j] & 0xF];
                q[j + 16] = ggml_kernels_mxfp4_values[blk[1 + j] >> 4];
            }
            return ggml_kernels_e8m0_half(blk[0]);
        case GGML_CPU_Q8W_Q2_0:
            for (int j = 0; j < 32; ++j) q[j] = (int8_t)(((blk[2 + (e0 + j) / 4] >> (2 * ((e0 + j) % 4))) & 3) - 1);
            return amxq_h(blk);
        default:
            for (int j = 0; j < 32; ++j) q[j] = (int8_t)((blk[2 + (e0 + j) / 8] >> ((e0 + j) % 8)) & 1 ? 1 : -1);
            return amxq_h(blk);
    }
}

// Expands rows [0, mr) over blocks [b0, b0 + kb): panel t, block bb at wq + (t*kb + bb)*1024 (weight
// row r of the panel: tile r / 16, bytes 4g..4g+3 at row g, column r % 16), scales at wd + (t*kb + bb)*32.
// Rows past mr are zero with scale zero.
static void amxq_expand_rows(enum ggml_cpu_q8_weights wt, int64_t mr, int64_t b0, int64_t kb, const uint8_t * A, size_t lda,
                             int8_t * wq, float * wd) {
    const int64_t panels = (mr + 31) / 32;
    memset(wq, 0, (size_t)(panels * kb) * 1024);
    memset(wd, 0, (size_t)(panels * kb) * 32 * sizeof(float));
    for (int64_t r = 0; r < mr; ++r) {
        const int64_t t = r / 32, rr = r % 32;
        for (int64_t bb = 0; bb < kb; ++bb) {
            int8_t q[32];
            int8_t * tile = wq + (size_t)(t * kb + bb) * 1024 + (size_t)(rr / 16) * 512 + (size_t)(rr % 16) * 4;
            wd[(t * kb + bb) * 32 + rr] = amxq_expand(wt, A + (size_t)r * lda, b0 + bb, q);
            for (int g = 0; g < 8; ++g) memcpy(tile + g * 64, q + 4 * g, 4);
        }
    }
}

static void amxq_gemm_q8(enum ggml_cpu_q8_weights wt, int64_t m, int64_t n, int64_t k, const void * A, size_t lda,
                         const ggml_kq8_0_t * B, size_t ldb, float * C, int64_t ldc) {
    if (m <= 0 || n <= 0) return;
    const int64_t nb = k / 32;
    if (nb <= 0) {
        for (int64_t j = 0; j < n; ++j) memset(C + j * ldc, 0, (size_t)m * sizeof(float));
        return;
    }
    int8_t wq[AMXQ_MC * AMXQ_KB * 32] __attribute__((aligned(64)));
    float wd[AMXQ_MC * AMXQ_KB];
    float dy[32 * AMXQ_KB];
    int8_t apad[32 * 32] __attribute__((aligned(64)));
    int32_t ci[32 * 32] __attribute__((aligned(64)));
    float acc[32 * 32] __attribute__((aligned(64)));
    const uint8_t * bb8 = (const uint8_t *)B;
    AMX_Q8_BEGIN();
    for (int64_t b0 = 0; b0 < nb; b0 += AMXQ_KB) {
        const int64_t kb = nb - b0 < AMXQ_KB ? nb - b0 : AMXQ_KB;
        const int first = b0 == 0;
        for (int64_t i0 = 0; i0 < m; i0 += AMXQ_MC) {
            const int64_t mc = m - i0 < AMXQ_MC ? m - i0 : AMXQ_MC;
            amxq_expand_rows(wt, mc, b0, kb, (const uint8_t *)A + (size_t)i0 * lda, lda, wq, wd);
            for (int64_t j0 = 0; j0 < n; j0 += 32) {
                const int64_t nj = n - j0 < 32 ? n - j0 : 32;
                const uint8_t * brow = bb8 + (size_t)j0 * ldb + (size_t)b0 * sizeof(ggml_kq8_0_t);
                for (int64_t jj = 0; jj < nj; ++jj)
                    for (int64_t bb = 0; bb < kb; ++bb) dy[jj * AMXQ_KB + bb] = amxq_h(brow + (size_t)jj * ldb + (size_t)bb * sizeof(ggml_kq8_0_t));
                for (int64_t r0 = 0; r0 < mc; r0 += 32) {
                    const int64_t ni = mc - r0 < 32 ? mc - r0 : 32;
                    float * c = C + j0 * ldc + i0 + r0;
                    for (int64_t jj = 0; jj < 32; ++jj)
                        for (int64_t ii = 0; ii < 32; ++ii) acc[jj * 32 + ii] = first || jj >= nj || ii >= ni ? 0.0f : c[jj * ldc + ii];
                    const int8_t * wp = wq + (size_t)(r0 / 32) * (size_t)kb * 1024;
                    const float * dp = wd + (r0 / 32) * kb * 32;
                    for (int64_t bb = 0; bb < kb; ++bb) {
                        const uint8_t * a = brow + (size_t)bb * sizeof(ggml_kq8_0_t) + 2;
                        AMX_ZERO(0); AMX_ZERO(1); AMX_ZERO(2); AMX_ZERO(3);
                        if (nj == 32) {
                            AMX_LOAD(4, a, ldb); AMX_LOAD(5, a + 16 * ldb, ldb);
                        } else {
                            memset(apad, 0, sizeof(apad));
                            for (int64_t jj = 0; jj < nj; ++jj) memcpy(apad + jj * 32, a + (size_t)jj * ldb, 32);
                            AMX_LOAD(4, apad, 32); AMX_LOAD(5, apad + 16 * 32, 32);
                        }
                        AMX_LOAD(6, wp + bb * 1024, 64); AMX_LOAD(7, wp + bb * 1024 + 512, 64);
                        AMX_DPBSSD(0, 4, 6); AMX_DPBSSD(1, 4, 7);
                        AMX_STORE(0, ci, 128); AMX_STORE(1, ci + 16, 128);
                        if (nj > 16) {
                            AMX_DPBSSD(2, 5, 6); AMX_DPBSSD(3, 5, 7);
                            AMX_STORE(2, ci + 16 * 32, 128); AMX_STORE(3, ci + 16 * 32 + 16, 128);
                        }
                        const float * dw = dp + bb * 32;
                        for (int64_t jj = 0; jj < nj; ++jj) {
                            const float y = dy[jj * AMXQ_KB + bb];
                            float * ar = acc + jj * 32;
                            const int32_t * cr = ci + jj * 32;
                            for (int ii = 0; ii < 32; ++ii) ar[ii] = fmaf((float)cr[ii], dw[ii] * y, ar[ii]);
                        }
                    }
                    for (int64_t jj = 0; jj < nj; ++jj) memcpy(c + jj * ldc, acc + jj * 32, (size_t)ni * sizeof(float));
                }
            }
        }
    }
    AMX_END();
}
