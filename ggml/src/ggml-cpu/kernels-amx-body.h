// The BF16 large product on AMX tiles (semantics in kernels-bf16-gemm.h), written on the tile
// operations AMX_LOAD, AMX_STORE, AMX_ZERO and AMX_DP defined by the including file: kernels-amx.c
// maps them to the instructions, kernels-amx-emulated.c to plain C that computes what they define.
//
// Eight tiles of 16 rows of 64 bytes: 0-3 hold a 32 x 32 block of C (rows: activation columns j,
// elements: weight rows i, so that a tile row is a run of C), 4-5 the activations of its 32 columns
// over 32 values of k (loaded straight from B when whole), 6-7 the weight rows as pairs from the
// panels of bf16g_pack_pairs (a 16-row half of a 32-row panel is a tile with rows 128 bytes apart).
// Blocks at the edges of m, n or k go through padded copies (activations past k are -0).
#include "kernels-bf16-gemm.h"

#define AMXK_MC 128                 // weight rows per packed block
#define AMXK_KT 32                  // values of k per tile step

static void amxk_gemm_bf16(int64_t m, int64_t n, int64_t k, const uint16_t * A, int64_t lda,
                           const uint16_t * B, int64_t ldb, float * C, int64_t ldc) {
    if (m <= 0 || n <= 0) return;
    if (k <= 0) {
        for (int64_t j = 0; j < n; ++j) memset(C + j * ldc, 0, (size_t)m * sizeof(float));
        return;
    }
    uint16_t apack[AMXK_MC * BF16G_KC] __attribute__((aligned(64)));
    uint16_t bpad[32 * AMXK_KT] __attribute__((aligned(64)));
    float cpad[32 * 32] __attribute__((aligned(64)));
    AMX_BEGIN();
    for (int64_t p0 = 0; p0 < k; p0 += BF16G_KC) {
        const int64_t kc = k - p0 < BF16G_KC ? k - p0 : BF16G_KC;
        const int64_t kp = ((kc + AMXK_KT - 1) / AMXK_KT) * (AMXK_KT / 2);   // pairs, whole tile steps
        const int first = p0 == 0;
        for (int64_t i0 = 0; i0 < m; i0 += AMXK_MC) {
            const int64_t mc = m - i0 < AMXK_MC ? m - i0 : AMXK_MC;
            bf16g_pack_pairs(mc, kc, kp, A + i0 * lda + p0, lda, apack);
            for (int64_t j0 = 0; j0 < n; j0 += 32) {
                const int64_t nj = n - j0 < 32 ? n - j0 : 32;
                for (int64_t r0 = 0; r0 < mc; r0 += BF16G_MR) {
                    const int64_t ni = mc - r0 < BF16G_MR ? mc - r0 : BF16G_MR;
                    const bool whole = nj == 32 && ni == 32;
                    float * c = C + j0 * ldc + i0 + r0;
                    if (first) {
                        AMX_ZERO(0); AMX_ZERO(1); AMX_ZERO(2); AMX_ZERO(3);
                    } else if (whole) {
                        AMX_LOAD(0, c, ldc * 4); AMX_LOAD(1, c + 16, ldc * 4);
                        AMX_LOAD(2, c + 16 * ldc, ldc * 4); AMX_LOAD(3, c + 16 * ldc + 16, ldc * 4);
                    } else {
                        memset(cpad, 0, sizeof(cpad));
                        for (int64_t j = 0; j < nj; ++j) memcpy(cpad + j * 32, c + j * ldc, (size_t)ni * sizeof(float));
                        AMX_LOAD(0, cpad, 128); AMX_LOAD(1, cpad + 16, 128);
                        AMX_LOAD(2, cpad + 16 * 32, 128); AMX_LOAD(3, cpad + 16 * 32 + 16, 128);
                    }
                    const uint16_t * ap = apack + r0 * 2 * kp;
                    for (int64_t q0 = 0; q0 < kp; q0 += AMXK_KT / 2) {
                        const int64_t pk = 2 * q0;
                        const uint16_t * b = B + j0 * ldb + p0 + pk;
                        if (nj == 32 && pk + AMXK_KT <= kc) {
                            AMX_LOAD(4, b, ldb * 2); AMX_LOAD(5, b + 16 * ldb, ldb * 2);
                        } else {
                            const int64_t nk = kc - pk < AMXK_KT ? kc - pk : AMXK_KT;
                            for (size_t e = 0; e < sizeof(bpad) / sizeof(bpad[0]); ++e) bpad[e] = 0x8000u;   // -0
                            for (int64_t j = 0; j < nj; ++j) memcpy(bpad + j * AMXK_KT, b + j * ldb, (size_t)nk * sizeof(uint16_t));
                            AMX_LOAD(4, bpad, AMXK_KT * 2); AMX_LOAD(5, bpad + 16 * AMXK_KT, AMXK_KT * 2);
                        }
                        AMX_LOAD(6, ap + q0 * 64, 128); AMX_LOAD(7, ap + q0 * 64 + 32, 128);
                        AMX_DP(0, 4, 6); AMX_DP(1, 4, 7); AMX_DP(2, 5, 6); AMX_DP(3, 5, 7);
                    }
                    if (whole) {
                        AMX_STORE(0, c, ldc * 4); AMX_STORE(1, c + 16, ldc * 4);
                        AMX_STORE(2, c + 16 * ldc, ldc * 4); AMX_STORE(3, c + 16 * ldc + 16, ldc * 4);
                    } else {
                        AMX_STORE(0, cpad, 128); AMX_STORE(1, cpad + 16, 128);
                        AMX_STORE(2, cpad + 16 * 32, 128); AMX_STORE(3, cpad + 16 * 32 + 16, 128);
                        for (int64_t j = 0; j < nj; ++j) memcpy(c + j * ldc, cpad + j * 32, (size_t)ni * sizeof(float));
                    }
                }
            }
        }
    }
    AMX_END();
}
