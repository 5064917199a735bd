// Element types: the trait table, block dequantisers, reference quantisers and
// importance-weighted chunk quantisation.

#include "ggml.h"
#include "ggml-impl.h"
#include "ggml-quants.h"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <vector>

#define FP16_TO_FP32(x) ggml_fp16_to_fp32(x)
#define FP32_TO_FP16(x) ggml_fp32_to_fp16(x)

static_assert(sizeof(block_q4_0) == 18, "block size");
static_assert(sizeof(block_q4_1) == 20, "block size");
static_assert(sizeof(block_q5_0) == 22, "block size");
static_assert(sizeof(block_q5_1) == 24, "block size");
static_assert(sizeof(block_q8_0) == 34, "block size");
static_assert(sizeof(block_q8_1) == 36, "block size");
static_assert(sizeof(block_q2_K) == 84, "block size");
static_assert(sizeof(block_q3_K) == 110, "block size");
static_assert(sizeof(block_q4_K) == 144, "block size");
static_assert(sizeof(block_q5_K) == 176, "block size");
static_assert(sizeof(block_q6_K) == 210, "block size");
static_assert(sizeof(block_q8_K) == 292, "block size");
static_assert(sizeof(block_iq4_nl) == 18, "block size");
static_assert(sizeof(block_iq4_xs) == 136, "block size");
static_assert(sizeof(block_mxfp4) == 17, "block size");
static_assert(sizeof(block_nvfp4) == 36, "block size");
static_assert(sizeof(block_q1_0) == 18, "block size");
static_assert(sizeof(block_q2_0) == 18, "block size");
static_assert(sizeof(block_tq1_0) == 54, "block size");
static_assert(sizeof(block_tq2_0) == 66, "block size");

extern "C" const int8_t ggml_kvalues_iq4nl[16] = {-127, -104, -83, -65, -49, -35, -22, -10, 1, 13, 25, 38, 53, 69, 89, 113};
extern "C" const int8_t ggml_kvalues_mxfp4[16] = {0, 1, 2, 3, 4, 6, 8, 12, 0, -1, -2, -3, -4, -6, -8, -12};

static inline int nearest_int(float f) { return (int) lrintf(f); }

// ---------------------------------------------------------------------------------------------
// Dequantisation

extern "C" void dequantize_row_q4_0(const void * vx, float * y, int64_t k) {
    const block_q4_0 * x = (const block_q4_0 *) vx;
    for (int64_t i = 0; i < k / QK4_0; i++) {
        const float d = FP16_TO_FP32(x[i].d);
        for (int j = 0; j < QK4_0 / 2; j++) {
            y[i * QK4_0 + j] = ((x[i].qs[j] & 0x0F) - 8) * d;
            y[i * QK4_0 + j + QK4_0 / 2] = ((x[i].qs[j] >> 4) - 8) * d;
        }
    }
}

extern "C" void dequantize_row_q4_1(const void * vx, float * y, int64_t k) {
    const block_q4_1 * x = (const block_q4_1 *) vx;
    for (int64_t i = 0; i < k / QK4_1; i++) {
        const float d = FP16_TO_FP32(x[i].d);
        const float m = FP16_TO_FP32(x[i].m);
        for (int j = 0; j < QK4_1 / 2; j++) {
            y[i * QK4_1 + j] = (x[i].qs[j] & 0x0F) * d + m;
            y[i * QK4_1 + j + QK4_1 / 2] = (x[i].qs[j] >> 4) * d + m;
        }
    }
}

extern "C" void dequantize_row_q5_0(const void * vx, float * y, int64_t k) {
    const block_q5_0 * x = (const block_q5_0 *) vx;
    for (int64_t i = 0; i < k / QK5_0; i++) {
        const float d = FP16_TO_FP32(x[i].d);
        uint32_t qh;
        memcpy(&qh, x[i].qh, sizeof(qh));
        for (int j = 0; j < QK5_0 / 2; j++) {
            const int lo = (x[i].qs[j] & 0x0F) | (((qh >> j) & 1) << 4);
            const int hi = (x[i].qs[j] >> 4) | (((qh >> (j + 16)) & 1) << 4);
            y[i * QK5_0 + j] = (lo - 16) * d;
            y[i * QK5_0 + j + QK5_0 / 2] = (hi - 16) * d;
        }
    }
}

extern "C" void dequantize_row_q5_1(const void * vx, float * y, int64_t k) {
    const block_q5_1 * x = (const block_q5_1 *) vx;
    for (int64_t i = 0; i < k / QK5_1; i++) {
        const float d = FP16_TO_FP32(x[i].d);
        const float m = FP16_TO_FP32(x[i].m);
        uint32_t qh;
        memcpy(&qh, x[i].qh, sizeof(qh));
        for (int j = 0; j < QK5_1 / 2; j++) {
            const int lo = (x[i].qs[j] & 0x0F) | (((qh >> j) & 1) << 4);
            const int hi = (x[i].qs[j] >> 4) | (((qh >> (j + 16)) & 1) << 4);
            y[i * QK5_1 + j] = lo * d + m;
            y[i * QK5_1 + j + QK5_1 / 2] = hi * d + m;
        }
    }
}

extern "C" void dequantize_row_q8_0(const void * vx, float * y, int64_t k) {
    const block_q8_0 * x = (const block_q8_0 *) vx;
    for (int64_t i = 0; i < k / QK8_0; i++) {
        const float d = FP16_TO_FP32(x[i].d);
        for (int j = 0; j < QK8_0; j++) y[i * QK8_0 + j] = x[i].qs[j] * d;
    }
}

extern "C" void dequantize_row_q8_1(const void * vx, float * y, int64_t k) {
    const block_q8_1 * x = (const block_q8_1 *) vx;
    for (int64_t i = 0; i < k / QK8_1; i++) {
        const float d = FP16_TO_FP32(x[i].d);
        for (int j = 0; j < QK8_1; j++) y[i * QK8_1 + j] = x[i].qs[j] * d;
    }
}

extern "C" void dequantize_row_q2_K(const void * vx, float * y, int64_t k) {
    const block_q2_K * x = (const block_q2_K *) vx;
    for (int64_t i = 0; i < k / QK_K; i++) {
        const float d = FP16_TO_FP32(x[i].d);
        const float dmin = FP16_TO_FP32(x[i].dmin);
        for (int e = 0; e < QK_K; e++) {
            const int h = e / 128, j = (e % 128) / 32, sub = (e % 32) / 16, l = e % 16;
            const int q = (x[i].qs[32 * h + 16 * sub + l] >> (2 * j)) & 3;
            const uint8_t sc = x[i].scales[8 * h + 2 * j + sub];
            y[i * QK_K + e] = d * (sc & 0xF) * q - dmin * (sc >> 4);
        }
    }
}

static int q3k_scale(const uint8_t * scales, int s) {
    const int low4 = s < 8 ? scales[s] & 0xF : scales[s - 8] >> 4;
    const int high2 = (scales[8 + s % 4] >> (2 * (s / 4))) & 3;
    return (low4 | (high2 << 4)) - 32;
}

extern "C" void dequantize_row_q3_K(const void * vx, float * y, int64_t k) {
    const block_q3_K * x = (const block_q3_K *) vx;
    for (int64_t i = 0; i < k / QK_K; i++) {
        const float d = FP16_TO_FP32(x[i].d);
        int sc[16];
        for (int s = 0; s < 16; s++) sc[s] = q3k_scale(x[i].scales, s);
        for (int e = 0; e < QK_K; e++) {
            const int h = e / 128, j = (e % 128) / 32, sub = (e % 32) / 16, l = e % 16;
            const int low2 = (x[i].qs[32 * h + 16 * sub + l] >> (2 * j)) & 3;
            const int hbit = (x[i].hmask[16 * sub + l] >> (4 * h + j)) & 1;
            const int q = low2 - (hbit ? 0 : 4);
            y[i * QK_K + e] = d * sc[8 * h + 2 * j + sub] * q;
        }
    }
}

static void get_scale_min_k4(int s, const uint8_t * q, int * sc, int * mn) {
    if (s < 4) {
        *sc = q[s] & 63;
        *mn = q[s + 4] & 63;
    } else {
        *sc = (q[s + 4] & 0xF) | ((q[s - 4] >> 6) << 4);
        *mn = (q[s + 4] >> 4) | ((q[s] >> 6) << 4);
    }
}

extern "C" void dequantize_row_q4_K(const void * vx, float * y, int64_t k) {
    const block_q4_K * x = (const block_q4_K *) vx;
    for (int64_t i = 0; i < k / QK_K; i++) {
        const float d = FP16_TO_FP32(x[i].d);
        const float dmin = FP16_TO_FP32(x[i].dmin);
        for (int e = 0; e < QK_K; e++) {
            const int c = e / 64, w = e % 64;
            const uint8_t byte = x[i].qs[32 * c + w % 32];
            const int q = w < 32 ? (byte & 0xF) : (byte >> 4);
            const int s = w < 32 ? 2 * c : 2 * c + 1;
            int sc, mn;
            get_scale_min_k4(s, x[i].scales, &sc, &mn);
            y[i * QK_K + e] = d * sc * q - dmin * mn;
        }
    }
}

extern "C" void dequantize_row_q5_K(const void * vx, float * y, int64_t k) {
    const block_q5_K * x = (const block_q5_K *) vx;
    for (int64_t i = 0; i < k / QK_K; i++) {
        const float d = FP16_TO_FP32(x[i].d);
        const float dmin = FP16_TO_FP32(x[i].dmin);
        for (int e = 0; e < QK_K; e++) {
            const int c = e / 64, w = e % 64;
            const uint8_t byte = x[i].qs[32 * c + w % 32];
            int q = w < 32 ? (byte & 0xF) : (byte >> 4);
            const int s = w < 32 ? 2 * c : 2 * c + 1;
            q += 16 * ((x[i].qh[w % 32] >> s) & 1);
            int sc, mn;
            get_scale_min_k4(s, x[i].scales, &sc, &mn);
            y[i * QK_K + e] = d * sc * q - dmin * mn;
        }
    }
}

extern "C" void dequantize_row_q6_K(const void * vx, float * y, int64_t k) {
    const block_q6_K * x = (const block_q6_K *) vx;
    for (int64_t i = 0; i < k / QK_K; i++) {
        const float d = FP16_TO_FP32(x[i].d);
        for (int e = 0; e < QK_K; e++) {
            const int h = e / 128, r = e % 128, g = r / 32, l = r % 32;
            const uint8_t byte = x[i].ql[64 * h + l + 32 * (g & 1)];
            const int low4 = g < 2 ? (byte & 0xF) : (byte >> 4);
            const int high2 = (x[i].qh[32 * h + l] >> (2 * g)) & 3;
            const int q = (low4 | (high2 << 4)) - 32;
            y[i * QK_K + e] = d * x[i].scales[8 * h + l / 16 + 2 * g] * q;
        }
    }
}

extern "C" void dequantize_row_q8_K(const void * vx, float * y, int64_t k) {
    const block_q8_K * x = (const block_q8_K *) vx;
    for (int64_t i = 0; i < k / QK_K; i++) {
        for (int j = 0; j < QK_K; j++) y[i * QK_K + j] = x[i].d * x[i].qs[j];
    }
}

extern "C" void dequantize_row_iq4_nl(const void * vx, float * y, int64_t k) {
    const block_iq4_nl * x = (const block_iq4_nl *) vx;
    for (int64_t i = 0; i < k / QK4_NL; i++) {
        const float d = FP16_TO_FP32(x[i].d);
        for (int j = 0; j < QK4_NL / 2; j++) {
            y[i * QK4_NL + j] = d * ggml_kvalues_iq4nl[x[i].qs[j] & 0xF];
            y[i * QK4_NL + j + QK4_NL / 2] = d * ggml_kvalues_iq4nl[x[i].qs[j] >> 4];
        }
    }
}

static int iq4xs_scale(const block_iq4_xs * b, int j) {
    const int lo = (b->scales_l[j / 2] >> (4 * (j % 2))) & 0xF;
    const int hi = (b->scales_h >> (2 * j)) & 3;
    return (lo | (hi << 4)) - 32;
}

extern "C" void dequantize_row_iq4_xs(const void * vx, float * y, int64_t k) {
    const block_iq4_xs * x = (const block_iq4_xs *) vx;
    for (int64_t i = 0; i < k / QK_K; i++) {
        const float d = FP16_TO_FP32(x[i].d);
        for (int j = 0; j < QK_K / 32; j++) {
            const float dl = d * iq4xs_scale(&x[i], j);
            const uint8_t * qs = x[i].qs + 16 * j;
            for (int l = 0; l < 16; l++) {
                y[i * QK_K + 32 * j + l] = dl * ggml_kvalues_iq4nl[qs[l] & 0xF];
                y[i * QK_K + 32 * j + l + 16] = dl * ggml_kvalues_iq4nl[qs[l] >> 4];
            }
        }
    }
}

static inline float e8m0_half(uint8_t e) {
    // 2^(e - 128): half the E8M0 value, matching the doubled value table
    return std::ldexp(1.0f, (int) e - 128);
}

extern "C" void dequantize_row_mxfp4(const void * vx, float * y, int64_t k) {
    const block_mxfp4 * x = (const block_mxfp4 *) vx;
    for (int64_t i = 0; i < k / QK_MXFP4; i++) {
        const float s = e8m0_half(x[i].e);
        for (int j = 0; j < QK_MXFP4 / 2; j++) {
            y[i * QK_MXFP4 + j] = ggml_kvalues_mxfp4[x[i].qs[j] & 0xF] * s;
            y[i * QK_MXFP4 + j + QK_MXFP4 / 2] = ggml_kvalues_mxfp4[x[i].qs[j] >> 4] * s;
        }
    }
}

static float ue4m3_to_fp32(uint8_t b) {
    if (b == 0x00 || b == 0x7F) return 0.0f;
    const int exp = (b >> 3) & 0xF;
    const int man = b & 0x7;
    if (exp == 0) return man * 0.001953125f;
    return (1.0f + man / 8.0f) * std::ldexp(1.0f, exp - 7);
}

extern "C" void dequantize_row_nvfp4(const void * vx, float * y, int64_t k) {
    const block_nvfp4 * x = (const block_nvfp4 *) vx;
    for (int64_t i = 0; i < k / QK_NVFP4; i++) {
        for (int s = 0; s < 4; s++) {
            const float scale = 0.5f * ue4m3_to_fp32(x[i].d[s]);
            for (int j = 0; j < 8; j++) {
                y[i * QK_NVFP4 + 16 * s + j] = ggml_kvalues_mxfp4[x[i].qs[8 * s + j] & 0xF] * scale;
                y[i * QK_NVFP4 + 16 * s + j + 8] = ggml_kvalues_mxfp4[x[i].qs[8 * s + j] >> 4] * scale;
            }
        }
    }
}

extern "C" void dequantize_row_q1_0(const void * vx, float * y, int64_t k) {
    const block_q1_0 * x = (const block_q1_0 *) vx;
    for (int64_t i = 0; i < k / QK1_0; i++) {
        const float d = FP16_TO_FP32(x[i].d);
        for (int e = 0; e < QK1_0; e++) {
            y[i * QK1_0 + e] = ((x[i].qs[e / 8] >> (e % 8)) & 1) ? d : -d;
        }
    }
}

extern "C" void dequantize_row_q2_0(const void * vx, float * y, int64_t k) {
    const block_q2_0 * x = (const block_q2_0 *) vx;
    for (int64_t i = 0; i < k / QK2_0; i++) {
        const float d = FP16_TO_FP32(x[i].d);
        for (int e = 0; e < QK2_0; e++) {
            const int q = (x[i].qs[e / 4] >> (2 * (e % 4))) & 3;
            y[i * QK2_0 + e] = (q - 1) * d;
        }
    }
}

static void dequantize_row_f16(const void * x, float * y, int64_t k) { ggml_fp16_to_fp32_row((const ggml_fp16_t *) x, y, k); }
static void dequantize_row_bf16(const void * x, float * y, int64_t k) { ggml_bf16_to_fp32_row((const ggml_bf16_t *) x, y, k); }
static void dequantize_row_f32(const void * x, float * y, int64_t k) { memcpy(y, x, (size_t) k * sizeof(float)); }
// The integer types and F64 register no row converter (the CPU operations read them directly).

// ---------------------------------------------------------------------------------------------
// Reference quantisers

static void quantize_row_f16_ref(const float * x, void * y, int64_t k) { ggml_fp32_to_fp16_row(x, (ggml_fp16_t *) y, k); }
static void quantize_row_bf16_ref(const float * x, void * y, int64_t k) { ggml_fp32_to_bf16_row_ref(x, (ggml_bf16_t *) y, k); }
static void quantize_row_f32_ref(const float * x, void * y, int64_t k) { memcpy(y, x, (size_t) k * sizeof(float)); }

// Element of largest magnitude, with its sign.
static float signed_absmax(const float * x, int n) {
    float amax = 0.0f, vmax = 0.0f;
    for (int j = 0; j < n; j++) {
        if (amax < fabsf(x[j])) {
            amax = fabsf(x[j]);
            vmax = x[j];
        }
    }
    return vmax;
}

extern "C" void quantize_row_q4_0_ref(const float * x, void * vy, int64_t k) {
    block_q4_0 * y = (block_q4_0 *) vy;
    for (int64_t i = 0; i < k / QK4_0; i++) {
        const float * xb = x + i * QK4_0;
        const float d = signed_absmax(xb, QK4_0) / -8;
        const float id = d ? 1.0f / d : 0.0f;
        y[i].d = FP32_TO_FP16(d);
        for (int j = 0; j < QK4_0 / 2; j++) {
            const uint8_t q0 = (uint8_t) std::min(15, (int)(int8_t)(xb[j] * id + 8.5f));
            const uint8_t q1 = (uint8_t) std::min(15, (int)(int8_t)(xb[j + QK4_0 / 2] * id + 8.5f));
            y[i].qs[j] = q0 | (q1 << 4);
        }
    }
}

extern "C" void quantize_row_q4_1_ref(const float * x, void * vy, int64_t k) {
    block_q4_1 * y = (block_q4_1 *) vy;
    for (int64_t i = 0; i < k / QK4_1; i++) {
        const float * xb = x + i * QK4_1;
        float mn = FLT_MAX, mx = -FLT_MAX;
        for (int j = 0; j < QK4_1; j++) {
            mn = std::min(mn, xb[j]);
            mx = std::max(mx, xb[j]);
        }
        const float d = (mx - mn) / 15;
        const float id = d ? 1.0f / d : 0.0f;
        y[i].d = FP32_TO_FP16(d);
        y[i].m = FP32_TO_FP16(mn);
        for (int j = 0; j < QK4_1 / 2; j++) {
            const uint8_t q0 = (uint8_t) std::min(15, (int)(int8_t)((xb[j] - mn) * id + 0.5f));
            const uint8_t q1 = (uint8_t) std::min(15, (int)(int8_t)((xb[j + QK4_1 / 2] - mn) * id + 0.5f));
            y[i].qs[j] = q0 | (q1 << 4);
        }
    }
}

extern "C" void quantize_row_q5_0_ref(const float * x, void * vy, int64_t k) {
    block_q5_0 * y = (block_q5_0 *) vy;
    for (int64_t i = 0; i < k / QK5_0; i++) {
        const float * xb = x + i * QK5_0;
        const float d = signed_absmax(xb, QK5_0) / -16;
        const float id = d ? 1.0f / d : 0.0f;
        y[i].d = FP32_TO_FP16(d);
        uint32_t qh = 0;
        for (int j = 0; j < QK5_0 / 2; j++) {
            const uint8_t q0 = (uint8_t) std::min(31, (int)(int8_t)(xb[j] * id + 16.5f));
            const uint8_t q1 = (uint8_t) std::min(31, (int)(int8_t)(xb[j + QK5_0 / 2] * id + 16.5f));
            y[i].qs[j] = (q0 & 0xF) | ((q1 & 0xF) << 4);
            qh |= ((uint32_t)(q0 >> 4) & 1) << j;
            qh |= ((uint32_t)(q1 >> 4) & 1) << (j + QK5_0 / 2);
        }
        memcpy(y[i].qh, &qh, sizeof(qh));
    }
}

extern "C" void quantize_row_q5_1_ref(const float * x, void * vy, int64_t k) {
    block_q5_1 * y = (block_q5_1 *) vy;
    for (int64_t i = 0; i < k / QK5_1; i++) {
        const float * xb = x + i * QK5_1;
        float mn = FLT_MAX, mx = -FLT_MAX;
        for (int j = 0; j < QK5_1; j++) {
            mn = std::min(mn, xb[j]);
            mx = std::max(mx, xb[j]);
        }
        const float d = (mx - mn) / 31;
        const float id = d ? 1.0f / d : 0.0f;
        y[i].d = FP32_TO_FP16(d);
        y[i].m = FP32_TO_FP16(mn);
        uint32_t qh = 0;
        for (int j = 0; j < QK5_1 / 2; j++) {
            const uint8_t q0 = (uint8_t)((xb[j] - mn) * id + 0.5f);
            const uint8_t q1 = (uint8_t)((xb[j + QK5_1 / 2] - mn) * id + 0.5f);
            y[i].qs[j] = (q0 & 0xF) | ((q1 & 0xF) << 4);
            qh |= ((uint32_t)(q0 >> 4) & 1) << j;
            qh |= ((uint32_t)(q1 >> 4) & 1) << (j + QK5_1 / 2);
        }
        memcpy(y[i].qh, &qh, sizeof(qh));
    }
}

extern "C" void quantize_row_q8_0_ref(const float * x, void * vy, int64_t k) {
    block_q8_0 * y = (block_q8_0 *) vy;
    for (int64_t i = 0; i < k / QK8_0; i++) {
        const float * xb = x + i * QK8_0;
        float amax = 0.0f;
        for (int j = 0; j < QK8_0; j++) amax = std::max(amax, fabsf(xb[j]));
        const float d = amax / 127;
        const float id = d ? 1.0f / d : 0.0f;
        y[i].d = FP32_TO_FP16(d);
        for (int j = 0; j < QK8_0; j++) y[i].qs[j] = (int8_t) roundf(xb[j] * id);
    }
}

extern "C" void quantize_row_q8_1_ref(const float * x, void * vy, int64_t k) {
    block_q8_1 * y = (block_q8_1 *) vy;
    for (int64_t i = 0; i < k / QK8_1; i++) {
        const float * xb = x + i * QK8_1;
        float amax = 0.0f;
        for (int j = 0; j < QK8_1; j++) amax = std::max(amax, fabsf(xb[j]));
        const float d = amax / 127;
        const float id = d ? 1.0f / d : 0.0f;
        y[i].d = FP32_TO_FP16(d);
        int sum = 0;
        for (int j = 0; j < QK8_1; j++) {
            y[i].qs[j] = (int8_t) roundf(xb[j] * id);
            sum += y[i].qs[j];
        }
        y[i].s = FP32_TO_FP16((float) sum * d);
    }
}

extern "C" void quantize_row_q8_K_ref(const float * x, void * vy, int64_t k) {
    block_q8_K * y = (block_q8_K *) vy;
    for (int64_t i = 0; i < k / QK_K; i++) {
        const float * xb = x + i * QK_K;
        float amax = 0.0f;
        for (int j = 0; j < QK_K; j++) amax = std::max(amax, fabsf(xb[j]));
        if (amax == 0.0f) {
            memset(&y[i], 0, sizeof(y[i]));
            continue;
        }
        const float id = 127.0f / amax;
        for (int j = 0; j < QK_K; j++) y[i].qs[j] = (int8_t) std::min(127, std::max(-127, nearest_int(id * xb[j])));
        for (int j = 0; j < QK_K / 16; j++) {
            int sum = 0;
            for (int l = 0; l < 16; l++) sum += y[i].qs[j * 16 + l];
            y[i].bsums[j] = (int16_t) sum;
        }
        y[i].d = 1.0f / id;
    }
}

// Weighted least-squares scale for x ≈ d·q with fixed q.
static float best_scale(const float * x, const int * q, const float * w, int n) {
    double sxq = 0, sqq = 0;
    for (int i = 0; i < n; i++) {
        const double wi = w ? w[i] : 1.0;
        sxq += wi * x[i] * q[i];
        sqq += wi * (double) q[i] * q[i];
    }
    return sqq > 0 ? (float)(sxq / sqq) : 0.0f;
}

// Asymmetric sub-block fit x ≈ sc·q − mn with q in [0, nmax]; returns sc and mn (mn >= 0).
static void fit_min_max(const float * x, int n, int nmax, float * sc, float * mn) {
    float lo = x[0], hi = x[0];
    for (int i = 1; i < n; i++) {
        lo = std::min(lo, x[i]);
        hi = std::max(hi, x[i]);
    }
    if (lo > 0) lo = 0;
    *sc = (hi - lo) / nmax;
    *mn = -lo;
    if (*sc == 0.0f) return;
    // narrower ranges clip a few values but resolve the rest finer: keep the best fit
    float best_err = FLT_MAX;
    const float shrink[] = {0.0f, 0.04f, 0.08f, 0.12f, 0.16f, 0.2f};
    for (float a : shrink) {
        for (float b : shrink) {
            const float l = lo * (1.0f - a), h = hi * (1.0f - b);
            const float s = (h - l) / nmax;
            if (s <= 0.0f) continue;
            float err = 0;
            for (int i = 0; i < n; i++) {
                const int q = std::max(0, std::min(nmax, nearest_int((x[i] - l) / s)));
                const float d = x[i] - (l + s * q);
                err += d * d;
            }
            if (err < best_err) {
                best_err = err;
                *sc = s;
                *mn = -l;
            }
        }
    }
}

extern "C" void quantize_row_q2_K_ref(const float * x, void * vy, int64_t k) {
    block_q2_K * y = (block_q2_K *) vy;
    for (int64_t i = 0; i < k / QK_K; i++) {
        const float * xb = x + i * QK_K;
        float sc[16], mn[16], max_sc = 0, max_mn = 0;
        for (int s = 0; s < 16; s++) {
            // sub-block s holds elements with index 8h + 2j + sub == s
            float v[16];
            const int h = s / 8, j = (s % 8) / 2, sub = s % 2;
            for (int l = 0; l < 16; l++) v[l] = xb[128 * h + 32 * j + 16 * sub + l];
            fit_min_max(v, 16, 3, &sc[s], &mn[s]);
            max_sc = std::max(max_sc, sc[s]);
            max_mn = std::max(max_mn, mn[s]);
        }
        const float d = max_sc / 15, dmin = max_mn / 15;
        y[i].d = FP32_TO_FP16(d);
        y[i].dmin = FP32_TO_FP16(dmin);
        const float dq = FP16_TO_FP32(y[i].d), dmq = FP16_TO_FP32(y[i].dmin);
        memset(y[i].qs, 0, sizeof(y[i].qs));
        for (int s = 0; s < 16; s++) {
            const int ls = d > 0 ? std::min(15, nearest_int(sc[s] / d)) : 0;
            const int lm = dmin > 0 ? std::min(15, nearest_int(mn[s] / dmin)) : 0;
            y[i].scales[s] = (uint8_t)(ls | (lm << 4));
        }
        for (int e = 0; e < QK_K; e++) {
            const int h = e / 128, j = (e % 128) / 32, sub = (e % 32) / 16, l = e % 16;
            const uint8_t scb = y[i].scales[8 * h + 2 * j + sub];
            const float s = dq * (scb & 0xF), m = dmq * (scb >> 4);
            const int q = s > 0 ? std::max(0, std::min(3, nearest_int((xb[e] + m) / s))) : 0;
            y[i].qs[32 * h + 16 * sub + l] |= (uint8_t)(q << (2 * j));
        }
    }
}

extern "C" void quantize_row_q3_K_ref(const float * x, void * vy, int64_t k) {
    block_q3_K * y = (block_q3_K *) vy;
    for (int64_t i = 0; i < k / QK_K; i++) {
        const float * xb = x + i * QK_K;
        float sc[16], max_sc = 0;
        for (int s = 0; s < 16; s++) {
            const int h = s / 8, j = (s % 8) / 2, sub = s % 2;
            float v[16], amax = 0;
            for (int l = 0; l < 16; l++) {
                v[l] = xb[128 * h + 32 * j + 16 * sub + l];
                amax = std::max(amax, fabsf(v[l]));
            }
            // levels run from -4 to 3: pick the divisor that fits this sub-block best
            float best_err = FLT_MAX;
            sc[s] = amax / 4;
            for (float div : {3.0f, 3.5f, 4.0f, 4.5f}) {
                const float sv = amax / div;
                if (sv == 0.0f) break;
                float err = 0;
                for (int l = 0; l < 16; l++) {
                    const int q = std::max(-4, std::min(3, nearest_int(v[l] / sv)));
                    err += (v[l] - sv * q) * (v[l] - sv * q);
                }
                if (err < best_err) {
                    best_err = err;
                    sc[s] = sv;
                }
            }
            max_sc = std::max(max_sc, sc[s]);
        }
        const float d = max_sc / 31;
        y[i].d = FP32_TO_FP16(d);
        const float dq = FP16_TO_FP32(y[i].d);
        memset(y[i].scales, 0, sizeof(y[i].scales));
        memset(y[i].hmask, 0, sizeof(y[i].hmask));
        memset(y[i].qs, 0, sizeof(y[i].qs));
        int ls[16];
        for (int s = 0; s < 16; s++) {
            ls[s] = d > 0 ? std::min(31, nearest_int(sc[s] / d)) : 0;
            const int code = ls[s] + 32;
            if (s < 8) {
                y[i].scales[s] |= (uint8_t)(code & 0xF);
            } else {
                y[i].scales[s - 8] |= (uint8_t)((code & 0xF) << 4);
            }
            y[i].scales[8 + s % 4] |= (uint8_t)(((code >> 4) & 3) << (2 * (s / 4)));
        }
        for (int e = 0; e < QK_K; e++) {
            const int h = e / 128, j = (e % 128) / 32, sub = (e % 32) / 16, l = e % 16;
            const float s = dq * ls[8 * h + 2 * j + sub];
            const int q = s > 0 ? std::max(-4, std::min(3, nearest_int(xb[e] / s))) : 0;
            const int code = q + 4;
            y[i].qs[32 * h + 16 * sub + l] |= (uint8_t)((code & 3) << (2 * j));
            if (code >> 2) y[i].hmask[16 * sub + l] |= (uint8_t)(1 << (4 * h + j));
        }
    }
}

static void set_scale_min_k4(int s, uint8_t * q, int sc, int mn) {
    if (s < 4) {
        q[s] = (uint8_t)((q[s] & 0xC0) | (sc & 63));
        q[s + 4] = (uint8_t)((q[s + 4] & 0xC0) | (mn & 63));
    } else {
        q[s + 4] = (uint8_t)((sc & 0xF) | ((mn & 0xF) << 4));
        q[s - 4] |= (uint8_t)((sc >> 4) << 6);
        q[s] |= (uint8_t)((mn >> 4) << 6);
    }
}

// Shared by Q4_K (nmax 15) and Q5_K (nmax 31): d, dmin, 6-bit scale codes.
template <typename B>
static void kquant_scales(const float * xb, int nmax, B & blk, int * ls, int * lm) {
    float sc[8], mn[8], max_sc = 0, max_mn = 0;
    for (int s = 0; s < 8; s++) {
        fit_min_max(xb + 32 * s, 32, nmax, &sc[s], &mn[s]);
        max_sc = std::max(max_sc, sc[s]);
        max_mn = std::max(max_mn, mn[s]);
    }
    const float d = max_sc / 63, dmin = max_mn / 63;
    blk.d = FP32_TO_FP16(d);
    blk.dmin = FP32_TO_FP16(dmin);
    memset(blk.scales, 0, sizeof(blk.scales));
    for (int s = 0; s < 8; s++) {
        ls[s] = d > 0 ? std::min(63, nearest_int(sc[s] / d)) : 0;
        lm[s] = dmin > 0 ? std::min(63, nearest_int(mn[s] / dmin)) : 0;
    }
    for (int s = 0; s < 4; s++) set_scale_min_k4(s, blk.scales, ls[s], lm[s]);
    for (int s = 4; s < 8; s++) set_scale_min_k4(s, blk.scales, ls[s], lm[s]);
}

extern "C" void quantize_row_q4_K_ref(const float * x, void * vy, int64_t k) {
    block_q4_K * y = (block_q4_K *) vy;
    for (int64_t i = 0; i < k / QK_K; i++) {
        const float * xb = x + i * QK_K;
        int ls[8], lm[8];
        kquant_scales(xb, 15, y[i], ls, lm);
        const float d = FP16_TO_FP32(y[i].d), dmin = FP16_TO_FP32(y[i].dmin);
        memset(y[i].qs, 0, sizeof(y[i].qs));
        for (int e = 0; e < QK_K; e++) {
            const int c = e / 64, w = e % 64, s = w < 32 ? 2 * c : 2 * c + 1;
            const float sc = d * ls[s], m = dmin * lm[s];
            const int q = sc > 0 ? std::max(0, std::min(15, nearest_int((xb[e] + m) / sc))) : 0;
            y[i].qs[32 * c + w % 32] |= (uint8_t)(w < 32 ? q : q << 4);
        }
    }
}

extern "C" void quantize_row_q5_K_ref(const float * x, void * vy, int64_t k) {
    block_q5_K * y = (block_q5_K *) vy;
    for (int64_t i = 0; i < k / QK_K; i++) {
        const float * xb = x + i * QK_K;
        int ls[8], lm[8];
        kquant_scales(xb, 31, y[i], ls, lm);
        const float d = FP16_TO_FP32(y[i].d), dmin = FP16_TO_FP32(y[i].dmin);
        memset(y[i].qs, 0, sizeof(y[i].qs));
        memset(y[i].qh, 0, sizeof(y[i].qh));
        for (int e = 0; e < QK_K; e++) {
            const int c = e / 64, w = e % 64, s = w < 32 ? 2 * c : 2 * c + 1;
            const float sc = d * ls[s], m = dmin * lm[s];
            const int q = sc > 0 ? std::max(0, std::min(31, nearest_int((xb[e] + m) / sc))) : 0;
            y[i].qs[32 * c + w % 32] |= (uint8_t)(w < 32 ? (q & 0xF) : (q & 0xF) << 4);
            if (q & 16) y[i].qh[w % 32] |= (uint8_t)(1 << s);
        }
    }
}

extern "C" void quantize_row_q6_K_ref(const float * x, void * vy, int64_t k) {
    block_q6_K * y = (block_q6_K *) vy;
    for (int64_t i = 0; i < k / QK_K; i++) {
        const float * xb = x + i * QK_K;
        // scale index of element e: 8h + l/16 + 2g with h = e/128, g = (e%128)/32, l = e%32
        float amax[16] = {0};
        for (int e = 0; e < QK_K; e++) {
            const int h = e / 128, r = e % 128, g = r / 32, l = r % 32;
            const int si = 8 * h + l / 16 + 2 * g;
            amax[si] = std::max(amax[si], fabsf(xb[e]));
        }
        float max_sc = 0;
        for (int s = 0; s < 16; s++) max_sc = std::max(max_sc, amax[s] / 32);
        const float d = max_sc / 127;
        y[i].d = FP32_TO_FP16(d);
        const float dq = FP16_TO_FP32(y[i].d);
        for (int s = 0; s < 16; s++) y[i].scales[s] = (int8_t)(d > 0 ? std::min(127, nearest_int(amax[s] / 32 / d)) : 0);
        memset(y[i].ql, 0, sizeof(y[i].ql));
        memset(y[i].qh, 0, sizeof(y[i].qh));
        for (int e = 0; e < QK_K; e++) {
            const int h = e / 128, r = e % 128, g = r / 32, l = r % 32;
            const float s = dq * y[i].scales[8 * h + l / 16 + 2 * g];
            const int q = s > 0 ? std::max(-32, std::min(31, nearest_int(xb[e] / s))) : 0;
            const int code = q + 32;
            uint8_t & byte = y[i].ql[64 * h + l + 32 * (g & 1)];
            byte |= (uint8_t)(g < 2 ? (code & 0xF) : (code & 0xF) << 4);
            y[i].qh[32 * h + l] |= (uint8_t)(((code >> 4) & 3) << (2 * g));
        }
    }
}

static int best_index_int8(int n, const int8_t * val, float x) {
    int best = 0;
    float best_err = fabsf(x - val[0]);
    for (int i = 1; i < n; i++) {
        const float err = fabsf(x - val[i]);
        if (err < best_err) {
            best = i;
            best_err = err;
        }
    }
    return best;
}

// Non-linear 4-bit block of n values with scale d (importance weights w may be NULL);
// refines d by a weighted least-squares step and keeps it when the error drops.
static float iq4_block(const float * x, const float * w, int n, float d, uint8_t * idx) {
    auto pick = [&](float dd, uint8_t * out) {
        double err = 0;
        const float id = dd ? 1.0f / dd : 0.0f;
        for (int j = 0; j < n; j++) {
            out[j] = (uint8_t) best_index_int8(16, ggml_kvalues_iq4nl, x[j] * id);
            const float diff = x[j] - dd * ggml_kvalues_iq4nl[out[j]];
            err += (w ? w[j] : 1.0f) * diff * diff;
        }
        return err;
    };
    double err = pick(d, idx);
    for (int it = 0; it < 2 && d != 0.0f; it++) {
        int q[QK_K];
        for (int j = 0; j < n; j++) q[j] = ggml_kvalues_iq4nl[idx[j]];
        const float d2 = best_scale(x, q, w, n);
        uint8_t idx2[QK_K];
        const double err2 = pick(d2, idx2);
        if (err2 < err) {
            err = err2;
            d = d2;
            memcpy(idx, idx2, (size_t) n);
        } else {
            break;
        }
    }
    return d;
}

static void quantize_iq4_nl_row(const float * x, void * vy, int64_t k, const float * w) {
    block_iq4_nl * y = (block_iq4_nl *) vy;
    for (int64_t i = 0; i < k / QK4_NL; i++) {
        const float * xb = x + i * QK4_NL;
        uint8_t idx[QK4_NL];
        float d = iq4_block(xb, w ? w + i * QK4_NL : nullptr, QK4_NL, signed_absmax(xb, QK4_NL) / ggml_kvalues_iq4nl[0], idx);
        y[i].d = FP32_TO_FP16(d);
        const float dq = FP16_TO_FP32(y[i].d);
        const float id = dq ? 1.0f / dq : 0.0f;
        for (int j = 0; j < QK4_NL; j++) idx[j] = (uint8_t) best_index_int8(16, ggml_kvalues_iq4nl, xb[j] * id);
        for (int j = 0; j < QK4_NL / 2; j++) y[i].qs[j] = (uint8_t)(idx[j] | (idx[j + QK4_NL / 2] << 4));
    }
}

extern "C" void quantize_row_iq4_nl_ref(const float * x, void * y, int64_t k) { quantize_iq4_nl_row(x, y, k, nullptr); }

static void quantize_iq4_xs_row(const float * x, void * vy, int64_t k, const float * w) {
    block_iq4_xs * y = (block_iq4_xs *) vy;
    for (int64_t i = 0; i < k / QK_K; i++) {
        const float * xb = x + i * QK_K;
        float sub_d[8], max_abs = 0;
        for (int j = 0; j < 8; j++) {
            uint8_t idx[32];
            sub_d[j] = iq4_block(xb + 32 * j, w ? w + i * QK_K + 32 * j : nullptr, 32, signed_absmax(xb + 32 * j, 32) / ggml_kvalues_iq4nl[0], idx);
            max_abs = std::max(max_abs, fabsf(sub_d[j]));
        }
        const float d = max_abs / 31;
        y[i].d = FP32_TO_FP16(d);
        const float dq = FP16_TO_FP32(y[i].d);
        y[i].scales_h = 0;
        memset(y[i].scales_l, 0, sizeof(y[i].scales_l));
        for (int j = 0; j < 8; j++) {
            const int l = dq > 0 ? std::max(-32, std::min(31, nearest_int(sub_d[j] / dq))) : 0;
            const int code = l + 32;
            y[i].scales_l[j / 2] |= (uint8_t)((code & 0xF) << (4 * (j % 2)));
            y[i].scales_h |= (uint16_t)(((code >> 4) & 3) << (2 * j));
            const float dl = dq * l;
            const float id = dl ? 1.0f / dl : 0.0f;
            for (int m = 0; m < 16; m++) {
                const uint8_t a = (uint8_t) best_index_int8(16, ggml_kvalues_iq4nl, xb[32 * j + m] * id);
                const uint8_t b = (uint8_t) best_index_int8(16, ggml_kvalues_iq4nl, xb[32 * j + m + 16] * id);
                y[i].qs[16 * j + m] = (uint8_t)(a | (b << 4));
            }
        }
    }
}

extern "C" void quantize_row_iq4_xs_ref(const float * x, void * y, int64_t k) { quantize_iq4_xs_row(x, y, k, nullptr); }

extern "C" void quantize_row_mxfp4_ref(const float * x, void * vy, int64_t k) {
    block_mxfp4 * y = (block_mxfp4 *) vy;
    for (int64_t i = 0; i < k / QK_MXFP4; i++) {
        const float * xb = x + i * QK_MXFP4;
        float amax = 0.0f;
        for (int j = 0; j < QK_MXFP4; j++) amax = std::max(amax, fabsf(xb[j]));
        int e = amax > 0.0f ? (int) floorf(log2f(amax)) - 2 + 127 : 0;
        e = std::max(0, std::min(254, e));
        y[i].e = (uint8_t) e;
        const float s = e8m0_half((uint8_t) e);
        const float id = 1.0f / s;
        for (int j = 0; j < QK_MXFP4 / 2; j++) {
            const uint8_t a = (uint8_t) best_index_int8(16, ggml_kvalues_mxfp4, xb[j] * id);
            const uint8_t b = (uint8_t) best_index_int8(16, ggml_kvalues_mxfp4, xb[j + QK_MXFP4 / 2] * id);
            y[i].qs[j] = (uint8_t)(a | (b << 4));
        }
    }
}

extern "C" void quantize_row_q1_0_ref(const float * x, void * vy, int64_t k) {
    block_q1_0 * y = (block_q1_0 *) vy;
    for (int64_t i = 0; i < k / QK1_0; i++) {
        const float * xb = x + i * QK1_0;
        double sum = 0;
        for (int e = 0; e < QK1_0; e++) sum += fabsf(xb[e]);
        y[i].d = FP32_TO_FP16((float)(sum / QK1_0));
        memset(y[i].qs, 0, sizeof(y[i].qs));
        for (int e = 0; e < QK1_0; e++) {
            if (xb[e] >= 0) y[i].qs[e / 8] |= (uint8_t)(1 << (e % 8));
        }
    }
}

extern "C" void quantize_row_q2_0_ref(const float * x, void * vy, int64_t k) {
    block_q2_0 * y = (block_q2_0 *) vy;
    for (int64_t i = 0; i < k / QK2_0; i++) {
        const float * xb = x + i * QK2_0;
        float lo = 0, hi = 0;
        for (int e = 0; e < QK2_0; e++) {
            lo = std::min(lo, xb[e]);
            hi = std::max(hi, xb[e]);
        }
        const float d = std::max(-lo, hi / 2);
        y[i].d = FP32_TO_FP16(d);
        const float dq = FP16_TO_FP32(y[i].d);
        memset(y[i].qs, 0, sizeof(y[i].qs));
        for (int e = 0; e < QK2_0; e++) {
            const int q = dq > 0 ? std::max(0, std::min(3, nearest_int(xb[e] / dq) + 1)) : 1;
            y[i].qs[e / 4] |= (uint8_t)(q << (2 * (e % 4)));
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Trait table

static const char * const REMOVED_Q4_0_X = "REMOVED, use Q4_0 with runtime repacking";
static const char * const REMOVED_IQ4_NL_X = "REMOVED, use IQ4_NL with runtime repacking";

static const struct ggml_type_traits type_traits[GGML_TYPE_COUNT] = {
    /* F32     */ {"f32", 1, 0, sizeof(float), false, dequantize_row_f32, quantize_row_f32_ref},
    /* F16     */ {"f16", 1, 0, sizeof(ggml_fp16_t), false, dequantize_row_f16, quantize_row_f16_ref},
    /* Q4_0    */ {"q4_0", QK4_0, 0, sizeof(block_q4_0), true, dequantize_row_q4_0, quantize_row_q4_0_ref},
    /* Q4_1    */ {"q4_1", QK4_1, 0, sizeof(block_q4_1), true, dequantize_row_q4_1, quantize_row_q4_1_ref},
    /* 4       */ {"DEPRECATED", 0, 0, 0, false, nullptr, nullptr},
    /* 5       */ {"DEPRECATED", 0, 0, 0, false, nullptr, nullptr},
    /* Q5_0    */ {"q5_0", QK5_0, 0, sizeof(block_q5_0), true, dequantize_row_q5_0, quantize_row_q5_0_ref},
    /* Q5_1    */ {"q5_1", QK5_1, 0, sizeof(block_q5_1), true, dequantize_row_q5_1, quantize_row_q5_1_ref},
    /* Q8_0    */ {"q8_0", QK8_0, 0, sizeof(block_q8_0), true, dequantize_row_q8_0, quantize_row_q8_0_ref},
    /* Q8_1    */ {"q8_1", QK8_1, 0, sizeof(block_q8_1), true, nullptr, quantize_row_q8_1_ref},
    /* Q2_K    */ {"q2_K", QK_K, 0, sizeof(block_q2_K), true, dequantize_row_q2_K, quantize_row_q2_K_ref},
    /* Q3_K    */ {"q3_K", QK_K, 0, sizeof(block_q3_K), true, dequantize_row_q3_K, quantize_row_q3_K_ref},
    /* Q4_K    */ {"q4_K", QK_K, 0, sizeof(block_q4_K), true, dequantize_row_q4_K, quantize_row_q4_K_ref},
    /* Q5_K    */ {"q5_K", QK_K, 0, sizeof(block_q5_K), true, dequantize_row_q5_K, quantize_row_q5_K_ref},
    /* Q6_K    */ {"q6_K", QK_K, 0, sizeof(block_q6_K), true, dequantize_row_q6_K, quantize_row_q6_K_ref},
    /* Q8_K    */ {"q8_K", QK_K, 0, sizeof(block_q8_K), true, nullptr, nullptr},
    /* IQ2_XXS */ {"iq2_xxs", QK_K, 0, 66, true, nullptr, nullptr},
    /* IQ2_XS  */ {"iq2_xs", QK_K, 0, 74, true, nullptr, nullptr},
    /* IQ3_XXS */ {"iq3_xxs", QK_K, 0, 98, true, nullptr, nullptr},
    /* IQ1_S   */ {"iq1_s", QK_K, 0, 50, true, nullptr, nullptr},
    /* IQ4_NL  */ {"iq4_nl", QK4_NL, 0, sizeof(block_iq4_nl), true, dequantize_row_iq4_nl, quantize_row_iq4_nl_ref},
    /* IQ3_S   */ {"iq3_s", QK_K, 0, 110, true, nullptr, nullptr},
    /* IQ2_S   */ {"iq2_s", QK_K, 0, 82, true, nullptr, nullptr},
    /* IQ4_XS  */ {"iq4_xs", QK_K, 0, sizeof(block_iq4_xs), true, dequantize_row_iq4_xs, quantize_row_iq4_xs_ref},
    /* I8      */ {"i8", 1, 0, sizeof(int8_t), false, nullptr, nullptr},
    /* I16     */ {"i16", 1, 0, sizeof(int16_t), false, nullptr, nullptr},
    /* I32     */ {"i32", 1, 0, sizeof(int32_t), false, nullptr, nullptr},
    /* I64     */ {"i64", 1, 0, sizeof(int64_t), false, nullptr, nullptr},
    /* F64     */ {"f64", 1, 0, sizeof(double), false, nullptr, nullptr},
    /* IQ1_M   */ {"iq1_m", QK_K, 0, 56, true, nullptr, nullptr},
    /* BF16    */ {"bf16", 1, 0, sizeof(ggml_bf16_t), false, dequantize_row_bf16, quantize_row_bf16_ref},
    /* 31      */ {REMOVED_Q4_0_X, 0, 0, 0, false, nullptr, nullptr},
    /* 32      */ {REMOVED_Q4_0_X, 0, 0, 0, false, nullptr, nullptr},
    /* 33      */ {REMOVED_Q4_0_X, 0, 0, 0, false, nullptr, nullptr},
    /* TQ1_0   */ {"tq1_0", QK_K, 0, sizeof(block_tq1_0), true, nullptr, nullptr},
    /* TQ2_0   */ {"tq2_0", QK_K, 0, sizeof(block_tq2_0), true, nullptr, nullptr},
    /* 36      */ {REMOVED_IQ4_NL_X, 0, 0, 0, false, nullptr, nullptr},
    /* 37      */ {REMOVED_IQ4_NL_X, 0, 0, 0, false, nullptr, nullptr},
    /* 38      */ {REMOVED_IQ4_NL_X, 0, 0, 0, false, nullptr, nullptr},
    /* MXFP4   */ {"mxfp4", QK_MXFP4, 0, sizeof(block_mxfp4), true, dequantize_row_mxfp4, quantize_row_mxfp4_ref},
    /* NVFP4   */ {"nvfp4", QK_NVFP4, 0, sizeof(block_nvfp4), true, dequantize_row_nvfp4, nullptr},
    /* Q1_0    */ {"q1_0", QK1_0, 0, sizeof(block_q1_0), true, dequantize_row_q1_0, quantize_row_q1_0_ref},
    /* Q2_0    */ {"q2_0", QK2_0, 0, sizeof(block_q2_0), true, dequantize_row_q2_0, quantize_row_q2_0_ref},
    /* F8_E4M3 */ {"f8_e4m3", 1, 0, 1, false, dequantize_row_f8_e4m3, nullptr},
    /* F8_E5M2 */ {"f8_e5m2", 1, 0, 1, false, dequantize_row_f8_e5m2, nullptr},
};

static const struct ggml_type_traits invalid_traits = {"NONE", 0, 0, 0, false, nullptr, nullptr};

extern "C" const struct ggml_type_traits * ggml_get_type_traits(enum ggml_type type) {
    if ((int) type < 0 || type >= GGML_TYPE_COUNT) {
        return &invalid_traits;
    }
    return &type_traits[type];
}

extern "C" int64_t ggml_blck_size(enum ggml_type type) { return ggml_get_type_traits(type)->blck_size; }
extern "C" size_t ggml_type_size(enum ggml_type type) { return ggml_get_type_traits(type)->type_size; }
extern "C" const char * ggml_type_name(enum ggml_type type) {
    return (int) type >= 0 && type < GGML_TYPE_COUNT ? type_traits[type].type_name : "NONE";
}
extern "C" bool ggml_is_quantized(enum ggml_type type) { return ggml_get_type_traits(type)->is_quantized; }

// ---------------------------------------------------------------------------------------------
// Chunk quantisation

extern "C" void ggml_quantize_init(enum ggml_type type) { (void) type; }
extern "C" void ggml_quantize_free(void) {}

extern "C" bool ggml_quantize_requires_imatrix(enum ggml_type type) {
    return type == GGML_TYPE_IQ2_XXS || type == GGML_TYPE_IQ2_XS || type == GGML_TYPE_IQ1_S;
}

// Symmetric block types with a weighted scale refinement when importance weights are given.
static void quantize_weighted_symmetric(enum ggml_type type, const float * x, void * y, int64_t n, const float * w) {
    const int64_t blck = ggml_blck_size(type);
    const size_t ts = ggml_type_size(type);
    const ggml_to_float_t to_float = type_traits[type].to_float;
    const ggml_from_float_t from_float = type_traits[type].from_float_ref;
    std::vector<float> tmp((size_t) blck), deq((size_t) blck);
    std::vector<uint8_t> cand(ts);
    for (int64_t ib = 0; ib < n / blck; ib++) {
        const float * xb = x + ib * blck;
        const float * wb = w + ib * blck;
        uint8_t * yb = (uint8_t *) y + ib * ts;
        from_float(xb, yb, blck);
        auto err_of = [&](const uint8_t * blk) {
            to_float(blk, deq.data(), blck);
            double err = 0;
            for (int64_t j = 0; j < blck; j++) {
                const double diff = xb[j] - deq[j];
                err += wb[j] * diff * diff;
            }
            return err;
        };
        double best = err_of(yb);
        // try slightly shrunken value ranges: trading clipping of the largest value for resolution
        for (int step = 1; step <= 8; step++) {
            const float f = 1.0f - 0.02f * step;
            for (int64_t j = 0; j < blck; j++) tmp[j] = xb[j] * f;
            from_float(tmp.data(), cand.data(), blck);
            // rescale the block back through its own scale by re-quantising against the original values
            to_float(cand.data(), deq.data(), blck);
            int q[QK8_0];
            const float d0 = type == GGML_TYPE_Q8_0 ? FP16_TO_FP32(((block_q8_0 *) cand.data())->d)
                           : type == GGML_TYPE_Q4_0 ? FP16_TO_FP32(((block_q4_0 *) cand.data())->d)
                                                    : FP16_TO_FP32(((block_q5_0 *) cand.data())->d);
            if (d0 == 0.0f) continue;
            for (int64_t j = 0; j < blck; j++) q[j] = nearest_int(deq[j] / d0);
            const float d1 = best_scale(xb, q, wb, (int) blck);
            ggml_half hd = FP32_TO_FP16(d1);
            memcpy(cand.data(), &hd, sizeof(hd)); // d is the first field of these blocks
            const double e = err_of(cand.data());
            if (e < best) {
                best = e;
                memcpy(yb, cand.data(), ts);
            }
        }
    }
}

// K-quants: encode shrunken copies of the block and stretch the super-block scales back,
// trading clipping of the largest values for resolution; keeps the best by weighted error.
struct kquant_scales_at {
    enum ggml_type type;
    int d_off;
    int dmin_off; // -1 when the type has no minimum
};

static const kquant_scales_at KQUANT_SCALES[] = {
    {GGML_TYPE_Q2_K, 80, 82}, {GGML_TYPE_Q3_K, 108, -1}, {GGML_TYPE_Q4_K, 0, 2}, {GGML_TYPE_Q5_K, 0, 2}, {GGML_TYPE_Q6_K, 208, -1},
};

static const kquant_scales_at * kquant_info(enum ggml_type type) {
    for (const auto & k : KQUANT_SCALES) {
        if (k.type == type) return &k;
    }
    return nullptr;
}

static void quantize_kquant_searched(enum ggml_type type, const float * x, void * y, int64_t n, const float * w) {
    const kquant_scales_at * info = kquant_info(type);
    const size_t ts = ggml_type_size(type);
    const ggml_to_float_t to_float = type_traits[type].to_float;
    const ggml_from_float_t from_float = type_traits[type].from_float_ref;
    std::vector<float> tmp(QK_K), deq(QK_K);
    std::vector<uint8_t> cand(ts);
    for (int64_t ib = 0; ib < n / QK_K; ib++) {
        const float * xb = x + ib * QK_K;
        const float * wb = w ? w + ib * QK_K : nullptr;
        uint8_t * yb = (uint8_t *) y + ib * ts;
        auto err_of = [&](const uint8_t * blk) {
            to_float(blk, deq.data(), QK_K);
            double err = 0;
            for (int j = 0; j < QK_K; j++) {
                const double diff = xb[j] - deq[j];
                err += (wb ? wb[j] : 1.0f) * diff * diff;
            }
            return err;
        };
        from_float(xb, yb, QK_K);
        double best = err_of(yb);
        for (int step = 1; step <= 6; step++) {
            const float f = 1.0f - 0.04f * step;
            for (int j = 0; j < QK_K; j++) tmp[j] = xb[j] * f;
            from_float(tmp.data(), cand.data(), QK_K);
            for (int off : {info->d_off, info->dmin_off}) {
                if (off < 0) continue;
                ggml_half h;
                memcpy(&h, cand.data() + off, sizeof(h));
                h = FP32_TO_FP16(FP16_TO_FP32(h) / f);
                memcpy(cand.data() + off, &h, sizeof(h));
            }
            const double e = err_of(cand.data());
            if (e < best) {
                best = e;
                memcpy(yb, cand.data(), ts);
            }
        }
    }
}

extern "C" size_t quantize_rows(enum ggml_type type, const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * imatrix) {
    const size_t row_size = ggml_row_size(type, n_per_row);
    for (int64_t r = 0; r < nrows; r++) {
        const float * x = src + r * n_per_row;
        void * y = (char *) dst + r * row_size;
        if (imatrix && (type == GGML_TYPE_Q4_0 || type == GGML_TYPE_Q5_0 || type == GGML_TYPE_Q8_0)) {
            quantize_weighted_symmetric(type, x, y, n_per_row, imatrix);
        } else if (kquant_info(type) != nullptr) {
            quantize_kquant_searched(type, x, y, n_per_row, imatrix);
        } else if (type == GGML_TYPE_IQ4_NL) {
            quantize_iq4_nl_row(x, y, n_per_row, imatrix);
        } else if (type == GGML_TYPE_IQ4_XS) {
            quantize_iq4_xs_row(x, y, n_per_row, imatrix);
        } else {
            type_traits[type].from_float_ref(x, y, n_per_row);
        }
    }
    return (size_t) nrows * row_size;
}

extern "C" size_t ggml_quantize_chunk(enum ggml_type type, const float * src, void * dst, int64_t start, int64_t nrows, int64_t n_per_row,
                                      const float * imatrix) {
    GGML_ASSERT((int) type >= 0 && type < GGML_TYPE_COUNT);
    GGML_ASSERT(type_traits[type].from_float_ref != nullptr);
    GGML_ASSERT(!ggml_quantize_requires_imatrix(type) || imatrix != nullptr);
    GGML_ASSERT(start % n_per_row == 0);
    GGML_ASSERT(start % type_traits[type].blck_size == 0);
    const int64_t start_row = start / n_per_row;
    const size_t row_size = ggml_row_size(type, n_per_row);
    void * out = (char *) dst + start_row * row_size;
    return quantize_rows(type, src + start, out, nrows, n_per_row, imatrix);
}

extern "C" bool ggml_validate_row_data(enum ggml_type type, const void * data, size_t nbytes) {
    if ((int) type < 0 || type >= GGML_TYPE_COUNT || type_traits[type].type_size == 0) {
        GGML_LOG_ERROR("%s: invalid type %d\n", __func__, (int) type);
        return false;
    }
    if (nbytes % type_traits[type].type_size != 0) {
        GGML_LOG_ERROR("%s: invalid size %zu for type %s\n", __func__, nbytes, type_traits[type].type_name);
        return false;
    }
    const size_t n = nbytes / type_traits[type].type_size;
    auto bad_f16 = [](uint16_t h) { return (h & 0x7c00) == 0x7c00; };
    if (type == GGML_TYPE_F32) {
        const float * f = (const float *) data;
        for (size_t i = 0; i < n; i++) {
            if (!std::isfinite(f[i])) {
                GGML_LOG_ERROR("%s: found non-finite value at index %zu\n", __func__, i);
                return false;
            }
        }
    } else if (type == GGML_TYPE_F16) {
        const uint16_t * h = (const uint16_t *) data;
        for (size_t i = 0; i < n; i++) {
            if (bad_f16(h[i])) {
                GGML_LOG_ERROR("%s: found inf or nan at index %zu\n", __func__, i);
                return false;
            }
        }
    } else if (type == GGML_TYPE_Q8_0 || type == GGML_TYPE_Q4_0 || type == GGML_TYPE_Q5_0 || type == GGML_TYPE_IQ4_NL) {
        // the block scale is the first half of every block
        const uint8_t * p = (const uint8_t *) data;
        for (size_t i = 0; i < n; i++) {
            uint16_t d;
            memcpy(&d, p + i * type_traits[type].type_size, 2);
            if (bad_f16(d)) {
                GGML_LOG_ERROR("%s: found inf or nan in block %zu\n", __func__, i);
                return false;
            }
        }
    }
    return true;
}
