// AVX2 + FMA + F16C kernels (this file is compiled with those instruction sets enabled).
#include "kernels.h"

#if defined(__AVX2__) && defined(__FMA__) && defined(__F16C__)

#include <immintrin.h>
#include <math.h>
#include <string.h>

// The lanes are added in the fixed order ((v0+v4)+(v1+v5))+((v2+v6)+(v3+v7)). Float addition is
// not associative, so another order here would change the last bits of nearly every kernel below.
static inline float hsum256(__m256 v) {
    __m128 lo = _mm256_castps256_ps128(v);
    __m128 hi = _mm256_extractf128_ps(v, 1);
    lo = _mm_add_ps(lo, hi);
    __m128 sh = _mm_movehdup_ps(lo);
    lo = _mm_add_ps(lo, sh);
    sh = _mm_movehl_ps(sh, lo);
    lo = _mm_add_ss(lo, sh);
    return _mm_cvtss_f32(lo);
}

// Gives a mask whose first r lanes are all ones, for r from 0 to 8. The load starts r entries
// before the zeros: r = 3 reads m[5] to m[12], three times -1 and then five zeros. An r outside
// 0..8 would read outside the table.
static inline __m256i tail_mask(int64_t r) {
    static const int32_t m[16] = {-1, -1, -1, -1, -1, -1, -1, -1, 0, 0, 0, 0, 0, 0, 0, 0};
    return _mm256_loadu_si256((const __m256i *)(m + 8 - r));
}

// Keeps four independent sums so that one fused multiply-add need not wait for the previous one to
// finish. An n of zero or less skips the loops and gives 0.
static float dot_f32(int64_t n, const float * x, const float * y) {
    __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps(), a2 = _mm256_setzero_ps(), a3 = _mm256_setzero_ps();
    int64_t i = 0;
    for (; i + 32 <= n; i += 32) {
        a0 = _mm256_fmadd_ps(_mm256_loadu_ps(x + i), _mm256_loadu_ps(y + i), a0);
        a1 = _mm256_fmadd_ps(_mm256_loadu_ps(x + i + 8), _mm256_loadu_ps(y + i + 8), a1);
        a2 = _mm256_fmadd_ps(_mm256_loadu_ps(x + i + 16), _mm256_loadu_ps(y + i + 16), a2);
        a3 = _mm256_fmadd_ps(_mm256_loadu_ps(x + i + 24), _mm256_loadu_ps(y + i + 24), a3);
    }
    for (; i + 8 <= n; i += 8) a0 = _mm256_fmadd_ps(_mm256_loadu_ps(x + i), _mm256_loadu_ps(y + i), a0);
    // The last 1 to 7 elements go through masked loads, which do not touch memory in the lanes
    // that are off, so nothing past x + n or y + n is read. They join a1, which the loop above
    // does not use.
    if (i < n) {
        const __m256i mk = tail_mask(n - i);
        a1 = _mm256_fmadd_ps(_mm256_maskload_ps(x + i, mk), _mm256_maskload_ps(y + i, mk), a1);
    }
    return hsum256(_mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3)));
}

// Same four-chain scheme as dot_f32, with x widened from half precision as it is loaded. The
// remainder is done one element at a time, because the masked loads work on 32-bit lanes and x
// holds 16-bit values.
static float dot_f16_f32(int64_t n, const uint16_t * x, const float * y) {
    __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps(), a2 = _mm256_setzero_ps(), a3 = _mm256_setzero_ps();
    int64_t i = 0;
    for (; i + 32 <= n; i += 32) {
        a0 = _mm256_fmadd_ps(_mm256_cvtph_ps(_mm_loadu_si128((const __m128i *)(x + i))), _mm256_loadu_ps(y + i), a0);
        a1 = _mm256_fmadd_ps(_mm256_cvtph_ps(_mm_loadu_si128((const __m128i *)(x + i + 8))), _mm256_loadu_ps(y + i + 8), a1);
        a2 = _mm256_fmadd_ps(_mm256_cvtph_ps(_mm_loadu_si128((const __m128i *)(x + i + 16))), _mm256_loadu_ps(y + i + 16), a2);
        a3 = _mm256_fmadd_ps(_mm256_cvtph_ps(_mm_loadu_si128((const __m128i *)(x + i + 24))), _mm256_loadu_ps(y + i + 24), a3);
    }
    for (; i + 8 <= n; i += 8) {
        a0 = _mm256_fmadd_ps(_mm256_cvtph_ps(_mm_loadu_si128((const __m128i *)(x + i))), _mm256_loadu_ps(y + i), a0);
    }
    float s = hsum256(_mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3)));
    // These scalar products are added after the vector sum is folded, so up to seven of them round
    // one after another into s.
    for (; i < n; ++i) s += _cvtsh_ss(x[i]) * y[i];
    return s;
}

// Multiplies 32 signed byte pairs and returns eight partial sums as floats, still without the
// block scales. The byte multiply needs one unsigned operand, so the sign of qx is moved onto qy:
// qx = -3 and qy = 5 become 3 and -5, with the same product -15.
static inline __m256 dot32_i8(__m256i qx, __m256i qy) {
    const __m256i ax = _mm256_sign_epi8(qx, qx);
    const __m256i sy = _mm256_sign_epi8(qy, qx);
    // Two neighbouring products are added in a saturating 16-bit lane. With both inputs in
    // -127..127 the largest sum is 2 * 127 * 127 = 32258, below 32767, so nothing is clipped;
    // larger inputs could lose that exactness.
    const __m256i d16 = _mm256_maddubs_epi16(ax, sy);
    // Multiplying by one and adding pairs widens 16-bit to 32-bit lanes, so each lane now holds
    // four byte products.
    return _mm256_cvtepi32_ps(_mm256_madd_epi16(d16, _mm256_set1_epi16(1)));
}

// Each block of 32 values contributes the integer sum of its products times the two block scales.
// Only n / 32 whole blocks are read, so n has to be a multiple of 32 for the full result.
static float dot_q8_0_q8_0(int64_t n, const void * vx, const ggml_kq8_0_t * y) {
    const ggml_kq8_0_t * x = (const ggml_kq8_0_t *)vx;
    const int64_t nb = n / 32;
    __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps();
    int64_t b = 0;
    // Two blocks per turn feed separate accumulators, which breaks the dependency between
    // consecutive additions. An odd last block goes to acc0 below.
    for (; b + 2 <= nb; b += 2) {
        const __m256 p0 = dot32_i8(_mm256_loadu_si256((const __m256i *)x[b].qs), _mm256_loadu_si256((const __m256i *)y[b].qs));
        const __m256 p1 = dot32_i8(_mm256_loadu_si256((const __m256i *)x[b + 1].qs), _mm256_loadu_si256((const __m256i *)y[b + 1].qs));
        // The two half-precision scales are multiplied once as floats and applied to eight lanes,
        // so the integer part of a block stays exact until this point.
        acc0 = _mm256_fmadd_ps(_mm256_set1_ps(_cvtsh_ss(x[b].d) * _cvtsh_ss(y[b].d)), p0, acc0);
        acc1 = _mm256_fmadd_ps(_mm256_set1_ps(_cvtsh_ss(x[b + 1].d) * _cvtsh_ss(y[b + 1].d)), p1, acc1);
    }
    for (; b < nb; ++b) {
        const __m256 p0 = dot32_i8(_mm256_loadu_si256((const __m256i *)x[b].qs), _mm256_loadu_si256((const __m256i *)y[b].qs));
        acc0 = _mm256_fmadd_ps(_mm256_set1_ps(_cvtsh_ss(x[b].d) * _cvtsh_ss(y[b].d)), p0, acc0);
    }
    return hsum256(_mm256_add_ps(acc0, acc1));
}

// One block is 18 bytes, a half-precision scale and 32 four-bit values, with no padding because
// the strictest member needs an alignment of 2. Arrays of it are laid directly over the weight
// bytes, so members must keep their order and size.
typedef struct { uint16_t d; uint8_t qs[16]; } q4_0_block;

// Turns 16 bytes into 32 signed values in -8..7. Values 0 to 15 are the low nibbles and values 16
// to 31 the high nibbles of the same bytes: a first byte of 0x3A gives 10 - 8 = 2 for value 0 and
// 3 - 8 = -5 for value 16.
static inline __m256i unpack_q4(const uint8_t * qs) {
    const __m128i v = _mm_loadu_si128((const __m128i *)qs);
    const __m128i m = _mm_set1_epi8(0x0F);
    const __m128i lo = _mm_and_si128(v, m);
    // The shift works on 16-bit lanes and drags in bits of the neighbouring byte; the mask removes
    // them.
    const __m128i hi = _mm_and_si128(_mm_srli_epi16(v, 4), m);
    return _mm256_sub_epi8(_mm256_set_m128i(hi, lo), _mm256_set1_epi8(8));
}

// Same loop as dot_q8_0_q8_0, with the weight nibbles unpacked to bytes first. The largest
// magnitude is then 8, far inside what dot32_i8 can add without clipping.
static float dot_q4_0_q8_0(int64_t n, const void * vx, const ggml_kq8_0_t * y) {
    const q4_0_block * x = (const q4_0_block *)vx;
    const int64_t nb = n / 32;
    __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps();
    int64_t b = 0;
    for (; b + 2 <= nb; b += 2) {
        const __m256 p0 = dot32_i8(unpack_q4(x[b].qs), _mm256_loadu_si256((const __m256i *)y[b].qs));
        const __m256 p1 = dot32_i8(unpack_q4(x[b + 1].qs), _mm256_loadu_si256((const __m256i *)y[b + 1].qs));
        acc0 = _mm256_fmadd_ps(_mm256_set1_ps(_cvtsh_ss(x[b].d) * _cvtsh_ss(y[b].d)), p0, acc0);
        acc1 = _mm256_fmadd_ps(_mm256_set1_ps(_cvtsh_ss(x[b + 1].d) * _cvtsh_ss(y[b + 1].d)), p1, acc1);
    }
    for (; b < nb; ++b) {
        const __m256 p0 = dot32_i8(unpack_q4(x[b].qs), _mm256_loadu_si256((const __m256i *)y[b].qs));
        acc0 = _mm256_fmadd_ps(_mm256_set1_ps(_cvtsh_ss(x[b].d) * _cvtsh_ss(y[b].d)), p0, acc0);
    }
    return hsum256(_mm256_add_ps(acc0, acc1));
}

// Widening to float is exact, so the eight-wide path and the scalar tail give the same values for
// the same input.
static void f16_to_f32(const uint16_t * x, float * y, int64_t n) {
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) _mm256_storeu_ps(y + i, _mm256_cvtph_ps(_mm_loadu_si128((const __m128i *)(x + i))));
    for (; i < n; ++i) y[i] = _cvtsh_ss(x[i]);
}

// A BF16 value is the upper half of a 32-bit float, so widening is a zero extension and a shift by
// 16 bits, with no rounding and no table.
static void bf16_to_f32(const uint16_t * x, float * y, int64_t n) {
    int64_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m256i h0 = _mm256_cvtepu16_epi32(_mm_loadu_si128((const __m128i *)(x + i)));
        const __m256i h1 = _mm256_cvtepu16_epi32(_mm_loadu_si128((const __m128i *)(x + i + 8)));
        _mm256_storeu_ps(y + i, _mm256_castsi256_ps(_mm256_slli_epi32(h0, 16)));
        _mm256_storeu_ps(y + i + 8, _mm256_castsi256_ps(_mm256_slli_epi32(h1, 16)));
    }
    for (; i + 8 <= n; i += 8) {
        const __m256i h = _mm256_cvtepu16_epi32(_mm_loadu_si128((const __m128i *)(x + i)));
        _mm256_storeu_ps(y + i, _mm256_castsi256_ps(_mm256_slli_epi32(h, 16)));
    }
    for (; i < n; ++i) {
        const uint32_t u = (uint32_t)x[i] << 16;
        // The bits are copied rather than read through a cast pointer, which would break the
        // aliasing rules of C.
        memcpy(y + i, &u, sizeof(u));
    }
}

// Both paths round to nearest with ties to even, so an element gets the same half-precision value
// whether it falls in a full group or in the tail.
static void f32_to_f16(const float * x, uint16_t * y, int64_t n) {
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        _mm_storeu_si128((__m128i *)(y + i), _mm256_cvtps_ph(_mm256_loadu_ps(x + i), _MM_FROUND_TO_NEAREST_INT));
    }
    for (; i < n; ++i) y[i] = _cvtss_sh(x[i], _MM_FROUND_TO_NEAREST_INT);
}

// Picks one scale per block of 32 so that the largest magnitude maps to 127, then stores the
// rounded quotients as bytes. With a largest magnitude of 2.54 the scale is 0.02 and an input of
// 1.0 becomes 50. Values after the last whole block are not written.
static void quantize_q8_0(const float * x, ggml_kq8_0_t * y, int64_t n) {
    // Negative zero has only the sign bit set, so clearing this pattern from a float gives its
    // absolute value.
    const __m256 sign = _mm256_set1_ps(-0.0f);
    // Order that undoes the interleaving left by the pack instructions, which work within each
    // 128-bit half.
    const __m256i perm = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    for (int64_t b = 0; b < n / 32; ++b) {
        const float * v = x + b * 32;
        __m256 v0 = _mm256_loadu_ps(v), v1 = _mm256_loadu_ps(v + 8), v2 = _mm256_loadu_ps(v + 16), v3 = _mm256_loadu_ps(v + 24);
        __m256 mx = _mm256_max_ps(_mm256_max_ps(_mm256_andnot_ps(sign, v0), _mm256_andnot_ps(sign, v1)),
                                  _mm256_max_ps(_mm256_andnot_ps(sign, v2), _mm256_andnot_ps(sign, v3)));
        // Reduces eight maxima to one by folding halves, then pairs, then the last two lanes.
        __m128 m4 = _mm_max_ps(_mm256_castps256_ps128(mx), _mm256_extractf128_ps(mx, 1));
        m4 = _mm_max_ps(m4, _mm_movehl_ps(m4, m4));
        m4 = _mm_max_ss(m4, _mm_movehdup_ps(m4));
        const float amax = _mm_cvtss_f32(m4);
        const float d = amax / 127.0f;
        // A block of zeros has scale 0. The inverse is then set to 0 instead of dividing by zero,
        // and every stored byte becomes 0.
        const float id = d != 0.0f ? 1.0f / d : 0.0f;
        // The stored scale is rounded to half precision, while the bytes are computed with the
        // inverse of the unrounded one.
        y[b].d = _cvtss_sh(d, _MM_FROUND_TO_NEAREST_INT);
        const __m256 s = _mm256_set1_ps(id);
        // The rounding intrinsic needs its mode as a compile-time constant. An enum member is one
        // in C, a const int variable is not.
        enum { r = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC };
        __m256i i0 = _mm256_cvtps_epi32(_mm256_round_ps(_mm256_mul_ps(v0, s), r));
        __m256i i1 = _mm256_cvtps_epi32(_mm256_round_ps(_mm256_mul_ps(v1, s), r));
        __m256i i2 = _mm256_cvtps_epi32(_mm256_round_ps(_mm256_mul_ps(v2, s), r));
        __m256i i3 = _mm256_cvtps_epi32(_mm256_round_ps(_mm256_mul_ps(v3, s), r));
        // The narrowing saturates, but the quotients are at most about 127 in magnitude, so it
        // only changes the width.
        i0 = _mm256_packs_epi32(i0, i1);
        i2 = _mm256_packs_epi32(i2, i3);
        i0 = _mm256_packs_epi16(i0, i2);
        // After both packs the groups of four bytes come from v0, v1, v2, v3 (lower halves) and
        // then from their upper halves. Taking groups 0, 4, 1, 5, 2, 6, 3, 7 restores the input
        // order.
        i0 = _mm256_permutevar8x32_epi32(i0, perm);
        _mm256_storeu_si256((__m256i *)y[b].qs, i0);
    }
}

// One output of the tiled product, summed in the same order as the 3x3 tile (results do not depend
// on where tile edges fall, so any split of the work gives identical numbers).
static inline float dot1(int64_t k, const float * a, const float * b) {
    // A single chain is slower than the four of dot_f32 but must stay single, since each
    // accumulator of tile3x3 and rows8x1 is one chain as well. Splitting it would make edge
    // outputs differ from tile outputs in the last bits.
    __m256 c = _mm256_setzero_ps();
    int64_t p = 0;
    for (; p + 8 <= k; p += 8) c = _mm256_fmadd_ps(_mm256_loadu_ps(a + p), _mm256_loadu_ps(b + p), c);
    // The tail continues in the same accumulator, as the tiles do. Lanes that are off add 0 * 0
    // and leave their sums alone.
    if (p < k) {
        const __m256i mk = tail_mask(k - p);
        c = _mm256_fmadd_ps(_mm256_maskload_ps(a + p, mk), _mm256_maskload_ps(b + p, mk), c);
    }
    return hsum256(c);
}

// 3x3 register tile over k (k % 8 handled with masked loads).
static inline void tile3x3(int64_t k, const float * A, int64_t lda, const float * B, int64_t ldb, float * C, int64_t ldc, int add) {
    // Nine sums, three A vectors and one B vector need 13 of the 16 vector registers, so the inner
    // loop can run without spilling. The first digit of a name is the row of A and the second the
    // column of B.
    __m256 c00 = _mm256_setzero_ps(), c01 = _mm256_setzero_ps(), c02 = _mm256_setzero_ps();
    __m256 c10 = _mm256_setzero_ps(), c11 = _mm256_setzero_ps(), c12 = _mm256_setzero_ps();
    __m256 c20 = _mm256_setzero_ps(), c21 = _mm256_setzero_ps(), c22 = _mm256_setzero_ps();
    const float * a0 = A, * a1 = A + lda, * a2 = A + 2 * lda;
    const float * b0 = B, * b1 = B + ldb, * b2 = B + 2 * ldb;
    int64_t p = 0;
    for (; p + 8 <= k; p += 8) {
        // The three A vectors stay loaded while the B vectors pass through y one at a time, so
        // each of the six inputs is loaded once and used three times.
        const __m256 x0 = _mm256_loadu_ps(a0 + p), x1 = _mm256_loadu_ps(a1 + p), x2 = _mm256_loadu_ps(a2 + p);
        __m256 y = _mm256_loadu_ps(b0 + p);
        c00 = _mm256_fmadd_ps(x0, y, c00); c10 = _mm256_fmadd_ps(x1, y, c10); c20 = _mm256_fmadd_ps(x2, y, c20);
        y = _mm256_loadu_ps(b1 + p);
        c01 = _mm256_fmadd_ps(x0, y, c01); c11 = _mm256_fmadd_ps(x1, y, c11); c21 = _mm256_fmadd_ps(x2, y, c21);
        y = _mm256_loadu_ps(b2 + p);
        c02 = _mm256_fmadd_ps(x0, y, c02); c12 = _mm256_fmadd_ps(x1, y, c12); c22 = _mm256_fmadd_ps(x2, y, c22);
    }
    if (p < k) {
        const __m256i mk = tail_mask(k - p);
        const __m256 x0 = _mm256_maskload_ps(a0 + p, mk), x1 = _mm256_maskload_ps(a1 + p, mk), x2 = _mm256_maskload_ps(a2 + p, mk);
        __m256 y = _mm256_maskload_ps(b0 + p, mk);
        c00 = _mm256_fmadd_ps(x0, y, c00); c10 = _mm256_fmadd_ps(x1, y, c10); c20 = _mm256_fmadd_ps(x2, y, c20);
        y = _mm256_maskload_ps(b1 + p, mk);
        c01 = _mm256_fmadd_ps(x0, y, c01); c11 = _mm256_fmadd_ps(x1, y, c11); c21 = _mm256_fmadd_ps(x2, y, c21);
        y = _mm256_maskload_ps(b2 + p, mk);
        c02 = _mm256_fmadd_ps(x0, y, c02); c12 = _mm256_fmadd_ps(x1, y, c12); c22 = _mm256_fmadd_ps(x2, y, c22);
    }
    // Outputs of one B column lie side by side and columns are ldc apart, so the sum of row i and
    // column j goes to C[j * ldc + i].
    float * r0 = C, * r1 = C + ldc, * r2 = C + 2 * ldc;
    // With add set, the tile continues sums begun by an earlier k block; otherwise old contents of
    // C are overwritten without being read.
    if (add) {
        r0[0] += hsum256(c00); r0[1] += hsum256(c10); r0[2] += hsum256(c20);
        r1[0] += hsum256(c01); r1[1] += hsum256(c11); r1[2] += hsum256(c21);
        r2[0] += hsum256(c02); r2[1] += hsum256(c12); r2[2] += hsum256(c22);
    } else {
        r0[0] = hsum256(c00); r0[1] = hsum256(c10); r0[2] = hsum256(c20);
        r1[0] = hsum256(c01); r1[1] = hsum256(c11); r1[2] = hsum256(c21);
        r2[0] = hsum256(c02); r2[1] = hsum256(c12); r2[2] = hsum256(c22);
    }
}

// Eight rows against one column, each output the chain of dot1: eight independent sums in flight, so
// a single column (a matrix x vector) runs at the rate the weights can be read rather than at the
// latency of one chain.
static inline void rows8x1(int64_t k, const float * A, int64_t lda, const float * b, float * C, int add) {
    __m256 c0 = _mm256_setzero_ps(), c1 = _mm256_setzero_ps(), c2 = _mm256_setzero_ps(), c3 = _mm256_setzero_ps();
    __m256 c4 = _mm256_setzero_ps(), c5 = _mm256_setzero_ps(), c6 = _mm256_setzero_ps(), c7 = _mm256_setzero_ps();
    const float * a0 = A, * a1 = A + lda, * a2 = A + 2 * lda, * a3 = A + 3 * lda;
    const float * a4 = A + 4 * lda, * a5 = A + 5 * lda, * a6 = A + 6 * lda, * a7 = A + 7 * lda;
    int64_t p = 0;
    for (; p + 8 <= k; p += 8) {
        // One vector of the column is shared by eight multiply-adds, each taking its weights
        // straight from memory.
        const __m256 y = _mm256_loadu_ps(b + p);
        c0 = _mm256_fmadd_ps(_mm256_loadu_ps(a0 + p), y, c0); c1 = _mm256_fmadd_ps(_mm256_loadu_ps(a1 + p), y, c1);
        c2 = _mm256_fmadd_ps(_mm256_loadu_ps(a2 + p), y, c2); c3 = _mm256_fmadd_ps(_mm256_loadu_ps(a3 + p), y, c3);
        c4 = _mm256_fmadd_ps(_mm256_loadu_ps(a4 + p), y, c4); c5 = _mm256_fmadd_ps(_mm256_loadu_ps(a5 + p), y, c5);
        c6 = _mm256_fmadd_ps(_mm256_loadu_ps(a6 + p), y, c6); c7 = _mm256_fmadd_ps(_mm256_loadu_ps(a7 + p), y, c7);
    }
    if (p < k) {
        const __m256i mk = tail_mask(k - p);
        const __m256 y = _mm256_maskload_ps(b + p, mk);
        c0 = _mm256_fmadd_ps(_mm256_maskload_ps(a0 + p, mk), y, c0); c1 = _mm256_fmadd_ps(_mm256_maskload_ps(a1 + p, mk), y, c1);
        c2 = _mm256_fmadd_ps(_mm256_maskload_ps(a2 + p, mk), y, c2); c3 = _mm256_fmadd_ps(_mm256_maskload_ps(a3 + p, mk), y, c3);
        c4 = _mm256_fmadd_ps(_mm256_maskload_ps(a4 + p, mk), y, c4); c5 = _mm256_fmadd_ps(_mm256_maskload_ps(a5 + p, mk), y, c5);
        c6 = _mm256_fmadd_ps(_mm256_maskload_ps(a6 + p, mk), y, c6); c7 = _mm256_fmadd_ps(_mm256_maskload_ps(a7 + p, mk), y, c7);
    }
    // All eight sums are folded before C is touched, and by the same hsum256 as in dot1, so a row
    // gives the same number here as in the leftover loop of gemm_f32.
    const float v[8] = {hsum256(c0), hsum256(c1), hsum256(c2), hsum256(c3), hsum256(c4), hsum256(c5), hsum256(c6), hsum256(c7)};
    for (int i = 0; i < 8; ++i) C[i] = add ? C[i] + v[i] : v[i];
}

// Computes C[j * ldc + i] as the dot product of row i of A (stride lda) and row j of B (stride
// ldb) over k elements, overwriting C. Work is cut into k blocks, then into 3x3 tiles with dot1 at
// the edges. Both sum in the same order, so the numbers do not depend on where the tiles fall.
static void gemm_f32(int64_t m, int64_t n, int64_t k, const float * A, int64_t lda,
                     const float * B, int64_t ldb, float * C, int64_t ldc) {
    // A tile reads three rows of A and three of B, each 1024 floats or 4 KiB long, so one k block
    // of a tile covers 24 KiB. The value also fixes where partial sums are folded, so changing it
    // changes the last bits of results with k above 1024.
    const int64_t KC = 1024;
    if (k <= 0) {   // empty sums: C is still overwritten
        for (int64_t j = 0; j < n; ++j)
            for (int64_t i = 0; i < m; ++i) C[j * ldc + i] = 0.0f;
        return;
    }
    if (n == 1) {
        // one column: each group of rows read once from start to end, its k blocks summed into C in
        // the order of the tiles below
        int64_t i = 0;
        for (; i + 8 <= m; i += 8) {
            for (int64_t k0 = 0; k0 < k; k0 += KC) {
                // The first block writes C and later ones add to it. For k = 2500 the blocks hold
                // 1024, 1024 and 452 elements.
                rows8x1(k - k0 < KC ? k - k0 : KC, A + i * lda + k0, lda, B + k0, C + i, k0 > 0);
            }
        }
        // Rows left over from the groups of eight follow the same block boundaries, which keeps
        // their rounding equal to that of rows8x1.
        for (; i < m; ++i) {
            for (int64_t k0 = 0; k0 < k; k0 += KC) {
                const float v = dot1(k - k0 < KC ? k - k0 : KC, A + i * lda + k0, B + k0);
                C[i] = k0 > 0 ? C[i] + v : v;
            }
        }
        return;
    }
    // The k loop is outermost, so all of C gets its first partial sums before any gets its second.
    // C is therefore incomplete until the last block is done.
    for (int64_t k0 = 0; k0 < k; k0 += KC) {
        const int64_t kc = k - k0 < KC ? k - k0 : KC;
        // Only the first block may overwrite C; the later ones must add, or the earlier partial
        // sums would be lost.
        const int add = k0 > 0;
        for (int64_t j = 0; j < n; j += 3) {
            const int64_t nr = n - j < 3 ? n - j : 3;
            for (int64_t i = 0; i < m; i += 3) {
                // Remaining rows, 1 to 3: with m = 7 the groups start at 0, 3 and 6, and the last
                // has a single row, which takes the dot1 path.
                const int64_t mr = m - i < 3 ? m - i : 3;
                if (mr == 3 && nr == 3) {
                    tile3x3(kc, A + i * lda + k0, lda, B + j * ldb + k0, ldb, C + j * ldc + i, ldc, add);
                } else {
                    // Edge tiles are filled one output at a time, because tile3x3 reads and writes
                    // three rows and three columns.
                    for (int64_t jj = 0; jj < nr; ++jj) {
                        for (int64_t ii = 0; ii < mr; ++ii) {
                            const float v = dot1(kc, A + (i + ii) * lda + k0, B + (j + jj) * ldb + k0);
                            float * c = C + (j + jj) * ldc + i + ii;
                            *c = add ? *c + v : v;
                        }
                    }
                }
            }
        }
    }
}

// Packed-panel tile: 16 rows (two vectors per k) x 6 columns broadcast from the packed B panel,
// 12 accumulators; rows past `rows` are masked off, columns past `cols` computed on B's zero padding
// and not stored.
#define AVX2_PK_MR 16
#define AVX2_PK_NR 6
// The A panel holds 16 floats and the B panel 6 floats for each k step. C is column after column,
// ldc apart, and first tells whether it is overwritten or continued.
static void packed_tile(int64_t kc, const float * ap, const float * bp, float * c, int64_t ldc, int rows, int cols, int first) {
    const bool full = rows >= AVX2_PK_MR;
    // The two masks split the row count over two vectors: 11 rows give 8 and 3 lanes, 5 rows give
    // 5 and 0. For a full tile both are all ones and the plain loads and stores are used instead.
    const __m256i m0 = tail_mask(rows >= 8 ? 8 : rows), m1 = tail_mask(rows >= 16 ? 8 : rows > 8 ? rows - 8 : 0);
    // Twelve sums, two A vectors and one broadcast value make 15 registers, one below the 16
    // available.
    __m256 c00, c01, c10, c11, c20, c21, c30, c31, c40, c41, c50, c51;
    c00 = c01 = c10 = c11 = c20 = c21 = c30 = c31 = c40 = c41 = c50 = c51 = _mm256_setzero_ps();
    // A later k block starts from the values already in C. On the first block they are not read,
    // so C may be uninitialised then.
    if (!first) {
// Columns at or past cols are not loaded and keep their zeros, so a narrow tile does not read C
// beyond its last column. The masks do the same for the rows.
#define PK_LOAD(j, lo, hi)                                                                                 \
        if (cols > j) {                                                                                   \
            lo = full ? _mm256_loadu_ps(c + j * ldc) : _mm256_maskload_ps(c + j * ldc, m0);               \
            hi = full ? _mm256_loadu_ps(c + j * ldc + 8) : _mm256_maskload_ps(c + j * ldc + 8, m1);       \
        }
        PK_LOAD(0, c00, c01) PK_LOAD(1, c10, c11) PK_LOAD(2, c20, c21)
        PK_LOAD(3, c30, c31) PK_LOAD(4, c40, c41) PK_LOAD(5, c50, c51)
#undef PK_LOAD
    }
    for (int64_t p = 0; p < kc; ++p) {
        // These are aligned loads: ap must lie on a 32-byte boundary, or the instruction faults.
        // Each step advances 64 bytes, so the alignment holds for the whole panel.
        const __m256 a0 = _mm256_load_ps(ap + p * AVX2_PK_MR), a1 = _mm256_load_ps(ap + p * AVX2_PK_MR + 8);
        const float * b = bp + p * AVX2_PK_NR;
        // One B value is spread over eight lanes and multiplied with all 16 rows at once, so each
        // k step updates a whole C column without horizontal adds.
        __m256 y = _mm256_broadcast_ss(b + 0);
        c00 = _mm256_fmadd_ps(a0, y, c00); c01 = _mm256_fmadd_ps(a1, y, c01);
        y = _mm256_broadcast_ss(b + 1);
        c10 = _mm256_fmadd_ps(a0, y, c10); c11 = _mm256_fmadd_ps(a1, y, c11);
        y = _mm256_broadcast_ss(b + 2);
        c20 = _mm256_fmadd_ps(a0, y, c20); c21 = _mm256_fmadd_ps(a1, y, c21);
        y = _mm256_broadcast_ss(b + 3);
        c30 = _mm256_fmadd_ps(a0, y, c30); c31 = _mm256_fmadd_ps(a1, y, c31);
        y = _mm256_broadcast_ss(b + 4);
        c40 = _mm256_fmadd_ps(a0, y, c40); c41 = _mm256_fmadd_ps(a1, y, c41);
        y = _mm256_broadcast_ss(b + 5);
        c50 = _mm256_fmadd_ps(a0, y, c50); c51 = _mm256_fmadd_ps(a1, y, c51);
    }
// Mirrors PK_LOAD: sums of unused columns are dropped, and masked stores leave the C rows past the
// tile unchanged.
#define PK_STORE(j, lo, hi)                                                                                \
    if (cols > j) {                                                                                       \
        if (full) {                                                                                       \
            _mm256_storeu_ps(c + j * ldc, lo); _mm256_storeu_ps(c + j * ldc + 8, hi);                     \
        } else {                                                                                          \
            _mm256_maskstore_ps(c + j * ldc, m0, lo); _mm256_maskstore_ps(c + j * ldc + 8, m1, hi);       \
        }                                                                                                 \
    }
    PK_STORE(0, c00, c01) PK_STORE(1, c10, c11) PK_STORE(2, c20, c21)
    PK_STORE(3, c30, c31) PK_STORE(4, c40, c41) PK_STORE(5, c50, c51)
#undef PK_STORE
}
// The window form of that tile (kernels.h): A as two unaligned loads per k step from the group's window.
static void window_tile(int64_t ng, int kw, const float * const * aw, const float * bp, float * c, int64_t ldc, int cols, int first) {
    // One pair of vectors per column, as in packed_tile, but the rows are not masked: the 16 rows
    // of a used column are read and written in full, so this form suits full-height tiles only.
    __m256 acc[AVX2_PK_NR][2];
    for (int j = 0; j < AVX2_PK_NR; ++j) {
        // Columns past cols start at zero and are computed anyway; the final loop leaves them out.
        const bool load = !first && j < cols;
        acc[j][0] = load ? _mm256_loadu_ps(c + j * ldc) : _mm256_setzero_ps();
        acc[j][1] = load ? _mm256_loadu_ps(c + j * ldc + 8) : _mm256_setzero_ps();
    }
    for (int64_t g = 0; g < ng; ++g) {
        const float * w = aw[g];
        // Each k step moves the window by one float, so kw steps in a group read w[0] to w[kw +
        // 14]. bp is not reset between groups and runs on through ng * kw steps of six values.
        for (int x = 0; x < kw; ++x, bp += AVX2_PK_NR) {
            const __m256 a0 = _mm256_loadu_ps(w + x), a1 = _mm256_loadu_ps(w + x + 8);
            for (int j = 0; j < AVX2_PK_NR; ++j) {
                const __m256 y = _mm256_broadcast_ss(bp + j);
                acc[j][0] = _mm256_fmadd_ps(a0, y, acc[j][0]);
                acc[j][1] = _mm256_fmadd_ps(a1, y, acc[j][1]);
            }
        }
    }
    for (int j = 0; j < cols; ++j) {
        _mm256_storeu_ps(c + j * ldc, acc[j][0]);
        _mm256_storeu_ps(c + j * ldc + 8, acc[j][1]);
    }
}
// The members are given by position, so their order has to match the declaration in kernels.h. The
// two sizes are the ones the panels must be packed with for these tiles.
static const struct ggml_cpu_packed_gemm avx2_packed_gemm = {AVX2_PK_MR, AVX2_PK_NR, packed_tile, window_tile};

// Shared by the exponentials: fx = round(x / ln2) (x already clamped), r = x - fx ln2 in two parts,
// and the polynomial P with exp(r) = 1 + r + r^2 P(r); returns P.
static inline __m256 exp_reduce256(__m256 x, __m256 * fxo, __m256 * ro) {
    // The factor is 1 / ln2. Rounding to the nearest integer leaves a remainder of at most about
    // ln2 / 2 in magnitude, the range in which the polynomial is accurate.
    const __m256 fx = _mm256_round_ps(_mm256_mul_ps(x, _mm256_set1_ps(1.44269504088896341f)), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    // ln2 is split into 0.693359375, which has few significant bits so that its product with a
    // small integer is exact, and a small correction. Subtracting in two steps keeps bits of r
    // that a single rounded ln2 would lose.
    __m256 r = _mm256_fnmadd_ps(fx, _mm256_set1_ps(0.693359375f), x);
    r = _mm256_fnmadd_ps(fx, _mm256_set1_ps(-2.12194440e-4f), r);
    // Nested evaluation from the highest power down. The last constant is close to 1/2, the r^2
    // term of the exponential, and the callers add the lower terms themselves.
    __m256 p = _mm256_set1_ps(1.9875691500E-4f);
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.3981999507E-3f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(8.3334519073E-3f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(4.1665795894E-2f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.6666665459E-1f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(5.0000001201E-1f));
    *fxo = fx;
    *ro = r;
    return p;
}

// 2^n as a float for -126 <= n <= 127
static inline __m256 pow2_256(__m256i n) {
    // Writes the biased exponent straight into its bit field and leaves the mantissa zero: n = 3
    // gives 130 in the field, which reads as 8.0. Outside the stated range the field would
    // overflow or take a special meaning.
    return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(n, _mm256_set1_epi32(127)), 23));
}

// exp for x <= 88.7; results below FLT_MIN (x < -87.33, including -inf) are exact zeros.
static inline __m256 exp256(__m256 x) {
    // The mask has to be taken before the clamp, which hides how far below the limit the input
    // was.
    const __m256 lo = _mm256_set1_ps(-87.33654f);
    const __m256 zero_mask = _mm256_cmp_ps(x, lo, _CMP_LT_OQ);
    // The bounds keep the rounded exponent inside what pow2_256 can build: -87.33654 gives -126,
    // and 88.37626 times 1 / ln2 is just under 127.5 and gives 127. Larger inputs are treated as
    // the upper bound.
    x = _mm256_max_ps(_mm256_min_ps(x, _mm256_set1_ps(88.3762626647949f)), lo);
    __m256 fx, r;
    __m256 p = exp_reduce256(x, &fx, &r);
    // Completes 1 + r + r^2 * P(r). Adding r to 1 first and fusing the rest leaves the small
    // polynomial part to a single rounding.
    p = _mm256_fmadd_ps(p, _mm256_mul_ps(r, r), _mm256_add_ps(r, _mm256_set1_ps(1.0f)));
    p = _mm256_mul_ps(p, pow2_256(_mm256_cvtps_epi32(fx)));
    return _mm256_andnot_ps(zero_mask, p);
}

// Writes exp(x - max) to y and returns the sum of what it wrote. When max is the largest element,
// as max_f32 returns it, no exponent is above zero and no output exceeds 1. Dividing by the
// returned sum, for instance through scale_f32, then makes the outputs add up to about 1.
static double exp_sum(int64_t n, const float * x, float * y, float max) {
    const __m256 vm = _mm256_set1_ps(max);
    __m256 acc = _mm256_setzero_ps();
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        // Shifting by the maximum before the exponential keeps large inputs from overflowing:
        // inputs 1000 and 999 become exp(0) and exp(-1).
        const __m256 e = exp256(_mm256_sub_ps(_mm256_loadu_ps(x + i), vm));
        _mm256_storeu_ps(y + i, e);
        acc = _mm256_add_ps(acc, e);
    }
    // Full groups are summed in float lanes and folded once; only the tail is added in double.
    double s = hsum256(acc);
    for (; i < n; ++i) {
        // The tail uses the library function, so an element's last bits can depend on whether it
        // falls in a full group.
        const float e = expf(x[i] - max);
        y[i] = e;
        s += e;
    }
    return s;
}

// Returns negative infinity when n is zero, the neutral value for a maximum.
static float max_f32(int64_t n, const float * x) {
    __m256 m = _mm256_set1_ps(-INFINITY);
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) m = _mm256_max_ps(m, _mm256_loadu_ps(x + i));
    __m128 m4 = _mm_max_ps(_mm256_castps256_ps128(m), _mm256_extractf128_ps(m, 1));
    m4 = _mm_max_ps(m4, _mm_movehl_ps(m4, m4));
    m4 = _mm_max_ss(m4, _mm_movehdup_ps(m4));
    float r = _mm_cvtss_f32(m4);
    for (; i < n; ++i) r = x[i] > r ? x[i] : r;
    return r;
}

// Works in place; the tail does the same single multiplication, so an element's result does not
// depend on its position.
static void scale_f32(int64_t n, float * y, float s) {
    const __m256 vs = _mm256_set1_ps(s);
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) _mm256_storeu_ps(y + i, _mm256_mul_ps(_mm256_loadu_ps(y + i), vs));
    for (; i < n; ++i) y[i] *= s;
}

// Adds a * x to y in place. The vector part uses a fused multiply-add with one rounding per
// element.
static void axpy_f32(int64_t n, float * y, float a, const float * x) {
    const __m256 va = _mm256_set1_ps(a);
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) _mm256_storeu_ps(y + i, _mm256_fmadd_ps(va, _mm256_loadu_ps(x + i), _mm256_loadu_ps(y + i)));
    for (; i < n; ++i) y[i] += a * x[i];
}

// Like axpy_f32 with x in half precision. The widening is exact, so rounding happens only in the
// multiply-add.
static void axpy_f16(int64_t n, float * y, float a, const uint16_t * x) {
    const __m256 va = _mm256_set1_ps(a);
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 xv = _mm256_cvtph_ps(_mm_loadu_si128((const __m128i *)(x + i)));
        _mm256_storeu_ps(y + i, _mm256_fmadd_ps(va, xv, _mm256_loadu_ps(y + i)));
    }
    for (; i < n; ++i) y[i] += a * _cvtsh_ss(x[i]);
}

// One row of half-precision weights against nr float rows, one result per row in out. The four-row
// path widens each weight once for all rows; other counts call dot_f16_f32 and repeat the widening
// for each row.
static void dot_f16_f32_rows(int64_t n, const uint16_t * x, const float * const * y, int nr, float * out) {
    if (nr != 4) {
        for (int r = 0; r < nr; ++r) out[r] = dot_f16_f32(n, x, y[r]);
        return;
    }
    const float * y0 = y[0], * y1 = y[1], * y2 = y[2], * y3 = y[3];
    // Two sums per row, the b ones for the second eight elements of each step. Ten registers are
    // in use with the two weight vectors, which leaves room for the loads.
    __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps(), a2 = _mm256_setzero_ps(), a3 = _mm256_setzero_ps();
    __m256 b0 = _mm256_setzero_ps(), b1 = _mm256_setzero_ps(), b2 = _mm256_setzero_ps(), b3 = _mm256_setzero_ps();
    int64_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m256 w = _mm256_cvtph_ps(_mm_loadu_si128((const __m128i *)(x + i)));
        const __m256 v = _mm256_cvtph_ps(_mm_loadu_si128((const __m128i *)(x + i + 8)));
        a0 = _mm256_fmadd_ps(w, _mm256_loadu_ps(y0 + i), a0);
        a1 = _mm256_fmadd_ps(w, _mm256_loadu_ps(y1 + i), a1);
        a2 = _mm256_fmadd_ps(w, _mm256_loadu_ps(y2 + i), a2);
        a3 = _mm256_fmadd_ps(w, _mm256_loadu_ps(y3 + i), a3);
        b0 = _mm256_fmadd_ps(v, _mm256_loadu_ps(y0 + i + 8), b0);
        b1 = _mm256_fmadd_ps(v, _mm256_loadu_ps(y1 + i + 8), b1);
        b2 = _mm256_fmadd_ps(v, _mm256_loadu_ps(y2 + i + 8), b2);
        b3 = _mm256_fmadd_ps(v, _mm256_loadu_ps(y3 + i + 8), b3);
    }
    for (; i + 8 <= n; i += 8) {
        const __m256 w = _mm256_cvtph_ps(_mm_loadu_si128((const __m128i *)(x + i)));
        a0 = _mm256_fmadd_ps(w, _mm256_loadu_ps(y0 + i), a0);
        a1 = _mm256_fmadd_ps(w, _mm256_loadu_ps(y1 + i), a1);
        a2 = _mm256_fmadd_ps(w, _mm256_loadu_ps(y2 + i), a2);
        a3 = _mm256_fmadd_ps(w, _mm256_loadu_ps(y3 + i), a3);
    }
    float s0 = hsum256(_mm256_add_ps(a0, b0)), s1 = hsum256(_mm256_add_ps(a1, b1));
    float s2 = hsum256(_mm256_add_ps(a2, b2)), s3 = hsum256(_mm256_add_ps(a3, b3));
    // The tail also widens each weight once and feeds all four sums.
    for (; i < n; ++i) {
        const float w = _cvtsh_ss(x[i]);
        s0 += w * y0[i]; s1 += w * y1[i]; s2 += w * y2[i]; s3 += w * y3[i];
    }
    out[0] = s0; out[1] = s1; out[2] = s2; out[3] = s3;
}

// One accumulator per output (8 in registers, no spills), 8-wide steps in order, then the tails. Its
// order differs from dot_f16_f32_rows; the product route pairs weight rows by position alone (pairs
// from even rows, the last row of an odd count alone), so a split of the work never changes which
// kernel an output takes.
static void dot_f16_f32_2x4(int64_t n, const uint16_t * x, int64_t xstride, const float * const * y, float * out) {
    // xstride counts 16-bit elements, not bytes, since it is added to a uint16_t pointer.
    const uint16_t * xa = x, * xb = x + xstride;
    const float * y0 = y[0], * y1 = y[1], * y2 = y[2], * y3 = y[3];
    __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps(), a2 = _mm256_setzero_ps(), a3 = _mm256_setzero_ps();
    __m256 c0 = _mm256_setzero_ps(), c1 = _mm256_setzero_ps(), c2 = _mm256_setzero_ps(), c3 = _mm256_setzero_ps();
    int64_t i = 0;
    for (; i + 16 <= n; i += 16) {
        // Asks for weights 768 bytes ahead. A step uses 32 bytes of each row, so this is 24 steps
        // in advance. A prefetch does not fault, so the address may lie past the end of the row.
        _mm_prefetch((const char *)(xa + i) + 768, _MM_HINT_T0);
        _mm_prefetch((const char *)(xb + i) + 768, _MM_HINT_T0);
        // Both halves of a step go to the same accumulators, so each output stays a single chain
        // of eight-wide additions. The eight-wide loop after this one continues those chains in
        // the same order.
        for (int h = 0; h < 16; h += 8) {
            const __m256 wa = _mm256_cvtph_ps(_mm_loadu_si128((const __m128i *)(xa + i + h)));
            const __m256 wb = _mm256_cvtph_ps(_mm_loadu_si128((const __m128i *)(xb + i + h)));
            __m256 v = _mm256_loadu_ps(y0 + i + h); a0 = _mm256_fmadd_ps(wa, v, a0); c0 = _mm256_fmadd_ps(wb, v, c0);
            v = _mm256_loadu_ps(y1 + i + h); a1 = _mm256_fmadd_ps(wa, v, a1); c1 = _mm256_fmadd_ps(wb, v, c1);
            v = _mm256_loadu_ps(y2 + i + h); a2 = _mm256_fmadd_ps(wa, v, a2); c2 = _mm256_fmadd_ps(wb, v, c2);
            v = _mm256_loadu_ps(y3 + i + h); a3 = _mm256_fmadd_ps(wa, v, a3); c3 = _mm256_fmadd_ps(wb, v, c3);
        }
    }
    for (; i + 8 <= n; i += 8) {
        const __m256 wa = _mm256_cvtph_ps(_mm_loadu_si128((const __m128i *)(xa + i)));
        const __m256 wb = _mm256_cvtph_ps(_mm_loadu_si128((const __m128i *)(xb + i)));
        __m256 v = _mm256_loadu_ps(y0 + i); a0 = _mm256_fmadd_ps(wa, v, a0); c0 = _mm256_fmadd_ps(wb, v, c0);
        v = _mm256_loadu_ps(y1 + i); a1 = _mm256_fmadd_ps(wa, v, a1); c1 = _mm256_fmadd_ps(wb, v, c1);
        v = _mm256_loadu_ps(y2 + i); a2 = _mm256_fmadd_ps(wa, v, a2); c2 = _mm256_fmadd_ps(wb, v, c2);
        v = _mm256_loadu_ps(y3 + i); a3 = _mm256_fmadd_ps(wa, v, a3); c3 = _mm256_fmadd_ps(wb, v, c3);
    }
    float sa[4] = {hsum256(a0), hsum256(a1), hsum256(a2), hsum256(a3)};
    float sb[4] = {hsum256(c0), hsum256(c1), hsum256(c2), hsum256(c3)};
    for (; i < n; ++i) {
        const float wa = _cvtsh_ss(xa[i]), wb = _cvtsh_ss(xb[i]);
        for (int r = 0; r < 4; ++r) { sa[r] += wa * y[r][i]; sb[r] += wb * y[r][i]; }
    }
    // Results are grouped by weight row: out[0] to out[3] belong to the first row and out[4] to
    // out[7] to the second.
    for (int r = 0; r < 4; ++r) { out[r] = sa[r]; out[4 + r] = sb[r]; }
}

// The arithmetic of dot32_i8 with |x| passed in, so the absolute value is computed once when
// several activation rows share a weight block. The macro needs a vector of 16-bit ones called
// ones in the calling scope.
#define I8_DOT(ax, qx, yb) _mm256_cvtepi32_ps(_mm256_madd_epi16(_mm256_maddubs_epi16(ax, _mm256_sign_epi8(_mm256_loadu_si256((const __m256i *)(yb).qs), qx)), ones))

// The 32 five-bit values (0..31) of a Q5_0 / Q5_1 block from its 32 high bits and 16 bytes of nibbles
static inline __m256i unpack_q5u(const uint8_t * qhp, const uint8_t * qs) {
    uint32_t qh;
    // The four bytes may sit at any address, so they are copied instead of read through an integer
    // pointer.
    memcpy(&qh, qhp, 4);
    const __m128i v = _mm_loadu_si128((const __m128i *)qs);
    const __m128i m = _mm_set1_epi8(0x0F);
    // As in unpack_q4, the low nibbles are values 0 to 15 and the high nibbles values 16 to 31.
    const __m256i nib = _mm256_set_m128i(_mm_and_si128(_mm_srli_epi16(v, 4), m), _mm_and_si128(v, m));
    // byte j takes byte j / 8 of qh, then keeps bit j % 8 of it
    const __m256i spread = _mm256_shuffle_epi8(_mm256_set1_epi32((int)qh),
                                               _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1,
                                                                2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3));
    // Byte k of each group of eight has only bit k set, so the comparison below picks one bit of
    // qh per value and turns it into a full byte mask.
    const __m256i bit = _mm256_set1_epi64x((long long)0x8040201008040201ull);
    const __m256i set = _mm256_cmpeq_epi8(_mm256_and_si256(spread, bit), bit);
    // The extra bit is worth 16: nibble 3 with its bit set gives 19, which unpack_q5 turns into 3;
    // with the bit clear it gives 3 and then -13.
    return _mm256_or_si256(nib, _mm256_and_si256(set, _mm256_set1_epi8(0x10)));
}

// Q5_0 block (F16 scale, 32 high bits, 16 bytes of nibbles): the 32 values q - 16 as bytes
static inline __m256i unpack_q5(const uint8_t * blk) { return _mm256_sub_epi8(unpack_q5u(blk + 2, blk + 6), _mm256_set1_epi8(16)); }

// Weight layouts that dot_rows_i8 can read. Each starts with a two-byte scale and ends up as 32
// signed bytes.
enum rows_kind { ROWS_Q8_0, ROWS_Q4_0, ROWS_Q5_0 };

// Nibbles or bytes start right after the scale. The Q5_0 unpacker gets the whole block, since its
// high bits come before the nibbles.
static inline __m256i unpack_rows_block(enum rows_kind kind, const uint8_t * blk) {
    return kind == ROWS_Q4_0 ? unpack_q4(blk + 2) : kind == ROWS_Q5_0 ? unpack_q5(blk) : _mm256_loadu_si256((const __m256i *)(blk + 2));
}

// Common body for the formats with one scale per 32 values. It is forced inline so that each
// wrapper's constant kind removes the format choice from the loop. xstride is the block size in
// bytes, and out gets nr results.
static inline __attribute__((always_inline)) void dot_rows_i8(int64_t nb, const uint8_t * xb, size_t xstride, enum rows_kind kind,
                                                              const ggml_kq8_0_t * const * y, int nr, float * out) {
    const __m256i ones = _mm256_set1_epi16(1);
    // With four activation rows each weight block is unpacked once and used four times, with one
    // chain per row.
    if (nr == 4) {
        const ggml_kq8_0_t * y0 = y[0], * y1 = y[1], * y2 = y[2], * y3 = y[3];
        __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps(), a2 = _mm256_setzero_ps(), a3 = _mm256_setzero_ps();
        for (int64_t b = 0; b < nb; ++b) {
            const uint8_t * blk = xb + (size_t)b * xstride;
            // Block sizes such as 18 and 34 bytes give the scales varied alignment, so the two
            // bytes are copied out.
            uint16_t dh;
            memcpy(&dh, blk, 2);
            const __m256 dx = _mm256_set1_ps(_cvtsh_ss(dh));
            const __m256i qx = unpack_rows_block(kind, blk);
            // The sign of a value applied to itself is its absolute value, as I8_DOT expects for
            // its unsigned operand.
            const __m256i ax = _mm256_sign_epi8(qx, qx);
            a0 = _mm256_fmadd_ps(_mm256_mul_ps(dx, _mm256_set1_ps(_cvtsh_ss(y0[b].d))), I8_DOT(ax, qx, y0[b]), a0);
            a1 = _mm256_fmadd_ps(_mm256_mul_ps(dx, _mm256_set1_ps(_cvtsh_ss(y1[b].d))), I8_DOT(ax, qx, y1[b]), a1);
            a2 = _mm256_fmadd_ps(_mm256_mul_ps(dx, _mm256_set1_ps(_cvtsh_ss(y2[b].d))), I8_DOT(ax, qx, y2[b]), a2);
            a3 = _mm256_fmadd_ps(_mm256_mul_ps(dx, _mm256_set1_ps(_cvtsh_ss(y3[b].d))), I8_DOT(ax, qx, y3[b]), a3);
        }
        out[0] = hsum256(a0); out[1] = hsum256(a1); out[2] = hsum256(a2); out[3] = hsum256(a3);
        return;
    }
    for (int r = 0; r < nr; ++r) {
        // four independent chains over consecutive blocks
        const ggml_kq8_0_t * yr = y[r];
        __m256 acc[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
        int64_t b = 0;
        for (; b + 4 <= nb; b += 4) {
            // Block u of each group feeds chain u, so four multiply-adds can be in flight. In the
            // four-row path above, the four rows play that part.
            for (int u = 0; u < 4; ++u) {
                const uint8_t * blk = xb + (size_t)(b + u) * xstride;
                uint16_t dh;
                memcpy(&dh, blk, 2);
                const __m256i qx = unpack_rows_block(kind, blk);
                const __m256i ax = _mm256_sign_epi8(qx, qx);
                acc[u] = _mm256_fmadd_ps(_mm256_set1_ps(_cvtsh_ss(dh) * _cvtsh_ss(yr[b + u].d)), I8_DOT(ax, qx, yr[b + u]), acc[u]);
            }
        }
        // Up to three leftover blocks all go to the first chain.
        for (; b < nb; ++b) {
            const uint8_t * blk = xb + (size_t)b * xstride;
            uint16_t dh;
            memcpy(&dh, blk, 2);
            const __m256i qx = unpack_rows_block(kind, blk);
            const __m256i ax = _mm256_sign_epi8(qx, qx);
            acc[0] = _mm256_fmadd_ps(_mm256_set1_ps(_cvtsh_ss(dh) * _cvtsh_ss(yr[b].d)), I8_DOT(ax, qx, yr[b]), acc[0]);
        }
        out[r] = hsum256(_mm256_add_ps(_mm256_add_ps(acc[0], acc[1]), _mm256_add_ps(acc[2], acc[3])));
    }
}

// A block here is 34 bytes: the scale and 32 signed bytes.
static void dot_q8_0_q8_0_rows(int64_t n, const void * x, const ggml_kq8_0_t * const * y, int nr, float * out) {
    dot_rows_i8(n / 32, (const uint8_t *)x, 34, ROWS_Q8_0, y, nr, out);
}

// A block here is 18 bytes: the scale and 16 bytes of nibbles.
static void dot_q4_0_q8_0_rows(int64_t n, const void * x, const ggml_kq8_0_t * const * y, int nr, float * out) {
    dot_rows_i8(n / 32, (const uint8_t *)x, 18, ROWS_Q4_0, y, nr, out);
}

// A block here is 22 bytes: the scale, 4 bytes of high bits and 16 bytes of nibbles.
static void dot_q5_0_q8_0_rows(int64_t n, const void * x, const ggml_kq8_0_t * const * y, int nr, float * out) {
    dot_rows_i8(n / 32, (const uint8_t *)x, 22, ROWS_Q5_0, y, nr, out);
}

// Packed products: each weight block is loaded and unpacked once for all 8 activation rows (and one
// activation block serves two weight rows); the per-row block sums are gathered into one vector of 8
// lanes (one per activation row) by horizontal adds, so the float work is one convert and one FMA per
// weight block, and the scales of the 8 rows come in one load.

// Q4_0: unsigned nibbles (0..15) times the rows' values; every partial sum of the int16 add tree stays
// within 16 * 15 * 128 < 32768. Returns sum(q * y) per row, q unsigned.
static inline __m256i q4u_rows8(__m256i qx, const int8_t * yq) {
// o is the byte offset of one activation row. The eight rows of a block lie 32 bytes apart, so the
// offsets run from 0 to 224.
#define MUB(o) _mm256_maddubs_epi16(qx, _mm256_loadu_si256((const __m256i *)(yq + (o))))
    const __m256i h01 = _mm256_hadd_epi16(MUB(0), MUB(32));
    const __m256i h23 = _mm256_hadd_epi16(MUB(64), MUB(96));
    const __m256i h45 = _mm256_hadd_epi16(MUB(128), MUB(160));
    const __m256i h67 = _mm256_hadd_epi16(MUB(192), MUB(224));
#undef MUB
    // Horizontal adds work within 128-bit halves. After three levels each half holds eight 16-bit
    // sums, one per row in order 0 to 7, each covering 16 of the 32 products.
    const __m256i h = _mm256_hadd_epi16(_mm256_hadd_epi16(h01, h23), _mm256_hadd_epi16(h45, h67));
    // The two halves are widened before they are added, so the last addition happens in 32 bits.
    return _mm256_add_epi32(_mm256_cvtepi16_epi32(_mm256_castsi256_si128(h)), _mm256_cvtepi16_epi32(_mm256_extracti128_si256(h, 1)));
}

// Q8_0: |qx| times the rows' values with qx's signs, pairs widened to int32, then a 32-bit add tree.
static inline __m256i q8_rows8(__m256i qx, const int8_t * yq) {
    const __m256i ax = _mm256_sign_epi8(qx, qx);
    const __m256i ones = _mm256_set1_epi16(1);
// A pair of products can already reach 32258, so one more 16-bit addition could overflow. That is
// why this tree widens first, unlike the one for nibbles.
#define PR(o) _mm256_madd_epi16(_mm256_maddubs_epi16(ax, _mm256_sign_epi8(_mm256_loadu_si256((const __m256i *)(yq + (o))), qx)), ones)
    // Each half of a holds partial sums for rows 0 to 3, and each half of b for rows 4 to 7.
    const __m256i a = _mm256_hadd_epi32(_mm256_hadd_epi32(PR(0), PR(32)), _mm256_hadd_epi32(PR(64), PR(96)));
    const __m256i b = _mm256_hadd_epi32(_mm256_hadd_epi32(PR(128), PR(160)), _mm256_hadd_epi32(PR(192), PR(224)));
#undef PR
    // The permutes pair the lower halves and the upper halves of a and b, so that one addition
    // completes rows 0 to 7 in order.
    return _mm256_add_epi32(_mm256_permute2x128_si256(a, b, 0x20), _mm256_permute2x128_si256(a, b, 0x31));
}

// Reads a half-precision number from any byte address and repeats it in all eight lanes.
static inline __m256 f16_bcast(const uint8_t * p) {
    uint16_t h;
    memcpy(&h, p, 2);
    return _mm256_set1_ps(_cvtsh_ss(h));
}

// Weight layouts for dot_pack_body. Q4_1 has a second half-precision number, an offset added to
// every value of the block.
enum pack_kind { PACK_Q8_0, PACK_Q4_0, PACK_Q4_1 };

// Multiplies one or two weight rows with eight packed activation rows. Results are added to what
// out already holds, so the caller sets it before the first call: eight floats for the first
// weight row and eight more when two is set. The constant arguments of the wrappers let the forced
// inlining drop the unused branches.
static inline __attribute__((always_inline)) void dot_pack_body(int64_t nb, const uint8_t * x0, const uint8_t * x1, bool two, enum pack_kind kind,
                                                                 const ggml_kq8_0_pack_t * y, float * out) {
    const size_t bs = kind == PACK_Q8_0 ? 34 : kind == PACK_Q4_0 ? 18 : 20;
    // Together with the mask this unpacks nibbles: the same 16 bytes sit in both halves, the lower
    // half is not shifted and the upper one is shifted by 4. The result is values 0 to 15 and then
    // 16 to 31, still unsigned.
    const __m256i shift = _mm256_setr_epi32(0, 0, 0, 0, 4, 4, 4, 4);
    const __m256i m4 = _mm256_set1_epi8(0x0F);
    // The second half of out is touched only when there is a second weight row, so eight floats
    // are enough otherwise.
    __m256 acc0 = _mm256_loadu_ps(out), acc1 = two ? _mm256_loadu_ps(out + 8) : _mm256_setzero_ps();
    for (int64_t b = 0; b < nb; ++b) {
        // Per block the packed activations hold 8 * 32 bytes, eight float scales and eight integer
        // sums, each group ordered by row. The scales are floats already and need no conversion.
        const int8_t * yq = y->qs + b * 256;
        const __m256 dy = _mm256_loadu_ps(y->d + b * 8);
        const uint8_t * b0 = x0 + (size_t)b * bs;
        const uint8_t * b1 = x1 + (size_t)b * bs;
        if (kind == PACK_Q4_1) {
            // x = d * q + m: d * sum(q * y) + m * sum(y), the row sums shared by both weight rows
            const __m256 dys = _mm256_mul_ps(dy, _mm256_cvtepi32_ps(_mm256_loadu_si256((const __m256i *)(y->s + b * 8))));
            const __m256i q0 = _mm256_and_si256(_mm256_srlv_epi32(_mm256_broadcastsi128_si256(_mm_loadu_si128((const __m128i *)(b0 + 4))), shift), m4);
            acc0 = _mm256_fmadd_ps(_mm256_cvtepi32_ps(q4u_rows8(q0, yq)), _mm256_mul_ps(f16_bcast(b0), dy), acc0);
            // The offset term is the block's second number times the scaled activation sum. With d
            // = 0.5, m = -1, q = 6 and y = 4 at scale 1, the two steps add 12 and -4, the same as
            // (0.5 * 6 - 1) * 4 = 8.
            acc0 = _mm256_fmadd_ps(f16_bcast(b0 + 2), dys, acc0);
            if (two) {
                const __m256i q1 = _mm256_and_si256(_mm256_srlv_epi32(_mm256_broadcastsi128_si256(_mm_loadu_si128((const __m128i *)(b1 + 4))), shift), m4);
                acc1 = _mm256_fmadd_ps(_mm256_cvtepi32_ps(q4u_rows8(q1, yq)), _mm256_mul_ps(f16_bcast(b1), dy), acc1);
                acc1 = _mm256_fmadd_ps(f16_bcast(b1 + 2), dys, acc1);
            }
        } else if (kind == PACK_Q4_0) {
            // Eight times the activation sum of each row. The nibbles stay unsigned in the
            // products, and since (q - 8) * y = q * y - 8 * y, the shift by 8 is taken off once
            // per block.
            const __m256i s8 = _mm256_slli_epi32(_mm256_loadu_si256((const __m256i *)(y->s + b * 8)), 3);
            const __m256i q0 = _mm256_and_si256(_mm256_srlv_epi32(_mm256_broadcastsi128_si256(_mm_loadu_si128((const __m128i *)(b0 + 2))), shift), m4);
            // The correction is exact because both terms are 32-bit integers. For q = 11 and y = 5
            // it gives 55 - 40 = 15, which is (11 - 8) * 5.
            const __m256i i0 = _mm256_sub_epi32(q4u_rows8(q0, yq), s8);
            acc0 = _mm256_fmadd_ps(_mm256_cvtepi32_ps(i0), _mm256_mul_ps(f16_bcast(b0), dy), acc0);
            if (two) {
                const __m256i q1 = _mm256_and_si256(_mm256_srlv_epi32(_mm256_broadcastsi128_si256(_mm_loadu_si128((const __m128i *)(b1 + 2))), shift), m4);
                const __m256i i1 = _mm256_sub_epi32(q4u_rows8(q1, yq), s8);
                acc1 = _mm256_fmadd_ps(_mm256_cvtepi32_ps(i1), _mm256_mul_ps(f16_bcast(b1), dy), acc1);
            }
        } else {
            // Q8_0 weights are signed already and need no correction, so the activation sums are
            // not read here.
            const __m256i i0 = q8_rows8(_mm256_loadu_si256((const __m256i *)(b0 + 2)), yq);
            acc0 = _mm256_fmadd_ps(_mm256_cvtepi32_ps(i0), _mm256_mul_ps(f16_bcast(b0), dy), acc0);
            if (two) {
                const __m256i i1 = q8_rows8(_mm256_loadu_si256((const __m256i *)(b1 + 2)), yq);
                acc1 = _mm256_fmadd_ps(_mm256_cvtepi32_ps(i1), _mm256_mul_ps(f16_bcast(b1), dy), acc1);
            }
        }
    }
    _mm256_storeu_ps(out, acc0);
    if (two) _mm256_storeu_ps(out + 8, acc1);
}

// xstride is the distance in bytes between the two weight rows. With a single row the first
// pointer is passed twice, so that the block addresses formed from the second one stay inside a
// valid row.
static void dot_q8_0_pack(int64_t n, const void * x, size_t xstride, int nw, const ggml_kq8_0_pack_t * y, float * out) {
    const uint8_t * x0 = (const uint8_t *)x;
    if (nw > 1) dot_pack_body(n / 32, x0, x0 + xstride, true, PACK_Q8_0, y, out);
    else dot_pack_body(n / 32, x0, x0, false, PACK_Q8_0, y, out);
}

// Same call pattern as dot_q8_0_pack: nw above 1 means exactly two weight rows.
static void dot_q4_0_pack(int64_t n, const void * x, size_t xstride, int nw, const ggml_kq8_0_pack_t * y, float * out) {
    const uint8_t * x0 = (const uint8_t *)x;
    if (nw > 1) dot_pack_body(n / 32, x0, x0 + xstride, true, PACK_Q4_0, y, out);
    else dot_pack_body(n / 32, x0, x0, false, PACK_Q4_0, y, out);
}

// Same call pattern again; the activation sums are needed here for the offset of each block.
static void dot_q4_1_pack(int64_t n, const void * x, size_t xstride, int nw, const ggml_kq8_0_pack_t * y, float * out) {
    const uint8_t * x0 = (const uint8_t *)x;
    if (nw > 1) dot_pack_body(n / 32, x0, x0 + xstride, true, PACK_Q4_1, y, out);
    else dot_pack_body(n / 32, x0, x0, false, PACK_Q4_1, y, out);
}

// One Q4_0 row against one packed row: eight consecutive blocks reduced together by the same add tree
// (lanes = blocks), so the float work is one convert and one FMA per eight blocks; the remaining
// blocks (n / 32 % 8) one by one.
static float dot_q4_0_pack1(int64_t n, const void * vx, const ggml_kq8_0_pack_t * y) {
    const q4_0_block * x = (const q4_0_block *)vx;
    const int64_t nb = n / 32;
    const __m256i shift = _mm256_setr_epi32(0, 0, 0, 0, 4, 4, 4, 4);
    const __m256i m4 = _mm256_set1_epi8(0x0F);
#define Q4U(b) _mm256_and_si256(_mm256_srlv_epi32(_mm256_broadcastsi128_si256(_mm_loadu_si128((const __m128i *)x[b].qs)), shift), m4)
// With a single packed row the blocks follow each other at 32 bytes, and their scales and sums are
// consecutive. Block b takes the place that row b has in q4u_rows8.
#define MUB(b) _mm256_maddubs_epi16(Q4U(b), _mm256_loadu_si256((const __m256i *)(y->qs + (b) * 32)))
    __m256 acc = _mm256_setzero_ps();
    int64_t b = 0;
    for (; b + 8 <= nb; b += 8) {
        // Eight blocks are 144 bytes, which can spread over three or four cache lines, so each
        // step asks for three lines about seven steps ahead.
        _mm_prefetch((const char *)(x + b) + 1024, _MM_HINT_T0);
        _mm_prefetch((const char *)(x + b) + 1024 + 64, _MM_HINT_T0);
        _mm_prefetch((const char *)(x + b) + 1024 + 128, _MM_HINT_T0);
        // The same three levels of 16-bit adds as in q4u_rows8, with the same bound: 16 * 15 * 128
        // = 30720 fits in 16 bits.
        const __m256i h01 = _mm256_hadd_epi16(MUB(b), MUB(b + 1));
        const __m256i h23 = _mm256_hadd_epi16(MUB(b + 2), MUB(b + 3));
        const __m256i h45 = _mm256_hadd_epi16(MUB(b + 4), MUB(b + 5));
        const __m256i h67 = _mm256_hadd_epi16(MUB(b + 6), MUB(b + 7));
        const __m256i h = _mm256_hadd_epi16(_mm256_hadd_epi16(h01, h23), _mm256_hadd_epi16(h45, h67));
        __m256i is = _mm256_add_epi32(_mm256_cvtepi16_epi32(_mm256_castsi256_si128(h)), _mm256_cvtepi16_epi32(_mm256_extracti128_si256(h, 1)));
        is = _mm256_sub_epi32(is, _mm256_slli_epi32(_mm256_loadu_si256((const __m256i *)(y->s + b)), 3));
        // The eight weight scales are 18 bytes apart, so they are gathered by hand and then
        // widened with one instruction.
        const __m128i dh = _mm_setr_epi16((short)x[b].d, (short)x[b + 1].d, (short)x[b + 2].d, (short)x[b + 3].d,
                                          (short)x[b + 4].d, (short)x[b + 5].d, (short)x[b + 6].d, (short)x[b + 7].d);
        const __m256 sc = _mm256_mul_ps(_mm256_cvtph_ps(dh), _mm256_loadu_ps(y->d + b));
        // Each lane carries a different block with its own scale. The lanes are only added
        // together at the end.
        acc = _mm256_fmadd_ps(_mm256_cvtepi32_ps(is), sc, acc);
    }
#undef MUB
#undef Q4U
    float s = hsum256(acc);
    for (; b < nb; ++b) {
        const __m256i q = _mm256_and_si256(_mm256_srlv_epi32(_mm256_broadcastsi128_si256(_mm_loadu_si128((const __m128i *)x[b].qs)), shift), m4);
        // A single block has no partners for the add tree, so its products are widened to 32 bits
        // and folded down to one number.
        const __m256i p = _mm256_madd_epi16(_mm256_maddubs_epi16(q, _mm256_loadu_si256((const __m256i *)(y->qs + b * 32))), _mm256_set1_epi16(1));
        const __m128i p4 = _mm_add_epi32(_mm256_castsi256_si128(p), _mm256_extracti128_si256(p, 1));
        const __m128i p2 = _mm_add_epi32(p4, _mm_unpackhi_epi64(p4, p4));
        // The shift by 8 is taken off in integers here as well, before the scale is applied.
        const int32_t is = _mm_cvtsi128_si32(_mm_add_epi32(p2, _mm_shuffle_epi32(p2, 1))) - 8 * y->s[b];
        s += (float)is * (_cvtsh_ss(x[b].d) * y->d[b]);
    }
    return s;
}

// 256 values in eight sub-blocks of 32, with packed six-bit scales and minimums and two
// half-precision factors that apply to all of them. The members follow the stored byte order and
// leave no padding.
typedef struct { uint16_t d, dmin; uint8_t scales[12]; uint8_t qs[128]; } q4_K_block;
// 256 six-bit values: the low four bits in ql, the high two in qh, a signed scale for each 16
// values, and the common factor at the end.
typedef struct { uint8_t ql[128]; uint8_t qh[64]; int8_t scales[16]; uint16_t d; } q6_K_block;

// A weight is d * sc * q - dmin * mn, where sc and mn belong to its sub-block. The first part is
// summed in vectors, the second needs only the stored activation sums, and the two totals are
// subtracted at the end. Only whole blocks of 256 count.
static float dot_q4_K_q8_K(int64_t n, const q4_K_block * x, const ggml_kq8_K_t * y) {
    const __m256i m4 = _mm256_set1_epi8(0x0F);
    __m256 acc = _mm256_setzero_ps();
    float macc = 0.0f;
    for (int64_t b = 0; b < n / 256; ++b) {
        uint8_t sc[8], mn[8];
        ggml_kernels_q4_K_scales(x[b].scales, sc, mn);
        __m256i isum = _mm256_setzero_si256();
        for (int c = 0; c < 4; ++c) {
            // 32 bytes hold 64 values: the low nibbles are sub-block 2c and the high nibbles
            // sub-block 2c + 1.
            const __m256i q = _mm256_loadu_si256((const __m256i *)(x[b].qs + 32 * c));
            const __m256i lo = _mm256_and_si256(q, m4);
            const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(q, 4), m4);
            // The nibbles are unsigned and can be the first operand directly. A pair is at most 2
            // * 15 * 128 = 3840 in magnitude, far from clipping.
            const __m256i plo = _mm256_maddubs_epi16(lo, _mm256_loadu_si256((const __m256i *)(y[b].qs + 64 * c)));
            const __m256i phi = _mm256_maddubs_epi16(hi, _mm256_loadu_si256((const __m256i *)(y[b].qs + 64 * c + 32)));
            // One instruction multiplies by the sub-block's scale and widens to 32 bits, so scaled
            // sums of different sub-blocks can share the same lanes.
            isum = _mm256_add_epi32(isum, _mm256_madd_epi16(plo, _mm256_set1_epi16(sc[2 * c])));
            isum = _mm256_add_epi32(isum, _mm256_madd_epi16(phi, _mm256_set1_epi16(sc[2 * c + 1])));
        }
        int32_t msum = 0;
        // Each bsums entry covers 16 activations, so two of them make up a sub-block of 32. The
        // minimum is constant within the sub-block, and its product with the sum replaces 32
        // multiplications.
        for (int t = 0; t < 8; ++t) msum += mn[t] * (y[b].bsums[2 * t] + y[b].bsums[2 * t + 1]);
        const float dd = y[b].d * _cvtsh_ss(x[b].d);
        acc = _mm256_fmadd_ps(_mm256_set1_ps(dd), _mm256_cvtepi32_ps(isum), acc);
        macc += y[b].d * _cvtsh_ss(x[b].dmin) * (float)msum;
    }
    // The minimums are subtracted because they are stored as positive amounts below zero.
    return hsum256(acc) - macc;
}

// The Q4_K layout with one more bit per value: 32 bytes of qh hold the fifth bits of all 256
// values.
typedef struct { uint16_t d, dmin; uint8_t scales[12]; uint8_t qh[32]; uint8_t qs[128]; } q5_K_block;

// The steps of dot_q4_K_q8_K with values of 0 to 31. A pair of products is at most 2 * 31 * 128 =
// 7936 in magnitude, still inside 16 bits.
static float dot_q5_K_q8_K(int64_t n, const q5_K_block * x, const ggml_kq8_K_t * y) {
    const __m256i m4 = _mm256_set1_epi8(0x0F), one = _mm256_set1_epi8(1);
    __m256 acc = _mm256_setzero_ps();
    float macc = 0.0f;
    for (int64_t b = 0; b < n / 256; ++b) {
        uint8_t sc[8], mn[8];
        ggml_kernels_q4_K_scales(x[b].scales, sc, mn);
        const __m256i qh = _mm256_loadu_si256((const __m256i *)x[b].qh);
        __m256i isum = _mm256_setzero_si256();
        for (int c = 0; c < 4; ++c) {
            const __m256i q = _mm256_loadu_si256((const __m256i *)(x[b].qs + 32 * c));
            // Byte i of qh holds the fifth bit of value i in each of the eight sub-blocks, one bit
            // per sub-block. Chunk c takes bit 2c for its low nibbles and bit 2c + 1 for its high
            // ones.
            const __m256i blo = _mm256_and_si256(_mm256_srli_epi16(qh, 2 * c), one);
            const __m256i bhi = _mm256_and_si256(_mm256_srli_epi16(qh, 2 * c + 1), one);
            // The bit is moved to weight 16 and joined to the nibble: nibble 9 with its bit set
            // gives 25. The bytes are 0 or 1 before the shift, so nothing spills into the
            // neighbour.
            const __m256i lo = _mm256_or_si256(_mm256_and_si256(q, m4), _mm256_slli_epi16(blo, 4));
            const __m256i hi = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(q, 4), m4), _mm256_slli_epi16(bhi, 4));
            const __m256i plo = _mm256_maddubs_epi16(lo, _mm256_loadu_si256((const __m256i *)(y[b].qs + 64 * c)));
            const __m256i phi = _mm256_maddubs_epi16(hi, _mm256_loadu_si256((const __m256i *)(y[b].qs + 64 * c + 32)));
            isum = _mm256_add_epi32(isum, _mm256_madd_epi16(plo, _mm256_set1_epi16(sc[2 * c])));
            isum = _mm256_add_epi32(isum, _mm256_madd_epi16(phi, _mm256_set1_epi16(sc[2 * c + 1])));
        }
        int32_t msum = 0;
        for (int t = 0; t < 8; ++t) msum += mn[t] * (y[b].bsums[2 * t] + y[b].bsums[2 * t + 1]);
        acc = _mm256_fmadd_ps(_mm256_set1_ps(y[b].d * _cvtsh_ss(x[b].d)), _mm256_cvtepi32_ps(isum), acc);
        macc += y[b].d * _cvtsh_ss(x[b].dmin) * (float)msum;
    }
    return hsum256(acc) - macc;
}

// Rows are handled one after another, so the weights are unpacked again for each row.
static void dot_q5_K_q8_K_rows(int64_t n, const void * x, const ggml_kq8_K_t * const * y, int nr, float * out) {
    for (int r = 0; r < nr; ++r) out[r] = dot_q5_K_q8_K(n, (const q5_K_block *)x, y[r]);
}

// Works with unsigned values 0 to 63 and takes off their offset of 32 through the activation sums.
// This lets the byte multiply use the weights directly, without the sign step of the Q8_0 kernels.
static float dot_q6_K_q8_K(int64_t n, const q6_K_block * x, const ggml_kq8_K_t * y) {
    const __m256i m4 = _mm256_set1_epi8(0x0F), m2 = _mm256_set1_epi8(3);
    __m256 acc = _mm256_setzero_ps();
    for (int64_t b = 0; b < n / 256; ++b) {
        __m256i isum = _mm256_setzero_si256();
        int32_t corr = 0;
        // Sum over the 16 groups of scale times activation sum. Times 32, it is exactly what the
        // unsigned values have added too much.
        for (int s = 0; s < 16; ++s) corr += x[b].scales[s] * y[b].bsums[s];
        for (int h = 0; h < 2; ++h) {
            const __m256i l0 = _mm256_loadu_si256((const __m256i *)(x[b].ql + 64 * h));
            const __m256i l1 = _mm256_loadu_si256((const __m256i *)(x[b].ql + 64 * h + 32));
            const __m256i qh = _mm256_loadu_si256((const __m256i *)(x[b].qh + 32 * h));
            for (int g = 0; g < 4; ++g) {
                const __m256i lb = (g & 1) ? l1 : l0;
                // Within each half of the block, groups 0 and 1 are the low nibbles of the first
                // and second 32 bytes, and groups 2 and 3 the high nibbles of the same bytes.
                const __m256i low4 = g < 2 ? _mm256_and_si256(lb, m4) : _mm256_and_si256(_mm256_srli_epi16(lb, 4), m4);
                // One byte of qh serves the four groups, with bits 2g and 2g + 1 for group g.
                const __m256i high2 = _mm256_and_si256(_mm256_srli_epi16(qh, 2 * g), m2);
                const __m256i q6 = _mm256_or_si256(low4, _mm256_slli_epi16(high2, 4));
                // A pair is at most 2 * 63 * 128 = 16128 in magnitude, so the 16-bit sum does not
                // clip.
                const __m256i p = _mm256_maddubs_epi16(q6, _mm256_loadu_si256((const __m256i *)(y[b].qs + 128 * h + 32 * g)));
                const int8_t * scp = x[b].scales + 8 * h + 2 * g;
                // The two halves of a vector belong to different scales: values 0 to 15 of the
                // group take the first and values 16 to 31 the second.
                const __m256i scv = _mm256_set_m128i(_mm_set1_epi16(scp[1]), _mm_set1_epi16(scp[0]));
                isum = _mm256_add_epi32(isum, _mm256_madd_epi16(p, scv));
            }
        }
        const float dd = y[b].d * _cvtsh_ss(x[b].d);
        // q = q6 - 32: subtract 32 * sum of scale * group sums
        isum = _mm256_sub_epi32(isum, _mm256_setr_epi32(32 * corr, 0, 0, 0, 0, 0, 0, 0));
        acc = _mm256_fmadd_ps(_mm256_set1_ps(dd), _mm256_cvtepi32_ps(isum), acc);
    }
    return hsum256(acc);
}

// Same row loop as the Q5_K one, over the four-bit kernel.
static void dot_q4_K_q8_K_rows(int64_t n, const void * x, const ggml_kq8_K_t * const * y, int nr, float * out) {
    for (int r = 0; r < nr; ++r) out[r] = dot_q4_K_q8_K(n, (const q4_K_block *)x, y[r]);
}

// Same row loop again, over the six-bit kernel.
static void dot_q6_K_q8_K_rows(int64_t n, const void * x, const ggml_kq8_K_t * const * y, int nr, float * out) {
    for (int r = 0; r < nr; ++r) out[r] = dot_q6_K_q8_K(n, (const q6_K_block *)x, y[r]);
}

// For formats whose four-bit codes are positions in a table of 16 signed bytes. stride is the
// block size in bytes, and e8m0 selects a one-byte scale in place of a half-precision one.
static void dot_table_rows(int64_t n, const uint8_t * x, size_t stride, bool e8m0, const int8_t * tab,
                           const ggml_kq8_0_t * const * y, int nr, float * out) {
    // The byte shuffle looks up within each 128-bit half, so both halves need their own copy of
    // the table.
    const __m256i table = _mm256_broadcastsi128_si256(_mm_loadu_si128((const __m128i *)tab));
    const __m256i ones = _mm256_set1_epi16(1);
    const __m128i m4 = _mm_set1_epi8(0x0F);
    for (int r = 0; r < nr; ++r) {
        const ggml_kq8_0_t * yr = y[r];
        __m256 acc[2] = {_mm256_setzero_ps(), _mm256_setzero_ps()};
        for (int64_t b = 0; b < n / 32; ++b) {
            const uint8_t * blk = x + (size_t)b * stride;
            float d;
            const uint8_t * qs;
            // The scale takes one or two bytes, so the codes start at a different offset in each
            // case.
            if (e8m0) {
                d = ggml_kernels_e8m0_half(blk[0]);
                qs = blk + 1;
            } else {
                uint16_t h;
                memcpy(&h, blk, 2);
                d = _cvtsh_ss(h);
                qs = blk + 2;
            }
            const __m128i v = _mm_loadu_si128((const __m128i *)qs);
            // Codes must stay in 0 to 15, because the shuffle gives zero for an index with its top
            // bit set. The mask ensures that.
            const __m256i idx = _mm256_set_m128i(_mm_and_si128(_mm_srli_epi16(v, 4), m4), _mm_and_si128(v, m4));
            const __m256i qx = _mm256_shuffle_epi8(table, idx);
            const __m256i ax = _mm256_sign_epi8(qx, qx);
            // Even and odd blocks go to separate chains, so consecutive multiply-adds do not wait
            // for each other.
            acc[b & 1] = _mm256_fmadd_ps(_mm256_set1_ps(d * _cvtsh_ss(yr[b].d)), I8_DOT(ax, qx, yr[b]), acc[b & 1]);
        }
        out[r] = hsum256(_mm256_add_ps(acc[0], acc[1]));
    }
}

// Blocks of 18 bytes: a half-precision scale and 16 bytes of codes.
static void dot_iq4_nl_q8_0_rows(int64_t n, const void * x, const ggml_kq8_0_t * const * y, int nr, float * out) {
    dot_table_rows(n, (const uint8_t *)x, 18, false, ggml_kernels_iq4nl_values, y, nr, out);
}

// Blocks of 17 bytes: a one-byte scale and 16 bytes of codes.
static void dot_mxfp4_q8_0_rows(int64_t n, const void * x, const ggml_kq8_0_t * const * y, int nr, float * out) {
    dot_table_rows(n, (const uint8_t *)x, 17, true, ggml_kernels_mxfp4_values, y, nr, out);
}

// Sum of the 8 int32 lanes.
static inline int32_t hsum_i32(__m256i v) {
    __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    s = _mm_add_epi32(s, _mm_unpackhi_epi64(s, s));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 1));
    return _mm_cvtsi128_si32(s);
}

// Q5_1 against up to 4 Q8_0 rows: the unsigned values q (0..31) unpacked once per block for all rows;
// per row and block d * dy * sum(q * y) + m * (dy * sum(y)), two chains (even and odd blocks).
static void dot_q5_1_q8_0_rows(int64_t n, const void * vx, const ggml_kq8_0_t * const * y, int nr, float * out) {
    const uint8_t * x = (const uint8_t *)vx;
    const __m256i ones = _mm256_set1_epi16(1), ones8 = _mm256_set1_epi8(1);
    // There is room for four rows, so nr must not exceed 4. Two chains per row are kept, as in
    // dot_table_rows.
    __m256 acc[4][2];
    for (int r = 0; r < 4; ++r) acc[r][0] = acc[r][1] = _mm256_setzero_ps();
    for (int64_t b = 0; b < n / 32; ++b) {
        const uint8_t * blk = x + (size_t)b * 24;
        uint16_t h[2];
        // The block is 24 bytes: scale, offset, four bytes of high bits and 16 bytes of nibbles.
        // The first four bytes hold both half-precision numbers.
        memcpy(h, blk, 4);
        const float dx = _cvtsh_ss(h[0]), mx = _cvtsh_ss(h[1]);
        const __m256i qx = unpack_q5u(blk + 4, blk + 8);
        for (int r = 0; r < nr; ++r) {
            const __m256i yv = _mm256_loadu_si256((const __m256i *)y[r][b].qs);
            const __m256 is = _mm256_cvtepi32_ps(_mm256_madd_epi16(_mm256_maddubs_epi16(qx, yv), ones));
            // Multiplying by unsigned ones turns the byte product into a plain sum of the
            // activations. These blocks do not come with ready sums, so they are formed here for
            // the offset term.
            const __m256 ys = _mm256_cvtepi32_ps(_mm256_madd_epi16(_mm256_maddubs_epi16(ones8, yv), ones));
            const float dy = _cvtsh_ss(y[r][b].d);
            acc[r][b & 1] = _mm256_fmadd_ps(_mm256_set1_ps(dx * dy), is, acc[r][b & 1]);
            // The offset is the same for all 32 values, so it multiplies the activation sum once:
            // with m = -2, dy = 0.1 and a sum of 50 this adds -10.
            acc[r][b & 1] = _mm256_fmadd_ps(_mm256_set1_ps(mx * dy), ys, acc[r][b & 1]);
        }
    }
    for (int r = 0; r < nr; ++r) out[r] = hsum256(_mm256_add_ps(acc[r][0], acc[r][1]));
}

// The 16 signed scales of a Q3_K block as bytes (ggml_kernels_q3_K_scales).
static inline __m128i q3_K_scales(const uint8_t * packed) {
    uint32_t h;
    memcpy(&h, packed + 8, 4);
    // bytes 0..7 and 8..11 loaded apart: the block may end 2 bytes after its scales
    const __m128i a = _mm_insert_epi32(_mm_loadl_epi64((const __m128i *)packed), (int)h, 2), m4 = _mm_set1_epi8(0x0F);
    // The first eight bytes hold the low four bits: their low nibbles belong to scales 0 to 7 and
    // their high nibbles to scales 8 to 15.
    const __m128i low4 = _mm_unpacklo_epi64(_mm_and_si128(a, m4), _mm_and_si128(_mm_srli_epi16(a, 4), m4));
    // The last four bytes hold the high two bits. Copy w is shifted by 2w, so byte k of that copy
    // ends up with the bits of scale 4w + k.
    const __m128i high2 = _mm_and_si128(_mm_srlv_epi32(_mm_set1_epi32((int32_t)h), _mm_setr_epi32(0, 2, 4, 6)), _mm_set1_epi8(3));
    // Scales are stored with an offset of 32, so the result runs from -32 to 31: low bits 5 and
    // high bits 2 give 37 - 32 = 5.
    return _mm_sub_epi8(_mm_or_si128(low4, _mm_slli_epi16(high2, 4)), _mm_set1_epi8(32));
}

// Q2_K / Q3_K against up to 4 Q8_K rows. Chunk c (values 32c .. 32c + 31, sub-blocks 2c and 2c + 1 in
// the two 128-bit halves) holds unsigned values: Q2_K q (0..3), Q3_K q + 4 (0..7); their products with
// the activations go through 16-bit pairs times the sub-block scales (exact: below 2 * 7 * 127 each).
// Q2_K takes off its minimums with the block sums (dmin * sum(mn * bsum)), Q3_K the 4 of q + 4 (sum(sc *
// bsum) * 4) from the integer sum of its block.
static inline __attribute__((always_inline)) void dot_q23_K_rows(int64_t n, const uint8_t * x, bool three, const ggml_kq8_K_t * const * y,
                                                                 int nr, float * out) {
    // A block with three-bit values is 32 bytes of high bits, 64 of low bits, 12 of scales and 2
    // of factor, 110 in all. The two-bit one is 16 bytes of scales and minimums, 64 of values and
    // two factors of 2 bytes each, 84 in all.
    const size_t bs = three ? 110 : 84;
    const __m256i m3 = _mm256_set1_epi8(3), one = _mm256_set1_epi8(1);
    __m256 acc[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
    float macc[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    for (int64_t b = 0; b < n / 256; ++b) {
        const uint8_t * blk = x + (size_t)b * bs;
        const uint8_t * qs = three ? blk + 32 : blk + 16;
        int8_t sc[16];
        uint16_t h[2];
        if (three) {
            _mm_storeu_si128((__m128i *)sc, q3_K_scales(blk + 96));
            memcpy(h, blk + 108, 2);
            // The three-bit format has no minimums. A zero here makes dmin zero, so the shared
            // code below needs no second case.
            h[1] = 0;
        } else {
            // Each of the first 16 bytes holds a scale in its low nibble and a minimum in its high
            // nibble. The minimums are taken out separately below.
            for (int t = 0; t < 16; ++t) sc[t] = (int8_t)(blk[t] & 0xF);
            memcpy(h, blk + 80, 4);
        }
        const __m256i sc16 = _mm256_cvtepi8_epi16(_mm_loadu_si128((const __m128i *)sc));
        const __m256i mn16 = three ? _mm256_setzero_si256() : _mm256_cvtepu8_epi16(_mm_and_si128(_mm_srli_epi16(_mm_loadu_si128((const __m128i *)blk), 4), _mm_set1_epi8(0x0F)));
        __m256i q[8], scv[8];
        const __m256i q0 = _mm256_loadu_si256((const __m256i *)qs), q1 = _mm256_loadu_si256((const __m256i *)(qs + 32));
        const __m256i hm = three ? _mm256_loadu_si256((const __m256i *)blk) : _mm256_setzero_si256();
        for (int c = 0; c < 8; ++c) {
            const int j = c % 4;
            // A byte holds four two-bit values that belong to four different chunks. Chunks 0 to 3
            // come from the first 32 bytes, chunks 4 to 7 from the second, each shifted by two
            // bits more than the one before.
            q[c] = _mm256_and_si256(_mm256_srli_epi16(c < 4 ? q0 : q1, 2 * j), m3);
            // Bit c of each mask byte is the third bit for chunk c and is worth 4, so low bits 2
            // with the bit set give 6, which stands for 6 - 4 = 2.
            if (three) q[c] = _mm256_or_si256(q[c], _mm256_slli_epi16(_mm256_and_si256(_mm256_srli_epi16(hm, c), one), 2));
            // Unpacked values and scales are kept in arrays, so the work on the weights is done
            // once and each activation row only multiplies.
            scv[c] = _mm256_set_m128i(_mm_set1_epi16(sc[2 * c + 1]), _mm_set1_epi16(sc[2 * c]));
        }
        const float dx = _cvtsh_ss(h[0]), dmin = _cvtsh_ss(h[1]);
        for (int r = 0; r < nr; ++r) {
            const ggml_kq8_K_t * yb = y[r] + b;
            __m256i is = _mm256_setzero_si256();
            for (int c = 0; c < 8; ++c) {
                // The weight values are unsigned and at most 7, so they go in as the unsigned
                // operand without any sign handling.
                const __m256i p = _mm256_maddubs_epi16(q[c], _mm256_loadu_si256((const __m256i *)(yb->qs + 32 * c)));
                is = _mm256_add_epi32(is, _mm256_madd_epi16(p, scv[c]));
            }
            const __m256i bsums = _mm256_loadu_si256((const __m256i *)yb->bsums);
            if (three) {
                // The correction is formed in integers and then taken from a single lane. That is
                // enough, because the eight lanes are added together at the end.
                const int32_t corr = 4 * hsum_i32(_mm256_madd_epi16(bsums, sc16));
                is = _mm256_sub_epi32(is, _mm256_setr_epi32(corr, 0, 0, 0, 0, 0, 0, 0));
            } else {
                // The minimums are collected apart in a float per row and subtracted after the
                // last block, as in dot_q4_K_q8_K.
                macc[r] += yb->d * dmin * (float)hsum_i32(_mm256_madd_epi16(bsums, mn16));
            }
            acc[r] = _mm256_fmadd_ps(_mm256_set1_ps(yb->d * dx), _mm256_cvtepi32_ps(is), acc[r]);
        }
    }
    for (int r = 0; r < nr; ++r) out[r] = hsum256(acc[r]) - macc[r];
}

// Passes the format as a constant, so the forced inlining gives a loop without the three-bit
// steps.
static void dot_q2_K_q8_K_rows(int64_t n, const void * x, const ggml_kq8_K_t * const * y, int nr, float * out) {
    dot_q23_K_rows(n, (const uint8_t *)x, false, y, nr, out);
}

// The same body with the extra bit and its correction switched on.
static void dot_q3_K_q8_K_rows(int64_t n, const void * x, const ggml_kq8_K_t * const * y, int nr, float * out) {
    dot_q23_K_rows(n, (const uint8_t *)x, true, y, nr, out);
}

// IQ4_XS against up to 4 Q8_K rows: each sub-block of 32 values looked up once for all rows, |x| times
// y with x's signs in 16-bit pairs (below 2 * 127 * 127), times the sub-block's scale.
static void dot_iq4_xs_q8_K_rows(int64_t n, const void * vx, const ggml_kq8_K_t * const * y, int nr, float * out) {
    const uint8_t * x = (const uint8_t *)vx;
    const __m256i table = _mm256_broadcastsi128_si256(_mm_loadu_si128((const __m128i *)ggml_kernels_iq4nl_values));
    const __m128i m4 = _mm_set1_epi8(0x0F);
    __m256 acc[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
    for (int64_t b = 0; b < n / 256; ++b) {
        // The block is 136 bytes: a two-byte factor, two bytes with the high scale bits, four
        // bytes with the low scale bits and 128 bytes of codes.
        const uint8_t * blk = x + (size_t)b * 136;
        uint16_t d, sh;
        memcpy(&d, blk, 2);
        memcpy(&sh, blk + 2, 2);
        __m256i qx[8], ax[8], scv[8];
        for (int j = 0; j < 8; ++j) {
            // A sub-block's scale has four low bits, two per byte-half order in blk[4] to blk[7],
            // and two high bits in sh, less an offset of 32. For j = 3 these are the high nibble
            // of blk[5] and bits 6 and 7 of sh; nibble 5 with high bits 1 gives 5 + 16 - 32 = -11.
            const int ls = (((blk[4 + j / 2] >> (4 * (j % 2))) & 0xF) | ((sh >> (2 * j)) & 3) << 4) - 32;
            const __m128i v = _mm_loadu_si128((const __m128i *)(blk + 8 + 16 * j));
            qx[j] = _mm256_shuffle_epi8(table, _mm256_set_m128i(_mm_and_si128(_mm_srli_epi16(v, 4), m4), _mm_and_si128(v, m4)));
            // Both the signed values and their magnitudes are kept: the magnitudes are multiplied,
            // and the signed ones pass their sign to each activation row.
            ax[j] = _mm256_sign_epi8(qx[j], qx[j]);
            scv[j] = _mm256_set1_epi16((short)ls);
        }
        const float dx = _cvtsh_ss(d);
        for (int r = 0; r < nr; ++r) {
            const ggml_kq8_K_t * yb = y[r] + b;
            __m256i is = _mm256_setzero_si256();
            for (int j = 0; j < 8; ++j) {
                // The table values can be negative, so the sign step of dot32_i8 is needed here,
                // unlike in the other kernels for blocks of 256.
                const __m256i p = _mm256_maddubs_epi16(ax[j], _mm256_sign_epi8(_mm256_loadu_si256((const __m256i *)(yb->qs + 32 * j)), qx[j]));
                is = _mm256_add_epi32(is, _mm256_madd_epi16(p, scv[j]));
            }
            acc[r] = _mm256_fmadd_ps(_mm256_set1_ps(yb->d * dx), _mm256_cvtepi32_ps(is), acc[r]);
        }
    }
    for (int r = 0; r < nr; ++r) out[r] = hsum256(acc[r]);
}

// Q2_0 / Q1_0 / NVFP4 against up to 4 Q8_0 rows: the 32 signed weight values of each activation block
// unpacked once for all rows, per row one 8-lane chain of the integer sums times the scales (Q2_0, Q1_0:
// d * dy; NVFP4: half the scale of each 16 values, the two 128-bit halves, times dy).
enum low_kind { LOW_Q2_0, LOW_Q1_0, LOW_NVFP4 };

// values 32h .. 32h + 31 of a block as signed bytes
static inline __m256i unpack_low(enum low_kind kind, const uint8_t * blk, int h) {
    // The block holds 64 two-bit codes after its two-byte scale, so h is 0 or 1 and selects eight
    // of the 16 code bytes.
    if (kind == LOW_Q2_0) {
        // word w takes code byte w / 2 in its low half, shifted by 4 (w % 2): its bytes are then the codes of
        // values 2w and 2w + 1 (bits 2..3 of the word move to the high byte)
        uint64_t q;
        memcpy(&q, blk + 2 + 8 * h, 8);
        const __m256i w = _mm256_shuffle_epi8(_mm256_set1_epi64x((long long)q),
                                              _mm256_setr_epi8(0, -128, 0, -128, 1, -128, 1, -128, 2, -128, 2, -128, 3, -128, 3, -128,
                                                               4, -128, 4, -128, 5, -128, 5, -128, 6, -128, 6, -128, 7, -128, 7, -128));
        // Odd words keep the upper nibble of their code byte, even words the lower one. Each word
        // now has two codes in its lowest four bits.
        const __m256i v = _mm256_blend_epi16(w, _mm256_srli_epi16(w, 4), 0xAA);
        // The shift by 6 brings bits 2 and 3 to bits 8 and 9, the bottom of the high byte, and the
        // mask clears everything else. A code byte of 0xE4 thus gives the codes 0, 1, 2, 3.
        const __m256i t = _mm256_and_si256(_mm256_or_si256(v, _mm256_slli_epi16(v, 6)), _mm256_set1_epi8(3));
        // Codes 0 to 3 stand for the values -1 to 2.
        return _mm256_sub_epi8(t, _mm256_set1_epi8(1));
    }
    // One bit per value and 128 values per block, so h runs from 0 to 3 and selects four bytes.
    if (kind == LOW_Q1_0) {
        uint32_t q;
        memcpy(&q, blk + 2 + 4 * h, 4);
        const __m256i spread = _mm256_shuffle_epi8(_mm256_set1_epi32((int)q),
                                                   _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1,
                                                                    2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3));
        const __m256i bit = _mm256_set1_epi64x((long long)0x8040201008040201ull);
        // The same bit test as in unpack_q5u, giving a full byte mask for each value whose bit is
        // set.
        const __m256i set = _mm256_cmpeq_epi8(_mm256_and_si256(spread, bit), bit);
        // set: 0xFF ^ 0xFF | 1 = 1; clear: 0xFF | 1 = -1
        return _mm256_or_si256(_mm256_xor_si256(set, _mm256_set1_epi8(-1)), _mm256_set1_epi8(1));
    }
    // sub-block 2h + k in half k: its 8 code bytes, low nibbles then high ones
    const __m128i v = _mm_loadu_si128((const __m128i *)(blk + 4 + 16 * h)), m4 = _mm_set1_epi8(0x0F);
    const __m128i lo = _mm_and_si128(v, m4), hi = _mm_and_si128(_mm_srli_epi16(v, 4), m4);
    // The low eight bytes of v are the first sub-block and fill the lower half, the high eight the
    // second. This keeps each half of the result under a single scale.
    const __m256i idx = _mm256_set_m128i(_mm_unpackhi_epi64(lo, hi), _mm_unpacklo_epi64(lo, hi));
    return _mm256_shuffle_epi8(_mm256_broadcastsi128_si256(_mm_loadu_si128((const __m128i *)ggml_kernels_mxfp4_values)), idx);
}

// Steps through the activation blocks of 32 values and finds the matching part of a larger weight
// block. nr may be at most 4, the number of chains kept.
static inline __attribute__((always_inline)) void dot_low_rows(int64_t n, const uint8_t * x, enum low_kind kind,
                                                               const ggml_kq8_0_t * const * y, int nr, float * out) {
    const __m256i ones = _mm256_set1_epi16(1);
    const int per = kind == LOW_Q1_0 ? 4 : 2;   // activation blocks per weight block
    const size_t bs = kind == LOW_NVFP4 ? 36 : 18;
    __m256 acc[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
    for (int64_t b = 0; b < n / 32; ++b) {
        // For the one-bit format a weight block spans four activation blocks, so b = 5 reads
        // weight block 1, part h = 1. For the other two kinds it would be block 2, part 1.
        const uint8_t * blk = x + (size_t)(b / per) * bs;
        const int h = (int)(b % per);
        const __m256i qx = unpack_low(kind, blk, h);
        const __m256i ax = _mm256_sign_epi8(qx, qx);
        __m256 sx;
        if (kind == LOW_NVFP4) {
            const float * T = ggml_kernels_nvfp4_half_scale;
            // The first four bytes of the block are scale codes, one for each 16 values, used as
            // positions in the table. The two for this part go to the lower and the upper half,
            // matching the order of unpack_low.
            sx = _mm256_set_m128(_mm_set1_ps(T[blk[2 * h + 1]]), _mm_set1_ps(T[blk[2 * h]]));
        } else {
            // The other two kinds have one scale per weight block, which is read again for each of
            // its parts.
            uint16_t d;
            memcpy(&d, blk, 2);
            sx = _mm256_set1_ps(_cvtsh_ss(d));
        }
        for (int r = 0; r < nr; ++r)
            acc[r] = _mm256_fmadd_ps(_mm256_mul_ps(sx, _mm256_set1_ps(_cvtsh_ss(y[r][b].d))), I8_DOT(ax, qx, y[r][b]), acc[r]);
    }
    for (int r = 0; r < nr; ++r) out[r] = hsum256(acc[r]);
}

// Two-bit weights, 64 to a block of 18 bytes.
static void dot_q2_0_q8_0_rows(int64_t n, const void * x, const ggml_kq8_0_t * const * y, int nr, float * out) {
    dot_low_rows(n, (const uint8_t *)x, LOW_Q2_0, y, nr, out);
}

// One-bit weights, 128 to a block of 18 bytes.
static void dot_q1_0_q8_0_rows(int64_t n, const void * x, const ggml_kq8_0_t * const * y, int nr, float * out) {
    dot_low_rows(n, (const uint8_t *)x, LOW_Q1_0, y, nr, out);
}

// Four-bit float codes, 64 to a block of 36 bytes with four scale bytes in front.
static void dot_nvfp4_q8_0_rows(int64_t n, const void * x, const ggml_kq8_0_t * const * y, int nr, float * out) {
    dot_low_rows(n, (const uint8_t *)x, LOW_NVFP4, y, nr, out);
}

// Writes S[i * lds + j], the dot product of query i and key j over D components. The keys are
// stored transposed: row d of KT holds component d of all keys, so a vector load covers eight keys
// and no horizontal adds are needed. Each score is one chain over d in all the paths, so pairing
// the queries does not change the numbers.
static void attn_scores(int64_t nq, int64_t nk, int64_t D, const float * Q, const float * KT, int64_t ldkt, float * S, int64_t lds) {
    int64_t i = 0;
    // two queries at a time over 32 keys: 8 accumulators, each key vector loaded once for both
    for (; i + 2 <= nq && nk >= 32; i += 2) {
        const float * q0 = Q + i * D, * q1 = q0 + D;
        float * s0 = S + i * lds, * s1 = s0 + lds;
        int64_t j = 0;
        for (; j + 32 <= nk; j += 32) {
            __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps(), a2 = _mm256_setzero_ps(), a3 = _mm256_setzero_ps();
            __m256 b0 = _mm256_setzero_ps(), b1 = _mm256_setzero_ps(), b2 = _mm256_setzero_ps(), b3 = _mm256_setzero_ps();
            for (int64_t d = 0; d < D; ++d) {
                // One component of each query is spread over all lanes. With eight sums and four
                // key vectors this makes 14 registers.
                const __m256 x0 = _mm256_set1_ps(q0[d]), x1 = _mm256_set1_ps(q1[d]);
                const float * k = KT + d * ldkt + j;
                const __m256 k0 = _mm256_loadu_ps(k), k1 = _mm256_loadu_ps(k + 8), k2 = _mm256_loadu_ps(k + 16), k3 = _mm256_loadu_ps(k + 24);
                a0 = _mm256_fmadd_ps(x0, k0, a0); a1 = _mm256_fmadd_ps(x0, k1, a1); a2 = _mm256_fmadd_ps(x0, k2, a2); a3 = _mm256_fmadd_ps(x0, k3, a3);
                b0 = _mm256_fmadd_ps(x1, k0, b0); b1 = _mm256_fmadd_ps(x1, k1, b1); b2 = _mm256_fmadd_ps(x1, k2, b2); b3 = _mm256_fmadd_ps(x1, k3, b3);
            }
            _mm256_storeu_ps(s0 + j, a0); _mm256_storeu_ps(s0 + j + 8, a1); _mm256_storeu_ps(s0 + j + 16, a2); _mm256_storeu_ps(s0 + j + 24, a3);
            _mm256_storeu_ps(s1 + j, b0); _mm256_storeu_ps(s1 + j + 8, b1); _mm256_storeu_ps(s1 + j + 16, b2); _mm256_storeu_ps(s1 + j + 24, b3);
        }
        // The remaining keys go eight at a time. The loads take full vectors, so each KT row must
        // be readable up to nk rounded up to a multiple of 8: for nk = 37 the last step reads keys
        // 32 to 39.
        for (; j < nk; j += 8) {
            __m256 a0 = _mm256_setzero_ps(), b0 = _mm256_setzero_ps();
            for (int64_t d = 0; d < D; ++d) {
                const __m256 k0 = _mm256_loadu_ps(KT + d * ldkt + j);
                a0 = _mm256_fmadd_ps(_mm256_set1_ps(q0[d]), k0, a0);
                b0 = _mm256_fmadd_ps(_mm256_set1_ps(q1[d]), k0, b0);
            }
            // Only the stores are masked, so S is not written past nk. In the example above, five
            // scores are stored.
            const __m256i mk = tail_mask(nk - j < 8 ? nk - j : 8);
            _mm256_maskstore_ps(s0 + j, mk, a0);
            _mm256_maskstore_ps(s1 + j, mk, b0);
        }
    }
    // Takes the last query of an odd count, or all of them when there are fewer than 32 keys.
    for (; i < nq; ++i) {
        const float * q = Q + i * D;
        float * s = S + i * lds;
        int64_t j = 0;
        for (; j + 32 <= nk; j += 32) {
            __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps(), a2 = _mm256_setzero_ps(), a3 = _mm256_setzero_ps();
            for (int64_t d = 0; d < D; ++d) {
                const __m256 qv = _mm256_set1_ps(q[d]);
                const float * k = KT + d * ldkt + j;
                a0 = _mm256_fmadd_ps(qv, _mm256_loadu_ps(k), a0);
                a1 = _mm256_fmadd_ps(qv, _mm256_loadu_ps(k + 8), a1);
                a2 = _mm256_fmadd_ps(qv, _mm256_loadu_ps(k + 16), a2);
                a3 = _mm256_fmadd_ps(qv, _mm256_loadu_ps(k + 24), a3);
            }
            _mm256_storeu_ps(s + j, a0);
            _mm256_storeu_ps(s + j + 8, a1);
            _mm256_storeu_ps(s + j + 16, a2);
            _mm256_storeu_ps(s + j + 24, a3);
        }
        for (; j < nk; j += 8) {
            // One accumulator is kept for eight keys, and it is stored only after all D components
            // have been added.
            __m256 a0 = _mm256_setzero_ps();
            for (int64_t d = 0; d < D; ++d) a0 = _mm256_fmadd_ps(_mm256_set1_ps(q[d]), _mm256_loadu_ps(KT + d * ldkt + j), a0);
            if (j + 8 <= nk) {
                _mm256_storeu_ps(s + j, a0);
            } else {
                _mm256_maskstore_ps(s + j, tail_mask(nk - j), a0);
            }
        }
    }
}

// Adds to O[i * Dv + d] the sum over j of P[i * ldp + j] * V[j * Dv + d], a weighted sum of value
// rows for each query. O is read first and must hold valid numbers, zeros for a plain product.
// This allows the keys to be handled in several calls.
static void attn_pv(int64_t nq, int64_t nk, int64_t Dv, const float * P, int64_t ldp, const float * V, float * O) {
    int64_t i = 0;
    // two queries at a time over 24 value columns: each value vector loaded once for both
    for (; i + 2 <= nq; i += 2) {
        const float * p0 = P + i * ldp, * p1 = p0 + ldp;
        float * o0 = O + i * Dv, * o1 = o0 + Dv;
        for (int64_t d = 0; d < Dv; d += 24) {
            // The width of this strip is spread over three masks: with Dv = 40 the second strip
            // has w = 16, which gives 8, 8 and 0 lanes.
            const int64_t w = Dv - d < 24 ? Dv - d : 24;
            const __m256i m0 = tail_mask(w < 8 ? w : 8);
            const __m256i m1 = tail_mask(w - 8 <= 0 ? 0 : (w - 8 < 8 ? w - 8 : 8));
            const __m256i m2 = tail_mask(w - 16 <= 0 ? 0 : w - 16);
            // Vectors whose mask is empty load zeros without touching memory, so the strip at the
            // end needs no code of its own.
            __m256 a0 = _mm256_maskload_ps(o0 + d, m0), a1 = _mm256_maskload_ps(o0 + d + 8, m1), a2 = _mm256_maskload_ps(o0 + d + 16, m2);
            __m256 b0 = _mm256_maskload_ps(o1 + d, m0), b1 = _mm256_maskload_ps(o1 + d + 8, m1), b2 = _mm256_maskload_ps(o1 + d + 16, m2);
            for (int64_t j = 0; j < nk; ++j) {
                const float * v = V + j * Dv + d;
                // Each value row is loaded once and used for both queries. Six sums, three value
                // vectors, two weights and three masks fill 14 registers.
                const __m256 v0 = _mm256_maskload_ps(v, m0), v1 = _mm256_maskload_ps(v + 8, m1), v2 = _mm256_maskload_ps(v + 16, m2);
                const __m256 x0 = _mm256_set1_ps(p0[j]), x1 = _mm256_set1_ps(p1[j]);
                a0 = _mm256_fmadd_ps(x0, v0, a0); a1 = _mm256_fmadd_ps(x0, v1, a1); a2 = _mm256_fmadd_ps(x0, v2, a2);
                b0 = _mm256_fmadd_ps(x1, v0, b0); b1 = _mm256_fmadd_ps(x1, v1, b1); b2 = _mm256_fmadd_ps(x1, v2, b2);
            }
            _mm256_maskstore_ps(o0 + d, m0, a0); _mm256_maskstore_ps(o0 + d + 8, m1, a1); _mm256_maskstore_ps(o0 + d + 16, m2, a2);
            _mm256_maskstore_ps(o1 + d, m0, b0); _mm256_maskstore_ps(o1 + d + 8, m1, b1); _mm256_maskstore_ps(o1 + d + 16, m2, b2);
        }
    }
    // An odd last query is done alone in wider strips of 32. Each output is still one chain over j
    // that starts from O, so it does not matter which path a query takes.
    for (; i < nq; ++i) {
        const float * p = P + i * ldp;
        float * o = O + i * Dv;
        int64_t d = 0;
        for (; d + 32 <= Dv; d += 32) {
            __m256 a0 = _mm256_loadu_ps(o + d), a1 = _mm256_loadu_ps(o + d + 8), a2 = _mm256_loadu_ps(o + d + 16), a3 = _mm256_loadu_ps(o + d + 24);
            for (int64_t j = 0; j < nk; ++j) {
                const __m256 pv = _mm256_set1_ps(p[j]);
                const float * v = V + j * Dv + d;
                a0 = _mm256_fmadd_ps(pv, _mm256_loadu_ps(v), a0);
                a1 = _mm256_fmadd_ps(pv, _mm256_loadu_ps(v + 8), a1);
                a2 = _mm256_fmadd_ps(pv, _mm256_loadu_ps(v + 16), a2);
                a3 = _mm256_fmadd_ps(pv, _mm256_loadu_ps(v + 24), a3);
            }
            _mm256_storeu_ps(o + d, a0);
            _mm256_storeu_ps(o + d + 8, a1);
            _mm256_storeu_ps(o + d + 16, a2);
            _mm256_storeu_ps(o + d + 24, a3);
        }
        for (; d < Dv; d += 8) {
            // The last columns go eight or fewer at a time, with the same mask for O and V.
            const __m256i mk = tail_mask(Dv - d < 8 ? Dv - d : 8);
            __m256 a0 = _mm256_maskload_ps(o + d, mk);
            for (int64_t j = 0; j < nk; ++j) a0 = _mm256_fmadd_ps(_mm256_set1_ps(p[j]), _mm256_maskload_ps(V + j * Dv + d, mk), a0);
            _mm256_maskstore_ps(o + d, mk, a0);
        }
    }
}

// Adds to the totals that sum and sumsq already hold, so the caller must set them first and can
// process data in pieces.
static void sum_sq(int64_t n, const float * x, double * sum, double * sumsq) {
    // float lanes over blocks of 1024, folded into double
    double s = 0.0, q = 0.0;
    int64_t i = 0;
    while (i + 8 <= n) {
        __m256 vs = _mm256_setzero_ps(), vq = _mm256_setzero_ps();
        // Each float lane takes at most 128 numbers before it is folded into double, which limits
        // the rounding error that builds up in single precision.
        const int64_t end = i + 1024 < n ? i + 1024 : n;
        // A turn of the outer loop has at least eight elements left and so runs this loop at least
        // once, which means the outer loop always moves on.
        for (; i + 8 <= end; i += 8) {
            const __m256 v = _mm256_loadu_ps(x + i);
            vs = _mm256_add_ps(vs, v);
            vq = _mm256_fmadd_ps(v, v, vq);
        }
        s += hsum256(vs);
        q += hsum256(vq);
    }
    // The last 0 to 7 elements are added in double directly. The cast makes the square itself
    // double too.
    for (; i < n; ++i) { s += x[i]; q += (double)x[i] * x[i]; }
    *sum += s;
    *sumsq += q;
}

// Each element depends only on the input at the same index, which is loaded before the result is
// stored, so x and y may be the same array.
static void norm_apply(int64_t n, const float * x, float * y, float mean, float scale) {
    const __m256 vm = _mm256_set1_ps(mean), vs = _mm256_set1_ps(scale);
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) _mm256_storeu_ps(y + i, _mm256_mul_ps(_mm256_sub_ps(_mm256_loadu_ps(x + i), vm), vs));
    for (; i < n; ++i) y[i] = (x[i] - mean) * scale;
}

// exp over the whole float range for the activations: +inf above 88.72, 0 below -104, subnormal
// results in between; 2^n applied as two factors so that n may reach 128 or -150. NaN is not kept
// (the callers put it back).
static inline __m256 act_exp256(__m256 x) {
    // Both masks look at the input before it is clamped; after the clamp the out-of-range cases
    // could no longer be told apart.
    const __m256 over = _mm256_cmp_ps(x, _mm256_set1_ps(88.7228394f), _CMP_GT_OQ);
    const __m256 under = _mm256_cmp_ps(x, _mm256_set1_ps(-104.0f), _CMP_LT_OQ);
    // The clamp keeps n between -150 and 128, so the integer steps below stay within their ranges.
    x = _mm256_max_ps(_mm256_min_ps(x, _mm256_set1_ps(88.7228394f)), _mm256_set1_ps(-104.0f));
    __m256 fx, r;
    __m256 p = exp_reduce256(x, &fx, &r);
    p = _mm256_fmadd_ps(p, _mm256_mul_ps(r, r), _mm256_add_ps(r, _mm256_set1_ps(1.0f)));
    const __m256i n = _mm256_cvtps_epi32(fx);
    // The arithmetic shift rounds down, so n = 128 splits into 64 and 64, and n = -149 into -75
    // and -74. Each part lies well within what pow2_256 can build, although n itself may not.
    const __m256i n1 = _mm256_srai_epi32(n, 1);
    const __m256i n2 = _mm256_sub_epi32(n, n1);
    const __m256 s1 = pow2_256(n1);
    const __m256 s2 = pow2_256(n2);
    // The first product is still a normal number, so a result in the subnormal range is rounded
    // only in the second multiplication.
    p = _mm256_mul_ps(_mm256_mul_ps(p, s1), s2);
    p = _mm256_blendv_ps(p, _mm256_set1_ps(INFINITY), over);
    return _mm256_andnot_ps(under, p);
}

// exp(hi + lo) for a small correction lo
static inline __m256 act_exp256_2(__m256 hi, __m256 lo) {
    // For small lo, exp(hi + lo) is close to exp(hi) * (1 + lo). Written as e * lo + e it keeps a
    // correction that would be lost if lo were added to hi.
    const __m256 e = act_exp256(hi);
    return _mm256_fmadd_ps(e, lo, e);
}

// 1 + erf(z) = erfc(-z) with fractional error near 1e-7 over the whole range (Chebyshev fit of erfc;
// the exponent -z^2 carried with its rounding error)
static inline __m256 act_one_plus_erf256(__m256 z) {
    // erfc(|z|) < 2.1e-45 beyond 10: zero (and no overflow of z^2 below)
    const __m256 far = _mm256_cmp_ps(_mm256_andnot_ps(_mm256_set1_ps(-0.0f), z), _mm256_set1_ps(10.0f), _CMP_GT_OQ);
    // The clamp bounds the work for large |z|; the mask above then replaces the result with exact
    // zero.
    const __m256 az = _mm256_min_ps(_mm256_andnot_ps(_mm256_set1_ps(-0.0f), z), _mm256_set1_ps(10.0f));
    // Maps |z| from 0 upward to t = 1 / (1 + |z| / 2), which runs from 1 down towards 0, so one
    // polynomial in t covers the whole range.
    const __m256 t = _mm256_div_ps(_mm256_set1_ps(1.0f), _mm256_fmadd_ps(_mm256_set1_ps(0.5f), az, _mm256_set1_ps(1.0f)));
    __m256 q = _mm256_set1_ps(0.17087277f);
    q = _mm256_fmadd_ps(q, t, _mm256_set1_ps(-0.82215223f));
    q = _mm256_fmadd_ps(q, t, _mm256_set1_ps(1.48851587f));
    q = _mm256_fmadd_ps(q, t, _mm256_set1_ps(-1.13520398f));
    q = _mm256_fmadd_ps(q, t, _mm256_set1_ps(0.27886807f));
    q = _mm256_fmadd_ps(q, t, _mm256_set1_ps(-0.18628806f));
    q = _mm256_fmadd_ps(q, t, _mm256_set1_ps(0.09678418f));
    q = _mm256_fmadd_ps(q, t, _mm256_set1_ps(0.37409196f));
    q = _mm256_fmadd_ps(q, t, _mm256_set1_ps(1.00002368f));
    q = _mm256_fmadd_ps(q, t, _mm256_set1_ps(-1.26551223f));
    // a = q - z^2 as hi + lo
    const __m256 s = _mm256_mul_ps(az, az);
    // The fused operation computes az * az without rounding before it subtracts s, which yields
    // the rounding error of the product.
    const __m256 se = _mm256_fmsub_ps(az, az, s);            // z^2 = s + se exactly
    const __m256 hi = _mm256_sub_ps(q, s);
    const __m256 bb = _mm256_sub_ps(hi, q);
    // Recovers what the subtraction q - s lost to rounding, then takes off the error of the
    // square. An error in the exponent becomes a relative error of the result, so these small
    // terms matter when z^2 is large.
    const __m256 lo = _mm256_sub_ps(_mm256_add_ps(_mm256_sub_ps(q, _mm256_sub_ps(hi, bb)), _mm256_sub_ps(_mm256_setzero_ps(), _mm256_add_ps(s, bb))), se);
    const __m256 erfc_az = _mm256_andnot_ps(far, _mm256_mul_ps(t, act_exp256_2(hi, lo)));
    // z < 0: erfc(|z|); z >= 0: 2 - erfc(z)
    const __m256 neg = _mm256_cmp_ps(z, _mm256_setzero_ps(), _CMP_LT_OQ);
    // For negative z the small number is returned directly; computing it as 2 minus something
    // close to 2 would lose its digits.
    return _mm256_blendv_ps(_mm256_sub_ps(_mm256_set1_ps(2.0f), erfc_az), erfc_az, neg);
}

// expm1 without cancellation near 0: x = n ln2 + r (|r| <= ln2/2), expm1(r) = r + r^2 P(r) with the
// polynomial of act_exp256, then 2^n expm1(r) + 2^n - 1 taken as 2^n2 (2^n1 expm1(r) + 2^n1 - 2^-n2)
// (n = n1 + n2, so that n may reach 128; n = 0 leaves expm1(r) itself). -1 below -30 (the float
// result there), +inf above 88.72. NaN is not kept (the callers put it back).
static inline __m256 act_expm1_256(__m256 x) {
    const __m256 over = _mm256_cmp_ps(x, _mm256_set1_ps(88.7228394f), _CMP_GT_OQ);
    // At -30 the exponential is about 1e-13, too small to move -1 in single precision, so lower
    // inputs can share that bound.
    x = _mm256_max_ps(_mm256_min_ps(x, _mm256_set1_ps(88.7228394f)), _mm256_set1_ps(-30.0f));
    __m256 fx, r;
    __m256 p = exp_reduce256(x, &fx, &r);
    // This leaves out the 1 of the exponential, so a tiny r comes through with its full precision.
    const __m256 em = _mm256_fmadd_ps(p, _mm256_mul_ps(r, r), r);
    const __m256i n = _mm256_cvtps_epi32(fx);
    // The split of act_exp256 again, here with n between -43 and 128.
    const __m256i n1 = _mm256_srai_epi32(n, 1);
    const __m256i n2 = _mm256_sub_epi32(n, n1);
    const __m256 s1 = pow2_256(n1);
    const __m256 s2 = pow2_256(n2);
    // This is 2^-n2, built directly in the exponent field. It stands for the 1 to be subtracted,
    // divided by 2^n2, because the factor s2 is applied last.
    const __m256 s2i = _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_sub_epi32(_mm256_set1_epi32(127), n2), 23));
    // For n = 0 both powers are 1, their difference is exactly 0, and em is returned unchanged.
    // For n = 1 the split is 0 and 1, and the result is (em + 1 - 0.5) * 2 = 2 * em + 1.
    const __m256 y = _mm256_mul_ps(_mm256_fmadd_ps(em, s1, _mm256_sub_ps(s1, s2i)), s2);
    return _mm256_blendv_ps(y, _mm256_set1_ps(INFINITY), over);
}

// log1p(t) for 0 <= t <= 1 as 2 atanh(t / (2 + t)): q = t / (1 + t/2), q (1 + s^2/3 + ... + s^14/15)
// with s = q/2 <= 1/3
static inline __m256 act_log1p01_256(__m256 t) {
    const __m256 q = _mm256_div_ps(t, _mm256_fmadd_ps(_mm256_set1_ps(0.5f), t, _mm256_set1_ps(1.0f)));
    // A quarter of q^2 is s^2, because s is half of q. For t = 1, q is 2/3 and s^2 is 1/9, so the
    // terms shrink quickly.
    const __m256 s2 = _mm256_mul_ps(_mm256_mul_ps(q, q), _mm256_set1_ps(0.25f));
    __m256 p = _mm256_set1_ps(1.0f / 15.0f);
    p = _mm256_fmadd_ps(p, s2, _mm256_set1_ps(1.0f / 13.0f));
    p = _mm256_fmadd_ps(p, s2, _mm256_set1_ps(1.0f / 11.0f));
    p = _mm256_fmadd_ps(p, s2, _mm256_set1_ps(1.0f / 9.0f));
    p = _mm256_fmadd_ps(p, s2, _mm256_set1_ps(1.0f / 7.0f));
    p = _mm256_fmadd_ps(p, s2, _mm256_set1_ps(1.0f / 5.0f));
    p = _mm256_fmadd_ps(p, s2, _mm256_set1_ps(1.0f / 3.0f));
    // q is added last and on its own, so for small t the result keeps the full precision of q.
    return _mm256_fmadd_ps(_mm256_mul_ps(q, s2), p, q);
}

// Applies one activation function to eight values. Most cases put their result in y and pass the
// NaN step at the end, because the exponential helpers do not keep NaN.
static inline __m256 act256(enum ggml_cpu_act act, __m256 x) {
    const __m256 one = _mm256_set1_ps(1.0f);
    __m256 y;
    switch (act) {
        case GGML_CPU_ACT_GELU: {
            // Since (1 + tanh(u)) / 2 equals 1 / (1 + exp(-2u)), the tanh form of the function
            // turns into one exponential and one division. u2 is that -2u, with u = 0.79788 * x *
            // (1 + 0.044715 * x^2).
            const __m256 x2 = _mm256_mul_ps(x, x);
            const __m256 u2 = _mm256_mul_ps(_mm256_mul_ps(x, _mm256_set1_ps(-2.0f * 0.79788456080286535588f)),
                                            _mm256_fmadd_ps(x2, _mm256_set1_ps(0.044715f), one));
            y = _mm256_div_ps(x, _mm256_add_ps(one, act_exp256(u2)));
            break;
        }
        case GGML_CPU_ACT_GELU_ERF:
            // Half of x times 1 + erf(x / sqrt(2)). Using the helper for the whole sum keeps
            // accuracy for negative x, where erf is close to -1 and adding 1 to it would cancel.
            y = _mm256_mul_ps(_mm256_mul_ps(_mm256_set1_ps(0.5f), x),
                              act_one_plus_erf256(_mm256_mul_ps(x, _mm256_set1_ps(0.70710678118654752440f))));
            break;
        case GGML_CPU_ACT_GELU_QUICK:
            // x times the logistic function of 1.702 * x, written as a single division.
            y = _mm256_div_ps(x, _mm256_add_ps(one, act_exp256(_mm256_mul_ps(x, _mm256_set1_ps(-1.702f)))));
            break;
        case GGML_CPU_ACT_SILU:
            // Dividing x by 1 + exp(-x) saves the multiplication that x times the logistic
            // function would need.
            y = _mm256_div_ps(x, _mm256_add_ps(one, act_exp256(_mm256_sub_ps(_mm256_setzero_ps(), x))));
            break;
        case GGML_CPU_ACT_SIGMOID:
            y = _mm256_div_ps(one, _mm256_add_ps(one, act_exp256(_mm256_sub_ps(_mm256_setzero_ps(), x))));
            break;
        case GGML_CPU_ACT_TANH: {
            // |x| < 0.3: odd series to x^13; else sign(x) * (1 - 2 / (exp(2|x|) + 1))
            const __m256 sign = _mm256_and_ps(x, _mm256_set1_ps(-0.0f));
            // The work is done on |x| and the sign is put back at the end, so the result is
            // exactly odd and a negative zero stays negative.
            const __m256 ax = _mm256_xor_ps(x, sign);
            // For large |x| the exponential becomes infinite, the quotient 0 and the result
            // exactly 1. Near zero this form subtracts two nearly equal numbers, which is why the
            // series takes over there.
            const __m256 big = _mm256_sub_ps(one, _mm256_div_ps(_mm256_set1_ps(2.0f),
                                                                _mm256_add_ps(act_exp256(_mm256_add_ps(ax, ax)), one)));
            const __m256 x2 = _mm256_mul_ps(x, x);
            // x - x^3/3 + 2x^5/15 - 17x^7/315 + 62x^9/2835 - 1382x^11/155925 + 21844x^13/6081075
            __m256 q = _mm256_set1_ps(-0.0035921280f);
            q = _mm256_fmadd_ps(q, x2, _mm256_set1_ps(0.0088632355f));
            q = _mm256_fmadd_ps(q, x2, _mm256_set1_ps(-0.021869488f));
            q = _mm256_fmadd_ps(q, x2, _mm256_set1_ps(0.053968254f));
            q = _mm256_fmadd_ps(q, x2, _mm256_set1_ps(-0.13333334f));
            q = _mm256_fmadd_ps(q, x2, _mm256_set1_ps(0.33333334f));
            // q holds the series with reversed signs and without its leading x, so the negated
            // multiply-add gives |x| - |x| * x^2 * q and rounds the sum once.
            const __m256 small = _mm256_fnmadd_ps(_mm256_mul_ps(q, x2), ax, ax);
            const __m256 is_small = _mm256_cmp_ps(ax, _mm256_set1_ps(0.3f), _CMP_LT_OQ);
            y = _mm256_or_ps(_mm256_blendv_ps(big, small, is_small), sign);
            break;
        }
        case GGML_CPU_ACT_EXP:
            y = act_exp256(x);
            break;
        case GGML_CPU_ACT_RELU:
            // Returns without the NaN step below. The maximum gives its second operand when the
            // first is NaN, so NaN becomes 0 here.
            return _mm256_max_ps(x, _mm256_setzero_ps());
        case GGML_CPU_ACT_ELU:
            // Positive inputs pass through unchanged; for zero and below the result is exp(x) - 1,
            // which tends to -1.
            y = _mm256_blendv_ps(act_expm1_256(x), x, _mm256_cmp_ps(x, _mm256_setzero_ps(), _CMP_GT_OQ));
            break;
        case GGML_CPU_ACT_EXPM1:
            y = act_expm1_256(x);
            break;
        case GGML_CPU_ACT_SOFTPLUS: {
            const __m256 ax = _mm256_andnot_ps(_mm256_set1_ps(-0.0f), x);
            // log(1 + exp(x)) equals max(x, 0) + log(1 + exp(-|x|)). The exponential is then
            // between 0 and 1, the range of act_log1p01_256, and does not overflow for large x.
            y = _mm256_add_ps(_mm256_max_ps(x, _mm256_setzero_ps()), act_log1p01_256(act_exp256(_mm256_sub_ps(_mm256_setzero_ps(), ax))));
            break;
        }
        default:
            // An activation without a case here leaves its input unchanged.
            return x;
    }
    // NaN in, NaN out
    return _mm256_blendv_ps(y, x, _mm256_cmp_ps(x, x, _CMP_UNORD_Q));
}

// Computes act(x) into y and, when g is given, multiplies each result by the element of g at the
// same index. A null g means no factor, and it is tested once outside the loops.
static void act_f32(enum ggml_cpu_act act, int64_t n, const float * x, const float * g, float * y) {
    int64_t i = 0;
    if (g) {
        for (; i + 8 <= n; i += 8) _mm256_storeu_ps(y + i, _mm256_mul_ps(act256(act, _mm256_loadu_ps(x + i)), _mm256_loadu_ps(g + i)));
    } else {
        for (; i + 8 <= n; i += 8) _mm256_storeu_ps(y + i, act256(act, _mm256_loadu_ps(x + i)));
    }
    if (i < n) {
        // the tail through the same vector code, so results do not depend on where a row ends
        float bx[8] = {0}, bg[8] = {0}, by[8];
        const int64_t r = n - i;
        // Only the r remaining elements are copied, so nothing past the end of x is read. The
        // other lanes hold zeros; they are computed too and then dropped.
        memcpy(bx, x + i, (size_t)r * sizeof(float));
        __m256 v = act256(act, _mm256_loadu_ps(bx));
        if (g) {
            memcpy(bg, g + i, (size_t)r * sizeof(float));
            v = _mm256_mul_ps(v, _mm256_loadu_ps(bg));
        }
        _mm256_storeu_ps(by, v);
        // Copying r floats back leaves memory after the end of y untouched.
        memcpy(y + i, by, (size_t)r * sizeof(float));
    }
}

// Table through which the static functions above are reached from outside. Members not named here,
// such as gemm_bf16 and gemm_q8, are null by the rules of C initialisers. quantize_q8_K is the one
// function entry that is not defined above.
const struct ggml_cpu_kernels ggml_cpu_kernels_avx2 = {
    .name = "avx2",
    .dot_f32 = dot_f32,
    .dot_f16_f32 = dot_f16_f32,
    .dot_q8_0_q8_0 = dot_q8_0_q8_0,
    .dot_q4_0_q8_0 = dot_q4_0_q8_0,
    .f16_to_f32 = f16_to_f32,
    .bf16_to_f32 = bf16_to_f32,
    .f32_to_f16 = f32_to_f16,
    .quantize_q8_0 = quantize_q8_0,
    .gemm_f32 = gemm_f32,
    .packed_gemm = &avx2_packed_gemm,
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
    .dot_q5_1_q8_0_rows = dot_q5_1_q8_0_rows,
    .dot_q2_K_q8_K_rows = dot_q2_K_q8_K_rows,
    .dot_q3_K_q8_K_rows = dot_q3_K_q8_K_rows,
    .dot_iq4_xs_q8_K_rows = dot_iq4_xs_q8_K_rows,
    .dot_q2_0_q8_0_rows = dot_q2_0_q8_0_rows,
    .dot_q1_0_q8_0_rows = dot_q1_0_q8_0_rows,
    .dot_nvfp4_q8_0_rows = dot_nvfp4_q8_0_rows,
    .quantize_q8_K = ggml_kernels_quantize_q8_K,
    .dot_q4_K_q8_K_rows = dot_q4_K_q8_K_rows,
    .dot_q5_K_q8_K_rows = dot_q5_K_q8_K_rows,
    .dot_q6_K_q8_K_rows = dot_q6_K_q8_K_rows,
    .attn_scores = attn_scores,
    .attn_pv = attn_pv,
    .sum_sq = sum_sq,
    .norm_apply = norm_apply,
    .act_f32 = act_f32,
};

#else
// Built without the instruction set: the table is never selected (name NULL marks it absent).
const struct ggml_cpu_kernels ggml_cpu_kernels_avx2 = { 0 };
#endif
