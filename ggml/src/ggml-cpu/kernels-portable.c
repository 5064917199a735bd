// Portable kernels: plain C the compiler may vectorise for the baseline instruction set.
#include "kernels.h"

#include <math.h>
#include <string.h>

// Supplies plain C versions of the compute kernels and binds them into the table at the end: dot
// products of float, half and block-quantized weight rows against activations, format conversions,
// quantizers, matrix products, and softmax, attention and normalisation steps. The quantized
// products gather an integer sum per block or sub-block and apply the scales in float afterwards.
// The `_rows` forms overwrite `out`, while the multi-row pack products continue from what `out`
// already holds. Pack products need activations laid out first by the matching pack function,
// which also stores the value sums they use to remove offsets. No function keeps state between
// calls.
static float dot_f32(int64_t n, const float * x, const float * y) {
    float acc[8] = {0};
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        for (int j = 0; j < 8; ++j) acc[j] += x[i + j] * y[i + j];
    }
    float s = 0.0f;
    // The n % 8 leftover values are summed first and the eight lanes are added to them in order.
    // With n = 19, 16 values go through the lanes and 3 through this loop. Changing the order
    // changes the rounding of the result.
    for (; i < n; ++i) s += x[i] * y[i];
    for (int j = 0; j < 8; ++j) s += acc[j];
    return s;
}

// Uses the same lanes, tail and final order as dot_f32, widening each half just before its
// multiply.
static float dot_f16_f32(int64_t n, const uint16_t * x, const float * y) {
    float acc[8] = {0};
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        for (int j = 0; j < 8; ++j) acc[j] += ggml_kh_to_f32(x[i + j]) * y[i + j];
    }
    float s = 0.0f;
    for (; i < n; ++i) s += ggml_kh_to_f32(x[i]) * y[i];
    for (int j = 0; j < 8; ++j) s += acc[j];
    return s;
}

// Has a size of 18 bytes without padding, so indexing an array of it steps exactly like the byte
// stride of 18 that dot_pack uses for the same data. Byte j holds value j in its low nibble and
// value j + 16 in its high one.
typedef struct { uint16_t d; uint8_t qs[16]; } q4_0_block;

// Rows are whole blocks of 32 values: n / 32 rounds down, so values past the last full block would
// not be counted.
static float dot_q8_0_q8_0(int64_t n, const void * vx, const ggml_kq8_0_t * y) {
    const ggml_kq8_0_t * x = (const ggml_kq8_0_t *)vx;
    const int64_t nb = n / 32;
    float s = 0.0f;
    for (int64_t b = 0; b < nb; ++b) {
        // The sum cannot overflow: 32 products of at most 128 * 128 give 524288, which a float
        // also holds exactly.
        int32_t acc = 0;
        for (int j = 0; j < 32; ++j) acc += (int32_t)x[b].qs[j] * (int32_t)y[b].qs[j];
        s += (float)acc * ggml_kh_to_f32(x[b].d) * ggml_kh_to_f32(y[b].d);
    }
    return s;
}

static float dot_q4_0_q8_0(int64_t n, const void * vx, const ggml_kq8_0_t * y) {
    const q4_0_block * x = (const q4_0_block *)vx;
    const int64_t nb = n / 32;
    float s = 0.0f;
    for (int64_t b = 0; b < nb; ++b) {
        int32_t acc = 0;
        for (int j = 0; j < 16; ++j) {
            // Nibbles are stored with an offset of 8, giving -8..7. A first byte of 0x3A yields 10
            // - 8 = 2 for value 0 and 3 - 8 = -5 for value 16.
            acc += ((int32_t)(x[b].qs[j] & 0xF) - 8) * (int32_t)y[b].qs[j];
            acc += ((int32_t)(x[b].qs[j] >> 4) - 8) * (int32_t)y[b].qs[j + 16];
        }
        s += (float)acc * ggml_kh_to_f32(x[b].d) * ggml_kh_to_f32(y[b].d);
    }
    return s;
}

static void f16_to_f32(const uint16_t * x, float * y, int64_t n) {
    for (int64_t i = 0; i < n; ++i) y[i] = ggml_kh_to_f32(x[i]);
}

static void f32_to_f16(const float * x, uint16_t * y, int64_t n) {
    for (int64_t i = 0; i < n; ++i) y[i] = ggml_kf32_to_h(x[i]);
}

// BF16 is the upper half of an F32.
static void bf16_to_f32(const uint16_t * x, float * y, int64_t n) {
    for (int64_t i = 0; i < n; ++i) {
        const uint32_t u = (uint32_t)x[i] << 16;
        // Copying the bits avoids reading an integer through a float pointer. For example 0x3F80
        // becomes 0x3F800000, which is 1.0.
        memcpy(y + i, &u, sizeof(u));
    }
}

// Scales each block by its own largest magnitude, so finite values use codes -127..127 and -128 is
// not produced. With a largest magnitude of 254, d is 2 and id is 0.5, so 5 becomes 2.5 and rounds
// away from zero to 3, and -5 becomes -3.
static void quantize_q8_0(const float * x, ggml_kq8_0_t * y, int64_t n) {
    for (int64_t b = 0; b < n / 32; ++b) {
        const float * v = x + b * 32;
        float amax = 0.0f;
        for (int j = 0; j < 32; ++j) amax = fmaxf(amax, fabsf(v[j]));
        const float d = amax / 127.0f;
        // A block of zeros has d = 0. Using 0 as the inverse keeps its codes at 0, where 1 / 0
        // would turn them into infinity times zero.
        const float id = d != 0.0f ? 1.0f / d : 0.0f;
        // The stored scale is rounded to a half, while the codes are computed from the unrounded
        // F32 scale.
        y[b].d = ggml_kf32_to_h(d);
        for (int j = 0; j < 32; ++j) y[b].qs[j] = (int8_t)roundf(v[j] * id);
    }
}

// Output (i, j) is row i of A times row j of B, so both operands are read along contiguous rows of
// k values. Outputs for one j lie next to each other in C. The strides count floats, and C is
// overwritten.
static void gemm_f32(int64_t m, int64_t n, int64_t k, const float * A, int64_t lda,
                     const float * B, int64_t ldb, float * C, int64_t ldc) {
    for (int64_t j = 0; j < n; ++j) {
        for (int64_t i = 0; i < m; ++i) {
            C[j * ldc + i] = dot_f32(k, A + i * lda, B + j * ldb);
        }
    }
}

// A tile is 8 rows of A by 4 columns. The packed layout depends on these sizes, which is why
// port_packed_gemm carries them beside the two tile functions.
#define PORT_PK_MR 8
#define PORT_PK_NR 4
// Advances one tile of C by kc steps of k. `ap` holds 8 values per step and `bp` holds 4, and both
// are read at full width even when rows or cols is smaller, so edge panels need readable padding.
// Only rows x cols outputs are written back.
static void packed_tile(int64_t kc, const float * ap, const float * bp, float * c, int64_t ldc, int rows, int cols, int first) {
    float acc[PORT_PK_NR][PORT_PK_MR];
    for (int j = 0; j < PORT_PK_NR; ++j) {
        // Lanes outside the tile start at zero instead of being loaded, so C is not read past its
        // edge. With `first` set, C is not read at all and may be uninitialised.
        for (int r = 0; r < PORT_PK_MR; ++r) acc[j][r] = first || j >= cols || r >= rows ? 0.0f : c[j * ldc + r];
    }
    for (int64_t p = 0; p < kc; ++p) {
        for (int j = 0; j < PORT_PK_NR; ++j) {
            const float b = bp[p * PORT_PK_NR + j];
            // Each output is one chain of fused steps in the order of k. A product cut along k
            // into several calls, with `first` set on the first call only, therefore rounds like a
            // single uncut call.
            for (int r = 0; r < PORT_PK_MR; ++r) acc[j][r] = fmaf(ap[p * PORT_PK_MR + r], b, acc[j][r]);
        }
    }
    for (int j = 0; j < cols; ++j) {
        for (int r = 0; r < rows; ++r) c[j * ldc + r] = acc[j][r];
    }
}
// Does the work of packed_tile with A read in place. Each of the ng pointers starts a window of kw
// steps, and row r reads the window shifted by r floats, so the depth covered is ng * kw. All 8
// rows are always computed and written, and only the columns may be partial.
static void window_tile(int64_t ng, int kw, const float * const * aw, const float * bp, float * c, int64_t ldc, int cols, int first) {
    float acc[PORT_PK_NR][PORT_PK_MR];
    for (int j = 0; j < PORT_PK_NR; ++j) {
        for (int r = 0; r < PORT_PK_MR; ++r) acc[j][r] = first || j >= cols ? 0.0f : c[j * ldc + r];
    }
    for (int64_t g = 0; g < ng; ++g) {
        for (int x = 0; x < kw; ++x, bp += PORT_PK_NR) {
            for (int j = 0; j < PORT_PK_NR; ++j) {
                // Neighbouring rows overlap: row 2 at step 1 and row 0 at step 3 read the same
                // float. Each window therefore needs kw + 7 readable floats, for instance 10 when
                // kw is 3.
                for (int r = 0; r < PORT_PK_MR; ++r) acc[j][r] = fmaf(aw[g][x + r], bp[j], acc[j][r]);
            }
        }
    }
    for (int j = 0; j < cols; ++j) {
        for (int r = 0; r < PORT_PK_MR; ++r) c[j * ldc + r] = acc[j][r];
    }
}
static const struct ggml_cpu_packed_gemm port_packed_gemm = {PORT_PK_MR, PORT_PK_NR, packed_tile, window_tile};

// First half of a softmax: writes the exponentials and returns their sum, leaving the division by
// it to the caller. With `max` as the true maximum, no exponent is above 0 and nothing overflows.
// For x = {1, 3} and max = 3 it writes about 0.135 and 1 and returns about 1.135. The sum is kept
// in double so that many small terms are not lost.
static double exp_sum(int64_t n, const float * x, float * y, float max) {
    double s = 0.0;
    for (int64_t i = 0; i < n; ++i) {
        const float e = expf(x[i] - max);
        y[i] = e;
        s += e;
    }
    return s;
}

// Returns minus infinity for n = 0. A NaN compares false and so leaves the running maximum as it
// was.
static float max_f32(int64_t n, const float * x) {
    float m = -INFINITY;
    for (int64_t i = 0; i < n; ++i) m = x[i] > m ? x[i] : m;
    return m;
}

static void scale_f32(int64_t n, float * y, float s) {
    for (int64_t i = 0; i < n; ++i) y[i] *= s;
}

static void axpy_f32(int64_t n, float * y, float a, const float * x) {
    for (int64_t i = 0; i < n; ++i) y[i] += a * x[i];
}

static void axpy_f16(int64_t n, float * y, float a, const uint16_t * x) {
    for (int64_t i = 0; i < n; ++i) y[i] += a * ggml_kh_to_f32(x[i]);
}

// Adds to `*sum` and `*sumsq` instead of setting them, so the caller must initialise both and can
// accumulate over several pieces.
static void sum_sq(int64_t n, const float * x, double * sum, double * sumsq) {
    double s = 0.0, q = 0.0;
    // The cast makes the square a double product, so large floats do not overflow and small ones
    // keep their digits.
    for (int64_t i = 0; i < n; ++i) { s += x[i]; q += (double)x[i] * x[i]; }
    *sum += s;
    *sumsq += q;
}

static void norm_apply(int64_t n, const float * x, float * y, float mean, float scale) {
    for (int64_t i = 0; i < n; ++i) y[i] = (x[i] - mean) * scale;
}

static void dot_f16_f32_rows(int64_t n, const uint16_t * x, const float * const * y, int nr, float * out) {
    for (int r = 0; r < nr; ++r) out[r] = dot_f16_f32(n, x, y[r]);
}

// Here `xstride` counts 16-bit values, unlike the byte strides of the pack products. The first
// four outputs belong to the first row of x and the next four to the second.
static void dot_f16_f32_2x4(int64_t n, const uint16_t * x, int64_t xstride, const float * const * y, float * out) {
    dot_f16_f32_rows(n, x, y, 4, out);
    dot_f16_f32_rows(n, x + xstride, y, 4, out + 4);
}

static void dot_q8_0_q8_0_rows(int64_t n, const void * x, const ggml_kq8_0_t * const * y, int nr, float * out) {
    for (int r = 0; r < nr; ++r) out[r] = dot_q8_0_q8_0(n, x, y[r]);
}

static void dot_q4_0_q8_0_rows(int64_t n, const void * x, const ggml_kq8_0_t * const * y, int nr, float * out) {
    for (int r = 0; r < nr; ++r) out[r] = dot_q4_0_q8_0(n, x, y[r]);
}

// Q5_0 block: F16 scale, bit j of the 32-bit word qh the fifth bit of value j, nibbles as Q4_0
static void dot_q5_0_q8_0_rows(int64_t n, const void * vx, const ggml_kq8_0_t * const * y, int nr, float * out) {
    const uint8_t * x = (const uint8_t *)vx;
    for (int r = 0; r < nr; ++r) {
        float s = 0.0f;
        for (int64_t b = 0; b < n / 32; ++b) {
            // A block takes 22 bytes: 2 for the scale, 4 for the fifth bits and 16 for the
            // nibbles.
            const uint8_t * blk = x + (size_t)b * 22;
            uint16_t d;
            uint32_t qh;
            memcpy(&d, blk, 2);
            memcpy(&qh, blk + 2, 4);
            int32_t acc = 0;
            for (int j = 0; j < 16; ++j) {
                // The fifth bit is worth 16 and the offset is 16, so values range over -16..15. A
                // nibble of 5 gives 21 - 16 = 5 with the bit set and 5 - 16 = -11 with it clear.
                // The cast comes before the subtraction to keep it signed.
                const int32_t lo = (int32_t)((blk[6 + j] & 0xF) | ((qh >> j) & 1) << 4) - 16;
                const int32_t hi = (int32_t)((blk[6 + j] >> 4) | ((qh >> (j + 16)) & 1) << 4) - 16;
                acc += lo * (int32_t)y[r][b].qs[j] + hi * (int32_t)y[r][b].qs[j + 16];
            }
            s += (float)acc * ggml_kh_to_f32(d) * ggml_kh_to_f32(y[r][b].d);
        }
        out[r] = s;
    }
}

// Interleaves rows by block: block b of every row is stored together, with row r at (b *
// GGML_KQ8_PACK_ROWS + r) * 32. A product can then read the pack straight through while it updates
// all rows. Scales are widened to F32 here once, so the products need not convert them again.
void ggml_kernels_pack_q8_0(const ggml_kq8_0_t * const * y, int nr, int64_t nb, ggml_kq8_0_pack_t * p) {
    for (int64_t b = 0; b < nb; ++b) {
        for (int r = 0; r < GGML_KQ8_PACK_ROWS; ++r) {
            int8_t * q = p->qs + (b * GGML_KQ8_PACK_ROWS + r) * 32;
            float d = 0.0f;
            int32_t s = 0;
            // Rows past nr are filled with zero values, a zero scale and a zero sum. The products
            // have no row count and always process the full width, so these slots must hold
            // defined data.
            if (r < nr) {
                memcpy(q, y[r][b].qs, 32);
                d = ggml_kh_to_f32(y[r][b].d);
                // The value sum lets a product use unsigned weight codes and correct for their
                // offset afterwards, as the Q4 products do.
                for (int j = 0; j < 32; ++j) s += q[j];
            } else {
                memset(q, 0, 32);
            }
            p->d[b * GGML_KQ8_PACK_ROWS + r] = d;
            p->s[b * GGML_KQ8_PACK_ROWS + r] = s;
        }
    }
}

// Fills the same struct in a different layout: one row alone, with block b at b * 32 and one scale
// and one sum per block. Such a pack suits dot_q4_0_pack1, while the multi-row products would read
// it wrongly.
void ggml_kernels_pack_q8_0_row(const ggml_kq8_0_t * y, int64_t nb, ggml_kq8_0_pack_t * p) {
    for (int64_t b = 0; b < nb; ++b) {
        memcpy(p->qs + b * 32, y[b].qs, 32);
        int32_t s = 0;
        for (int j = 0; j < 32; ++j) s += y[b].qs[j];
        p->d[b] = ggml_kh_to_f32(y[b].d);
        p->s[b] = s;
    }
}

// Expects a pack made by ggml_kernels_pack_q8_0_row. Nibbles are multiplied unsigned and the
// offset is removed once per block through the stored sum.
static float dot_q4_0_pack1(int64_t n, const void * vx, const ggml_kq8_0_pack_t * y) {
    const q4_0_block * x = (const q4_0_block *)vx;
    float acc = 0.0f;
    for (int64_t b = 0; b < n / 32; ++b) {
        const int8_t * q = y->qs + b * 32;
        int32_t s = 0;
        for (int j = 0; j < 16; ++j) s += (x[b].qs[j] & 0xF) * q[j] + (x[b].qs[j] >> 4) * q[j + 16];
        // Uses sum((q - 8) * y) = sum(q * y) - 8 * sum(y). A single pair q = 10, y = 5 gives 50 -
        // 40 = 10, the same as 2 * 5. The two scales are multiplied together first, which can
        // round differently from dot_q4_0_q8_0.
        acc += (float)(s - 8 * y->s[b]) * (ggml_kh_to_f32(x[b].d) * y->d[b]);
    }
    return acc;
}

// Reference of the packed products: integer block sums, then one float chain per output.
static void dot_pack(int64_t n, const uint8_t * x, size_t xstride, int nw, bool q4, const ggml_kq8_0_pack_t * y, float * out) {
    const size_t bs = q4 ? 18 : 34;
    for (int w = 0; w < nw; ++w) {
        const uint8_t * xr = x + (size_t)w * xstride;
        float acc[GGML_KQ8_PACK_ROWS];
        // The chains start from the current contents of `out`, so the caller must clear it for a
        // fresh product. This also lets a long row be processed in several calls. Weight row w
        // owns the GGML_KQ8_PACK_ROWS outputs starting at w * GGML_KQ8_PACK_ROWS.
        memcpy(acc, out + w * GGML_KQ8_PACK_ROWS, sizeof(acc));
        for (int64_t b = 0; b < n / 32; ++b) {
            const uint8_t * blk = xr + (size_t)b * bs;
            uint16_t h;
            memcpy(&h, blk, 2);
            const float dx = ggml_kh_to_f32(h);
            // The weight block is decoded to signed values once and reused for all packed rows, so
            // both formats share the loop below.
            int8_t qx[32];
            if (q4) {
                for (int j = 0; j < 16; ++j) {
                    qx[j] = (int8_t)((blk[2 + j] & 0xF) - 8);
                    qx[j + 16] = (int8_t)((blk[2 + j] >> 4) - 8);
                }
            } else {
                memcpy(qx, blk + 2, 32);
            }
            for (int r = 0; r < GGML_KQ8_PACK_ROWS; ++r) {
                const int8_t * q = y->qs + (b * GGML_KQ8_PACK_ROWS + r) * 32;
                int32_t s = 0;
                for (int j = 0; j < 32; ++j) s += (int32_t)qx[j] * q[j];
                acc[r] += (float)s * (dx * y->d[b * GGML_KQ8_PACK_ROWS + r]);
            }
        }
        for (int r = 0; r < GGML_KQ8_PACK_ROWS; ++r) out[w * GGML_KQ8_PACK_ROWS + r] = acc[r];
    }
}

static void dot_q8_0_pack(int64_t n, const void * x, size_t xstride, int nw, const ggml_kq8_0_pack_t * y, float * out) {
    dot_pack(n, (const uint8_t *)x, xstride, nw, false, y, out);
}

static void dot_q4_0_pack(int64_t n, const void * x, size_t xstride, int nw, const ggml_kq8_0_pack_t * y, float * out) {
    dot_pack(n, (const uint8_t *)x, xstride, nw, true, y, out);
}

// Q4_1: x = d * q + m with q unsigned, so x . y = d * sum(q * y) + m * sum(y)
static void dot_q4_1_pack(int64_t n, const void * x, size_t xstride, int nw, const ggml_kq8_0_pack_t * y, float * out) {
    for (int w = 0; w < nw; ++w) {
        const uint8_t * xr = (const uint8_t *)x + (size_t)w * xstride;
        float acc[GGML_KQ8_PACK_ROWS];
        memcpy(acc, out + w * GGML_KQ8_PACK_ROWS, sizeof(acc));
        for (int64_t b = 0; b < n / 32; ++b) {
            // A block takes 20 bytes: scale and minimum as halves, then 16 bytes of nibbles.
            const uint8_t * blk = xr + (size_t)b * 20;
            uint16_t h[2];
            memcpy(h, blk, 4);
            const float dx = ggml_kh_to_f32(h[0]), mx = ggml_kh_to_f32(h[1]);
            for (int r = 0; r < GGML_KQ8_PACK_ROWS; ++r) {
                const int8_t * q = y->qs + (b * GGML_KQ8_PACK_ROWS + r) * 32;
                int32_t s = 0;
                for (int j = 0; j < 16; ++j) s += (blk[4 + j] & 0xF) * q[j] + (blk[4 + j] >> 4) * q[j + 16];
                const float dy = y->d[b * GGML_KQ8_PACK_ROWS + r];
                // The stored sum replaces a second pass over the activations. With d = 0.5, m = -1
                // and q = 6 the weight is 2; against y = 3 with scale 1 this gives 0.5 * 18 - 1 *
                // 3 = 6, which is 2 * 3.
                acc[r] += (float)s * (dx * dy) + mx * (dy * (float)y->s[b * GGML_KQ8_PACK_ROWS + r]);
            }
        }
        for (int r = 0; r < GGML_KQ8_PACK_ROWS; ++r) out[w * GGML_KQ8_PACK_ROWS + r] = acc[r];
    }
}

// Holds 256 values in 144 bytes as eight sub-blocks of 32, each with a six-bit scale and a six-bit
// minimum packed into `scales`.
typedef struct { uint16_t d, dmin; uint8_t scales[12]; uint8_t qs[128]; } q4_K_block;
// Holds 256 values in 210 bytes. The low four bits are in `ql`, the high two in `qh`, and each run
// of 16 values has a signed scale.
typedef struct { uint8_t ql[128]; uint8_t qh[64]; int8_t scales[16]; uint16_t d; } q6_K_block;

// Unpacks eight six-bit scales and eight six-bit minimums from 12 bytes. The first four of each
// sit in the low six bits of bytes 0..3 and 4..7. The last four take their low nibbles from bytes
// 8..11 and their upper two bits from the spare top bits of bytes 0..7.
void ggml_kernels_q4_K_scales(const uint8_t * sc, uint8_t * scale, uint8_t * mn) {
    for (int s = 0; s < 8; ++s) {
        if (s < 4) {
            scale[s] = sc[s] & 63;
            mn[s] = sc[s + 4] & 63;
        } else {
            // For s = 5 with sc[9] = 0x2B and sc[1] = 0xC1, the scale is 11 | 3 << 4 = 59. The
            // high nibble of sc[9], 2, goes to the minimum, whose upper bits come from sc[5].
            scale[s] = (uint8_t)((sc[s + 4] & 0xF) | ((sc[s - 4] >> 6) << 4));
            mn[s] = (uint8_t)((sc[s + 4] >> 4) | ((sc[s] >> 6) << 4));
        }
    }
}

// Quantizes as quantize_q8_0 does, but with one scale per 256 values, kept as F32, and with group
// sums added for the formats that have minimums.
void ggml_kernels_quantize_q8_K(const float * x, ggml_kq8_K_t * y, int64_t n) {
    for (int64_t b = 0; b < n / 256; ++b) {
        const float * v = x + b * 256;
        float amax = 0.0f;
        for (int j = 0; j < 256; ++j) amax = fmaxf(amax, fabsf(v[j]));
        const float d = amax / 127.0f;
        const float id = d != 0.0f ? 1.0f / d : 0.0f;
        y[b].d = d;
        for (int j = 0; j < 256; ++j) y[b].qs[j] = (int8_t)roundf(v[j] * id);
        // Each group sum covers 16 codes of at most 127 in magnitude, so it stays within 2032 and
        // fits 16 bits. The sums must be rebuilt whenever the codes change, because the products
        // trust them for the minimum term.
        for (int g = 0; g < 16; ++g) {
            int s = 0;
            for (int j = 0; j < 16; ++j) s += y[b].qs[g * 16 + j];
            y[b].bsums[g] = (int16_t)s;
        }
    }
}

// A weight is d * scale * q - dmin * mn, so a block needs two integer sums: the scaled code
// products, and the minimums times the activation sums.
static float dot_q4_K_q8_K(int64_t n, const q4_K_block * x, const ggml_kq8_K_t * y) {
    float s = 0.0f;
    for (int64_t b = 0; b < n / 256; ++b) {
        uint8_t sc[8], mn[8];
        ggml_kernels_q4_K_scales(x[b].scales, sc, mn);
        int32_t sum = 0, msum = 0;
        // Each run of 32 bytes holds 64 values: the low nibbles are the first 32 and the high
        // nibbles the next 32. They belong to sub-blocks 2c and 2c + 1, so each half gets its own
        // scale.
        for (int c = 0; c < 4; ++c) {
            int32_t lo = 0, hi = 0;
            for (int l = 0; l < 32; ++l) {
                lo += (x[b].qs[32 * c + l] & 0xF) * y[b].qs[64 * c + l];
                hi += (x[b].qs[32 * c + l] >> 4) * y[b].qs[64 * c + 32 + l];
            }
            // With activation codes within 127 the block total is at most 8 * 63 * 32 * 15 * 127 =
            // 30723840. That fits 32 bits, though the later conversion to float may round it.
            sum += lo * sc[2 * c] + hi * sc[2 * c + 1];
        }
        // A sub-block spans 32 values and therefore two group sums: t = 3 uses sums 6 and 7, which
        // cover values 96..127.
        for (int t = 0; t < 8; ++t) msum += mn[t] * (y[b].bsums[2 * t] + y[b].bsums[2 * t + 1]);
        s += y[b].d * (ggml_kh_to_f32(x[b].d) * (float)sum - ggml_kh_to_f32(x[b].dmin) * (float)msum);
    }
    return s;
}

// Adds 32 bytes of fifth bits to the Q4_K layout. Byte l of `qh` serves the eight values whose
// index modulo 32 is l.
typedef struct { uint16_t d, dmin; uint8_t scales[12]; uint8_t qh[32]; uint8_t qs[128]; } q5_K_block;

static float dot_q5_K_q8_K(int64_t n, const q5_K_block * x, const ggml_kq8_K_t * y) {
    float s = 0.0f;
    for (int64_t b = 0; b < n / 256; ++b) {
        uint8_t sc[8], mn[8];
        ggml_kernels_q4_K_scales(x[b].scales, sc, mn);
        int32_t sum = 0, msum = 0;
        for (int c = 0; c < 4; ++c) {
            int32_t lo = 0, hi = 0;
            for (int l = 0; l < 32; ++l) {
                // Run c uses bits 2c and 2c + 1 of the byte. For c = 1 and l = 0, bit 2 belongs to
                // value 64 and bit 3 to value 96. Codes are unsigned, 0..31, and the minimum term
                // supplies the offset.
                const int ql = (x[b].qs[32 * c + l] & 0xF) | (((x[b].qh[l] >> (2 * c)) & 1) << 4);
                const int qhv = (x[b].qs[32 * c + l] >> 4) | (((x[b].qh[l] >> (2 * c + 1)) & 1) << 4);
                lo += ql * y[b].qs[64 * c + l];
                hi += qhv * y[b].qs[64 * c + 32 + l];
            }
            sum += lo * sc[2 * c] + hi * sc[2 * c + 1];
        }
        for (int t = 0; t < 8; ++t) msum += mn[t] * (y[b].bsums[2 * t] + y[b].bsums[2 * t + 1]);
        s += y[b].d * (ggml_kh_to_f32(x[b].d) * (float)sum - ggml_kh_to_f32(x[b].dmin) * (float)msum);
    }
    return s;
}

static void dot_q5_K_q8_K_rows(int64_t n, const void * x, const ggml_kq8_K_t * const * y, int nr, float * out) {
    for (int r = 0; r < nr; ++r) out[r] = dot_q5_K_q8_K(n, (const q5_K_block *)x, y[r]);
}

static float dot_q6_K_q8_K(int64_t n, const q6_K_block * x, const ggml_kq8_K_t * y) {
    float s = 0.0f;
    for (int64_t b = 0; b < n / 256; ++b) {
        int32_t sum = 0;
        for (int e = 0; e < 256; ++e) {
            // Splits the index into half h, group g of 32 values and place l. Value 170 gives h =
            // 1, g = 1, l = 10: the low nibble of ql[106] and bits 2..3 of qh[42].
            const int h = e / 128, r = e % 128, g = r / 32, l = r % 32;
            // Groups 0 and 2 share the first 32 bytes of a half as low and high nibbles, and
            // groups 1 and 3 share the next 32.
            const uint8_t byte = x[b].ql[64 * h + l + 32 * (g & 1)];
            const int low4 = g < 2 ? byte & 0xF : byte >> 4;
            const int high2 = (x[b].qh[32 * h + l] >> (2 * g)) & 3;
            const int q = (low4 | (high2 << 4)) - 32;
            // The scale index works out to e / 16, so value 170 uses scale 8 + 0 + 2 = 10.
            sum += x[b].scales[8 * h + l / 16 + 2 * g] * q * y[b].qs[e];
        }
        s += y[b].d * ggml_kh_to_f32(x[b].d) * (float)sum;
    }
    return s;
}

static void dot_q4_K_q8_K_rows(int64_t n, const void * x, const ggml_kq8_K_t * const * y, int nr, float * out) {
    for (int r = 0; r < nr; ++r) out[r] = dot_q4_K_q8_K(n, (const q4_K_block *)x, y[r]);
}

static void dot_q6_K_q8_K_rows(int64_t n, const void * x, const ggml_kq8_K_t * const * y, int nr, float * out) {
    for (int r = 0; r < nr; ++r) out[r] = dot_q6_K_q8_K(n, (const q6_K_block *)x, y[r]);
}

// Q5_1 block: F16 d and m, the fifth bits as Q5_0, nibbles as Q4_0; x = d * q + m, so
// x . y = d * sum(q * y) + m * sum(y) per block
static void dot_q5_1_q8_0_rows(int64_t n, const void * vx, const ggml_kq8_0_t * const * y, int nr, float * out) {
    const uint8_t * x = (const uint8_t *)vx;
    for (int r = 0; r < nr; ++r) {
        float s = 0.0f;
        for (int64_t b = 0; b < n / 32; ++b) {
            // A block takes 24 bytes: two halves, the 32-bit word of fifth bits and 16 bytes of
            // nibbles.
            const uint8_t * blk = x + (size_t)b * 24;
            uint16_t h[2];
            uint32_t qh;
            memcpy(h, blk, 4);
            memcpy(&qh, blk + 4, 4);
            int32_t acc = 0, ys = 0;
            for (int j = 0; j < 16; ++j) {
                const int32_t lo = (int32_t)((blk[8 + j] & 0xF) | ((qh >> j) & 1) << 4);
                const int32_t hi = (int32_t)((blk[8 + j] >> 4) | ((qh >> (j + 16)) & 1) << 4);
                acc += lo * (int32_t)y[r][b].qs[j] + hi * (int32_t)y[r][b].qs[j + 16];
                // The activation blocks are not packed here and no stored sum is used, so the sum
                // for the minimum term is gathered in the same loop. It is gathered again for each
                // weight row.
                ys += (int32_t)y[r][b].qs[j] + (int32_t)y[r][b].qs[j + 16];
            }
            const float dy = ggml_kh_to_f32(y[r][b].d);
            s += (float)acc * (ggml_kh_to_f32(h[0]) * dy) + ggml_kh_to_f32(h[1]) * (dy * (float)ys);
        }
        out[r] = s;
    }
}

// Q2_K block (scales, qs[64], d, dmin): value e is (qs[32 (e / 128) + e % 32] >> 2 ((e % 128) / 32)) & 3,
// sub-block e / 16 has scale byte s: d * (s & 15) * q - dmin * (s >> 4)
static void dot_q2_K_q8_K_rows(int64_t n, const void * vx, const ggml_kq8_K_t * const * y, int nr, float * out) {
    const uint8_t * x = (const uint8_t *)vx;
    for (int r = 0; r < nr; ++r) {
        float s = 0.0f;
        for (int64_t b = 0; b < n / 256; ++b) {
            // A block takes 84 bytes: 16 scale bytes, 64 bytes of two-bit codes and the two halves
            // at offset 80.
            const uint8_t * blk = x + (size_t)b * 84;
            const ggml_kq8_K_t * yb = y[r] + b;
            uint16_t h[2];
            memcpy(h, blk + 80, 4);
            int32_t sum = 0, msum = 0;
            for (int sb = 0; sb < 16; ++sb) {
                int32_t is = 0;
                for (int l = 0; l < 16; ++l) {
                    // Each code byte holds four values that lie 32 apart. Value 200 is in byte 16
                    // + 32 + 8 = 56 at shift 4.
                    const int e = 16 * sb + l;
                    is += ((blk[16 + 32 * (e / 128) + e % 32] >> (2 * ((e % 128) / 32))) & 3) * yb->qs[e];
                }
                sum += (blk[sb] & 0xF) * is;
                // Sub-blocks have 16 values here, so each one matches exactly one group sum and no
                // pairing is needed.
                msum += (blk[sb] >> 4) * yb->bsums[sb];
            }
            s += yb->d * (ggml_kh_to_f32(h[0]) * (float)sum - ggml_kh_to_f32(h[1]) * (float)msum);
        }
        out[r] = s;
    }
}

// Q3_K block (hmask[32], qs[64], scales[12], d): low two bits as Q2_K, value minus 4 where bit
// 4 (e / 128) + (e % 128) / 32 of hmask[e % 32] is clear; 16 signed six-bit scales (minus 32)
void ggml_kernels_q3_K_scales(const uint8_t * packed, int8_t * sc) {
    for (int t = 0; t < 16; ++t) {
        // Scale 9 takes its low bits from the high nibble of byte 1 and its upper two from bits
        // 4..5 of byte 9. Subtracting 32 gives a range of -32..31.
        const int low4 = t < 8 ? packed[t] & 0xF : packed[t - 8] >> 4;
        const int high2 = (packed[8 + t % 4] >> (2 * (t / 4))) & 3;
        sc[t] = (int8_t)((low4 | high2 << 4) - 32);
    }
}

static void dot_q3_K_q8_K_rows(int64_t n, const void * vx, const ggml_kq8_K_t * const * y, int nr, float * out) {
    const uint8_t * x = (const uint8_t *)vx;
    for (int r = 0; r < nr; ++r) {
        float s = 0.0f;
        for (int64_t b = 0; b < n / 256; ++b) {
            // A block takes 110 bytes: the mask first, the codes at 32, the scales at 96 and the
            // half scale at 108.
            const uint8_t * blk = x + (size_t)b * 110;
            const ggml_kq8_K_t * yb = y[r] + b;
            int8_t sc[16];
            ggml_kernels_q3_K_scales(blk + 96, sc);
            uint16_t d;
            memcpy(&d, blk + 108, 2);
            int32_t sum = 0;
            for (int sb = 0; sb < 16; ++sb) {
                int32_t is = 0;
                for (int l = 0; l < 16; ++l) {
                    const int e = 16 * sb + l, sh = (e % 128) / 32;
                    // Value 200 has sh = 2, so its low bits are bits 4..5 of byte 72 and its mask
                    // bit is bit 6 of byte 8. Low bits of 3 mean 3 when the mask bit is set and -1
                    // when it is clear, for a total range of -4..3.
                    const int low2 = (blk[32 + 32 * (e / 128) + e % 32] >> (2 * sh)) & 3;
                    const int hbit = (blk[e % 32] >> (4 * (e / 128) + sh)) & 1;
                    is += (low2 - (hbit ? 0 : 4)) * yb->qs[e];
                }
                sum += sc[sb] * is;
            }
            s += yb->d * ggml_kh_to_f32(d) * (float)sum;
        }
        out[r] = s;
    }
}

// IQ4_XS block (d, scales_h, scales_l[4], qs[128]): sub-block j of 32 values has the scale
// (scales_l nibble j | two bits j of scales_h << 4) - 32, nibbles into the IQ4_NL table as IQ4_NL blocks
static void dot_iq4_xs_q8_K_rows(int64_t n, const void * vx, const ggml_kq8_K_t * const * y, int nr, float * out) {
    const uint8_t * x = (const uint8_t *)vx;
    for (int r = 0; r < nr; ++r) {
        float s = 0.0f;
        for (int64_t b = 0; b < n / 256; ++b) {
            // A block takes 136 bytes: two halfwords, 4 bytes of scale nibbles and 128 bytes of
            // codes.
            const uint8_t * blk = x + (size_t)b * 136;
            const ggml_kq8_K_t * yb = y[r] + b;
            uint16_t d, sh;
            memcpy(&d, blk, 2);
            memcpy(&sh, blk + 2, 2);
            int32_t sum = 0;
            for (int j = 0; j < 8; ++j) {
                // For j = 5 this reads the high nibble of byte 6 and bits 10..11 of `sh`. A nibble
                // of 9 with upper bits 2 gives 41 - 32 = 9.
                const int ls = (((blk[4 + j / 2] >> (4 * (j % 2))) & 0xF) | ((sh >> (2 * j)) & 3) << 4) - 32;
                const uint8_t * qs = blk + 8 + 16 * j;
                int32_t is = 0;
                // Nibbles are split every 16 bytes: the low ones give the first 16 values of the
                // sub-block and the high ones the next 16, whereas Q4_K splits every 32 bytes.
                for (int l = 0; l < 16; ++l) {
                    is += ggml_kernels_iq4nl_values[qs[l] & 0xF] * yb->qs[32 * j + l];
                    is += ggml_kernels_iq4nl_values[qs[l] >> 4] * yb->qs[32 * j + l + 16];
                }
                sum += ls * is;
            }
            s += yb->d * ggml_kh_to_f32(d) * (float)sum;
        }
        out[r] = s;
    }
}

const int8_t ggml_kernels_iq4nl_values[16] = {-127, -104, -83, -65, -49, -35, -22, -10, 1, 13, 25, 38, 53, 69, 89, 113};
// The entries are twice the E2M1 values, so halves become integers and block sums stay exact.
// Scales used with this table must be halved to make up for it.
const int8_t ggml_kernels_mxfp4_values[16] = {0, 1, 2, 3, 4, 6, 8, 12, 0, -1, -2, -3, -4, -6, -8, -12};

// Shared by formats whose nibbles index a table of 16 signed values. The flag `e8m0` selects a
// one-byte scale with the codes at offset 1, otherwise a half with the codes at offset 2; `stride`
// has to agree with that choice.
static float dot_table_q8_0(int64_t n, const uint8_t * x, size_t stride, bool e8m0, const int8_t * tab, const ggml_kq8_0_t * y) {
    float s = 0.0f;
    for (int64_t b = 0; b < n / 32; ++b) {
        const uint8_t * blk = x + (size_t)b * stride;
        float d;
        const uint8_t * qs;
        if (e8m0) {
            d = ggml_kernels_e8m0_half(blk[0]);
            qs = blk + 1;
        } else {
            uint16_t h;
            memcpy(&h, blk, 2);
            d = ggml_kh_to_f32(h);
            qs = blk + 2;
        }
        int32_t acc = 0;
        for (int j = 0; j < 16; ++j) {
            acc += tab[qs[j] & 0xF] * y[b].qs[j];
            acc += tab[qs[j] >> 4] * y[b].qs[j + 16];
        }
        s += (float)acc * d * ggml_kh_to_f32(y[b].d);
    }
    return s;
}

static void dot_iq4_nl_q8_0_rows(int64_t n, const void * x, const ggml_kq8_0_t * const * y, int nr, float * out) {
    for (int r = 0; r < nr; ++r) out[r] = dot_table_q8_0(n, (const uint8_t *)x, 18, false, ggml_kernels_iq4nl_values, y[r]);
}

static void dot_mxfp4_q8_0_rows(int64_t n, const void * x, const ggml_kq8_0_t * const * y, int nr, float * out) {
    for (int r = 0; r < nr; ++r) out[r] = dot_table_q8_0(n, (const uint8_t *)x, 17, true, ggml_kernels_mxfp4_values, y[r]);
}

// Half a UE4M3 scale: 2^(e - 7) (1 + m / 8) / 2, subnormal m 2^-10 (e = 0), with 0x7F as zero.
#define NVFP4_HALF(b) ((b) == 0x7F ? 0.0f : (((b) >> 3) & 15) == 0 ? (float)((b) & 7) * (1.0f / 1024.0f) \
                       : (float)(8 + ((b) & 7)) * (float)(1u << (((b) >> 3) & 15)) * (1.0f / 2048.0f))
// These macros expand to constant expressions, so the table below is filled at compile time. The
// argument is evaluated several times and should have no side effects.
#define NVFP4_HALF4(b) NVFP4_HALF(b), NVFP4_HALF((b) + 1), NVFP4_HALF((b) + 2), NVFP4_HALF((b) + 3)
#define NVFP4_HALF16(b) NVFP4_HALF4(b), NVFP4_HALF4((b) + 4), NVFP4_HALF4((b) + 8), NVFP4_HALF4((b) + 12)
#define NVFP4_HALF64(b) NVFP4_HALF16(b), NVFP4_HALF16((b) + 16), NVFP4_HALF16((b) + 32), NVFP4_HALF16((b) + 48)
// There is an entry for each of the 256 byte values, so a scale byte can index it directly. Byte
// 0x38 has exponent 7 and mantissa 0: 8 * 128 / 2048 = 0.5, half of the scale 1.
const float ggml_kernels_nvfp4_half_scale[256] = {NVFP4_HALF64(0), NVFP4_HALF64(64), NVFP4_HALF64(128), NVFP4_HALF64(192)};

// Q2_0 block (d, qs[16]): value e is ((qs[e / 4] >> 2 (e % 4)) & 3) - 1 times d; per activation block
// of 32 values one integer sum times d * dy.
static void dot_q2_0_q8_0_rows(int64_t n, const void * vx, const ggml_kq8_0_t * const * y, int nr, float * out) {
    const uint8_t * x = (const uint8_t *)vx;
    for (int r = 0; r < nr; ++r) {
        float s = 0.0f;
        for (int64_t b = 0; b < n / 32; ++b) {
            const uint8_t * blk = x + (size_t)(b / 2) * 18;
            // One weight block covers 64 values and so serves two activation blocks with 8 code
            // bytes each. Activation block 5 uses weight block 2 from byte 10.
            const uint8_t * qs = blk + 2 + 8 * (b % 2);
            uint16_t h;
            memcpy(&h, blk, 2);
            int32_t acc = 0;
            // The two-bit codes 0..3 stand for -1..2.
            for (int j = 0; j < 32; ++j) acc += (((qs[j / 4] >> (2 * (j % 4))) & 3) - 1) * (int32_t)y[r][b].qs[j];
            s += (float)acc * (ggml_kh_to_f32(h) * ggml_kh_to_f32(y[r][b].d));
        }
        out[r] = s;
    }
}

// Q1_0 block (d, qs[16]): value e is d where bit e % 8 of qs[e / 8] is set, else -d.
static void dot_q1_0_q8_0_rows(int64_t n, const void * vx, const ggml_kq8_0_t * const * y, int nr, float * out) {
    const uint8_t * x = (const uint8_t *)vx;
    for (int r = 0; r < nr; ++r) {
        float s = 0.0f;
        for (int64_t b = 0; b < n / 32; ++b) {
            const uint8_t * blk = x + (size_t)(b / 4) * 18;
            // One weight block covers 128 values, so four activation blocks share it with 4 bytes
            // each. Activation block 6 uses weight block 1 from byte 10.
            const uint8_t * qs = blk + 2 + 4 * (b % 4);
            uint16_t h;
            memcpy(&h, blk, 2);
            int32_t acc = 0;
            // The negation happens after promotion to int, so even a code of -128 turns into 128
            // without wrapping.
            for (int j = 0; j < 32; ++j) acc += ((qs[j / 8] >> (j % 8)) & 1) ? y[r][b].qs[j] : -y[r][b].qs[j];
            s += (float)acc * (ggml_kh_to_f32(h) * ggml_kh_to_f32(y[r][b].d));
        }
        out[r] = s;
    }
}

// NVFP4 block (d[4], qs[32]): sub-block t of 16 values has the scale byte d[t]; qs[8t + j] holds values
// 16t + j (low nibble) and 16t + j + 8 (high) in the doubled E2M1 table, so a value is its entry times
// half the scale. One integer sum per sub-block times its scale and the activation block's.
static void dot_nvfp4_q8_0_rows(int64_t n, const void * vx, const ggml_kq8_0_t * const * y, int nr, float * out) {
    const uint8_t * x = (const uint8_t *)vx;
    for (int r = 0; r < nr; ++r) {
        float s = 0.0f;
        for (int64_t b = 0; b < n / 32; ++b) {
            const uint8_t * blk = x + (size_t)(b / 2) * 36;
            const float dy = ggml_kh_to_f32(y[r][b].d);
            for (int h = 0; h < 2; ++h) {
                // The scale changes every 16 values, so each activation block is handled in two
                // halves. For b = 3 and h = 1, t is 3: the codes start at byte 28 of weight block
                // 1 and pair with activation values 16..31.
                const int t = 2 * (int)(b % 2) + h;
                const uint8_t * qs = blk + 4 + 8 * t;
                const int8_t * yq = y[r][b].qs + 16 * h;
                int32_t acc = 0;
                for (int j = 0; j < 8; ++j)
                    acc += ggml_kernels_mxfp4_values[qs[j] & 0xF] * yq[j] + ggml_kernels_mxfp4_values[qs[j] >> 4] * yq[j + 8];
                s += (float)acc * (ggml_kernels_nvfp4_half_scale[blk[t]] * dy);
            }
        }
        out[r] = s;
    }
}

// `KT` holds the keys transposed: row d has component d of all nk keys. The inner loop then runs
// along neighbouring keys and updates one score each, with no sum across a vector needed. Scores
// in S are overwritten.
static void attn_scores(int64_t nq, int64_t nk, int64_t D, const float * Q, const float * KT, int64_t ldkt, float * S, int64_t lds) {
    for (int64_t i = 0; i < nq; ++i) {
        float * s = S + i * lds;
        // Clearing first is required because the loop below only adds; with D = 0 the scores stay
        // zero.
        for (int64_t j = 0; j < nk; ++j) s[j] = 0.0f;
        for (int64_t d = 0; d < D; ++d) {
            const float q = Q[i * D + d];
            const float * k = KT + d * ldkt;
            for (int64_t j = 0; j < nk; ++j) s[j] += q * k[j];
        }
    }
}

// Adds the weighted value rows to O without clearing it, so the caller must initialise O.
static void attn_pv(int64_t nq, int64_t nk, int64_t Dv, const float * P, int64_t ldp, const float * V, float * O) {
    for (int64_t i = 0; i < nq; ++i) {
        float * o = O + i * Dv;
        for (int64_t j = 0; j < nk; ++j) {
            const float p = P[i * ldp + j];
            // Skipping zero weights saves the work for masked positions. It also keeps an infinity
            // or NaN in such a value row out of the result, since zero times either would be NaN.
            if (p == 0.0f) continue;
            const float * v = V + j * Dv;
            for (int64_t d = 0; d < Dv; ++d) o[d] += p * v[d];
        }
    }
}

// `g` is an optional gate: when it is null the plain activation is stored, otherwise the
// activation times g[i]. Both inputs at i are read before y[i] is written, so y may be the same
// array as x or g.
static void act_f32(enum ggml_cpu_act act, int64_t n, const float * x, const float * g, float * y) {
    for (int64_t i = 0; i < n; ++i) {
        const float v = ggml_kernels_act1(act, x[i]);
        y[i] = g ? v * g[i] : v;
    }
}

// Most functions above are static and are reached from outside through this table, so a new kernel
// has to be named here. Members left out of the initialiser are zero.
const struct ggml_cpu_kernels ggml_cpu_kernels_portable = {
    .name = "portable",
    .dot_f32 = dot_f32,
    .dot_f16_f32 = dot_f16_f32,
    .dot_q8_0_q8_0 = dot_q8_0_q8_0,
    .dot_q4_0_q8_0 = dot_q4_0_q8_0,
    .f16_to_f32 = f16_to_f32,
    .bf16_to_f32 = bf16_to_f32,
    .f32_to_f16 = f32_to_f16,
    .quantize_q8_0 = quantize_q8_0,
    .gemm_f32 = gemm_f32,
    .packed_gemm = &port_packed_gemm,
    .exp_sum = exp_sum,
    .max_f32 = max_f32,
    .scale_f32 = scale_f32,
    .axpy_f32 = axpy_f32,
    .axpy_f16 = axpy_f16,
    .dot_f16_f32_rows = dot_f16_f32_rows,
    .dot_f16_f32_2x4 = dot_f16_f32_2x4,
    .dot_q8_0_q8_0_rows = dot_q8_0_q8_0_rows,
    .dot_q4_0_q8_0_rows = dot_q4_0_q8_0_rows,
    .dot_q8_0_pack = dot_q8_0_pack,
    .dot_q4_0_pack = dot_q4_0_pack,
    .dot_q4_1_pack = dot_q4_1_pack,
    .dot_q4_0_pack1 = dot_q4_0_pack1,
    .dot_iq4_nl_q8_0_rows = dot_iq4_nl_q8_0_rows,
    .dot_mxfp4_q8_0_rows = dot_mxfp4_q8_0_rows,
    .dot_q5_0_q8_0_rows = dot_q5_0_q8_0_rows,
    .quantize_q8_K = ggml_kernels_quantize_q8_K,
    .dot_q4_K_q8_K_rows = dot_q4_K_q8_K_rows,
    .dot_q5_K_q8_K_rows = dot_q5_K_q8_K_rows,
    .dot_q6_K_q8_K_rows = dot_q6_K_q8_K_rows,
    .dot_q5_1_q8_0_rows = dot_q5_1_q8_0_rows,
    .dot_q2_K_q8_K_rows = dot_q2_K_q8_K_rows,
    .dot_q3_K_q8_K_rows = dot_q3_K_q8_K_rows,
    .dot_iq4_xs_q8_K_rows = dot_iq4_xs_q8_K_rows,
    .dot_q2_0_q8_0_rows = dot_q2_0_q8_0_rows,
    .dot_q1_0_q8_0_rows = dot_q1_0_q8_0_rows,
    .dot_nvfp4_q8_0_rows = dot_nvfp4_q8_0_rows,
    .attn_scores = attn_scores,
    .attn_pv = attn_pv,
    .sum_sq = sum_sq,
    .norm_apply = norm_apply,
    .act_f32 = act_f32,
};
