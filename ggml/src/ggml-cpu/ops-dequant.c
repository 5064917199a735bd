// Block-wise dequantisation of the K-quant rows for the product panels: per sub-block scales are
// decoded once and the element loops vectorise. Values equal the reference row conversions (same
// float operations in the same order).

#include "ops-common.h"
#include "ggml-quants.h"

// Expands super-blocks of K-quant data into floats, with ops_dequant_row picking the decoder by
// type. The decoders unpack each sub-block's scale, and for Q2, Q4 and Q5 its minimum, before the
// element loop, so that loop only extracts codes and does the arithmetic. Q4 and Q5 share one
// packed layout of 6-bit scales and minimums.
static void q4_K_scale_min(int s, const uint8_t * q, int * sc, int * mn) {
    // Sub-blocks 0 to 3 keep six bits in one byte; 4 to 7 join a nibble to the two spare top bits
    // of earlier bytes. For s = 5 with q[9] = 0xA3, q[1] = 0x80 and q[5] = 0x40, the scale is 3 +
    // 32 = 35 and the minimum 10 + 16 = 26.
    if (s < 4) {
        *sc = q[s] & 63;
        *mn = q[s + 4] & 63;
    } else {
        *sc = (q[s + 4] & 0xF) | ((q[s - 4] >> 6) << 4);
        *mn = (q[s + 4] >> 4) | ((q[s] >> 6) << 4);
    }
}

static void deq_q4_K(const void * vx, float * y, int64_t k) {
    const block_q4_K * x = (const block_q4_K *)vx;
    // Whole super-blocks only: a remainder of k is not written.
    for (int64_t i = 0; i < k / QK_K; ++i, y += QK_K) {
        const float d = ops_f16(x[i].d), dmin = ops_f16(x[i].dmin);
        for (int c = 0; c < 4; ++c) {
            int sc0, mn0, sc1, mn1;
            q4_K_scale_min(2 * c, x[i].scales, &sc0, &mn0);
            q4_K_scale_min(2 * c + 1, x[i].scales, &sc1, &mn1);
            const float d0 = d * sc0, m0 = dmin * mn0, d1 = d * sc1, m1 = dmin * mn1;
            const uint8_t * q = x[i].qs + 32 * c;
            float * o = y + 64 * c;
            // The low nibbles of these 32 bytes are the first 32 outputs, the high nibbles the
            // next 32 with their own scale.
            for (int l = 0; l < 32; ++l) o[l] = d0 * (q[l] & 0xF) - m0;
            for (int l = 0; l < 32; ++l) o[32 + l] = d1 * (q[l] >> 4) - m1;
        }
    }
}

static void deq_q5_K(const void * vx, float * y, int64_t k) {
    const block_q5_K * x = (const block_q5_K *)vx;
    for (int64_t i = 0; i < k / QK_K; ++i, y += QK_K) {
        const float d = ops_f16(x[i].d), dmin = ops_f16(x[i].dmin);
        for (int c = 0; c < 4; ++c) {
            int sc0, mn0, sc1, mn1;
            q4_K_scale_min(2 * c, x[i].scales, &sc0, &mn0);
            q4_K_scale_min(2 * c + 1, x[i].scales, &sc1, &mn1);
            const float d0 = d * sc0, m0 = dmin * mn0, d1 = d * sc1, m1 = dmin * mn1;
            const uint8_t * q = x[i].qs + 32 * c;
            float * o = y + 64 * c;
            // The fifth bit comes from qh, where each byte serves eight outputs: for c = 1, bit 2
            // belongs to o[l] and bit 3 to o[32 + l].
            for (int l = 0; l < 32; ++l) o[l] = d0 * ((q[l] & 0xF) + 16 * ((x[i].qh[l] >> (2 * c)) & 1)) - m0;
            for (int l = 0; l < 32; ++l) o[32 + l] = d1 * ((q[l] >> 4) + 16 * ((x[i].qh[l] >> (2 * c + 1)) & 1)) - m1;
        }
    }
}

static void deq_q6_K(const void * vx, float * y, int64_t k) {
    const block_q6_K * x = (const block_q6_K *)vx;
    for (int64_t i = 0; i < k / QK_K; ++i, y += QK_K) {
        const float d = ops_f16(x[i].d);
        for (int h = 0; h < 2; ++h) {
            const uint8_t * ql = x[i].ql + 64 * h;
            const uint8_t * qh = x[i].qh + 32 * h;
            for (int g = 0; g < 4; ++g) {
                float * o = y + 128 * h + 32 * g;
                for (int half = 0; half < 2; ++half) {
                    const float ds = d * x[i].scales[8 * h + half + 2 * g];
                    for (int l = 16 * half; l < 16 * half + 16; ++l) {
                        const uint8_t byte = ql[l + 32 * (g & 1)];
                        const int low4 = g < 2 ? (byte & 0xF) : (byte >> 4);
                        // Six-bit codes are stored with an offset of 32 and there is no minimum:
                        // nibble 5 with high bits 2 gives 37 - 32 = 5.
                        const int q = (low4 | (((qh[l] >> (2 * g)) & 3) << 4)) - 32;
                        o[l] = ds * q;
                    }
                }
            }
        }
    }
}

static void deq_q2_K(const void * vx, float * y, int64_t k) {
    const block_q2_K * x = (const block_q2_K *)vx;
    for (int64_t i = 0; i < k / QK_K; ++i, y += QK_K) {
        const float d = ops_f16(x[i].d), dmin = ops_f16(x[i].dmin);
        for (int h = 0; h < 2; ++h) {
            for (int j = 0; j < 4; ++j) {
                for (int sub = 0; sub < 2; ++sub) {
                    const uint8_t sc = x[i].scales[8 * h + 2 * j + sub];
                    const float dl = d * (sc & 0xF), ml = dmin * (sc >> 4);
                    const uint8_t * q = x[i].qs + 32 * h + 16 * sub;
                    float * o = y + 128 * h + 32 * j + 16 * sub;
                    // Each byte holds four codes whose outputs lie 32 apart, so j selects the bit
                    // pair.
                    for (int l = 0; l < 16; ++l) o[l] = dl * ((q[l] >> (2 * j)) & 3) - ml;
                }
            }
        }
    }
}

bool ops_dequant_row(enum ggml_type t, const void * x, float * y, int64_t k) {
    switch (t) {
        case GGML_TYPE_Q2_K: deq_q2_K(x, y, k); return true;
        case GGML_TYPE_Q4_K: deq_q4_K(x, y, k); return true;
        case GGML_TYPE_Q5_K: deq_q5_K(x, y, k); return true;
        case GGML_TYPE_Q6_K: deq_q6_K(x, y, k); return true;
        // Returning false leaves y untouched, so the caller must convert other types itself.
        default: return false;
    }
}
