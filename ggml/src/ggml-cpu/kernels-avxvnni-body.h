// Q8_0/Q4_0/Q4_1 products of the AVX2 table on AVX-VNNI's 256-bit dpbusd (unsigned bytes times signed
// bytes, four to a 32-bit lane, exact). Compiled twice: by kernels-avxvnni.c with the instruction (laid
// over the AVX2 table on processors that have avxvnni) and by kernels-avxvnni-emulated.c with the same
// operation done exactly by multiply-adds (a kernel path of its own for tests, never detected). All
// other work is AVX2. Signed x signed products use (x + 128) . y = x . y + 128 * sum(y), as the
// AVX-512 int8 kernels do: packed products take the weights as the unsigned operand and the pack's block
// sums off; row products take the activations as the unsigned operand and start each lane at
// -128 * sum(x).
#include "kernels.h"

#include <immintrin.h>
#include <string.h>

#ifdef GGML_AVXVNNI_EMULATED
// per 32-bit lane: acc + the four products of unsigned bytes of a and signed bytes of b (exact)
static inline __m256i v8_dpbusd(__m256i acc, __m256i a, __m256i b) {
    const __m256i lo8 = _mm256_set1_epi16(0x00FF);
    const __m256i ae = _mm256_and_si256(a, lo8), ao = _mm256_srli_epi16(a, 8);
    const __m256i be = _mm256_srai_epi16(_mm256_slli_epi16(b, 8), 8), bo = _mm256_srai_epi16(b, 8);
    return _mm256_add_epi32(acc, _mm256_add_epi32(_mm256_madd_epi16(ae, be), _mm256_madd_epi16(ao, bo)));
}
#else
static inline __m256i v8_dpbusd(__m256i acc, __m256i a, __m256i b) { return _mm256_dpbusd_avx_epi32(acc, a, b); }
#endif

static inline float v8_hsum(__m256 v) {
    __m128 lo = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    __m128 sh = _mm_movehdup_ps(lo);
    lo = _mm_add_ps(lo, sh);
    sh = _mm_movehl_ps(sh, lo);
    lo = _mm_add_ss(lo, sh);
    return _mm_cvtss_f32(lo);
}

static inline float v8_h(const void * p) {
    uint16_t h;
    memcpy(&h, p, 2);
    return _cvtsh_ss(h);
}

// 32 values of a Q4 block: low nibbles, then high ones (0..15)
static inline __m256i v8_nibbles(const uint8_t * q) {
    const __m128i v = _mm_loadu_si128((const __m128i *)q);
    const __m128i m = _mm_set1_epi8(0x0F);
    return _mm256_set_m128i(_mm_and_si128(_mm_srli_epi16(v, 4), m), _mm_and_si128(v, m));
}

// Up to 4 activation rows against one weight row: one block per vector, two chains per row (even and
// odd blocks), the same whatever nr.
static inline __attribute__((always_inline)) void v8_rows_i8(int64_t nb, const uint8_t * xb, size_t bs, bool q4,
                                                             const ggml_kq8_0_t * const * y, int nr, float * out) {
    const __m256i c80 = _mm256_set1_epi8((char)0x80), c8 = _mm256_set1_epi8(8), z = _mm256_setzero_si256();
    __m256 acc[4][2];
    for (int r = 0; r < 4; ++r) acc[r][0] = acc[r][1] = _mm256_setzero_ps();
    for (int64_t b = 0; b < nb; ++b) {
        const uint8_t * blk = xb + (size_t)b * bs;
        const __m256i xs = q4 ? _mm256_sub_epi8(v8_nibbles(blk + 2), c8) : _mm256_loadu_si256((const __m256i *)(blk + 2));
        const __m256i corr = _mm256_sub_epi32(z, v8_dpbusd(z, c80, xs));   // -128 * sum(x) per lane
        const float dx = v8_h(blk);
        for (int r = 0; r < nr; ++r) {
            const __m256i yu = _mm256_xor_si256(_mm256_loadu_si256((const __m256i *)y[r][b].qs), c80);
            const __m256i is = v8_dpbusd(corr, yu, xs);
            acc[r][b & 1] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(is), _mm256_set1_ps(dx * _cvtsh_ss(y[r][b].d)), acc[r][b & 1]);
        }
    }
    for (int r = 0; r < nr; ++r) out[r] = v8_hsum(_mm256_add_ps(acc[r][0], acc[r][1]));
}

static void v8_dot_q8_0_q8_0_rows(int64_t n, const void * x, const ggml_kq8_0_t * const * y, int nr, float * out) {
    v8_rows_i8(n / 32, (const uint8_t *)x, 34, false, y, nr, out);
}

static void v8_dot_q4_0_q8_0_rows(int64_t n, const void * x, const ggml_kq8_0_t * const * y, int nr, float * out) {
    v8_rows_i8(n / 32, (const uint8_t *)x, 18, true, y, nr, out);
}

static float v8_dot_q8_0_q8_0(int64_t n, const void * x, const ggml_kq8_0_t * y) {
    float r;
    v8_rows_i8(n / 32, (const uint8_t *)x, 34, false, &y, 1, &r);
    return r;
}

static float v8_dot_q4_0_q8_0(int64_t n, const void * x, const ggml_kq8_0_t * y) {
    float r;
    v8_rows_i8(n / 32, (const uint8_t *)x, 18, true, &y, 1, &r);
    return r;
}

// Sums of 8 vectors of 8 lanes, in order: p(0), p(1), ... p(7) where p(i) = dpbusd(0, u, v at o + 32 i).
static inline __m256i v8_sum8(__m256i u, const int8_t * v, ptrdiff_t step) {
#define DP(i) v8_dpbusd(_mm256_setzero_si256(), u, _mm256_loadu_si256((const __m256i *)(v + (i) * step)))
    const __m256i a = _mm256_hadd_epi32(_mm256_hadd_epi32(DP(0), DP(1)), _mm256_hadd_epi32(DP(2), DP(3)));
    const __m256i b = _mm256_hadd_epi32(_mm256_hadd_epi32(DP(4), DP(5)), _mm256_hadd_epi32(DP(6), DP(7)));
#undef DP
    return _mm256_add_epi32(_mm256_permute2x128_si256(a, b, 0x20), _mm256_permute2x128_si256(a, b, 0x31));
}

// Packed products: nw weight rows against 8 packed rows, one chain acc += isum * (dx * dy) per output.
enum v8_pack_kind { V8_PACK_Q8_0, V8_PACK_Q4_0, V8_PACK_Q4_1 };

static inline __attribute__((always_inline)) void v8_pack_body(int64_t nb, const uint8_t * x0, const uint8_t * x1, bool two,
                                                               enum v8_pack_kind kind, const ggml_kq8_0_pack_t * y, float * out) {
    const size_t bs = kind == V8_PACK_Q8_0 ? 34 : kind == V8_PACK_Q4_0 ? 18 : 20;
    const size_t qo = kind == V8_PACK_Q4_1 ? 4 : 2;
    const __m256i c80 = _mm256_set1_epi8((char)0x80);
    __m256 acc0 = _mm256_loadu_ps(out), acc1 = two ? _mm256_loadu_ps(out + 8) : _mm256_setzero_ps();
    for (int64_t b = 0; b < nb; ++b) {
        const int8_t * yq = y->qs + b * 256;
        const __m256 dy = _mm256_loadu_ps(y->d + b * 8);
        const __m256i s = _mm256_loadu_si256((const __m256i *)(y->s + b * 8));
        const __m256i off = kind == V8_PACK_Q8_0 ? _mm256_slli_epi32(s, 7) : kind == V8_PACK_Q4_0 ? _mm256_slli_epi32(s, 3) : _mm256_setzero_si256();
        const __m256 dys = kind == V8_PACK_Q4_1 ? _mm256_mul_ps(dy, _mm256_cvtepi32_ps(s)) : dy;
        for (int w = 0; w < (two ? 2 : 1); ++w) {
            const uint8_t * p = (w ? x1 : x0) + (size_t)b * bs;
            const __m256i xu = kind == V8_PACK_Q8_0 ? _mm256_xor_si256(_mm256_loadu_si256((const __m256i *)(p + 2)), c80) : v8_nibbles(p + qo);
            const __m256i is = _mm256_sub_epi32(v8_sum8(xu, yq, 32), off);
            __m256 a = w ? acc1 : acc0;
            a = _mm256_fmadd_ps(_mm256_cvtepi32_ps(is), _mm256_mul_ps(_mm256_set1_ps(v8_h(p)), dy), a);
            if (kind == V8_PACK_Q4_1) a = _mm256_fmadd_ps(_mm256_set1_ps(v8_h(p + 2)), dys, a);
            if (w) acc1 = a;
            else acc0 = a;
        }
    }
    _mm256_storeu_ps(out, acc0);
    if (two) _mm256_storeu_ps(out + 8, acc1);
}

static void v8_dot_q8_0_pack(int64_t n, const void * x, size_t xstride, int nw, const ggml_kq8_0_pack_t * y, float * out) {
    v8_pack_body(n / 32, (const uint8_t *)x, (const uint8_t *)x + xstride, nw > 1, V8_PACK_Q8_0, y, out);
}

static void v8_dot_q4_0_pack(int64_t n, const void * x, size_t xstride, int nw, const ggml_kq8_0_pack_t * y, float * out) {
    v8_pack_body(n / 32, (const uint8_t *)x, (const uint8_t *)x + xstride, nw > 1, V8_PACK_Q4_0, y, out);
}

static void v8_dot_q4_1_pack(int64_t n, const void * x, size_t xstride, int nw, const ggml_kq8_0_pack_t * y, float * out) {
    v8_pack_body(n / 32, (const uint8_t *)x, (const uint8_t *)x + xstride, nw > 1, V8_PACK_Q4_1, y, out);
}

// One Q4_0 row against one row packed alone: 8 consecutive blocks per add tree (lanes = blocks), the
// blocks left after the groups of 8 one by one.
static float v8_dot_q4_0_pack1(int64_t n, const void * vx, const ggml_kq8_0_pack_t * y) {
    const uint8_t * x = (const uint8_t *)vx;
    const int64_t nb = n / 32;
    __m256 acc = _mm256_setzero_ps();
    int64_t b = 0;
    for (; b + 8 <= nb; b += 8) {
        __m256i p[8];
        for (int i = 0; i < 8; ++i)
            p[i] = v8_dpbusd(_mm256_setzero_si256(), v8_nibbles(x + (size_t)(b + i) * 18 + 2), _mm256_loadu_si256((const __m256i *)(y->qs + (b + i) * 32)));
        const __m256i ha = _mm256_hadd_epi32(_mm256_hadd_epi32(p[0], p[1]), _mm256_hadd_epi32(p[2], p[3]));
        const __m256i hb = _mm256_hadd_epi32(_mm256_hadd_epi32(p[4], p[5]), _mm256_hadd_epi32(p[6], p[7]));
        __m256i is = _mm256_add_epi32(_mm256_permute2x128_si256(ha, hb, 0x20), _mm256_permute2x128_si256(ha, hb, 0x31));
        is = _mm256_sub_epi32(is, _mm256_slli_epi32(_mm256_loadu_si256((const __m256i *)(y->s + b)), 3));
        uint16_t dh[8];
        for (int i = 0; i < 8; ++i) memcpy(&dh[i], x + (size_t)(b + i) * 18, 2);
        const __m256 sc = _mm256_mul_ps(_mm256_cvtph_ps(_mm_loadu_si128((const __m128i *)dh)), _mm256_loadu_ps(y->d + b));
        acc = _mm256_fmadd_ps(_mm256_cvtepi32_ps(is), sc, acc);
    }
    float s = v8_hsum(acc);
    for (; b < nb; ++b) {
        const __m256i p = v8_dpbusd(_mm256_setzero_si256(), v8_nibbles(x + (size_t)b * 18 + 2), _mm256_loadu_si256((const __m256i *)(y->qs + b * 32)));
        const __m128i p4 = _mm_add_epi32(_mm256_castsi256_si128(p), _mm256_extracti128_si256(p, 1));
        const __m128i p2 = _mm_add_epi32(p4, _mm_unpackhi_epi64(p4, p4));
        const int32_t is = _mm_cvtsi128_si32(_mm_add_epi32(p2, _mm_shuffle_epi32(p2, 1))) - 8 * y->s[b];
        s += (float)is * (v8_h(x + (size_t)b * 18) * y->d[b]);
    }
    return s;
}

#define V8_VNNI_ENTRIES                           \
    .dot_q8_0_q8_0 = v8_dot_q8_0_q8_0,            \
    .dot_q4_0_q8_0 = v8_dot_q4_0_q8_0,            \
    .dot_q8_0_q8_0_rows = v8_dot_q8_0_q8_0_rows,  \
    .dot_q4_0_q8_0_rows = v8_dot_q4_0_q8_0_rows,  \
    .dot_q8_0_pack = v8_dot_q8_0_pack,            \
    .dot_q4_0_pack = v8_dot_q4_0_pack,            \
    .dot_q4_1_pack = v8_dot_q4_1_pack,            \
    .dot_q4_0_pack1 = v8_dot_q4_0_pack1,
