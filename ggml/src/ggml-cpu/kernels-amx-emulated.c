// The AMX products with their tile instructions computed in plain C as they are defined, laid over
// the emulated AVX-512 table as a kernel path of its own, so that their logic is tested on any
// processor. Never chosen by detection. BF16: each element of C adds the even product of a pair,
// then the odd one, the pairs in order; inputs with a zero exponent read as zero, results below the
// smallest normal flushed. Int8: exact 32-bit sums of signed byte products. Loads and stores move the
// configured rows and bytes of a tile; a product whose tile shapes do not fit faults, as the
// instruction does.
#include "kernels.h"

#include <math.h>
#include <stdbool.h>
#include <stdlib.h>
#include <string.h>

struct amxe_tiles {
    unsigned char t[8][16 * 64];
    int rows[8], colsb[8];
};

static void amxe_configure(struct amxe_tiles * s, const int rows[8], const int colsb[8]) {
    memset(s->t, 0, sizeof(s->t));
    for (int t = 0; t < 8; ++t) {
        s->rows[t] = rows[t];
        s->colsb[t] = colsb[t];
    }
}

static const int amxe_rows_bf16[8] = {16, 16, 16, 16, 16, 16, 16, 16};
static const int amxe_colsb_bf16[8] = {64, 64, 64, 64, 64, 64, 64, 64};
static const int amxe_rows_q8[8] = {16, 16, 16, 16, 16, 16, 8, 8};
static const int amxe_colsb_q8[8] = {64, 64, 64, 64, 32, 32, 64, 64};

static float amxe_bf16(uint16_t h) {
    const uint32_t u = (h & 0x7F80u) ? (uint32_t)h << 16 : (uint32_t)(h & 0x8000u) << 16;   // zero exponent: zero
    float f;
    memcpy(&f, &u, sizeof(f));
    return f;
}

static float amxe_flush(float v) { return fabsf(v) < 1.17549435e-38f ? copysignf(0.0f, v) : v; }

static float amxe_mul(float a, float b) {
    const double p = (double)a * (double)b;    // exact
    return fabs(p) < 1.1754943508222875e-38 ? copysignf(0.0f, (float)p) : (float)p;
}

// rows past the configured ones and bytes past the configured width read as zero
static void amxe_load(struct amxe_tiles * s, int t, const void * p, int64_t stride) {
    memset(s->t[t], 0, sizeof(s->t[t]));
    for (int r = 0; r < s->rows[t]; ++r) memcpy(s->t[t] + r * 64, (const char *)p + r * stride, (size_t)s->colsb[t]);
}

static void amxe_store(const struct amxe_tiles * s, int t, void * p, int64_t stride) {
    for (int r = 0; r < s->rows[t]; ++r) memcpy((char *)p + r * stride, s->t[t] + r * 64, (size_t)s->colsb[t]);
}

// c[m][n] += sum over groups g < K/4 of a[m][4g + e] * b[g][4n + e], e = 0..3: M = rows of c and a,
// N = bytes of c / 4 = bytes of b / 4, K = bytes of a = 4 * rows of b
static void amxe_dpbssd(struct amxe_tiles * s, int tc, int ta, int tb) {
    const int M = s->rows[tc], N = s->colsb[tc] / 4, G = s->colsb[ta] / 4;
    if (s->rows[ta] != M || s->colsb[tb] != s->colsb[tc] || s->rows[tb] != G) abort();
    for (int m = 0; m < M; ++m) {
        const int8_t * a = (const int8_t *)(s->t[ta] + m * 64);
        for (int n = 0; n < N; ++n) {
            uint32_t acc;
            memcpy(&acc, s->t[tc] + m * 64 + n * 4, 4);
            for (int g = 0; g < G; ++g) {
                const int8_t * b = (const int8_t *)(s->t[tb] + g * 64 + n * 4);
                int32_t d = 0;
                for (int e = 0; e < 4; ++e) d += (int32_t)a[4 * g + e] * (int32_t)b[e];
                acc += (uint32_t)d;   // the sums wrap modulo 2^32
            }
            memcpy(s->t[tc] + m * 64 + n * 4, &acc, 4);
        }
    }
}

// c[m][n] += a[m][2k] * b[k][2n], then += a[m][2k+1] * b[k][2n+1], for k = 0..15 in order
static void amxe_dp(struct amxe_tiles * s, int tc, int ta, int tb) {
    float c[16][16];
    uint16_t a[16][32], b[16][32];
    memcpy(c, s->t[tc], sizeof(c));
    memcpy(a, s->t[ta], sizeof(a));
    memcpy(b, s->t[tb], sizeof(b));
    for (int m = 0; m < 16; ++m) {
        for (int kk = 0; kk < 16; ++kk) {
            const float a0 = amxe_bf16(a[m][2 * kk]), a1 = amxe_bf16(a[m][2 * kk + 1]);
            for (int n = 0; n < 16; ++n) {
                float v = amxe_flush(c[m][n] + amxe_mul(a0, amxe_bf16(b[kk][2 * n])));
                c[m][n] = amxe_flush(v + amxe_mul(a1, amxe_bf16(b[kk][2 * n + 1])));
            }
        }
    }
    memcpy(s->t[tc], c, sizeof(c));
}

#define AMX_BEGIN() struct amxe_tiles amxe_state_; amxe_configure(&amxe_state_, amxe_rows_bf16, amxe_colsb_bf16)
#define AMX_Q8_BEGIN() struct amxe_tiles amxe_state_; amxe_configure(&amxe_state_, amxe_rows_q8, amxe_colsb_q8)
#define AMX_END() ((void)0)
#define AMX_ZERO(tn) memset(amxe_state_.t[tn], 0, sizeof(amxe_state_.t[tn]))
#define AMX_LOAD(tn, p, stride) amxe_load(&amxe_state_, tn, p, stride)
#define AMX_STORE(tn, p, stride) amxe_store(&amxe_state_, tn, p, stride)
#define AMX_DP(c, a, b) amxe_dp(&amxe_state_, c, a, b)
#define AMX_DPBSSD(c, a, b) amxe_dpbssd(&amxe_state_, c, a, b)
#include "kernels-amx-body.h"
#include "kernels-amx-int8-body.h"

const struct ggml_cpu_kernels ggml_cpu_kernels_amx_emulated = {
    .name = "amx-emulated",
    .gemm_bf16 = amxk_gemm_bf16,
    .gemm_q8 = amxq_gemm_q8,
};
