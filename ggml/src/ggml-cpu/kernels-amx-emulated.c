// The AMX BF16 product with its tile instructions computed in plain C as they are defined (each
// element of C adds the even product of a pair, then the odd one, the pairs in order; inputs with a
// zero exponent read as zero, results below the smallest normal flushed), laid over the emulated
// AVX-512 table as a kernel path of its own, so that its logic is tested on any processor. Never
// chosen by detection.
#include "kernels.h"

#include <math.h>
#include <stdbool.h>
#include <string.h>

struct amxe_tiles {
    unsigned char t[8][16 * 64];
};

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

static void amxe_load(struct amxe_tiles * s, int t, const void * p, int64_t stride) {
    for (int r = 0; r < 16; ++r) memcpy(s->t[t] + r * 64, (const char *)p + r * stride, 64);
}

static void amxe_store(const struct amxe_tiles * s, int t, void * p, int64_t stride) {
    for (int r = 0; r < 16; ++r) memcpy((char *)p + r * stride, s->t[t] + r * 64, 64);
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

#define AMX_BEGIN() struct amxe_tiles amxe_state_
#define AMX_END() ((void)0)
#define AMX_ZERO(tn) memset(amxe_state_.t[tn], 0, 16 * 64)
#define AMX_LOAD(tn, p, stride) amxe_load(&amxe_state_, tn, p, stride)
#define AMX_STORE(tn, p, stride) amxe_store(&amxe_state_, tn, p, stride)
#define AMX_DP(c, a, b) amxe_dp(&amxe_state_, c, a, b)
#include "kernels-amx-body.h"

const struct ggml_cpu_kernels ggml_cpu_kernels_amx_emulated = {
    .name = "amx-emulated",
    .gemm_bf16 = amxk_gemm_bf16,
};
