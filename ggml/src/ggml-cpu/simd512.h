// 16-lane vector operations of the AVX-512 kernels, in two forms:
//   - the AVX-512 instructions themselves (files compiled with AVX-512 F/BW/VL/DQ, plus VNNI or BF16
//     for the kernels that need them);
//   - GGML_SIMD512_EMULATED: the same operations on pairs of AVX2 registers, lane for lane, so that the
//     kernels' blocking, tails and integer arithmetic run (and are tested) on processors without AVX-512.
// Every operation has both forms with the same result; reductions run in one fixed order in both.
// A kernel file includes this header and uses only these operations for its 512-bit work.
#pragma once

#include <immintrin.h>
#include <stdint.h>
#include <string.h>

#define S5_INLINE static inline __attribute__((always_inline))

typedef uint16_t s5_mask;   // one bit per 32-bit lane

// the cache line holding p brought towards the first-level cache (a hint; the same in both forms)
S5_INLINE void s5_prefetch(const void * p) { _mm_prefetch((const char *)p, _MM_HINT_T0); }

#ifndef GGML_SIMD512_EMULATED

typedef __m512 s5f;         // 16 floats
typedef __m512i s5i;        // 16 int32 lanes (or 64 bytes)

S5_INLINE s5f s5_zero(void) { return _mm512_setzero_ps(); }
S5_INLINE s5f s5_set1(float v) { return _mm512_set1_ps(v); }
S5_INLINE s5f s5_load(const float * p) { return _mm512_loadu_ps(p); }
S5_INLINE void s5_store(float * p, s5f v) { _mm512_storeu_ps(p, v); }
S5_INLINE s5_mask s5_mask_n(int64_t n) { return n >= 16 ? (s5_mask)0xFFFF : (s5_mask)((1u << n) - 1u); }
S5_INLINE s5f s5_load_m(s5_mask m, const float * p) { return _mm512_maskz_loadu_ps((__mmask16)m, p); }
S5_INLINE void s5_store_m(float * p, s5_mask m, s5f v) { _mm512_mask_storeu_ps(p, (__mmask16)m, v); }
S5_INLINE s5f s5_fmadd(s5f a, s5f b, s5f c) { return _mm512_fmadd_ps(a, b, c); }
S5_INLINE s5f s5_add(s5f a, s5f b) { return _mm512_add_ps(a, b); }
S5_INLINE s5f s5_sub(s5f a, s5f b) { return _mm512_sub_ps(a, b); }
S5_INLINE s5f s5_mul(s5f a, s5f b) { return _mm512_mul_ps(a, b); }
S5_INLINE s5f s5_max(s5f a, s5f b) { return _mm512_max_ps(a, b); }
S5_INLINE __m256 s5_lo(s5f v) { return _mm512_castps512_ps256(v); }
S5_INLINE __m256 s5_hi(s5f v) { return _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(v), 1)); }

// 16 halves (F16) or 16 BF16 values to floats
S5_INLINE s5f s5_from_f16(const uint16_t * p) { return _mm512_cvtph_ps(_mm256_loadu_si256((const __m256i *)p)); }
S5_INLINE s5f s5_from_f16_m(s5_mask m, const uint16_t * p) { return _mm512_cvtph_ps(_mm256_maskz_loadu_epi16((__mmask16)m, p)); }
S5_INLINE s5f s5_from_bf16(const uint16_t * p) {
    return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(_mm256_loadu_si256((const __m256i *)p)), 16));
}
S5_INLINE s5f s5_from_bf16_m(s5_mask m, const uint16_t * p) {
    return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(_mm256_maskz_loadu_epi16((__mmask16)m, p)), 16));
}

// integers
S5_INLINE s5i s5i_zero(void) { return _mm512_setzero_si512(); }
S5_INLINE s5i s5i_load(const void * p) { return _mm512_loadu_si512(p); }
S5_INLINE void s5i_store(void * p, s5i v) { _mm512_storeu_si512(p, v); }
S5_INLINE s5i s5i_set1_epi8(int8_t v) { return _mm512_set1_epi8((char)v); }
S5_INLINE s5i s5i_set1_epi32(int32_t v) { return _mm512_set1_epi32(v); }
S5_INLINE s5i s5i_add32(s5i a, s5i b) { return _mm512_add_epi32(a, b); }
S5_INLINE s5i s5i_sub32(s5i a, s5i b) { return _mm512_sub_epi32(a, b); }
S5_INLINE s5i s5i_mullo32(s5i a, s5i b) { return _mm512_mullo_epi32(a, b); }
S5_INLINE s5i s5i_and(s5i a, s5i b) { return _mm512_and_si512(a, b); }
S5_INLINE s5i s5i_xor(s5i a, s5i b) { return _mm512_xor_si512(a, b); }
S5_INLINE s5i s5i_srli16(s5i a, int n) { return _mm512_srl_epi16(a, _mm_cvtsi32_si128(n)); }
S5_INLINE s5f s5i_to_f(s5i a) { return _mm512_cvtepi32_ps(a); }
// 32 bytes twice: bytes 0..31 from p, bytes 32..63 from q
S5_INLINE s5i s5i_load2x32(const void * p, const void * q) {
    return _mm512_inserti64x4(_mm512_castsi256_si512(_mm256_loadu_si256((const __m256i *)p)), _mm256_loadu_si256((const __m256i *)q), 1);
}
// 16 bytes four times, in lane order
S5_INLINE s5i s5i_load4x16(const void * p0, const void * p1, const void * p2, const void * p3) {
    const __m256i a = _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128((const __m128i *)p0)), _mm_loadu_si128((const __m128i *)p1), 1);
    const __m256i b = _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128((const __m128i *)p2)), _mm_loadu_si128((const __m128i *)p3), 1);
    return _mm512_inserti64x4(_mm512_castsi256_si512(a), b, 1);
}

#ifdef __AVX512VNNI__
// per 32-bit lane: acc + sum of the four products of unsigned bytes of a and signed bytes of b (no saturation)
S5_INLINE s5i s5i_dpbusd(s5i acc, s5i a, s5i b) { return _mm512_dpbusd_epi32(acc, a, b); }
// per 32-bit lane: acc + the two products of its signed 16-bit halves of a and b (no saturation)
S5_INLINE s5i s5i_dpwssd(s5i acc, s5i a, s5i b) { return _mm512_dpwssd_epi32(acc, a, b); }
#endif

#ifdef __AVX512BF16__
// 32 BF16 values: lane i of the result is acc[i] + a[2i+1]*b[2i+1] + a[2i]*b[2i]
typedef __m512bh s5bh;
S5_INLINE s5bh s5bh_load(const uint16_t * p) { return (s5bh)_mm512_loadu_si512(p); }
// 32 BF16 values from the low 16 bits of the lanes of lo, then of hi (truncated to 16 bits)
S5_INLINE s5bh s5bh_pack_lo16(s5i lo, s5i hi) {
    return (s5bh)_mm512_inserti64x4(_mm512_castsi256_si512(_mm512_cvtepi32_epi16(lo)), _mm512_cvtepi32_epi16(hi), 1);
}
S5_INLINE s5f s5_dpbf16(s5f acc, s5bh a, s5bh b) { return _mm512_dpbf16_ps(acc, a, b); }
// one pair of BF16 values (low half first) in every lane
S5_INLINE s5bh s5bh_set1_pair(uint32_t v) { return (s5bh)_mm512_set1_epi32((int)v); }
#endif

// --- element-wise maths, masks, conversions (vector kernels) ---
S5_INLINE s5f s5_min(s5f a, s5f b) { return _mm512_min_ps(a, b); }
S5_INLINE s5f s5_div(s5f a, s5f b) { return _mm512_div_ps(a, b); }
S5_INLINE s5f s5_fnmadd(s5f a, s5f b, s5f c) { return _mm512_fnmadd_ps(a, b, c); }   // c - a*b, one rounding
S5_INLINE s5f s5_fmsub(s5f a, s5f b, s5f c) { return _mm512_fmsub_ps(a, b, c); }    // a*b - c, one rounding
S5_INLINE s5f s5_and(s5f a, s5f b) { return _mm512_and_ps(a, b); }                  // bitwise
S5_INLINE s5f s5_or(s5f a, s5f b) { return _mm512_or_ps(a, b); }
S5_INLINE s5f s5_xor(s5f a, s5f b) { return _mm512_xor_ps(a, b); }
S5_INLINE s5f s5_abs(s5f a) { return _mm512_and_ps(a, _mm512_castsi512_ps(_mm512_set1_epi32(0x7FFFFFFF))); }   // sign bit cleared
// comparisons to a lane mask (bit i = lane i): a < b, a > b (false with NaN), a is NaN
S5_INLINE s5_mask s5_cmplt(s5f a, s5f b) { return (s5_mask)_mm512_cmp_ps_mask(a, b, _CMP_LT_OQ); }
S5_INLINE s5_mask s5_cmpgt(s5f a, s5f b) { return (s5_mask)_mm512_cmp_ps_mask(a, b, _CMP_GT_OQ); }
S5_INLINE s5_mask s5_isnan(s5f a) { return (s5_mask)_mm512_cmp_ps_mask(a, a, _CMP_UNORD_Q); }
// lane i: b[i] where mask bit i is set, else a[i]
S5_INLINE s5f s5_blend(s5_mask m, s5f a, s5f b) { return _mm512_mask_blend_ps((__mmask16)m, a, b); }
// masked load: lanes outside the mask from src (nothing read there)
S5_INLINE s5f s5_load_mf(s5f src, s5_mask m, const float * p) { return _mm512_mask_loadu_ps(src, (__mmask16)m, p); }
// float <-> int32: nearest (ties to even, as the default rounding mode), truncation; bit casts
S5_INLINE s5i s5_cvt_i32(s5f a) { return _mm512_cvtps_epi32(a); }
S5_INLINE s5i s5_cvtt_i32(s5f a) { return _mm512_cvttps_epi32(a); }
S5_INLINE s5i s5_as_i(s5f a) { return _mm512_castps_si512(a); }
S5_INLINE s5f s5i_as_f(s5i a) { return _mm512_castsi512_ps(a); }
// 32-bit lanes shifted left / arithmetically right / logically right by n (register-count forms)
S5_INLINE s5i s5i_sll32(s5i a, int n) { return _mm512_sll_epi32(a, _mm_cvtsi32_si128(n)); }
S5_INLINE s5i s5i_sra32(s5i a, int n) { return _mm512_sra_epi32(a, _mm_cvtsi32_si128(n)); }
S5_INLINE s5i s5i_srli32(s5i a, int n) { return _mm512_srl_epi32(a, _mm_cvtsi32_si128(n)); }   // logical
// sum of the 16 int32 lanes (wrapping)
S5_INLINE int32_t s5i_reduce_add32(s5i a) { return _mm512_reduce_add_epi32(a); }
// 16 floats to halves (nearest even), all or the masked lanes stored
S5_INLINE void s5_store_f16(uint16_t * p, s5f v) { _mm256_storeu_si256((__m256i *)p, _mm512_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT)); }
S5_INLINE void s5_store_f16_m(uint16_t * p, s5_mask m, s5f v) { _mm256_mask_storeu_epi16(p, (__mmask16)m, _mm512_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT)); }
// 16 int32 lanes to 16 int8 (signed saturation), stored in lane order
S5_INLINE void s5i_store_i8(void * p, s5i v) { _mm_storeu_si128((__m128i *)p, _mm512_cvtsepi32_epi8(v)); }
// --- F32 products
// lane i: (idx[i] bit 4 ? b : a)[idx[i] bits 0..3] (higher bits of idx ignored)
S5_INLINE s5f s5_perm2(s5f a, s5i idx, s5f b) { return _mm512_permutex2var_ps(a, idx, b); }

// --- BF16-weight products
#ifdef __AVX512BF16__
// 32 BF16 values stored in lane order
S5_INLINE void s5bh_store(uint16_t * p, s5bh v) { _mm512_storeu_si512(p, (__m512i)v); }
#endif

// int8 products (kernels-avx512-int8.h)
S5_INLINE s5i s5i_or(s5i a, s5i b) { return _mm512_or_si512(a, b); }                       // bitwise
S5_INLINE s5i s5i_sub8(s5i a, s5i b) { return _mm512_sub_epi8(a, b); }                    // per byte, wrapping
S5_INLINE s5i s5i_slli32(s5i a, int n) { return _mm512_sll_epi32(a, _mm_cvtsi32_si128(n)); } // every lane << n
S5_INLINE s5i s5i_srlv32(s5i a, s5i n) { return _mm512_srlv_epi32(a, n); }                 // lane i >> n[i]
// per 128-bit chunk: (a0 b0 a1 b1), (a2 b2 a3 b3), (a0a1 b0b1) and (a2a3 b2b3) as in the instructions
S5_INLINE s5i s5i_unpacklo32(s5i a, s5i b) { return _mm512_unpacklo_epi32(a, b); }
S5_INLINE s5i s5i_unpackhi32(s5i a, s5i b) { return _mm512_unpackhi_epi32(a, b); }
S5_INLINE s5i s5i_unpacklo64(s5i a, s5i b) { return _mm512_unpacklo_epi64(a, b); }
S5_INLINE s5i s5i_unpackhi64(s5i a, s5i b) { return _mm512_unpackhi_epi64(a, b); }
// 128-bit chunks (a0, a2, b0, b2) and (a1, a3, b1, b3)
S5_INLINE s5i s5i_chunks02(s5i a, s5i b) { return _mm512_shuffle_i32x4(a, b, 0x88); }
S5_INLINE s5i s5i_chunks13(s5i a, s5i b) { return _mm512_shuffle_i32x4(a, b, 0xDD); }
// lanes 0..7 a, lanes 8..15 b
S5_INLINE s5i s5i_set2_32(int32_t a, int32_t b) { return _mm512_inserti64x4(_mm512_set1_epi32(a), _mm256_set1_epi32(b), 1); }
S5_INLINE s5f s5_set2(float a, float b) { return _mm512_insertf32x8(_mm512_set1_ps(a), _mm256_set1_ps(b), 1); }
// 8 floats from p (lanes 0..7) and 8 from q (lanes 8..15)
S5_INLINE s5f s5_load2x8(const float * p, const float * q) {
    return _mm512_insertf32x8(_mm512_castps256_ps512(_mm256_loadu_ps(p)), _mm256_loadu_ps(q), 1);
}
// 4 signed bytes, each widened to 32 bits in 4 consecutive lanes: lanes 4j..4j+3 = p[j]
S5_INLINE __m128i s5_bytes4x4(const int8_t * p) {
    int32_t v;
    memcpy(&v, p, 4);
    return _mm_shuffle_epi8(_mm_cvtsi32_si128(v), _mm_setr_epi8(0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3));
}
S5_INLINE s5i s5i_bcast4_i8(const int8_t * p) { return _mm512_cvtepi8_epi32(s5_bytes4x4(p)); }
// per 128-bit chunk: byte i = t[idx[i] & 15] (0 where idx[i] bit 7 is set)
S5_INLINE s5i s5i_shuffle8(s5i t, s5i idx) { return _mm512_shuffle_epi8(t, idx); }
// one F16 value to float (exact)
S5_INLINE float s5_f16_1(uint16_t h) { return _cvtsh_ss(h); }

#else // GGML_SIMD512_EMULATED

typedef struct { __m256 lo, hi; } s5f;
typedef struct { __m256i lo, hi; } s5i;

S5_INLINE s5f s5_zero(void) { s5f r = {_mm256_setzero_ps(), _mm256_setzero_ps()}; return r; }
S5_INLINE s5f s5_set1(float v) { s5f r = {_mm256_set1_ps(v), _mm256_set1_ps(v)}; return r; }
S5_INLINE s5f s5_load(const float * p) { s5f r = {_mm256_loadu_ps(p), _mm256_loadu_ps(p + 8)}; return r; }
S5_INLINE void s5_store(float * p, s5f v) { _mm256_storeu_ps(p, v.lo); _mm256_storeu_ps(p + 8, v.hi); }
S5_INLINE s5_mask s5_mask_n(int64_t n) { return n >= 16 ? (s5_mask)0xFFFF : (s5_mask)((1u << n) - 1u); }
S5_INLINE __m256i s5_lanes8(unsigned bits) {
    const __m256i sel = _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128);
    return _mm256_cmpeq_epi32(_mm256_and_si256(_mm256_set1_epi32((int)(bits & 0xFFu)), sel), sel);
}
S5_INLINE s5f s5_load_m(s5_mask m, const float * p) {
    s5f r = {_mm256_maskload_ps(p, s5_lanes8(m)), _mm256_maskload_ps(p + 8, s5_lanes8((unsigned)m >> 8))};
    return r;
}
S5_INLINE void s5_store_m(float * p, s5_mask m, s5f v) {
    _mm256_maskstore_ps(p, s5_lanes8(m), v.lo);
    _mm256_maskstore_ps(p + 8, s5_lanes8((unsigned)m >> 8), v.hi);
}
S5_INLINE s5f s5_fmadd(s5f a, s5f b, s5f c) { s5f r = {_mm256_fmadd_ps(a.lo, b.lo, c.lo), _mm256_fmadd_ps(a.hi, b.hi, c.hi)}; return r; }
S5_INLINE s5f s5_add(s5f a, s5f b) { s5f r = {_mm256_add_ps(a.lo, b.lo), _mm256_add_ps(a.hi, b.hi)}; return r; }
S5_INLINE s5f s5_sub(s5f a, s5f b) { s5f r = {_mm256_sub_ps(a.lo, b.lo), _mm256_sub_ps(a.hi, b.hi)}; return r; }
S5_INLINE s5f s5_mul(s5f a, s5f b) { s5f r = {_mm256_mul_ps(a.lo, b.lo), _mm256_mul_ps(a.hi, b.hi)}; return r; }
S5_INLINE s5f s5_max(s5f a, s5f b) { s5f r = {_mm256_max_ps(a.lo, b.lo), _mm256_max_ps(a.hi, b.hi)}; return r; }
S5_INLINE __m256 s5_lo(s5f v) { return v.lo; }
S5_INLINE __m256 s5_hi(s5f v) { return v.hi; }

S5_INLINE s5f s5_from_f16(const uint16_t * p) {
    s5f r = {_mm256_cvtph_ps(_mm_loadu_si128((const __m128i *)p)), _mm256_cvtph_ps(_mm_loadu_si128((const __m128i *)(p + 8)))};
    return r;
}
S5_INLINE s5f s5_from_f16_m(s5_mask m, const uint16_t * p) {
    uint16_t t[16] = {0};
    for (int i = 0; i < 16; ++i) if (m >> i & 1u) t[i] = p[i];
    return s5_from_f16(t);
}
S5_INLINE s5f s5_from_bf16(const uint16_t * p) {
    s5f r = {_mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(_mm_loadu_si128((const __m128i *)p)), 16)),
             _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(_mm_loadu_si128((const __m128i *)(p + 8))), 16))};
    return r;
}
S5_INLINE s5f s5_from_bf16_m(s5_mask m, const uint16_t * p) {
    uint16_t t[16] = {0};
    for (int i = 0; i < 16; ++i) if (m >> i & 1u) t[i] = p[i];
    return s5_from_bf16(t);
}

S5_INLINE s5i s5i_zero(void) { s5i r = {_mm256_setzero_si256(), _mm256_setzero_si256()}; return r; }
S5_INLINE s5i s5i_load(const void * p) {
    s5i r = {_mm256_loadu_si256((const __m256i *)p), _mm256_loadu_si256((const __m256i *)((const char *)p + 32))};
    return r;
}
S5_INLINE void s5i_store(void * p, s5i v) {
    _mm256_storeu_si256((__m256i *)p, v.lo);
    _mm256_storeu_si256((__m256i *)((char *)p + 32), v.hi);
}
S5_INLINE s5i s5i_set1_epi8(int8_t v) { s5i r = {_mm256_set1_epi8((char)v), _mm256_set1_epi8((char)v)}; return r; }
S5_INLINE s5i s5i_set1_epi32(int32_t v) { s5i r = {_mm256_set1_epi32(v), _mm256_set1_epi32(v)}; return r; }
S5_INLINE s5i s5i_add32(s5i a, s5i b) { s5i r = {_mm256_add_epi32(a.lo, b.lo), _mm256_add_epi32(a.hi, b.hi)}; return r; }
S5_INLINE s5i s5i_sub32(s5i a, s5i b) { s5i r = {_mm256_sub_epi32(a.lo, b.lo), _mm256_sub_epi32(a.hi, b.hi)}; return r; }
S5_INLINE s5i s5i_mullo32(s5i a, s5i b) { s5i r = {_mm256_mullo_epi32(a.lo, b.lo), _mm256_mullo_epi32(a.hi, b.hi)}; return r; }
S5_INLINE s5i s5i_and(s5i a, s5i b) { s5i r = {_mm256_and_si256(a.lo, b.lo), _mm256_and_si256(a.hi, b.hi)}; return r; }
S5_INLINE s5i s5i_xor(s5i a, s5i b) { s5i r = {_mm256_xor_si256(a.lo, b.lo), _mm256_xor_si256(a.hi, b.hi)}; return r; }
S5_INLINE s5i s5i_srli16(s5i a, int n) {
    const __m128i c = _mm_cvtsi32_si128(n);
    s5i r = {_mm256_srl_epi16(a.lo, c), _mm256_srl_epi16(a.hi, c)};
    return r;
}
S5_INLINE s5f s5i_to_f(s5i a) { s5f r = {_mm256_cvtepi32_ps(a.lo), _mm256_cvtepi32_ps(a.hi)}; return r; }
S5_INLINE s5i s5i_load2x32(const void * p, const void * q) {
    s5i r = {_mm256_loadu_si256((const __m256i *)p), _mm256_loadu_si256((const __m256i *)q)};
    return r;
}
S5_INLINE s5i s5i_load4x16(const void * p0, const void * p1, const void * p2, const void * p3) {
    s5i r = {_mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128((const __m128i *)p0)), _mm_loadu_si128((const __m128i *)p1), 1),
             _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128((const __m128i *)p2)), _mm_loadu_si128((const __m128i *)p3), 1)};
    return r;
}

// exact: unsigned bytes of a times signed bytes of b, the even and odd pairs summed as 32-bit lanes
S5_INLINE __m256i s5_dpbusd8(__m256i acc, __m256i a, __m256i b) {
    const __m256i lo8 = _mm256_set1_epi16(0x00FF);
    const __m256i ae = _mm256_and_si256(a, lo8), ao = _mm256_srli_epi16(a, 8);
    const __m256i be = _mm256_srai_epi16(_mm256_slli_epi16(b, 8), 8), bo = _mm256_srai_epi16(b, 8);
    return _mm256_add_epi32(acc, _mm256_add_epi32(_mm256_madd_epi16(ae, be), _mm256_madd_epi16(ao, bo)));
}
S5_INLINE s5i s5i_dpbusd(s5i acc, s5i a, s5i b) { s5i r = {s5_dpbusd8(acc.lo, a.lo, b.lo), s5_dpbusd8(acc.hi, a.hi, b.hi)}; return r; }
S5_INLINE s5i s5i_dpwssd(s5i acc, s5i a, s5i b) {
    s5i r = {_mm256_add_epi32(acc.lo, _mm256_madd_epi16(a.lo, b.lo)), _mm256_add_epi32(acc.hi, _mm256_madd_epi16(a.hi, b.hi))};
    return r;
}

// BF16 pairs as vdpbf16ps computes them: inputs with a zero exponent read as zero, the odd
// product added first, then the even one; each product enters its sum exactly (no rounding or flush
// of its own), each sum is rounded once to nearest even and flushed to zero of its sign when the
// rounded value, its exponent unbounded, lies below the smallest normal. The sums are formed in
// double, where they are exact or, with terms far apart, round to the same float.
typedef struct { __m256i lo, hi; } s5bh;
S5_INLINE s5bh s5bh_load(const uint16_t * p) {
    s5bh r = {_mm256_loadu_si256((const __m256i *)p), _mm256_loadu_si256((const __m256i *)(p + 16))};
    return r;
}
S5_INLINE s5bh s5bh_set1_pair(uint32_t v) {
    s5bh r = {_mm256_set1_epi32((int)v), _mm256_set1_epi32((int)v)};
    return r;
}
S5_INLINE __m256i s5_pack_lo16_16(__m256i a, __m256i b) {
    // 16 values: a's 8 then b's 8, as 16-bit lanes in order
    const __m256i m = _mm256_set1_epi32(0xFFFF);
    const __m256i p = _mm256_packus_epi32(_mm256_and_si256(a, m), _mm256_and_si256(b, m));   // per 128-bit half
    return _mm256_permute4x64_epi64(p, 0xD8);
}
S5_INLINE s5bh s5bh_pack_lo16(s5i lo, s5i hi) {
    s5bh r = {s5_pack_lo16_16(lo.lo, lo.hi), s5_pack_lo16_16(hi.lo, hi.hi)};
    return r;
}
// lanes with a zero exponent (zeros and subnormals) become zeros of their sign
S5_INLINE __m256 s5_flush8(__m256 v) {
    const __m256i u = _mm256_castps_si256(v);
    const __m256i tiny = _mm256_cmpeq_epi32(_mm256_and_si256(u, _mm256_set1_epi32(0x7F800000)), _mm256_setzero_si256());
    const __m256i keep = _mm256_or_si256(_mm256_xor_si256(tiny, _mm256_set1_epi32(-1)), _mm256_set1_epi32((int)0x80000000u));
    return _mm256_castsi256_ps(_mm256_and_si256(u, keep));
}
// acc + a*b of 4 lanes of flushed BF16 values, one step of the chain above. Below 2^-126 - 2^-151
// the sum rounds (exponent unbounded) under the smallest normal; at that value the tie goes up to it.
S5_INLINE __m128 s5_bf_step4(__m128 acc, __m128 a, __m128 b) {
    const __m256d t = _mm256_add_pd(_mm256_cvtps_pd(acc), _mm256_mul_pd(_mm256_cvtps_pd(a), _mm256_cvtps_pd(b)));
    const __m256d mag = _mm256_and_pd(t, _mm256_castsi256_pd(_mm256_set1_epi64x(0x7FFFFFFFFFFFFFFFll)));
    const __m256d tiny = _mm256_cmp_pd(mag, _mm256_set1_pd(0x1.ffffffp-127), _CMP_LT_OQ);
    const __m256d z = _mm256_and_pd(t, _mm256_castsi256_pd(_mm256_set1_epi64x((long long)0x8000000000000000ull)));
    return _mm256_cvtpd_ps(_mm256_blendv_pd(t, z, tiny));
}
S5_INLINE __m256 s5_bf_step8(__m256 acc, __m256 a, __m256 b) {
    return _mm256_set_m128(s5_bf_step4(_mm256_extractf128_ps(acc, 1), _mm256_extractf128_ps(a, 1), _mm256_extractf128_ps(b, 1)),
                           s5_bf_step4(_mm256_castps256_ps128(acc), _mm256_castps256_ps128(a), _mm256_castps256_ps128(b)));
}
S5_INLINE __m256 s5_dpbf16_8(__m256 acc, __m256i a, __m256i b) {
    const __m256i hi16 = _mm256_set1_epi32((int)0xFFFF0000u);
    const __m256 ae = s5_flush8(_mm256_castsi256_ps(_mm256_slli_epi32(a, 16)));
    const __m256 ao = s5_flush8(_mm256_castsi256_ps(_mm256_and_si256(a, hi16)));
    const __m256 be = s5_flush8(_mm256_castsi256_ps(_mm256_slli_epi32(b, 16)));
    const __m256 bo = s5_flush8(_mm256_castsi256_ps(_mm256_and_si256(b, hi16)));
    return s5_bf_step8(s5_bf_step8(acc, ao, bo), ae, be);
}
S5_INLINE s5f s5_dpbf16(s5f acc, s5bh a, s5bh b) {
    s5f r = {s5_dpbf16_8(acc.lo, a.lo, b.lo), s5_dpbf16_8(acc.hi, a.hi, b.hi)};
    return r;
}


// --- element-wise maths, masks, conversions (vector kernels) ---
S5_INLINE s5f s5_min(s5f a, s5f b) { s5f r = {_mm256_min_ps(a.lo, b.lo), _mm256_min_ps(a.hi, b.hi)}; return r; }
S5_INLINE s5f s5_div(s5f a, s5f b) { s5f r = {_mm256_div_ps(a.lo, b.lo), _mm256_div_ps(a.hi, b.hi)}; return r; }
S5_INLINE s5f s5_fnmadd(s5f a, s5f b, s5f c) { s5f r = {_mm256_fnmadd_ps(a.lo, b.lo, c.lo), _mm256_fnmadd_ps(a.hi, b.hi, c.hi)}; return r; }
S5_INLINE s5f s5_fmsub(s5f a, s5f b, s5f c) { s5f r = {_mm256_fmsub_ps(a.lo, b.lo, c.lo), _mm256_fmsub_ps(a.hi, b.hi, c.hi)}; return r; }
S5_INLINE s5f s5_and(s5f a, s5f b) { s5f r = {_mm256_and_ps(a.lo, b.lo), _mm256_and_ps(a.hi, b.hi)}; return r; }
S5_INLINE s5f s5_or(s5f a, s5f b) { s5f r = {_mm256_or_ps(a.lo, b.lo), _mm256_or_ps(a.hi, b.hi)}; return r; }
S5_INLINE s5f s5_xor(s5f a, s5f b) { s5f r = {_mm256_xor_ps(a.lo, b.lo), _mm256_xor_ps(a.hi, b.hi)}; return r; }
S5_INLINE s5f s5_abs(s5f a) {
    const __m256 m = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
    s5f r = {_mm256_and_ps(a.lo, m), _mm256_and_ps(a.hi, m)};
    return r;
}
S5_INLINE s5_mask s5_cmplt(s5f a, s5f b) {
    return (s5_mask)((unsigned)_mm256_movemask_ps(_mm256_cmp_ps(a.lo, b.lo, _CMP_LT_OQ)) |
                     (unsigned)_mm256_movemask_ps(_mm256_cmp_ps(a.hi, b.hi, _CMP_LT_OQ)) << 8);
}
S5_INLINE s5_mask s5_cmpgt(s5f a, s5f b) {
    return (s5_mask)((unsigned)_mm256_movemask_ps(_mm256_cmp_ps(a.lo, b.lo, _CMP_GT_OQ)) |
                     (unsigned)_mm256_movemask_ps(_mm256_cmp_ps(a.hi, b.hi, _CMP_GT_OQ)) << 8);
}
S5_INLINE s5_mask s5_isnan(s5f a) {
    return (s5_mask)((unsigned)_mm256_movemask_ps(_mm256_cmp_ps(a.lo, a.lo, _CMP_UNORD_Q)) |
                     (unsigned)_mm256_movemask_ps(_mm256_cmp_ps(a.hi, a.hi, _CMP_UNORD_Q)) << 8);
}
S5_INLINE s5f s5_blend(s5_mask m, s5f a, s5f b) {
    s5f r = {_mm256_blendv_ps(a.lo, b.lo, _mm256_castsi256_ps(s5_lanes8(m))),
             _mm256_blendv_ps(a.hi, b.hi, _mm256_castsi256_ps(s5_lanes8((unsigned)m >> 8)))};
    return r;
}
S5_INLINE s5f s5_load_mf(s5f src, s5_mask m, const float * p) { return s5_blend(m, src, s5_load_m(m, p)); }
S5_INLINE s5i s5_cvt_i32(s5f a) { s5i r = {_mm256_cvtps_epi32(a.lo), _mm256_cvtps_epi32(a.hi)}; return r; }
S5_INLINE s5i s5_cvtt_i32(s5f a) { s5i r = {_mm256_cvttps_epi32(a.lo), _mm256_cvttps_epi32(a.hi)}; return r; }
S5_INLINE s5i s5_as_i(s5f a) { s5i r = {_mm256_castps_si256(a.lo), _mm256_castps_si256(a.hi)}; return r; }
S5_INLINE s5f s5i_as_f(s5i a) { s5f r = {_mm256_castsi256_ps(a.lo), _mm256_castsi256_ps(a.hi)}; return r; }
S5_INLINE s5i s5i_sll32(s5i a, int n) {
    const __m128i c = _mm_cvtsi32_si128(n);
    s5i r = {_mm256_sll_epi32(a.lo, c), _mm256_sll_epi32(a.hi, c)};
    return r;
}
S5_INLINE s5i s5i_sra32(s5i a, int n) {
    const __m128i c = _mm_cvtsi32_si128(n);
    s5i r = {_mm256_sra_epi32(a.lo, c), _mm256_sra_epi32(a.hi, c)};
    return r;
}
S5_INLINE s5i s5i_srli32(s5i a, int n) {
    const __m128i c = _mm_cvtsi32_si128(n);
    s5i r = {_mm256_srl_epi32(a.lo, c), _mm256_srl_epi32(a.hi, c)};
    return r;
}
S5_INLINE int32_t s5i_reduce_add32(s5i a) {
    const __m256i s = _mm256_add_epi32(a.lo, a.hi);
    __m128i t = _mm_add_epi32(_mm256_castsi256_si128(s), _mm256_extracti128_si256(s, 1));
    t = _mm_add_epi32(t, _mm_shuffle_epi32(t, 0x4E));
    t = _mm_add_epi32(t, _mm_shuffle_epi32(t, 0xB1));
    return _mm_cvtsi128_si32(t);
}
S5_INLINE void s5_store_f16(uint16_t * p, s5f v) {
    _mm_storeu_si128((__m128i *)p, _mm256_cvtps_ph(v.lo, _MM_FROUND_TO_NEAREST_INT));
    _mm_storeu_si128((__m128i *)(p + 8), _mm256_cvtps_ph(v.hi, _MM_FROUND_TO_NEAREST_INT));
}
S5_INLINE void s5_store_f16_m(uint16_t * p, s5_mask m, s5f v) {
    uint16_t t[16];
    s5_store_f16(t, v);
    for (int i = 0; i < 16; ++i) if (m >> i & 1u) p[i] = t[i];
}
S5_INLINE void s5i_store_i8(void * p, s5i v) {
    const __m128i a = _mm_packs_epi32(_mm256_castsi256_si128(v.lo), _mm256_extracti128_si256(v.lo, 1));
    const __m128i b = _mm_packs_epi32(_mm256_castsi256_si128(v.hi), _mm256_extracti128_si256(v.hi, 1));
    _mm_storeu_si128((__m128i *)p, _mm_packs_epi16(a, b));
}
// --- F32 products
// lane i: (idx[i] bit 4 ? b : a)[idx[i] bits 0..3] (higher bits of idx ignored)
S5_INLINE __m256 s5_perm2_8(s5f a, __m256i idx, s5f b) {
    const __m256 alo = _mm256_permutevar8x32_ps(a.lo, idx), ahi = _mm256_permutevar8x32_ps(a.hi, idx);
    const __m256 blo = _mm256_permutevar8x32_ps(b.lo, idx), bhi = _mm256_permutevar8x32_ps(b.hi, idx);
    const __m256 bit3 = _mm256_castsi256_ps(_mm256_slli_epi32(idx, 28));   // selector bits to the sign
    const __m256 bit4 = _mm256_castsi256_ps(_mm256_slli_epi32(idx, 27));
    return _mm256_blendv_ps(_mm256_blendv_ps(alo, ahi, bit3), _mm256_blendv_ps(blo, bhi, bit3), bit4);
}
S5_INLINE s5f s5_perm2(s5f a, s5i idx, s5f b) {
    s5f r = {s5_perm2_8(a, idx.lo, b), s5_perm2_8(a, idx.hi, b)};
    return r;
}

// --- BF16-weight products
// 32 BF16 values stored in lane order
S5_INLINE void s5bh_store(uint16_t * p, s5bh v) {
    _mm256_storeu_si256((__m256i *)p, v.lo);
    _mm256_storeu_si256((__m256i *)(p + 16), v.hi);
}

// int8 products (kernels-avx512-int8.h)
S5_INLINE s5i s5i_or(s5i a, s5i b) { s5i r = {_mm256_or_si256(a.lo, b.lo), _mm256_or_si256(a.hi, b.hi)}; return r; }
S5_INLINE s5i s5i_sub8(s5i a, s5i b) { s5i r = {_mm256_sub_epi8(a.lo, b.lo), _mm256_sub_epi8(a.hi, b.hi)}; return r; }
S5_INLINE s5i s5i_slli32(s5i a, int n) {
    const __m128i c = _mm_cvtsi32_si128(n);
    s5i r = {_mm256_sll_epi32(a.lo, c), _mm256_sll_epi32(a.hi, c)};
    return r;
}
S5_INLINE s5i s5i_srlv32(s5i a, s5i n) { s5i r = {_mm256_srlv_epi32(a.lo, n.lo), _mm256_srlv_epi32(a.hi, n.hi)}; return r; }
S5_INLINE s5i s5i_unpacklo32(s5i a, s5i b) { s5i r = {_mm256_unpacklo_epi32(a.lo, b.lo), _mm256_unpacklo_epi32(a.hi, b.hi)}; return r; }
S5_INLINE s5i s5i_unpackhi32(s5i a, s5i b) { s5i r = {_mm256_unpackhi_epi32(a.lo, b.lo), _mm256_unpackhi_epi32(a.hi, b.hi)}; return r; }
S5_INLINE s5i s5i_unpacklo64(s5i a, s5i b) { s5i r = {_mm256_unpacklo_epi64(a.lo, b.lo), _mm256_unpacklo_epi64(a.hi, b.hi)}; return r; }
S5_INLINE s5i s5i_unpackhi64(s5i a, s5i b) { s5i r = {_mm256_unpackhi_epi64(a.lo, b.lo), _mm256_unpackhi_epi64(a.hi, b.hi)}; return r; }
S5_INLINE s5i s5i_chunks02(s5i a, s5i b) {
    s5i r = {_mm256_permute2x128_si256(a.lo, a.hi, 0x20), _mm256_permute2x128_si256(b.lo, b.hi, 0x20)};
    return r;
}
S5_INLINE s5i s5i_chunks13(s5i a, s5i b) {
    s5i r = {_mm256_permute2x128_si256(a.lo, a.hi, 0x31), _mm256_permute2x128_si256(b.lo, b.hi, 0x31)};
    return r;
}
S5_INLINE s5i s5i_set2_32(int32_t a, int32_t b) { s5i r = {_mm256_set1_epi32(a), _mm256_set1_epi32(b)}; return r; }
S5_INLINE s5f s5_set2(float a, float b) { s5f r = {_mm256_set1_ps(a), _mm256_set1_ps(b)}; return r; }
S5_INLINE s5f s5_load2x8(const float * p, const float * q) { s5f r = {_mm256_loadu_ps(p), _mm256_loadu_ps(q)}; return r; }
S5_INLINE __m128i s5_bytes4x4(const int8_t * p) {
    int32_t v;
    memcpy(&v, p, 4);
    return _mm_shuffle_epi8(_mm_cvtsi32_si128(v), _mm_setr_epi8(0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3));
}
S5_INLINE s5i s5i_bcast4_i8(const int8_t * p) {
    const __m128i t = s5_bytes4x4(p);
    s5i r = {_mm256_cvtepi8_epi32(t), _mm256_cvtepi8_epi32(_mm_srli_si128(t, 8))};
    return r;
}
S5_INLINE s5i s5i_shuffle8(s5i t, s5i idx) { s5i r = {_mm256_shuffle_epi8(t.lo, idx.lo), _mm256_shuffle_epi8(t.hi, idx.hi)}; return r; }
S5_INLINE float s5_f16_1(uint16_t h) { return _cvtsh_ss(h); }

#endif // GGML_SIMD512_EMULATED

#if defined(GGML_SIMD512_EMULATED) || defined(__AVX512BF16__)
// 32 floats to BF16, lanes of lo first, by the rule of ggml_fp32_to_bf16_row_ref: nearest even,
// subnormals rounded like any other value, NaNs made quiet. Integer lane arithmetic in both forms:
// the conversion instruction of AVX512-BF16 would flush subnormal inputs to zero.
S5_INLINE s5i s5_bf16_bits(s5f v) {
    const s5i u = s5_as_i(v);
    const s5i top = s5i_srli32(u, 16);
    const s5i odd = s5i_and(top, s5i_set1_epi32(1));
    const s5i r = s5i_srli32(s5i_add32(s5i_add32(u, s5i_set1_epi32(0x7FFF)), odd), 16);
    const s5i q = s5i_or(top, s5i_set1_epi32(0x40));
    return s5_as_i(s5_blend(s5_isnan(v), s5i_as_f(r), s5i_as_f(q)));
}
S5_INLINE s5bh s5bh_from_f32(s5f lo, s5f hi) { return s5bh_pack_lo16(s5_bf16_bits(lo), s5_bf16_bits(hi)); }
#endif

// Sum of the 16 lanes: low and high halves added, then the AVX2 order of the other kernel files.
S5_INLINE float s5_reduce(s5f v) {
    const __m256 h = _mm256_add_ps(s5_lo(v), s5_hi(v));
    __m128 lo = _mm_add_ps(_mm256_castps256_ps128(h), _mm256_extractf128_ps(h, 1));
    __m128 sh = _mm_movehdup_ps(lo);
    lo = _mm_add_ps(lo, sh);
    sh = _mm_movehl_ps(sh, lo);
    lo = _mm_add_ss(lo, sh);
    return _mm_cvtss_f32(lo);
}

// Largest of the 16 lanes (NaN lanes as maxps treats them: the second operand wins).
S5_INLINE float s5_reduce_max(s5f v) {
    const __m256 h = _mm256_max_ps(s5_lo(v), s5_hi(v));
    __m128 m = _mm_max_ps(_mm256_castps256_ps128(h), _mm256_extractf128_ps(h, 1));
    m = _mm_max_ps(m, _mm_movehl_ps(m, m));
    m = _mm_max_ss(m, _mm_movehdup_ps(m));
    return _mm_cvtss_f32(m);
}
