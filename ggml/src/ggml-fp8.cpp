// 8-bit floating-point storage types: E4M3 (bias 7, no infinities, 0x7F/0xFF are NaN) and
// E5M2 (the upper byte of a binary16 number). Conversions to F32 only.

#include "ggml.h"

#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// Expands 8-bit floats to binary32, one value or one row at a time. The E4M3 row calls its scalar
// converter for each byte. Where SSE2 is available, the E5M2 row goes through a four-lane helper
// in blocks of 16 and then 4, and leaves the remainder to the scalar converter. Helper and scalar
// code use the same arithmetic, so a change to one must be made in the other. A row with k of zero
// writes nothing.
inline float bits_to_f32(uint32_t u) {
    float f;
    memcpy(&f, &u, sizeof(f));
    return f;
}

inline uint32_t f32_to_bits(float f) {
    uint32_t u;
    memcpy(&u, &f, sizeof(u));
    return u;
}

constexpr float k_two_pow_m112 = 0x1.0p-112f;

} // namespace

extern "C" float ggml_fp8_e4m3_to_fp32(uint8_t x) {
    const uint32_t sign = (uint32_t)(x & 0x80) << 24;
    if ((x & 0x7F) == 0x7F) {
        return bits_to_f32(0x7FC00000u | sign);
    }
    const int e = (x >> 3) & 0xF;
    const int m = x & 0x7;
    // Exponent 0 has no implicit leading 1 and scales m by 2^-9, so 0x01 gives 2^-9. 0x7E has e 15
    // and m 6, giving 1.75 * 2^8 = 448.
    const float v = std::ldexp(e != 0 ? 1.0f + (float) m * 0.125f : (float) m, e != 0 ? e - 7 : -9);
    return (x & 0x80) ? -v : v;
}

extern "C" float ggml_fp8_e5m2_to_fp32(uint8_t x) {
    const uint32_t low = x & 0x7F;
    float v;
    // Example: 0x3C becomes 0x77800000, which is 2^112, and the multiplication brings it to 1.0.
    if ((x & 0x7C) != 0) {
        // exponent rebias by multiplication keeps infinities and NaNs
        v = bits_to_f32((low << 21) + 0x70000000u) * k_two_pow_m112;
    } else {
        // Floats just above 0.5 are 2^-24 apart, so low * 256 adds low * 2^-16, and the
        // subtraction leaves exactly that.
        v = bits_to_f32(0x3F000000u + low * 256u) - 0.5f;
    }
    return bits_to_f32(f32_to_bits(v) | ((uint32_t)(x & 0x80) << 24));
}

extern "C" void dequantize_row_f8_e4m3(const void * x, float * y, int64_t k) {
    const uint8_t * p = (const uint8_t *) x;
    for (int64_t i = 0; i < k; i++) y[i] = ggml_fp8_e4m3_to_fp32(p[i]);
}

#if defined(__SSE2__)
// Four E5M2 values held in the low bytes of 32-bit lanes.
static inline __m128 e5m2x4(__m128i v) {
    const __m128i low = _mm_and_si128(v, _mm_set1_epi32(0x7F));
    const __m128i sign = _mm_slli_epi32(_mm_and_si128(v, _mm_set1_epi32(0x80)), 24);
    const __m128 norm = _mm_mul_ps(_mm_castsi128_ps(_mm_add_epi32(_mm_slli_epi32(low, 21), _mm_set1_epi32(0x70000000))),
                                   _mm_set1_ps(k_two_pow_m112));
    const __m128 denorm = _mm_sub_ps(_mm_castsi128_ps(_mm_add_epi32(_mm_set1_epi32(0x3F000000), _mm_slli_epi32(low, 8))),
                                     _mm_set1_ps(0.5f));
    // Both results are computed for all lanes; this mask then picks denorm where the exponent bits
    // are zero.
    const __m128i is_sub = _mm_cmpeq_epi32(_mm_and_si128(v, _mm_set1_epi32(0x7C)), _mm_setzero_si128());
    const __m128i r = _mm_or_si128(_mm_and_si128(is_sub, _mm_castps_si128(denorm)),
                                   _mm_andnot_si128(is_sub, _mm_castps_si128(norm)));
    return _mm_castsi128_ps(_mm_or_si128(r, sign));
}
#endif

extern "C" void dequantize_row_f8_e5m2(const void * x, float * y, int64_t k) {
    const uint8_t * p = (const uint8_t *) x;
    int64_t i = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    for (; i + 16 <= k; i += 16) {
        const __m128i b = _mm_loadu_si128((const __m128i *)(p + i));
        const __m128i lo = _mm_unpacklo_epi8(b, zero);
        const __m128i hi = _mm_unpackhi_epi8(b, zero);
        _mm_storeu_ps(y + i + 0, e5m2x4(_mm_unpacklo_epi16(lo, zero)));
        _mm_storeu_ps(y + i + 4, e5m2x4(_mm_unpackhi_epi16(lo, zero)));
        _mm_storeu_ps(y + i + 8, e5m2x4(_mm_unpacklo_epi16(hi, zero)));
        _mm_storeu_ps(y + i + 12, e5m2x4(_mm_unpackhi_epi16(hi, zero)));
    }
    for (; i + 4 <= k; i += 4) {
        uint32_t w;
        // Copying exactly four bytes keeps the read inside the row and needs no alignment.
        memcpy(&w, p + i, sizeof(w));
        const __m128i b = _mm_cvtsi32_si128((int) w);
        _mm_storeu_ps(y + i, e5m2x4(_mm_unpacklo_epi16(_mm_unpacklo_epi8(b, zero), zero)));
    }
#endif
    for (; i < k; i++) y[i] = ggml_fp8_e5m2_to_fp32(p[i]);
}
