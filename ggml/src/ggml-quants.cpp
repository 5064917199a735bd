// Element types: the trait table, block dequantisers, reference quantisers and
// importance-weighted chunk quantisation.

#include "ggml.h"
#include "ggml-impl.h"
#include "ggml-quants.h"

#include <cfloat>
#include <cmath>
#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <vector>

// Converts tensor rows between floats and packed block formats, and describes each element type to
// callers. Callers look a type up in a table that gives its block length, byte size and row
// converters. Decoders rebuild each value from a block scale, sometimes with an offset or
// sub-block scales. Encoders either derive a scale directly from the block's extremes or search
// candidates for the least weighted squared error, then round every element again to the scale
// that will really be stored. ggml_quantize_chunk checks a request and hands its rows to
// quantize_rows, which picks the encoder by type. Each encoder's bit layout must mirror its
// decoder exactly.
#define FP16_TO_FP32(x) ggml_fp16_to_fp32(x)
#define FP32_TO_FP16(x) ggml_fp32_to_fp16(x)

// These sizes are the stride between blocks in packed data, and the trait table feeds them to the
// row size arithmetic. Padding or a reordered field would shift every later block, so a layout
// change has to stop the build here. As a check, 18 bytes for block_q4_0 is a 2-byte scale plus 32
// four-bit codes.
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

// The entries must stay in ascending order, because iq4_lookup counts midpoints between neighbours
// to find an index. The grid is not symmetric: it ends at -127 and 113, which is why the scale
// searches try both ends. Writing extern "C" directly on the definition also gives the const array
// external linkage.
extern "C" const int8_t ggml_kvalues_iq4nl[16] = {-127, -104, -83, -65, -49, -35, -22, -10, 1, 13, 25, 38, 53, 69, 89, 113};
// The values are doubled so that halves stay integers; decoders make up for it by using half the
// scale. Bit 3 of the index is the sign, so index 8 is a second zero, and a nearest search that
// keeps the first match always yields index 0 for zero.
extern "C" const int8_t ggml_kvalues_mxfp4[16] = {0, 1, 2, 3, 4, 6, 8, 12, 0, -1, -2, -3, -4, -6, -8, -12};

// Nearest integer, ties to even (as lrintf in the default rounding mode), for |f| < 2^22;
// larger magnitudes saturate there.
// Nearest integer, ties to even, exact for |f| < 2^22 (the searches' levels and grid positions
// stay far below; a value beyond gives some integer, which the callers clamp to their grid).
static inline int round_level(float f) {
    // 12582912 is 1.5 * 2^23, where neighbouring floats are exactly 1 apart, so the addition
    // itself rounds f to an integer. The low 23 bits then hold 2^22 plus that integer. For f = 2.5
    // the sum rounds to 12582914, the bits read 0x400002, and subtracting 0x400000 gives 2. This
    // relies on the default rounding mode and on the compiler not folding the addition away.
    const float v = f + 12582912.0f;
    int32_t i;
    memcpy(&i, &v, sizeof(i));
    return (i & 0x007fffff) - 0x00400000;
}

// Same bit trick as round_level with a clamp in front, so that a huge quotient, such as one made
// by a tiny scale, keeps its sign and lands at the end of the range instead of wrapping in the
// mantissa bits. Callers can then clamp the result to their own levels and get the correct end.
static inline int nearest_int(float f) {
    f = std::min(std::max(f, -4194303.0f), 4194303.0f);
    const float v = f + 12582912.0f;
    int32_t i;
    memcpy(&i, &v, sizeof(i));
    return (i & 0x007fffff) - 0x00400000;
}

// ---------------------------------------------------------------------------------------------
// Dequantisation

extern "C" void dequantize_row_q4_0(const void * vx, float * y, int64_t k) {
    // The low nibbles hold the first half of the block and the high nibbles the second half, not
    // alternating elements. Codes are biased by 8: with d = 0.5, byte 0x1F gives (15 - 8) * 0.5 =
    // 3.5 for element j and (1 - 8) * 0.5 = -3.5 for element j + 16. As in the other decoders, the
    // division k / block length means that elements past the last whole block are not written.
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
        // m is the value of code 0, so codes here are plain 0..15 without a bias. A block of equal
        // values has d = 0 and decodes to m everywhere.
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
        // The fifth bit of each code lives in this 32-bit mask: bit j belongs to element j and bit
        // j + 16 to the element stored in the high nibble. memcpy reads the four bytes without
        // assuming alignment, and the encoders write them the same way.
        uint32_t qh;
        memcpy(&qh, x[i].qh, sizeof(qh));
        for (int j = 0; j < QK5_0 / 2; j++) {
            const int lo = (x[i].qs[j] & 0x0F) | (((qh >> j) & 1) << 4);
            const int hi = (x[i].qs[j] >> 4) | (((qh >> (j + 16)) & 1) << 4);
            // The five-bit code is biased by 16, giving levels -16..15. A nibble of 3 with its
            // mask bit set is 19, hence level 3; with the bit clear it is level -13.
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
            // Rebuilds a code of 0..31 from the nibble and its mask bit. No bias is removed, since
            // the block's minimum m carries the offset.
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
        // Only d and the codes are needed to get the values back; the stored s is a sum derived
        // from them, so decoding ignores it.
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
            // Four elements that lie 32 apart share one byte. h picks the half of 128, j the bit
            // pair within the byte, sub the run of 16 and l the position in that run. Element 200
            // gives h = 1, j = 2, sub = 0, l = 8: bits 4-5 of qs[40], with scales[12]. The scale
            // index 8h + 2j + sub is always e / 16, which the encoder uses as its shorter form.
            const int h = e / 128, j = (e % 128) / 32, sub = (e % 32) / 16, l = e % 16;
            const int q = (x[i].qs[32 * h + 16 * sub + l] >> (2 * j)) & 3;
            const uint8_t sc = x[i].scales[8 * h + 2 * j + sub];
            // The low nibble scales the level and the high nibble scales the minimum. The minimum
            // is stored as a non-negative amount and subtracted, so a sub-block's lowest level is
            // at or below zero when dmin is not negative.
            y[i * QK_K + e] = d * (sc & 0xF) * q - dmin * (sc >> 4);
        }
    }
}

static int q3k_scale(const uint8_t * scales, int s) {
    // A six-bit scale is split in two. The low four bits sit in bytes 0-7, low nibble for
    // sub-blocks 0-7 and high nibble for 8-15; the top two bits are packed four to a byte in bytes
    // 8-11. For s = 13 that is the high nibble of scales[5] and bits 6-7 of scales[9]. Removing
    // the bias of 32 gives -32..31.
    const int low4 = s < 8 ? scales[s] & 0xF : scales[s - 8] >> 4;
    const int high2 = (scales[8 + s % 4] >> (2 * (s / 4))) & 3;
    return (low4 | (high2 << 4)) - 32;
}

extern "C" void dequantize_row_q3_K(const void * vx, float * y, int64_t k) {
    const block_q3_K * x = (const block_q3_K *) vx;
    for (int64_t i = 0; i < k / QK_K; i++) {
        const float d = FP16_TO_FP32(x[i].d);
        int sc[16];
        // The sixteen scales are unpacked once per block, because the element loop below reads
        // each of them sixteen times.
        for (int s = 0; s < 16; s++) sc[s] = q3k_scale(x[i].scales, s);
        for (int e = 0; e < QK_K; e++) {
            const int h = e / 128, j = (e % 128) / 32, sub = (e % 32) / 16, l = e % 16;
            const int low2 = (x[i].qs[32 * h + 16 * sub + l] >> (2 * j)) & 3;
            // The mask holds the third bit of each code, one bit per group of 32 elements: bits
            // 0-3 for the first half of the block and 4-7 for the second. A clear bit means that 4
            // is subtracted, so low bits of 1 decode to -3 when clear and to 1 when set.
            const int hbit = (x[i].hmask[16 * sub + l] >> (4 * h + j)) & 1;
            const int q = low2 - (hbit ? 0 : 4);
            y[i * QK_K + e] = d * sc[8 * h + 2 * j + sub] * q;
        }
    }
}

static void get_scale_min_k4(int s, const uint8_t * q, int * sc, int * mn) {
    // Eight scales and eight minimums of six bits share 12 bytes. Sub-blocks 0-3 keep theirs whole
    // in the low six bits of bytes 0-7. Sub-blocks 4-7 keep their low nibbles in bytes 8-11 and
    // borrow the two spare top bits: those of bytes 0-3 for the scales and of bytes 4-7 for the
    // minimums. set_scale_min_k4 writes this same layout.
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
            // Each 32 bytes hold 64 elements, the first 32 in the low nibbles and the next 32 in
            // the high ones. A sub-block is therefore one nibble plane, and s equals e / 32.
            // Element 100 gives c = 1 and w = 36: the high nibble of qs[36], sub-block 3.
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
            // Byte w % 32 of qh carries the fifth bit of eight elements, one for each sub-block,
            // so the bit number is the sub-block index s. A set bit adds 16 to the nibble, giving
            // levels 0..31.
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
            // Within a half of 128, quarters g = 0 and 1 use the low nibbles of two 32-byte runs,
            // and quarters 2 and 3 the high nibbles of the same runs. Element 100 has g = 3 and l
            // = 4: the high nibble of ql[36], bits 6-7 of qh[4] and scales[6], where 6 is 100 /
            // 16.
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
        // d is used as it is stored, without a 16-bit conversion, unlike the scales of the other
        // block decoders here.
        for (int j = 0; j < QK_K; j++) y[i * QK_K + j] = x[i].d * x[i].qs[j];
    }
}

extern "C" void dequantize_row_iq4_nl(const void * vx, float * y, int64_t k) {
    const block_iq4_nl * x = (const block_iq4_nl *) vx;
    for (int64_t i = 0; i < k / QK4_NL; i++) {
        const float d = FP16_TO_FP32(x[i].d);
        for (int j = 0; j < QK4_NL / 2; j++) {
            // The code is an index into the uneven grid, not a level, so no bias applies; the
            // table entry already carries the sign.
            y[i * QK4_NL + j] = d * ggml_kvalues_iq4nl[x[i].qs[j] & 0xF];
            y[i * QK4_NL + j + QK4_NL / 2] = d * ggml_kvalues_iq4nl[x[i].qs[j] >> 4];
        }
    }
}

static int iq4xs_scale(const block_iq4_xs * b, int j) {
    // A scale code has six bits: a nibble from scales_l, two codes per byte, and two bits from the
    // 16-bit scales_h, which holds those of all eight sub-blocks. The bias of 32 makes the range
    // -32..31, so a sub-block may have a negative scale.
    const int lo = (b->scales_l[j / 2] >> (4 * (j % 2))) & 0xF;
    const int hi = (b->scales_h >> (2 * j)) & 3;
    return (lo | (hi << 4)) - 32;
}

extern "C" void dequantize_row_iq4_xs(const void * vx, float * y, int64_t k) {
    const block_iq4_xs * x = (const block_iq4_xs *) vx;
    for (int64_t i = 0; i < k / QK_K; i++) {
        const float d = FP16_TO_FP32(x[i].d);
        for (int j = 0; j < QK_K / 32; j++) {
            // The table index is applied to the product of block and sub-block scale. Each
            // sub-block of 32 values takes 16 consecutive bytes of qs, low nibbles first, so its
            // codes do not mix with those of its neighbours.
            const float dl = d * iq4xs_scale(&x[i], j);
            const uint8_t * qs = x[i].qs + 16 * j;
            for (int l = 0; l < 16; l++) {
                y[i * QK_K + 32 * j + l] = dl * ggml_kvalues_iq4nl[qs[l] & 0xF];
                y[i * QK_K + 32 * j + l + 16] = dl * ggml_kvalues_iq4nl[qs[l] >> 4];
            }
        }
    }
}

// The exponent bias of E8M0 is 127, so e = 127 stands for 1 and this returns 0.5. Code 2 of the
// doubled table then decodes to 2 * 0.5 = 1.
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

// Decodes a small float with four exponent bits (bias 7) and three fraction bits. For example 0x3A
// has exponent 7 and fraction 2, giving 1.25. Code 0x7F is mapped to 0 rather than to a number.
static float ue4m3_to_fp32(uint8_t b) {
    if (b == 0x00 || b == 0x7F) return 0.0f;
    const int exp = (b >> 3) & 0xF;
    const int man = b & 0x7;
    // With a zero exponent there is no implied leading 1. The constant is 2^-9, that is 2^-6
    // divided by the 8 fraction steps, so the values run on evenly into the smallest normal number
    // 2^-6.
    if (exp == 0) return man * 0.001953125f;
    return (1.0f + man / 8.0f) * std::ldexp(1.0f, exp - 7);
}

extern "C" void dequantize_row_nvfp4(const void * vx, float * y, int64_t k) {
    const block_nvfp4 * x = (const block_nvfp4 *) vx;
    for (int64_t i = 0; i < k / QK_NVFP4; i++) {
        for (int s = 0; s < 4; s++) {
            // Each run of 16 elements has its own scale byte, decoded once per run. The factor 0.5
            // cancels the doubling in the value table. Within a run the low nibbles give the first
            // 8 elements and the high nibbles the last 8.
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
            // One bit per element, lowest bit first, selecting +d or -d. Zero cannot be
            // represented unless d itself is zero.
            y[i * QK1_0 + e] = ((x[i].qs[e / 8] >> (e % 8)) & 1) ? d : -d;
        }
    }
}

extern "C" void dequantize_row_q2_0(const void * vx, float * y, int64_t k) {
    const block_q2_0 * x = (const block_q2_0 *) vx;
    for (int64_t i = 0; i < k / QK2_0; i++) {
        const float d = FP16_TO_FP32(x[i].d);
        for (int e = 0; e < QK2_0; e++) {
            // Four codes per byte, lowest bits first. Codes 0..3 stand for -1, 0, 1 and 2, so the
            // grid reaches further on one side; a negative d turns the longer side towards
            // negative values.
            const int q = (x[i].qs[e / 4] >> (2 * (e % 4))) & 3;
            y[i * QK2_0 + e] = (q - 1) * d;
        }
    }
}

// These thin wrappers give the scalar formats the untyped signature that the trait table stores,
// so callers can convert a row without knowing its type.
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
    // The strict comparison keeps the first of several equal magnitudes, and an all-zero input
    // returns 0, which the callers turn into a zero scale.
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
        // Dividing by -8 puts the largest element exactly on level -8, the longer end of the grid,
        // so d takes the opposite sign to that element. With a largest value of 4, d is -0.5, the
        // code is 4 * -2 + 8.5 truncated to 0, and decoding gives (0 - 8) * -0.5 = 4.
        const float d = signed_absmax(xb, QK4_0) / -8;
        // An all-zero block keeps an inverse of 0 instead of dividing by zero. Each code then
        // becomes 8, which decodes to zero.
        const float id = d ? 1.0f / d : 0.0f;
        y[i].d = FP32_TO_FP16(d);
        for (int j = 0; j < QK4_0 / 2; j++) {
            // Adding 8.5 applies the bias and rounds by truncation. An element equal to the
            // largest but of opposite sign would reach 16, which does not fit in a nibble, so it
            // is capped at 15. The codes come from the unrounded scale here, whereas the search
            // encoders further down round to the stored 16-bit one.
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
        // The 15 steps span the range from minimum to maximum, so both extremes fall on levels.
        // When all values are equal, d and its inverse are 0, each code is 0, and the block
        // decodes to the stored minimum.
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
        // The same scheme as for Q4_0 with 32 levels: the largest element lands on -16, and one of
        // equal size and opposite sign would reach 32, hence the cap of 31 below.
        const float d = signed_absmax(xb, QK5_0) / -16;
        const float id = d ? 1.0f / d : 0.0f;
        y[i].d = FP32_TO_FP16(d);
        uint32_t qh = 0;
        for (int j = 0; j < QK5_0 / 2; j++) {
            const uint8_t q0 = (uint8_t) std::min(31, (int)(int8_t)(xb[j] * id + 16.5f));
            const uint8_t q1 = (uint8_t) std::min(31, (int)(int8_t)(xb[j + QK5_0 / 2] * id + 16.5f));
            y[i].qs[j] = (q0 & 0xF) | ((q1 & 0xF) << 4);
            // The nibble holds four bits of the code, and the fifth goes to the mask position that
            // the decoder reads: j for the first half, j + 16 for the second. The mask is gathered
            // in a local word and copied out once the block is done.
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
            // The offset from the minimum scales to at most about 31, so adding 0.5 and truncating
            // yields 0..31, and no cap is applied here.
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
        // The grid is symmetric: the largest magnitude maps to 127 or -127, and -128 is not
        // produced. With amax = 2.54, d is 0.02 and a value of -1 becomes -50.
        const float d = amax / 127;
        const float id = d ? 1.0f / d : 0.0f;
        y[i].d = FP32_TO_FP16(d);
        // roundf takes halves away from zero, unlike nearest_int, which takes them to even, so the
        // two are not interchangeable if identical codes are expected.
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
        // s is the sum of the block's codes times the scale. It uses the rounded codes, so it
        // matches what the block decodes to rather than the sum of the inputs, apart from the
        // 16-bit rounding.
        y[i].s = FP32_TO_FP16((float) sum * d);
    }
}

extern "C" void quantize_row_q8_K_ref(const float * x, void * vy, int64_t k) {
    block_q8_K * y = (block_q8_K *) vy;
    for (int64_t i = 0; i < k / QK_K; i++) {
        const float * xb = x + i * QK_K;
        float amax = 0.0f;
        for (int j = 0; j < QK_K; j++) amax = std::max(amax, fabsf(xb[j]));
        // A zero block would divide by zero below. Clearing the whole struct also sets its scale
        // and its group sums, so the result is consistent.
        if (amax == 0.0f) {
            memset(&y[i], 0, sizeof(y[i]));
            continue;
        }
        const float id = 127.0f / amax;
        for (int j = 0; j < QK_K; j++) y[i].qs[j] = (int8_t) std::min(127, std::max(-127, nearest_int(id * xb[j])));
        for (int j = 0; j < QK_K / 16; j++) {
            int sum = 0;
            for (int l = 0; l < 16; l++) sum += y[i].qs[j * 16 + l];
            // Sums of 16 neighbouring codes are stored along with them and must be rebuilt if the
            // codes change. Codes lie within ±127, so a sum is at most 2032 in magnitude and fits
            // 16 bits.
            y[i].bsums[j] = (int16_t) sum;
        }
        y[i].d = 1.0f / id;
    }
}

// ---------------------------------------------------------------------------------------------
// Scale searches shared by the weight quantisers. Every search minimises the squared error
// weighted by w (importance per element; NULL means 1).

static constexpr float GROUP_EPS = 1e-15f;

// Stands in for missing weights, so the search loops need no second version. It holds 256 entries,
// which limits a single search without weights to one block of QK_K elements.
static const float ONES[QK_K] = {
#define ONE8 1, 1, 1, 1, 1, 1, 1, 1
#define ONE64 ONE8, ONE8, ONE8, ONE8, ONE8, ONE8, ONE8, ONE8
    ONE64, ONE64, ONE64, ONE64
#undef ONE64
#undef ONE8
};

// Importance weights of a block, ones when none are given.
static inline const float * weights_or_ones(const float * w) { return w ? w : ONES; }

// x ≈ d·L with integer L in [lo, hi] (lo < 0 < hi). Candidate inverse scales map the element of
// largest magnitude onto either end of the grid, in steps of 0.1 level around it; the best grid
// is then refined by re-rounding against its least-squares scale and by single-element moves.
// Returns d (signed) and fills L.
static float fit_symmetric(const float * x, const float * w, int n, int lo, int hi, int nstep, int * L) {
    w = weights_or_ones(w);
    float amax = 0, mx = 0;
    for (int i = 0; i < n; i++) {
        if (fabsf(x[i]) > amax) {
            amax = fabsf(x[i]);
            mx = x[i];
        }
    }
    // Nothing to fit: a zero scale with zero levels reproduces the group to within the limit, and
    // the division by mx further down is avoided.
    if (amax < GROUP_EPS) {
        for (int i = 0; i < n; i++) L[i] = 0;
        return 0.0f;
    }
    int tmp[QK_K];
    // For fixed levels the best scale is lx / l2, which lowers the error by lx² / l2. Maximising
    // that score is therefore the same as minimising the error, and no candidate needs a second
    // pass over the data to measure it.
    double best_lx = 0, best_l2 = 0; // the score of a grid is lx²/l2 (error = Σwx² − score)
    bool have = false;
    auto try_iscale = [&](float iscale) {
        float lx = 0, l2 = 0;
#pragma omp simd reduction(+ : lx, l2)
        for (int i = 0; i < n; i++) {
            // Levels outside the grid are clamped before the sums are taken, so the score counts
            // the loss from clipping. A candidate that clips one large element can still win if it
            // serves the others better.
            const int l = std::max(lo, std::min(hi, round_level(iscale * x[i])));
            tmp[i] = l;
            lx += w[i] * x[i] * (float) l;
            l2 += w[i] * (float) (l * l);
        }
        // Compares lx² / l2 with the best ratio by cross-multiplying, which avoids divisions.
        // Squaring drops the sign of lx, which is fine because the returned scale may be negative.
        // The strict test means an equal candidate reports no improvement, and that ends the
        // refinement loop below.
        if (l2 > 0 && (!have || lx * lx * best_l2 > best_lx * best_lx * l2)) {
            have = true;
            best_lx = lx;
            best_l2 = l2;
            memcpy(L, tmp, (size_t) n * sizeof(int));
            return true;
        }
        return false;
    };
    for (int anchor : {lo, hi}) {
        const float sgn = anchor < 0 ? -1.0f : 1.0f;
        // Dividing by the signed extreme makes that element land near the chosen end whatever its
        // own sign. For lo = -8 and nstep = 6 the targets run from -7.4 to -8.6, and for hi = 7
        // from 6.4 to 7.6, 26 candidates in all.
        for (int is = -nstep; is <= nstep; is++) try_iscale((anchor + sgn * 0.1f * is) / mx);
    }
    // No candidate is accepted if its weighted level sum stays zero, for instance when all weights
    // are zero. Returning a zero scale avoids dividing by best_l2 below.
    if (!have) {
        for (int i = 0; i < n; i++) L[i] = 0;
        return 0.0f;
    }
    // Rounding again with the fitted scale can move some elements to other levels, which in turn
    // changes the fitted scale. The loop stops as soon as a round brings no gain, and after four
    // at most.
    for (int it = 0; it < 4; it++) {
        const double d = best_lx / best_l2;
        if (d == 0 || !try_iscale((float) (1.0 / d))) break;
    }
    // Tries to move single levels up or down by one, which re-rounding with a common scale cannot
    // do. At most three sweeps run, and a sweep without a change ends them.
    for (int sweep = 0; sweep < 3; sweep++) {
        bool changed = false;
        for (int i = 0; i < n; i++) {
            const double wi = w[i];
            for (int delta : {-1, 1}) {
                const int nl = L[i] + delta;
                if (nl < lo || nl > hi) continue;
                // The sums are updated for the one element that moves rather than recomputed.
                // Going from level 3 to 4 adds w * x to lx and w * (16 - 9) = 7w to l2. Both must
                // be stored with the new level, or later comparisons would use the score of a
                // different grid.
                const double lx = best_lx + wi * x[i] * delta;
                const double l2 = best_l2 + wi * ((double) nl * nl - (double) L[i] * L[i]);
                if (l2 > 0 && lx * lx * best_l2 > best_lx * best_lx * l2) {
                    L[i] = nl;
                    best_lx = lx;
                    best_l2 = l2;
                    changed = true;
                    break;
                }
            }
        }
        if (!changed) break;
    }
    // The scale belongs to the final levels, since the sums were kept in step with each accepted
    // move. Callers round it to their storage format and then choose the levels afresh.
    return (float) (best_lx / best_l2);
}

// x ≈ d·L + m with integer L in [0, nmax] and d ≥ 0; m ≤ 0 when nonpos_min. Candidate inverse
// scales (nmax − 1 + 0.05 i) / (max − min) over the range, each refitted by weighted least squares
// for d and m; the best is refined by re-rounding. Returns the weighted squared error.
static double fit_asymmetric(const float * x, const float * w, int n, int nmax, bool nonpos_min, float * d_out, float * m_out, int * L) {
    w = weights_or_ones(w);
    float mn = x[0], mx = x[0];
    // These three sums do not depend on the levels, so they are gathered once; each candidate then
    // needs only the three sums that involve levels.
    double sw = 0, swx = 0, swxx = 0;
    for (int i = 0; i < n; i++) {
        mn = std::min(mn, x[i]);
        mx = std::max(mx, x[i]);
        const double wi = w[i];
        sw += wi;
        swx += wi * x[i];
        swxx += wi * x[i] * x[i];
    }
    // the three sums of a grid
    auto sums = [&](const int * l, double & sl_out, double & sl2_out, double & sxl_out) {
        // Accumulates in float so that the loop vectorises with narrow lanes, then hands the
        // results on as double for the algebra that follows.
        float sl = 0, sl2 = 0, sxl = 0;
#pragma omp simd reduction(+ : sl, sl2, sxl)
        for (int i = 0; i < n; i++) {
            const float fl = (float) l[i];
            sl += w[i] * fl;
            sl2 += w[i] * fl * fl;
            sxl += w[i] * x[i] * fl;
        }
        sl_out = sl;
        sl2_out = sl2;
        sxl_out = sxl;
    };
    // The offset may not be positive here, so a group of positive values gets a grid that starts
    // at 0 instead of at its minimum. This comes after the sums, which use the raw data and are
    // unaffected.
    if (nonpos_min && mn > 0) mn = 0;
    auto err_of = [&](double d, double m, double sl, double sl2, double sxl) {
        // The expanded form of Σ w (x - d·l - m)². It gives a candidate's error from the six sums
        // without going over the elements again.
        return swxx - 2 * d * sxl - 2 * m * swx + d * d * sl2 + 2 * d * m * sl + m * m * sw;
    };
    // All values are equal, or none lies above the base, so there is no range to divide by. The
    // offset alone represents the group. The error is floored at 0 because cancellation between
    // the terms can leave a tiny negative number.
    if (mx <= mn) {
        for (int i = 0; i < n; i++) L[i] = 0;
        *d_out = 0;
        *m_out = mn;
        return std::max(0.0, swxx - 2 * mn * swx + (double) mn * mn * sw);
    }
    int tmp[QK_K];
    double best = DBL_MAX;
    // fixed grid L, least-squares d and m; keeps it when better
    auto fit = [&](const int * l) {
        double sl, sl2, sxl;
        sums(l, sl, sl2, sxl);
        // Determinant of the two-variable least-squares system. It is zero when each weighted
        // element has the same level, as scale and offset cannot then be told apart, and such a
        // grid is dropped.
        const double D = sw * sl2 - sl * sl;
        if (D <= 0) return false;
        double d = (sw * sxl - swx * sl) / D;
        double m = (sl2 * swx - sl * sxl) / D;
        // If the free solution breaks the sign rule for the offset, the offset is fixed at 0 and
        // the scale is fitted alone. sl2 cannot be zero here, because a positive determinant needs
        // it to be positive.
        if (nonpos_min && m > 0) {
            m = 0;
            d = sxl / sl2;
        }
        if (d <= 0) return false;
        const double e = err_of(d, m, sl, sl2, sxl);
        if (e < best) {
            best = e;
            *d_out = (float) d;
            *m_out = (float) m;
            if (l != L) memcpy(L, l, (size_t) n * sizeof(int));
            return true;
        }
        return false;
    };
    auto grid = [&](float iscale, float base) {
#pragma omp simd
        // Fills tmp only. The accepted levels in L stay untouched until fit finds a lower error
        // and copies the new ones over.
        for (int i = 0; i < n; i++) tmp[i] = std::max(0, std::min(nmax, round_level(iscale * (x[i] - base))));
    };
    {
        // the plain min/max grid
        const float scale = (mx - mn) / nmax;
        grid(1.0f / scale, mn);
        double sl, sl2, sxl;
        sums(tmp, sl, sl2, sxl);
        best = err_of(scale, mn, sl, sl2, sxl);
        *d_out = scale;
        *m_out = mn;
        memcpy(L, tmp, (size_t) n * sizeof(int));
    }
    for (int is = 0; is <= 20; is++) {
        // The range is stretched over nmax - 1 to nmax + 1 steps in increments of 0.1; for nmax =
        // 15 that is 14.0 to 16.0. Above nmax the top values are clipped in return for finer steps
        // elsewhere, and fit then corrects scale and offset for the resulting levels.
        grid((nmax - 1.0f + 0.1f * is) / (mx - mn), mn);
        fit(tmp);
    }
    for (int it = 0; it < 4; it++) {
        if (*d_out <= 0) break;
        // Rounds again from the best scale and offset so far, and not from the range. A round
        // without gain would only repeat itself, so it ends the loop.
        grid(1.0f / *d_out, *m_out);
        if (!fit(tmp)) break;
    }
    return best;
}

// Weighted error of x quantised to the grid dl·q − ml, q in [0, nmax] (asymmetric) or
// dl·q, q in [qlo, qhi] (symmetric: ml = 0), each element rounded to its nearest level.
static double grid_error(const float * x, const float * w, int n, float dl, float ml, int qlo, int qhi) {
    w = weights_or_ones(w);
    float err = 0;
    // With a zero scale each element decodes to -ml, so the error is that of the offset alone, and
    // the division below must be skipped.
    if (dl == 0.0f) {
#pragma omp simd reduction(+ : err)
        for (int i = 0; i < n; i++) err += w[i] * (x[i] + ml) * (x[i] + ml);
        return err;
    }
    const float id = 1.0f / dl;
#pragma omp simd reduction(+ : err)
    for (int i = 0; i < n; i++) {
        // The level is chosen as the encoders do it later, by adding back the offset and dividing
        // by the scale, so the error measured here is close to the one the packed block will have.
        const int q = std::max(qlo, std::min(qhi, round_level((x[i] + ml) * id)));
        const float e = x[i] - (dl * (float) q - ml);
        err += w[i] * e * e;
    }
    return err;
}

// Codes for sub-block scales sc[j] (and minimums mn[j] when mn != NULL) under a super-block scale
// (and minimum scale): each sub-block takes the neighbouring codes that quantise it best.
// Returns the weighted error of the block; fills ls (and lm).
struct subgrid {
    // Elements of the block, with nsub * sub of them read. w may be null, in which case grid_error
    // falls back to unit weights.
    const float * x;
    const float * w;
    int nsub, sub;     // sub-blocks and their size
    int qlo, qhi;      // element levels
    int clo, chi;      // scale codes
};

static double pick_codes(const subgrid & g, const float * sc, const float * mn, float D, float Dmin, int * ls, int * lm) {
    double total = 0;
    for (int j = 0; j < g.nsub; j++) {
        const float * xj = g.x + j * g.sub;
        const float * wj = g.w ? g.w + j * g.sub : nullptr;
        int cs[2], nc = 1;
        if (D != 0.0f) {
            // The ideal code is rarely an integer, so both neighbours are tried: a scale of 0.37
            // under D = 0.1 gives 3.7, hence codes 3 and 4. At the edge of the range both clamp to
            // the same code and only one is tested. Flooring also works for negative ratios, where
            // -3.7 gives -4 and -3.
            const float t = sc[j] / D;
            cs[0] = std::max(g.clo, std::min(g.chi, (int) floorf(t)));
            cs[1] = std::max(g.clo, std::min(g.chi, (int) floorf(t) + 1));
            nc = cs[1] != cs[0] ? 2 : 1;
        } else {
            cs[0] = 0;
        }
        // Minimum codes are never negative, and their limit is that of the scale codes. Without
        // minimums, or with a zero minimum scale, the single code 0 remains.
        int cm[2] = {0, 0}, nm = 1;
        if (mn && Dmin != 0.0f) {
            const float t = mn[j] / Dmin;
            cm[0] = std::max(0, std::min(g.chi, (int) floorf(t)));
            cm[1] = std::max(0, std::min(g.chi, (int) floorf(t) + 1));
            nm = cm[1] != cm[0] ? 2 : 1;
        }
        double best = DBL_MAX;
        for (int a = 0; a < nc; a++) {
            for (int b = 0; b < nm; b++) {
                // Up to four pairs of scale and minimum code are compared by the error of the
                // elements themselves. The two interact, so the code nearest to each ideal value
                // taken alone need not give the best pair.
                const double e = grid_error(xj, wj, g.sub, D * cs[a], Dmin * cm[b], g.qlo, g.qhi);
                if (e < best) {
                    best = e;
                    ls[j] = cs[a];
                    if (lm) lm[j] = cm[b];
                }
            }
        }
        total += best;
    }
    return total;
}

// Super-block scale of signed sub-block scales: the largest maps near either end of the codes.
static float search_signed_super(const subgrid & g, const float * sc, int * ls) {
    float amax = 0, mx = 0;
    for (int j = 0; j < g.nsub; j++) {
        if (fabsf(sc[j]) > amax) {
            amax = fabsf(sc[j]);
            mx = sc[j];
        }
    }
    if (amax < GROUP_EPS) {
        for (int j = 0; j < g.nsub; j++) ls[j] = 0;
        return 0.0f;
    }
    double best = DBL_MAX;
    float bestD = 0;
    int tmp[QK_K / 16];
    for (int anchor : {g.clo, g.chi}) {
        const float sgn = anchor < 0 ? -1.0f : 1.0f;
        for (int k = 0; k <= 8; k++) {
            // For codes -32..31 the divisors run from -32 to -30 and from 31 to 29 in steps of
            // 0.25. Each candidate goes through 16 bits first, so the codes are chosen for the
            // scale that the decoder will read. Since mx keeps its sign, D may be negative.
            const float D = FP16_TO_FP32(FP32_TO_FP16(mx / (anchor - sgn * 0.25f * k)));
            // A candidate too small for the 16-bit format becomes zero and would only describe an
            // all-zero block, so it is passed over.
            if (D == 0.0f) continue;
            const double e = pick_codes(g, sc, nullptr, D, 0.0f, tmp, nullptr);
            if (e < best) {
                best = e;
                bestD = D;
                memcpy(ls, tmp, sizeof(int) * (size_t) g.nsub);
            }
        }
    }
    return bestD;
}

// Super-block scale and minimum scale of non-negative sub-block scales and minimums.
static void search_unsigned_super(const subgrid & g, const float * sc, const float * mn, float * Dout, float * Dmout, int * ls, int * lm) {
    float max_sc = 0, max_mn = 0;
    for (int j = 0; j < g.nsub; j++) {
        max_sc = std::max(max_sc, sc[j]);
        max_mn = std::max(max_mn, mn[j]);
    }
    // The starting point gives the largest scale and the largest minimum the top code. Both are
    // rounded to 16 bits before use, so the caller can store them without further change.
    float D = FP16_TO_FP32(FP32_TO_FP16(max_sc / g.chi));
    float Dm = FP16_TO_FP32(FP32_TO_FP16(max_mn / g.chi));
    int tl[QK_K / 16], tm[QK_K / 16];
    double best = pick_codes(g, sc, mn, D, Dm, ls, lm);
    // The two scales are searched one after the other: first D with Dm held, then Dm with the best
    // D found. This costs up to 16 evaluations rather than one for each combination, and it never
    // ends worse than the starting point.
    for (int pass = 0; pass < 2; pass++) {
        const float top = pass == 0 ? max_sc : max_mn;
        if (top == 0.0f) continue;
        for (int k = 1; k <= 8; k++) {
            // The divisor shrinks from chi - 0.25 to chi - 2, so the scale grows and the top codes
            // may go unused. For chi = 15 that is 14.75 down to 13. A slightly larger scale can
            // match the other sub-blocks better.
            const float v = FP16_TO_FP32(FP32_TO_FP16(top / (g.chi - 0.25f * k)));
            const float cD = pass == 0 ? v : D, cDm = pass == 0 ? Dm : v;
            const double e = pick_codes(g, sc, mn, cD, cDm, tl, tm);
            if (e < best) {
                best = e;
                D = cD;
                Dm = cDm;
                memcpy(ls, tl, sizeof(int) * (size_t) g.nsub);
                memcpy(lm, tm, sizeof(int) * (size_t) g.nsub);
            }
        }
    }
    *Dout = D;
    *Dmout = Dm;
}

// ---------------------------------------------------------------------------------------------
// Weight quantisers of the legacy block types (importance weights may be NULL)

static void quantize_q4_0_block(const float * x, const float * w, block_q4_0 * y) {
    int L[QK4_0];
    // Only the scale of the fit is kept. The levels in L are replaced below, because storing the
    // scale in 16 bits shifts it slightly and may change which level is nearest.
    const float d = fit_symmetric(x, w, QK4_0, -8, 7, 6, L);
    y->d = FP32_TO_FP16(d);
    const float dq = FP16_TO_FP32(y->d);
    const float id = dq ? 1.0f / dq : 0.0f;
    // If the stored scale is zero, the inverse is 0 and each element gets the middle code 8, which
    // decodes to zero. The bias is added after clamping so that the code fits in a nibble.
    for (int j = 0; j < QK4_0; j++) L[j] = std::max(-8, std::min(7, nearest_int(x[j] * id))) + 8;
    for (int j = 0; j < QK4_0 / 2; j++) y->qs[j] = (uint8_t) (L[j] | (L[j + QK4_0 / 2] << 4));
}

static void quantize_q5_0_block(const float * x, const float * w, block_q5_0 * y) {
    int L[QK5_0];
    const float d = fit_symmetric(x, w, QK5_0, -16, 15, 6, L);
    y->d = FP32_TO_FP16(d);
    const float dq = FP16_TO_FP32(y->d);
    const float id = dq ? 1.0f / dq : 0.0f;
    uint32_t qh = 0;
    // The clamped level plus 16 lies in 0..31, which the loop below splits into a nibble and a
    // mask bit exactly as the decoder joins them.
    for (int j = 0; j < QK5_0; j++) L[j] = std::max(-16, std::min(15, nearest_int(x[j] * id))) + 16;
    for (int j = 0; j < QK5_0 / 2; j++) {
        y->qs[j] = (uint8_t) ((L[j] & 0xF) | ((L[j + QK5_0 / 2] & 0xF) << 4));
        qh |= (uint32_t) ((L[j] >> 4) & 1) << j;
        qh |= (uint32_t) ((L[j + QK5_0 / 2] >> 4) & 1) << (j + QK5_0 / 2);
    }
    memcpy(y->qh, &qh, sizeof(qh));
}

static void quantize_q8_0_block(const float * x, const float * w, block_q8_0 * y) {
    int L[QK8_0];
    // levels stay within ±127 as the activation rows' do
    const float d = fit_symmetric(x, w, QK8_0, -127, 127, 3, L);
    y->d = FP32_TO_FP16(d);
    const float dq = FP16_TO_FP32(y->d);
    const float id = dq ? 1.0f / dq : 0.0f;
    // Codes are signed bytes stored without a bias. The limit of ±127 matches the one given to the
    // search, so the error it weighed also holds here.
    for (int j = 0; j < QK8_0; j++) y->qs[j] = (int8_t) std::max(-127, std::min(127, nearest_int(x[j] * id)));
}

// Q4_1 / Q5_1: d and m are 16-bit floats, the minimum free of sign.
template <int NMAX>
static void fit_legacy_asym(const float * x, const float * w, ggml_half * dh, ggml_half * mh, int * L) {
    float d, m;
    // The fit runs on 32 elements, so both callers must have that block length. Scale and offset
    // are then read back from 16 bits, and the levels are recomputed against those values rather
    // than the fitted ones.
    fit_asymmetric(x, w, 32, NMAX, false, &d, &m, L);
    *dh = FP32_TO_FP16(d);
    *mh = FP32_TO_FP16(m);
    const float dq = FP16_TO_FP32(*dh), mq = FP16_TO_FP32(*mh);
    const float id = dq ? 1.0f / dq : 0.0f;
    // A scale that is zero after storage leaves only the offset, so all codes become 0 and the
    // block decodes to the stored minimum.
    for (int j = 0; j < 32; j++) L[j] = dq ? std::max(0, std::min(NMAX, nearest_int((x[j] - mq) * id))) : 0;
}

static void quantize_q4_1_block(const float * x, const float * w, block_q4_1 * y) {
    int L[QK4_1];
    fit_legacy_asym<15>(x, w, &y->d, &y->m, L);
    for (int j = 0; j < QK4_1 / 2; j++) y->qs[j] = (uint8_t) (L[j] | (L[j + QK4_1 / 2] << 4));
}

static void quantize_q5_1_block(const float * x, const float * w, block_q5_1 * y) {
    int L[QK5_1];
    fit_legacy_asym<31>(x, w, &y->d, &y->m, L);
    uint32_t qh = 0;
    for (int j = 0; j < QK5_1 / 2; j++) {
        y->qs[j] = (uint8_t) ((L[j] & 0xF) | ((L[j + QK5_1 / 2] & 0xF) << 4));
        qh |= (uint32_t) ((L[j] >> 4) & 1) << j;
        qh |= (uint32_t) ((L[j + QK5_1 / 2] >> 4) & 1) << (j + QK5_1 / 2);
    }
    memcpy(y->qh, &qh, sizeof(qh));
}

// ---------------------------------------------------------------------------------------------
// K-quants: sub-block scales by the searches above, then the super-block scales and the codes
// chosen by the block's error after every element is rounded to its final level.

static void quantize_q2_K_block(const float * x, const float * w, block_q2_K * y) {
    // sub-block s holds elements 16 s .. 16 s + 15
    float sc[16], mn[16];
    // Each sub-block is first fitted on its own with free scale and minimum; only afterwards are
    // these forced onto shared four-bit codes. The fitted offset is at most zero, so its negation
    // is the non-negative amount that the format subtracts.
    for (int s = 0; s < 16; s++) {
        int L[16];
        float d, m;
        fit_asymmetric(x + 16 * s, w ? w + 16 * s : nullptr, 16, 3, true, &d, &m, L);
        sc[s] = d;
        mn[s] = -m;
    }
    // Sixteen sub-blocks of 16 elements, levels 0..3 and codes 0..15, the last because scale and
    // minimum share one byte.
    const subgrid g{x, w, 16, 16, 0, 3, 0, 15};
    int ls[16], lm[16];
    float D, Dm;
    search_unsigned_super(g, sc, mn, &D, &Dm, ls, lm);
    y->d = FP32_TO_FP16(D);
    y->dmin = FP32_TO_FP16(Dm);
    // The codes are added with OR below, four to a byte, so old contents of the destination must
    // be cleared first.
    memset(y->qs, 0, sizeof(y->qs));
    for (int s = 0; s < 16; s++) y->scales[s] = (uint8_t) (ls[s] | (lm[s] << 4));
    for (int e = 0; e < QK_K; e++) {
        const int h = e / 128, j = (e % 128) / 32, sub = (e % 32) / 16, l = e % 16;
        const int s = e / 16;
        // D and Dm have already been through 16 bits in the search, so these products equal the
        // ones the decoder forms. A sub-block with scale code 0 gets level 0 throughout.
        const float dl = D * ls[s], ml = Dm * lm[s];
        const int q = dl != 0.0f ? std::max(0, std::min(3, nearest_int((x[e] + ml) / dl))) : 0;
        y->qs[32 * h + 16 * sub + l] |= (uint8_t) (q << (2 * j));
    }
}

static void quantize_q3_K_block(const float * x, const float * w, block_q3_K * y) {
    float sc[16];
    for (int s = 0; s < 16; s++) {
        int L[16];
        // Eight steps on each side of both ends are tried here, more than for the plain four-bit
        // format, because eight levels leave large rounding errors.
        sc[s] = fit_symmetric(x + 16 * s, w ? w + 16 * s : nullptr, 16, -4, 3, 8, L);
    }
    const subgrid g{x, w, 16, 16, -4, 3, -32, 31};
    int ls[16];
    const float D = search_signed_super(g, sc, ls);
    y->d = FP32_TO_FP16(D);
    memset(y->scales, 0, sizeof(y->scales));
    memset(y->hmask, 0, sizeof(y->hmask));
    memset(y->qs, 0, sizeof(y->qs));
    for (int s = 0; s < 16; s++) {
        // The signed code is shifted to 0..63 and cut into the low nibble and top two bits that
        // q3k_scale puts together. Code -32 is stored as zero bits, so a cleared scales array
        // stands for the lowest scale and not for zero.
        const int code = ls[s] + 32;
        if (s < 8) {
            y->scales[s] |= (uint8_t) (code & 0xF);
        } else {
            y->scales[s - 8] |= (uint8_t) ((code & 0xF) << 4);
        }
        y->scales[8 + s % 4] |= (uint8_t) (((code >> 4) & 3) << (2 * (s / 4)));
    }
    for (int e = 0; e < QK_K; e++) {
        const int h = e / 128, j = (e % 128) / 32, sub = (e % 32) / 16, l = e % 16;
        const float dl = D * ls[e / 16];
        const int q = dl != 0.0f ? std::max(-4, std::min(3, nearest_int(x[e] / dl))) : 0;
        // Levels -4..3 become 0..7; the low two bits go to qs and the third to the mask. Level 2
        // is code 6: low bits 2 with the mask bit set, which decodes to 2 again. Level -3 is code
        // 1 with the bit clear.
        const int code = q + 4;
        y->qs[32 * h + 16 * sub + l] |= (uint8_t) ((code & 3) << (2 * j));
        if (code >> 2) y->hmask[16 * sub + l] |= (uint8_t) (1 << (4 * h + j));
    }
}

static void set_scale_min_k4(int s, uint8_t * q, int sc, int mn) {
    // The first four sub-blocks keep the top two bits of their bytes, and the last four add theirs
    // there with OR, so the array has to be zeroed beforehand. For s = 5 a scale of 45 puts 13 in
    // the low nibble of q[9] and 2 in the top bits of q[1].
    if (s < 4) {
        q[s] = (uint8_t) ((q[s] & 0xC0) | (sc & 63));
        q[s + 4] = (uint8_t) ((q[s + 4] & 0xC0) | (mn & 63));
    } else {
        q[s + 4] = (uint8_t) ((sc & 0xF) | ((mn & 0xF) << 4));
        q[s - 4] |= (uint8_t) ((sc >> 4) << 6);
        q[s] |= (uint8_t) ((mn >> 4) << 6);
    }
}

// Q4_K (NMAX 15) and Q5_K (NMAX 31): eight sub-blocks of 32 with 6-bit scales and minimums.
template <int NMAX, typename B>
static void kquant45_scales(const float * x, const float * w, B & blk, float * dl, float * ml) {
    float sc[8], mn[8];
    for (int s = 0; s < 8; s++) {
        int L[32];
        float d, m;
        // The offset is kept at or below zero because the format stores only a non-negative
        // minimum to subtract.
        fit_asymmetric(x + 32 * s, w ? w + 32 * s : nullptr, 32, NMAX, true, &d, &m, L);
        sc[s] = d;
        mn[s] = -m;
    }
    // Eight sub-blocks of 32, levels 0..NMAX and six-bit codes. NMAX affects the level range only,
    // which is why both formats can share the routine.
    const subgrid g{x, w, 8, 32, 0, NMAX, 0, 63};
    int ls[8], lm[8];
    float D, Dm;
    search_unsigned_super(g, sc, mn, &D, &Dm, ls, lm);
    blk.d = FP32_TO_FP16(D);
    blk.dmin = FP32_TO_FP16(Dm);
    memset(blk.scales, 0, sizeof(blk.scales));
    for (int s = 0; s < 8; s++) {
        set_scale_min_k4(s, blk.scales, ls[s], lm[s]);
        // Hands back the exact products the decoder will use, so the callers can round each
        // element without unpacking the scales again.
        dl[s] = D * ls[s];
        ml[s] = Dm * lm[s];
    }
}

static void quantize_q4_K_block(const float * x, const float * w, block_q4_K * y) {
    float dl[8], ml[8];
    kquant45_scales<15>(x, w, *y, dl, ml);
    memset(y->qs, 0, sizeof(y->qs));
    for (int e = 0; e < QK_K; e++) {
        const int c = e / 64, r = e % 64, s = e / 32;
        // The minimum is added back before dividing, which undoes the decoder's subtraction. The
        // clamp catches elements that the shared scale can no longer reach.
        const int q = dl[s] != 0.0f ? std::max(0, std::min(15, nearest_int((x[e] + ml[s]) / dl[s]))) : 0;
        y->qs[32 * c + r % 32] |= (uint8_t) (r < 32 ? q : q << 4);
    }
}

static void quantize_q5_K_block(const float * x, const float * w, block_q5_K * y) {
    float dl[8], ml[8];
    kquant45_scales<31>(x, w, *y, dl, ml);
    memset(y->qs, 0, sizeof(y->qs));
    memset(y->qh, 0, sizeof(y->qh));
    for (int e = 0; e < QK_K; e++) {
        const int c = e / 64, r = e % 64, s = e / 32;
        const int q = dl[s] != 0.0f ? std::max(0, std::min(31, nearest_int((x[e] + ml[s]) / dl[s]))) : 0;
        y->qs[32 * c + r % 32] |= (uint8_t) (r < 32 ? (q & 0xF) : (q & 0xF) << 4);
        // The fifth bit goes into the bit numbered by the sub-block, so byte r % 32 collects one
        // bit from each of the eight sub-blocks.
        if (q & 16) y->qh[r % 32] |= (uint8_t) (1 << s);
    }
}

static void quantize_q6_K_block(const float * x, const float * w, block_q6_K * y) {
    // sub-block s holds elements 16 s .. 16 s + 15
    float sc[16];
    for (int s = 0; s < 16; s++) {
        int L[16];
        sc[s] = fit_symmetric(x + 16 * s, w ? w + 16 * s : nullptr, 16, -32, 31, 8, L);
    }
    // Scale codes span the full signed byte, as each one is stored whole. The levels are six bits,
    // -32..31.
    const subgrid g{x, w, 16, 16, -32, 31, -128, 127};
    int ls[16];
    const float D = search_signed_super(g, sc, ls);
    y->d = FP32_TO_FP16(D);
    for (int s = 0; s < 16; s++) y->scales[s] = (int8_t) ls[s];
    memset(y->ql, 0, sizeof(y->ql));
    memset(y->qh, 0, sizeof(y->qh));
    for (int e = 0; e < QK_K; e++) {
        const int h = e / 128, r = e % 128, g4 = r / 32, l = r % 32;
        const float dl = D * ls[e / 16];
        const int q = dl != 0.0f ? std::max(-32, std::min(31, nearest_int(x[e] / dl))) : 0;
        // The bias makes the level an unsigned 0..63. Its low nibble goes to ql, and its top two
        // bits go to qh at the pair given by the quarter, so both arrays are cleared first.
        const int code = q + 32;
        uint8_t & byte = y->ql[64 * h + l + 32 * (g4 & 1)];
        byte |= (uint8_t) (g4 < 2 ? (code & 0xF) : (code & 0xF) << 4);
        y->qh[32 * h + l] |= (uint8_t) (((code >> 4) & 3) << (2 * g4));
    }
}

// Runs a block encoder along a row. The encoder is a template argument, so each type gets its own
// loop without a call through a pointer. Weights move in step with the data, and a null pointer is
// passed on as null rather than offset.
template <typename B, void (*Q)(const float *, const float *, B *)>
static void quantize_blocks(const float * x, void * vy, int64_t k, const float * w, int blck) {
    B * y = (B *) vy;
    for (int64_t i = 0; i < k / blck; i++) Q(x + i * blck, w ? w + i * blck : nullptr, &y[i]);
}

// The reference encoders of these types are the same searches with no weights given, so a change
// to a block encoder alters both paths.
extern "C" void quantize_row_q2_K_ref(const float * x, void * y, int64_t k) { quantize_blocks<block_q2_K, quantize_q2_K_block>(x, y, k, nullptr, QK_K); }
extern "C" void quantize_row_q3_K_ref(const float * x, void * y, int64_t k) { quantize_blocks<block_q3_K, quantize_q3_K_block>(x, y, k, nullptr, QK_K); }
extern "C" void quantize_row_q4_K_ref(const float * x, void * y, int64_t k) { quantize_blocks<block_q4_K, quantize_q4_K_block>(x, y, k, nullptr, QK_K); }
extern "C" void quantize_row_q5_K_ref(const float * x, void * y, int64_t k) { quantize_blocks<block_q5_K, quantize_q5_K_block>(x, y, k, nullptr, QK_K); }
extern "C" void quantize_row_q6_K_ref(const float * x, void * y, int64_t k) { quantize_blocks<block_q6_K, quantize_q6_K_block>(x, y, k, nullptr, QK_K); }

// ---------------------------------------------------------------------------------------------
// Non-linear 4-bit grids

static int best_index_int8(int n, const int8_t * val, float x) {
    // A linear scan that keeps the first of equally near entries. In the MXFP4 table zero
    // therefore maps to index 0, and a scaled value of 10, halfway between 8 and 12, takes 8.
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

// Nearest entry of the sorted IQ4 grid. Midpoints between its values are multiples of 0.5, so
// the entry depends only on floor(2v) (up to ties, which cost the same either way).
struct iq4_lookup {
    // Neighbouring grid values add up to between -231 and 202, so the range ±301 covers each
    // switching point and clamping beyond it cannot change the answer.
    uint8_t at[602]; // floor(2v) + 301, clamped
    iq4_lookup() {
        for (int k = -301; k <= 300; k++) {
            int c = 0;
            for (int m = 0; m < 15; m++) {
                // The index is the number of midpoints at or below the value. Sums of neighbours
                // are compared with k, so no halves are needed. For v = 7.2, k is 14; the sum 1 +
                // 13 = 14 still counts, giving index 9, whose value 13 is nearer than 1.
                if (ggml_kvalues_iq4nl[m] + ggml_kvalues_iq4nl[m + 1] <= k) c++; // midpoint <= k/2
            }
            at[k + 301] = (uint8_t) c;
        }
    }
};
// Built once during static initialisation from a constant table and only read afterwards.
static const iq4_lookup IQ4_LOOKUP;

static inline int iq4_index(float v) {
    // Subtracting 0.5 before rounding to nearest gives the floor of 2v. When 2v is a whole number,
    // round-to-even may give one less, which matters only at an exact midpoint, where both entries
    // are equally far away.
    const int k = std::max(-301, std::min(300, round_level(2.0f * v - 0.5f)));
    return IQ4_LOOKUP.at[k + 301];
}

// Scale of a non-linear 4-bit block of n values: candidate inverse scales map the element of
// largest magnitude near either end of the grid; each is refitted by weighted least squares and
// the best is re-rounded against its own scale until that stops helping.
static float iq4_block(const float * x, const float * w, int n) {
    w = weights_or_ones(w);
    float amax = 0, mx = 0;
    for (int j = 0; j < n; j++) {
        if (fabsf(x[j]) > amax) {
            amax = fabsf(x[j]);
            mx = x[j];
        }
    }
    if (amax < GROUP_EPS) return 0.0f;
    double best_qx = 0, best_q2 = 0;
    bool have = false;
    // Scores an inverse scale as in fit_symmetric, with table values in place of integer levels.
    // The indices are not kept, since the callers derive them again from the stored scale.
    auto try_id = [&](float id) {
        float qx = 0, q2 = 0;
        for (int j = 0; j < n; j++) {
            const float q = ggml_kvalues_iq4nl[iq4_index(id * x[j])];
            qx += w[j] * q * x[j];
            q2 += w[j] * q * q;
        }
        if (q2 > 0 && (!have || qx * qx * best_q2 > best_qx * best_qx * q2)) {
            have = true;
            best_qx = qx;
            best_q2 = q2;
            return true;
        }
        return false;
    };
    for (int anchor : {-127, 113}) {
        const float sgn = anchor < 0 ? -1.0f : 1.0f;
        // The steps are whole grid units, since the table spans -127 to 113: the targets are -117
        // to -137 and 103 to 123. Both ends are tried because the grid is uneven, so flipping the
        // sign of the scale gives a different fit.
        for (int is = -10; is <= 10; is++) try_id((anchor + sgn * is) / mx);
    }
    if (!have) return 0.0f;
    for (int it = 0; it < 4; it++) {
        const double d = best_qx / best_q2;
        if (d == 0 || !try_id((float) (1.0 / d))) break;
    }
    return (float) (best_qx / best_q2);
}

static double iq4_error(const float * x, const float * w, int n, float d) {
    w = weights_or_ones(w);
    // A zero scale gives an inverse of 0; whichever entry is then looked up is multiplied by zero,
    // and the error is the weighted sum of squares.
    const float id = d ? 1.0f / d : 0.0f;
    float err = 0;
    for (int j = 0; j < n; j++) {
        const float e = x[j] - d * ggml_kvalues_iq4nl[iq4_index(x[j] * id)];
        err += w[j] * e * e;
    }
    return err;
}

static void quantize_iq4_nl_row(const float * x, void * vy, int64_t k, const float * w) {
    block_iq4_nl * y = (block_iq4_nl *) vy;
    for (int64_t i = 0; i < k / QK4_NL; i++) {
        const float * xb = x + i * QK4_NL;
        // The scale is stored first and read back, so the indices below suit the value the decoder
        // sees. An all-zero block stores 0 and decodes to zero whatever its indices are.
        y[i].d = FP32_TO_FP16(iq4_block(xb, w ? w + i * QK4_NL : nullptr, QK4_NL));
        const float dq = FP16_TO_FP32(y[i].d);
        const float id = dq ? 1.0f / dq : 0.0f;
        for (int j = 0; j < QK4_NL / 2; j++) {
            y[i].qs[j] = (uint8_t) (iq4_index(xb[j] * id) | (iq4_index(xb[j + QK4_NL / 2] * id) << 4));
        }
    }
}

extern "C" void quantize_row_iq4_nl_ref(const float * x, void * y, int64_t k) { quantize_iq4_nl_row(x, y, k, nullptr); }

static void quantize_iq4_xs_row(const float * x, void * vy, int64_t k, const float * w) {
    block_iq4_xs * y = (block_iq4_xs *) vy;
    for (int64_t i = 0; i < k / QK_K; i++) {
        const float * xb = x + i * QK_K;
        const float * wb = w ? w + i * QK_K : nullptr;
        float sc[8], amax = 0, mx = 0;
        for (int j = 0; j < 8; j++) {
            // Each group of 32 gets its own best scale, with its sign. The largest by magnitude
            // then anchors the shared scale.
            sc[j] = iq4_block(xb + 32 * j, wb ? wb + 32 * j : nullptr, 32);
            if (fabsf(sc[j]) > amax) {
                amax = fabsf(sc[j]);
                mx = sc[j];
            }
        }
        // super-block scale: the largest sub-block scale maps near either end of the codes, and
        // every sub-block takes the neighbouring code that quantises it best
        int ls[8] = {0}, tmp[8];
        // These defaults stay in place for a block that is practically zero: with D = 0 and codes
        // 0, each element decodes to zero.
        float D = 0;
        if (amax >= GROUP_EPS) {
            double best = DBL_MAX;
            for (int anchor : {-32, 31}) {
                const float sgn = anchor < 0 ? -1.0f : 1.0f;
                for (int kk = 0; kk <= 8; kk++) {
                    // The nine divisors per end run from -32 to -30 and from 31 to 29. As in
                    // search_signed_super, the candidate is rounded to 16 bits before it is
                    // judged.
                    const float cD = FP16_TO_FP32(FP32_TO_FP16(mx / (anchor - sgn * 0.25f * kk)));
                    if (cD == 0.0f) continue;
                    double total = 0;
                    for (int j = 0; j < 8; j++) {
                        const float t = sc[j] / cD;
                        double bj = DBL_MAX;
                        // Both whole codes around the ideal ratio are tried. After clamping they
                        // may coincide, which only repeats the same measurement. The sub-blocks
                        // are independent for a fixed cD, so picking the best for each also gives
                        // the best total.
                        for (int c : {(int) floorf(t), (int) floorf(t) + 1}) {
                            c = std::max(-32, std::min(31, c));
                            const double e = iq4_error(xb + 32 * j, wb ? wb + 32 * j : nullptr, 32, cD * c);
                            if (e < bj) {
                                bj = e;
                                tmp[j] = c;
                            }
                        }
                        total += bj;
                    }
                    if (total < best) {
                        best = total;
                        D = cD;
                        memcpy(ls, tmp, sizeof(ls));
                    }
                }
            }
        }
        y[i].d = FP32_TO_FP16(D);
        y[i].scales_h = 0;
        memset(y[i].scales_l, 0, sizeof(y[i].scales_l));
        for (int j = 0; j < 8; j++) {
            // The bias of 32 turns the code into six unsigned bits, split between scales_l and
            // scales_h as iq4xs_scale expects. Both fields are cleared above because the parts are
            // added with OR.
            const int code = ls[j] + 32;
            y[i].scales_l[j / 2] |= (uint8_t) ((code & 0xF) << (4 * (j % 2)));
            y[i].scales_h |= (uint16_t) (((code >> 4) & 3) << (2 * j));
            // The indices are derived once more from the final product of scale and code, because
            // the searches kept only their errors.
            const float dl = D * ls[j];
            const float id = dl ? 1.0f / dl : 0.0f;
            for (int m = 0; m < 16; m++) {
                const int a = iq4_index(xb[32 * j + m] * id);
                const int b = iq4_index(xb[32 * j + m + 16] * id);
                y[i].qs[16 * j + m] = (uint8_t) (a | (b << 4));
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
        // The exponent is chosen so that the largest magnitude lands between 8 and 16 on the
        // doubled grid, whose top value is 12. For amax = 6, floor(log2) is 2, e is 127, half the
        // scale is 0.5, and 6 / 0.5 = 12 is exact. The upper limit of 254 leaves out 255, which
        // E8M0 reserves for NaN.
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

// MXFP4 with the shared exponent searched: the published choice and its neighbours, each block
// keeping the one of least weighted error (importance weights may be NULL).
static void quantize_mxfp4_row(const float * x, void * vy, int64_t k, const float * w) {
    block_mxfp4 * y = (block_mxfp4 *) vy;
    // Runs first to supply the starting exponent and a valid set of codes for each block; the loop
    // below then reads and replaces them in place.
    quantize_row_mxfp4_ref(x, vy, k);
    for (int64_t i = 0; i < k / QK_MXFP4; i++) {
        const float * xb = x + i * QK_MXFP4;
        const float * wb = weights_or_ones(w ? w + i * QK_MXFP4 : nullptr);
        const int e0 = y[i].e;
        double best = DBL_MAX;
        uint8_t best_qs[QK_MXFP4 / 2];
        memcpy(best_qs, y[i].qs, sizeof(best_qs));
        int best_e = e0;
        // One step down halves the scale, giving finer levels but clipping large values; one step
        // up doubles it, which can help when the largest value lies well above 12 on the grid. On
        // equal error the lower exponent is kept, because it is tried first.
        for (int e = std::max(0, e0 - 1); e <= std::min(254, e0 + 1); e++) {
            const float sc = e8m0_half((uint8_t) e), id = 1.0f / sc;
            uint8_t qs[QK_MXFP4 / 2];
            double err = 0;
            for (int j = 0; j < QK_MXFP4 / 2; j++) {
                const int a = best_index_int8(16, ggml_kvalues_mxfp4, xb[j] * id);
                const int b = best_index_int8(16, ggml_kvalues_mxfp4, xb[j + QK_MXFP4 / 2] * id);
                qs[j] = (uint8_t) (a | (b << 4));
                const double da = xb[j] - (double) ggml_kvalues_mxfp4[a] * sc;
                const double db = xb[j + QK_MXFP4 / 2] - (double) ggml_kvalues_mxfp4[b] * sc;
                err += wb[j] * da * da + wb[j + QK_MXFP4 / 2] * db * db;
            }
            if (err < best) {
                best = err;
                best_e = e;
                memcpy(best_qs, qs, sizeof(qs));
            }
        }
        y[i].e = (uint8_t) best_e;
        memcpy(y[i].qs, best_qs, sizeof(best_qs));
    }
}

// Q1_0 (x = ±d): the signs of x and d = Σ w|x| / Σ w, the least-squares optimum (w = 1 without importance).
static void quantize_q1_0_block(const float * x, const float * w, block_q1_0 * y) {
    double sw = 0, swx = 0;
    for (int e = 0; e < QK1_0; e++) {
        const double we = w ? w[e] : 1.0;
        sw += we;
        swx += we * fabs((double) x[e]);
    }
    // Written as a negated comparison so that a NaN sum also takes this path. Without it the
    // division below would be 0 / 0.
    if (!(sw > 0)) {   // all weights zero: the plain mean
        sw = QK1_0;
        swx = 0;
        for (int e = 0; e < QK1_0; e++) swx += fabs((double) x[e]);
    }
    y->d = FP32_TO_FP16((float) (swx / sw));
    memset(y->qs, 0, sizeof(y->qs));
    for (int e = 0; e < QK1_0; e++) {
        // Zero counts as positive, so each element gets a definite sign.
        if (x[e] >= 0) y->qs[e / 8] |= (uint8_t) (1 << (e % 8));
    }
}

// Q2_0 (x = c d, c in {-1, 0, 1, 2}, d of either sign): the least-squares optimum over d. For d > 0 the
// nearest codes of all elements change at the points 1/d = 0.5/|x| (0 -> ±1) and 1.5/x (1 -> 2, x > 0);
// between two points the codes are fixed and the best d for them is Σ wxc / Σ wc² with error
// Σ wx² - (Σ wxc)² / Σ wc². Sweeping the points in order visits every code assignment that is nearest
// for some d, the optimum among them; d < 0 is the same sweep on -x. The found d is rounded to F16
// and the codes taken nearest for it.
static void quantize_q2_0_block(const float * x, const float * w, block_q2_0 * y) {
    double wv[QK2_0];
    double sw = 0;
    for (int e = 0; e < QK2_0; e++) sw += (wv[e] = w ? w[e] : 1.0);
    // Weights that sum to zero would give no candidate any gain, so the block is treated as if
    // none had been supplied.
    if (!(sw > 0)) {
        for (int e = 0; e < QK2_0; e++) wv[e] = 1.0;
    }
    // One change of code: t is the inverse scale at which it happens, and the other two are what
    // it adds to Σ wxc and Σ wc².
    struct event { double t; double dxc, dcc; };
    event ev[2 * QK2_0];
    double best_gain = 0, best_d = 0;
    for (int sign : {1, -1}) {
        int ne = 0;
        for (int e = 0; e < QK2_0; e++) {
            const double v = sign * (double) x[e];
            if (v > 0) {
                ev[ne++] = {0.5 / v, wv[e] * v, wv[e]};            // 0 -> 1
                // Going from 1 to 2 adds w * v to the first sum but w * (4 - 1) = 3w to the
                // second. Negative values have no such event, as the grid ends at -1 on that side.
                ev[ne++] = {1.5 / v, wv[e] * v, 3.0 * wv[e]};      // 1 -> 2
            } else if (v < 0) {
                ev[ne++] = {0.5 / -v, -wv[e] * v, wv[e]};          // 0 -> -1
            }
        }
        // The events must be applied by rising inverse scale, so that the running sums describe
        // the nearest codes for some d. An element's 0 -> 1 step comes before its 1 -> 2 step, as
        // 0.5 / v is less than 1.5 / v.
        std::sort(ev, ev + ne, [](const event & a, const event & b) { return a.t < b.t; });
        double sxc = 0, scc = 0;
        for (int k = 0; k < ne; k++) {
            sxc += ev[k].dxc;
            scc += ev[k].dcc;
            // The gain is sxc² / scc, compared without dividing. For values 2, 1, -1 and otherwise
            // zeros with unit weights, the gains are 4, 4.5, 5.33, 6 and 5.44; the fourth wins
            // with sums 6 and 6, so d = 1 and the codes 2, 1, -1 are exact.
            if (sxc > 0 && sxc * sxc > best_gain * scc) {
                best_gain = sxc * sxc / scc;
                // The sweep on negated data finds a positive scale, so the sign is put back here.
                // A block of zeros has no events and keeps d = 0.
                best_d = sign * sxc / scc;
            }
        }
    }
    y->d = FP32_TO_FP16((float) best_d);
    const float dq = FP16_TO_FP32(y->d);
    const float id = dq != 0.0f ? 1.0f / dq : 0.0f;
    memset(y->qs, 0, sizeof(y->qs));
    for (int e = 0; e < QK2_0; e++) {
        // Adding 1 moves levels -1..2 to codes 0..3. With a zero scale, code 1 is written, which
        // stands for level 0.
        const int q = dq != 0.0f ? std::max(0, std::min(3, nearest_int(x[e] * id) + 1)) : 1;
        y->qs[e / 4] |= (uint8_t) (q << (2 * (e % 4)));
    }
}

extern "C" void quantize_row_q1_0_ref(const float * x, void * y, int64_t k) { quantize_blocks<block_q1_0, quantize_q1_0_block>(x, y, k, nullptr, QK1_0); }
extern "C" void quantize_row_q2_0_ref(const float * x, void * y, int64_t k) { quantize_blocks<block_q2_0, quantize_q2_0_block>(x, y, k, nullptr, QK2_0); }

// ---------------------------------------------------------------------------------------------
// Trait table

static const char * const REMOVED_Q4_0_X = "REMOVED, use Q4_0 with runtime repacking";
static const char * const REMOVED_IQ4_NL_X = "REMOVED, use IQ4_NL with runtime repacking";

// Indexed directly by the enum value, so the order of the rows is part of the contract, and
// retired numbers keep a placeholder row to hold later ones in position. A placeholder has zero
// sizes. A null converter means that this direction is not offered, and callers must test for it
// before calling.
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

// Returned for numbers outside the table, so ggml_get_type_traits never yields null. Its sizes are
// zero, so a caller must not divide by them unchecked.
static const struct ggml_type_traits invalid_traits = {"NONE", 0, 0, 0, false, nullptr, nullptr};

extern "C" const struct ggml_type_traits * ggml_get_type_traits(enum ggml_type type) {
    // The cast to int matters when the enum has an unsigned underlying type, since a negative
    // number would otherwise pass the first test.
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

extern "C" size_t quantize_rows(enum ggml_type type, const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * imatrix) {
    // Rows are packed one after another with this stride. n_per_row should be a multiple of the
    // block length, because the encoders handle whole blocks only.
    const size_t row_size = ggml_row_size(type, n_per_row);
    for (int64_t r = 0; r < nrows; r++) {
        const float * x = src + r * n_per_row;
        void * y = (char *) dst + r * row_size;
        // The same weights serve each row: imatrix holds one value per column, n_per_row in all,
        // and is not advanced with r. It may be null.
        const float * w = imatrix;
        switch (type) {
            case GGML_TYPE_Q4_0: quantize_blocks<block_q4_0, quantize_q4_0_block>(x, y, n_per_row, w, QK4_0); break;
            case GGML_TYPE_Q4_1: quantize_blocks<block_q4_1, quantize_q4_1_block>(x, y, n_per_row, w, QK4_1); break;
            case GGML_TYPE_Q5_0: quantize_blocks<block_q5_0, quantize_q5_0_block>(x, y, n_per_row, w, QK5_0); break;
            case GGML_TYPE_Q5_1: quantize_blocks<block_q5_1, quantize_q5_1_block>(x, y, n_per_row, w, QK5_1); break;
            case GGML_TYPE_Q8_0: quantize_blocks<block_q8_0, quantize_q8_0_block>(x, y, n_per_row, w, QK8_0); break;
            case GGML_TYPE_Q2_K: quantize_blocks<block_q2_K, quantize_q2_K_block>(x, y, n_per_row, w, QK_K); break;
            case GGML_TYPE_Q3_K: quantize_blocks<block_q3_K, quantize_q3_K_block>(x, y, n_per_row, w, QK_K); break;
            case GGML_TYPE_Q4_K: quantize_blocks<block_q4_K, quantize_q4_K_block>(x, y, n_per_row, w, QK_K); break;
            case GGML_TYPE_Q5_K: quantize_blocks<block_q5_K, quantize_q5_K_block>(x, y, n_per_row, w, QK_K); break;
            case GGML_TYPE_Q6_K: quantize_blocks<block_q6_K, quantize_q6_K_block>(x, y, n_per_row, w, QK_K); break;
            case GGML_TYPE_IQ4_NL: quantize_iq4_nl_row(x, y, n_per_row, w); break;
            case GGML_TYPE_IQ4_XS: quantize_iq4_xs_row(x, y, n_per_row, w); break;
            case GGML_TYPE_MXFP4: quantize_mxfp4_row(x, y, n_per_row, w); break;
            case GGML_TYPE_Q1_0: quantize_blocks<block_q1_0, quantize_q1_0_block>(x, y, n_per_row, w, QK1_0); break;
            case GGML_TYPE_Q2_0: quantize_blocks<block_q2_0, quantize_q2_0_block>(x, y, n_per_row, w, QK2_0); break;
            // Types without a weighted encoder use their reference converter and ignore the
            // weights, for example F16 and Q8_1. The pointer is not tested here;
            // ggml_quantize_chunk does that first, and a direct caller must do the same.
            default: type_traits[type].from_float_ref(x, y, n_per_row); break;
        }
    }
    return (size_t) nrows * row_size;
}

extern "C" size_t ggml_quantize_chunk(enum ggml_type type, const float * src, void * dst, int64_t start, int64_t nrows, int64_t n_per_row,
                                      const float * imatrix) {
    // The range check has to come first, since the checks below index the table with type. The
    // converter check also keeps out the placeholder rows, whose block length of zero would make
    // the later remainder undefined.
    GGML_ASSERT((int) type >= 0 && type < GGML_TYPE_COUNT);
    GGML_ASSERT(type_traits[type].from_float_ref != nullptr);
    GGML_ASSERT(!ggml_quantize_requires_imatrix(type) || imatrix != nullptr);
    // start counts elements, not rows or bytes, and must fall on a row boundary. Only then does it
    // correspond to a whole number of packed rows in the output.
    GGML_ASSERT(start % n_per_row == 0);
    GGML_ASSERT(start % type_traits[type].blck_size == 0);
    const int64_t start_row = start / n_per_row;
    const size_t row_size = ggml_row_size(type, n_per_row);
    // dst points to the start of the whole output, and the offset is worked out here. With 4096
    // elements per row, start = 8192 writes from packed row 2. Calls for separate row ranges write
    // to separate bytes, and the return value covers only the rows of this call.
    void * out = (char *) dst + start_row * row_size;
    return quantize_rows(type, src + start, out, nrows, n_per_row, imatrix);
}

extern "C" bool ggml_validate_row_data(enum ggml_type type, const void * data, size_t nbytes) {
    // Rejecting a zero size here covers the placeholder rows and protects the remainder and the
    // division below.
    if ((int) type < 0 || type >= GGML_TYPE_COUNT || type_traits[type].type_size == 0) {
        GGML_LOG_ERROR("%s: invalid type %d\n", __func__, (int) type);
        return false;
    }
    if (nbytes % type_traits[type].type_size != 0) {
        GGML_LOG_ERROR("%s: invalid size %zu for type %s\n", __func__, nbytes, type_traits[type].type_name);
        return false;
    }
    const size_t n = nbytes / type_traits[type].type_size;
    // A 16-bit float with all five exponent bits set is an infinity or a NaN, whatever its sign
    // and fraction.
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
        // Only the scale of each block is examined, since each bit pattern of the codes decodes to
        // a finite number. memcpy reads it from the byte stream without relying on alignment.
        for (size_t i = 0; i < n; i++) {
            uint16_t d;
            memcpy(&d, p + i * type_traits[type].type_size, 2);
            if (bad_f16(d)) {
                GGML_LOG_ERROR("%s: found inf or nan in block %zu\n", __func__, i);
                return false;
            }
        }
    }
    // Types without a branch above get the size check alone, so true does not mean that their
    // contents were examined. Empty data also passes.
    return true;
}
