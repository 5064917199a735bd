// int8 x int8 products of the AVX-512 VNNI table (included by kernels-avx512-body.h in its VNNI section).
//
// dpbusd multiplies unsigned bytes by signed bytes, four to a 32-bit lane, exactly. Signed x signed
// products go through the offset identity (x + 128) . y = x . y + 128 * sum(y):
//   - packed products (8 activation rows): the weight bytes are the unsigned operand (Q8_0 as
//     x ^ 0x80 = x + 128, Q4 nibbles as they are, 0..15); the block sums of the pack take off
//     128 * sum(y) (Q8_0) or 8 * sum(y) (Q4_0: q - 8); Q4_1 keeps the unsigned nibbles (x = d * q + m);
//   - products against few activation rows: the activations are the unsigned operand (y ^ 0x80) and
//     the weights signed; the accumulator starts at -128 * sum(x) per lane, computed once per weight
//     block by dpbusd of 0x80 bytes against x, so every lane holds its exact part of x . y.
// Integer sums are exact; every output is one float chain in block order (packed products) or a fixed
// lane layout reduced by s5_reduce (row products), whatever the thread count or the caller's cuts.

static const int32_t s5k_nib_shift[16] = {0, 0, 0, 0, 4, 4, 4, 4, 0, 0, 0, 0, 4, 4, 4, 4};   // per 128-bit chunk
static const int32_t s5k_half_shift[16] = {0, 0, 0, 0, 0, 0, 0, 0, 4, 4, 4, 4, 4, 4, 4, 4};  // per 256-bit half
static const int8_t s5k_zero32[32] = {0};

static inline float s5k_h(const void * p) {
    uint16_t h;
    memcpy(&h, p, 2);
    return s5_f16_1(h);
}

// Per 128-bit chunk c of the result: the lane sums of chunk c of v0, v1, v2, v3, in that order.
static inline s5i s5k_sum4(s5i v0, s5i v1, s5i v2, s5i v3) {
    const s5i a = s5i_add32(s5i_unpacklo32(v0, v1), s5i_unpackhi32(v0, v1));
    const s5i b = s5i_add32(s5i_unpacklo32(v2, v3), s5i_unpackhi32(v2, v3));
    return s5i_add32(s5i_unpacklo64(a, b), s5i_unpackhi64(a, b));
}

// Chunks (a0 + a1, a2 + a3, b0 + b1, b2 + b3).
static inline s5i s5k_pairs(s5i a, s5i b) { return s5i_add32(s5i_chunks02(a, b), s5i_chunks13(a, b)); }

// 32 nibble values of the Q4 block at q0 in bytes 0..31 (low nibbles, then high) and of q1 in 32..63.
static inline s5i s5k_nibbles2(const uint8_t * q0, const uint8_t * q1, s5i shift, s5i m4) {
#ifndef GGML_SIMD512_EMULATED
    // (q0, q0, q1, q1) from one 256-bit register: two loads and a permute in place of four loads
    const __m256i two = _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128((const __m128i *)q0)),
                                                _mm_loadu_si128((const __m128i *)q1), 1);
    const s5i v = _mm512_permutexvar_epi64(_mm512_setr_epi64(0, 1, 0, 1, 2, 3, 2, 3), _mm512_castsi256_si512(two));
    return s5i_and(s5i_srlv32(v, shift), m4);
#else
    return s5i_and(s5i_srlv32(s5i_load4x16(q0, q0, q1, q1), shift), m4);
#endif
}

// Lane l of a block (8 lanes of 4 values) shifts its block's high bits by 4 * l.
static const int32_t s5k_qh_shift[16] = {0, 4, 8, 12, 16, 20, 24, 28, 0, 4, 8, 12, 16, 20, 24, 28};

enum s5k_rows_kind { S5K_ROWS_Q8_0, S5K_ROWS_Q4_0, S5K_ROWS_Q5_0, S5K_ROWS_IQ4_NL, S5K_ROWS_MXFP4 };

// Two 32-bit words of bits as 0x10 bytes (byte j of half k: bit j of word k), such as the fifth bits of two
// Q5_0 blocks. On pairs of AVX2 registers: byte j of lane l is bit 4l + j of the lane's word, spread from the
// low 4 bits of (qh >> 4l) by one multiply (the four shifted copies do not overlap).
static inline s5i s5k_bits_x10(uint32_t h0, uint32_t h1, s5i qh_shift) {
#ifndef GGML_SIMD512_EMULATED
    // with AVX-512 the 64 bits are a byte mask as they stand
    (void)qh_shift;
    return _mm512_maskz_mov_epi8(_cvtu64_mask64((uint64_t)h0 | (uint64_t)h1 << 32), _mm512_set1_epi8(0x10));
#endif
    const s5i nib = s5i_and(s5i_srlv32(s5i_set2_32((int32_t)h0, (int32_t)h1), qh_shift), s5i_set1_epi32(0xF));
    return s5i_slli32(s5i_and(s5i_mullo32(nib, s5i_set1_epi32(0x00204081)), s5i_set1_epi32(0x01010101)), 4);
}

static inline s5i s5k_q5_high(const uint8_t * b0, const uint8_t * b1, s5i qh_shift) {
    uint32_t h0, h1;
    memcpy(&h0, b0 + 2, 4);
    memcpy(&h1, b1 + 2, 4);
    return s5k_bits_x10(h0, h1, qh_shift);
}

// ---- Q8_0 / Q4_0 / Q5_0 / IQ4_NL / MXFP4 weights against up to 4 Q8_0 activation rows: two blocks per
// vector, one chain of 16 lanes per row (lanes 0..7 even blocks, 8..15 odd blocks), the same whatever nr.
// The 4-bit table formats look their values up in 16-byte tables (MXFP4: the doubled values, half its
// E8M0 scale).
static inline __attribute__((always_inline)) void s5k_rows_i8(int64_t nb, const uint8_t * xb, size_t bs, enum s5k_rows_kind kind,
                                                              const ggml_kq8_0_t * const * y, int nr, float * out) {
    const s5i shift = s5i_load(s5k_nib_shift), m4 = s5i_set1_epi8(0x0F), c8 = s5i_set1_epi8(8);
    const s5i c80 = s5i_set1_epi8((int8_t)0x80);
    const int8_t * tab = kind == S5K_ROWS_MXFP4 ? ggml_kernels_mxfp4_values : ggml_kernels_iq4nl_values;
    const s5i table = s5i_load4x16(tab, tab, tab, tab);
    s5f acc[4] = {s5_zero(), s5_zero(), s5_zero(), s5_zero()};
    for (int64_t b = 0; b < nb; b += 2) {
        // a last odd block pairs with itself against zero activations and a zero scale
        const bool two = b + 1 < nb;
        const uint8_t * b0 = xb + (size_t)b * bs;
        const uint8_t * b1 = two ? b0 + bs : b0;
        s5i xs;
        if (kind == S5K_ROWS_Q4_0) {
            xs = s5i_sub8(s5k_nibbles2(b0 + 2, b1 + 2, shift, m4), c8);
        } else if (kind == S5K_ROWS_Q5_0) {
            const s5i hi = s5k_q5_high(b0, b1, s5i_load(s5k_qh_shift));
            xs = s5i_sub8(s5i_or(s5k_nibbles2(b0 + 6, b1 + 6, shift, m4), hi), s5i_set1_epi8(16));
        } else if (kind == S5K_ROWS_IQ4_NL || kind == S5K_ROWS_MXFP4) {
            const size_t qo = kind == S5K_ROWS_MXFP4 ? 1 : 2;
            xs = s5i_shuffle8(table, s5k_nibbles2(b0 + qo, b1 + qo, shift, m4));
        } else {
            xs = s5i_load2x32(b0 + 2, b1 + 2);
        }
        const s5i corr = s5i_sub32(s5i_zero(), s5i_dpbusd(s5i_zero(), c80, xs));   // -128 * sum(x) per lane
        const float dx0 = kind == S5K_ROWS_MXFP4 ? ggml_kernels_e8m0_half(b0[0]) : s5k_h(b0);
        const float dx1 = two ? (kind == S5K_ROWS_MXFP4 ? ggml_kernels_e8m0_half(b1[0]) : s5k_h(b1)) : 0.0f;
        for (int r = 0; r < nr; ++r) {
            const ggml_kq8_0_t * yr = y[r];
            const s5i yu = s5i_xor(s5i_load2x32(yr[b].qs, two ? yr[b + 1].qs : s5k_zero32), c80);
            const s5i is = s5i_dpbusd(corr, yu, xs);
            const s5f sc = s5_set2(dx0 * s5_f16_1(yr[b].d), two ? dx1 * s5_f16_1(yr[b + 1].d) : 0.0f);
            acc[r] = s5_fmadd(s5i_to_f(is), sc, acc[r]);
        }
    }
    for (int r = 0; r < nr; ++r) out[r] = s5_reduce(acc[r]);
}

static void s5k_dot_q8_0_q8_0_rows(int64_t n, const void * x, const ggml_kq8_0_t * const * y, int nr, float * out) {
    s5k_rows_i8(n / 32, (const uint8_t *)x, 34, S5K_ROWS_Q8_0, y, nr, out);
}

static void s5k_dot_q4_0_q8_0_rows(int64_t n, const void * x, const ggml_kq8_0_t * const * y, int nr, float * out) {
    s5k_rows_i8(n / 32, (const uint8_t *)x, 18, S5K_ROWS_Q4_0, y, nr, out);
}

static void s5k_dot_q5_0_q8_0_rows(int64_t n, const void * x, const ggml_kq8_0_t * const * y, int nr, float * out) {
    s5k_rows_i8(n / 32, (const uint8_t *)x, 22, S5K_ROWS_Q5_0, y, nr, out);
}

static void s5k_dot_iq4_nl_q8_0_rows(int64_t n, const void * x, const ggml_kq8_0_t * const * y, int nr, float * out) {
    s5k_rows_i8(n / 32, (const uint8_t *)x, 18, S5K_ROWS_IQ4_NL, y, nr, out);
}

static void s5k_dot_mxfp4_q8_0_rows(int64_t n, const void * x, const ggml_kq8_0_t * const * y, int nr, float * out) {
    s5k_rows_i8(n / 32, (const uint8_t *)x, 17, S5K_ROWS_MXFP4, y, nr, out);
}

static float s5k_dot_q8_0_q8_0(int64_t n, const void * x, const ggml_kq8_0_t * y) {
    float r;
    s5k_rows_i8(n / 32, (const uint8_t *)x, 34, S5K_ROWS_Q8_0, &y, 1, &r);
    return r;
}

static float s5k_dot_q4_0_q8_0(int64_t n, const void * x, const ggml_kq8_0_t * y) {
    float r;
    s5k_rows_i8(n / 32, (const uint8_t *)x, 18, S5K_ROWS_Q4_0, &y, 1, &r);
    return r;
}

// ---- Packed products: nw (1 or 2) weight rows against 8 packed activation rows. Per block the weight
// block sits in both halves of a vector, the activation rows i and i + 4 in the halves of another; four
// dpbusd per weight row and an add tree give the 8 row sums in order, the two weight rows side by side
// (lanes w*8 + r), so the float work is one convert and one FMA per block for all 16 outputs. With one
// weight row the second half repeats the first and is not stored.
enum s5k_pack_kind { S5K_PACK_Q8_0, S5K_PACK_Q4_0, S5K_PACK_Q4_1 };

static inline __attribute__((always_inline)) void s5k_pack_body(int64_t nb, const uint8_t * x0, const uint8_t * x1, int nw,
                                                                enum s5k_pack_kind kind, const ggml_kq8_0_pack_t * y, float * out) {
    const size_t bs = kind == S5K_PACK_Q8_0 ? 34 : kind == S5K_PACK_Q4_0 ? 18 : 20;
    const size_t qo = kind == S5K_PACK_Q4_1 ? 4 : 2;
    const s5i shift = s5i_load(s5k_nib_shift), m4 = s5i_set1_epi8(0x0F), c80 = s5i_set1_epi8((int8_t)0x80);
    const s5_mask m = nw > 1 ? (s5_mask)0xFFFF : (s5_mask)0x00FF;
    if (nw < 2) x1 = x0;
    s5f acc = s5_load_m(m, out);
    for (int64_t b = 0; b < nb; ++b) {
        const int8_t * yq = y->qs + b * 256;
        const uint8_t * p0 = x0 + (size_t)b * bs;
        const uint8_t * p1 = x1 + (size_t)b * bs;
        s5i xa, xb;
        if (kind == S5K_PACK_Q8_0) {
            xa = s5i_xor(s5i_load2x32(p0 + 2, p0 + 2), c80);
            xb = s5i_xor(s5i_load2x32(p1 + 2, p1 + 2), c80);
        } else {
            xa = s5k_nibbles2(p0 + qo, p0 + qo, shift, m4);
            xb = s5k_nibbles2(p1 + qo, p1 + qo, shift, m4);
        }
        const s5i y0 = s5i_load2x32(yq, yq + 128), y1 = s5i_load2x32(yq + 32, yq + 160);
        const s5i y2 = s5i_load2x32(yq + 64, yq + 192), y3 = s5i_load2x32(yq + 96, yq + 224);
        const s5i z = s5i_zero();
        const s5i wa = s5k_sum4(s5i_dpbusd(z, xa, y0), s5i_dpbusd(z, xa, y1), s5i_dpbusd(z, xa, y2), s5i_dpbusd(z, xa, y3));
        const s5i wb = s5k_sum4(s5i_dpbusd(z, xb, y0), s5i_dpbusd(z, xb, y1), s5i_dpbusd(z, xb, y2), s5i_dpbusd(z, xb, y3));
        s5i is = s5k_pairs(wa, wb);
        const s5i s = s5i_load2x32(y->s + b * 8, y->s + b * 8);
        if (kind == S5K_PACK_Q8_0) is = s5i_sub32(is, s5i_slli32(s, 7));
        if (kind == S5K_PACK_Q4_0) is = s5i_sub32(is, s5i_slli32(s, 3));
        const s5f dy = s5_load2x8(y->d + b * 8, y->d + b * 8);
        acc = s5_fmadd(s5i_to_f(is), s5_mul(s5_set2(s5k_h(p0), s5k_h(p1)), dy), acc);
        if (kind == S5K_PACK_Q4_1) acc = s5_fmadd(s5_set2(s5k_h(p0 + 2), s5k_h(p1 + 2)), s5_mul(dy, s5i_to_f(s)), acc);
    }
    s5_store_m(out, m, acc);
}

static void s5k_dot_q8_0_pack(int64_t n, const void * x, size_t xstride, int nw, const ggml_kq8_0_pack_t * y, float * out) {
    s5k_pack_body(n / 32, (const uint8_t *)x, (const uint8_t *)x + xstride, nw, S5K_PACK_Q8_0, y, out);
}

static void s5k_dot_q4_0_pack(int64_t n, const void * x, size_t xstride, int nw, const ggml_kq8_0_pack_t * y, float * out) {
    s5k_pack_body(n / 32, (const uint8_t *)x, (const uint8_t *)x + xstride, nw, S5K_PACK_Q4_0, y, out);
}

static void s5k_dot_q4_1_pack(int64_t n, const void * x, size_t xstride, int nw, const ggml_kq8_0_pack_t * y, float * out) {
    s5k_pack_body(n / 32, (const uint8_t *)x, (const uint8_t *)x + xstride, nw, S5K_PACK_Q4_1, y, out);
}

// ---- One Q4_0 row against one row packed alone: blocks i and i + 4 of a group of 8 in the halves of
// a vector, so the add tree gives 8 consecutive block sums in order; two groups fill the 16 lanes of one
// convert and FMA. Blocks left after the groups of 8 go one by one.
// Q2_0: word w of the vector takes byte w / 2 of the block's 16 code bytes in its low half (shuffled in each
// 128-bit chunk), shifted by 4 (w % 2); its two bytes are then the codes of values 2w and 2w + 1.
static const int8_t s5k_q2_0_index[64] = {
    0, -128, 0, -128, 1, -128, 1, -128, 2, -128, 2, -128, 3, -128, 3, -128,
    4, -128, 4, -128, 5, -128, 5, -128, 6, -128, 6, -128, 7, -128, 7, -128,
    8, -128, 8, -128, 9, -128, 9, -128, 10, -128, 10, -128, 11, -128, 11, -128,
    12, -128, 12, -128, 13, -128, 13, -128, 14, -128, 14, -128, 15, -128, 15, -128};

// The 64 codes (0..3) of 16 code bytes held in every 128-bit chunk of c.
static inline s5i s5k_q2_0_codes(s5i c, s5i idx) {
    const s5i w = s5i_shuffle8(c, idx);
#ifndef GGML_SIMD512_EMULATED
    const s5i v = _mm512_srlv_epi16(w, _mm512_set1_epi32(4 << 16));
#else
    const s5i v = {_mm256_blend_epi16(w.lo, _mm256_srli_epi16(w.lo, 4), 0xAA), _mm256_blend_epi16(w.hi, _mm256_srli_epi16(w.hi, 4), 0xAA)};
#endif
    // words below 256: bits 2..3 of each move to the high byte
    return s5i_and(s5i_or(v, s5i_slli32(v, 6)), s5i_set1_epi8(3));
}

// The 8 bytes at p0, then the 8 at p1, in every 128-bit chunk.
static inline s5i s5k_bcast_8x2(const uint8_t * p0, const uint8_t * p1) {
    uint64_t h;
    memcpy(&h, p1, 8);
    const __m128i v = _mm_insert_epi64(_mm_loadl_epi64((const __m128i *)p0), (long long)h, 1);
#ifndef GGML_SIMD512_EMULATED
    return _mm512_broadcast_i32x4(v);
#else
    const s5i r = {_mm256_broadcastsi128_si256(v), _mm256_broadcastsi128_si256(v)};
    return r;
#endif
}

// Up to 4 rows, each packed alone, against one weight row of a format of 32-value blocks: the weights of
// 16 blocks unpacked once as unsigned values u (Q4_0, Q4_1: the nibbles; Q5_0, Q5_1: with the fifth bits;
// Q8_0: x ^ 0x80 = x + 128; IQ4_NL: its table entry + 128), then for every row sum(u * y) per block, 16 blocks
// to a vector in order (blocks i and i + 4 of a group of 8 in the halves), less the offset times the pack's
// sums (Q4_0: 8, Q5_0: 16, Q8_0 and IQ4_NL: 128), times dx * dy in one FMA per 16 blocks; Q4_1 and Q5_1
// (x = d * u + m) add m * (dy * sum(y)). Q2_0 and Q1_0 take 32 values of a weight block per block (their
// scale read per block): Q2_0 its codes less 1, Q1_0 twice its bits less 1.
enum s5k_p1_kind { S5K_P1_Q4_0, S5K_P1_Q8_0, S5K_P1_Q5_0, S5K_P1_Q4_1, S5K_P1_Q5_1, S5K_P1_IQ4_NL, S5K_P1_Q2_0, S5K_P1_Q1_0 };

static inline __attribute__((always_inline)) void s5k_pack1_rows(int64_t n, const uint8_t * x, enum s5k_p1_kind kind,
                                                                 const ggml_kq8_0_pack_t * const * y, int nr, float * out) {
    const int64_t nb = n / 32;
    const bool low = kind == S5K_P1_Q2_0 || kind == S5K_P1_Q1_0;
    const size_t bs = kind == S5K_P1_Q8_0 ? 34 : kind == S5K_P1_Q4_0 || kind == S5K_P1_IQ4_NL || low ? 18 : kind == S5K_P1_Q5_0 ? 22
                    : kind == S5K_P1_Q4_1 ? 20 : 24;
    const int per = kind == S5K_P1_Q2_0 ? 2 : kind == S5K_P1_Q1_0 ? 4 : 1;   // blocks per weight block
    const size_t qo = kind == S5K_P1_Q5_0 ? 6 : kind == S5K_P1_Q4_1 ? 4 : kind == S5K_P1_Q5_1 ? 8 : 2;   // the values
    const size_t ho = kind == S5K_P1_Q5_0 ? 2 : 4;                                                        // the fifth bits
    const bool five = kind == S5K_P1_Q5_0 || kind == S5K_P1_Q5_1, minv = kind == S5K_P1_Q4_1 || kind == S5K_P1_Q5_1;
    const int osh = kind == S5K_P1_Q8_0 || kind == S5K_P1_IQ4_NL ? 7 : kind == S5K_P1_Q4_0 ? 3 : low ? 0 : 4;   // log2 of the offset
    const s5i idx = s5i_load(s5k_q2_0_index);
    const s5i shift = s5i_load(s5k_nib_shift), m4 = s5i_set1_epi8(0x0F), c80 = s5i_set1_epi8((int8_t)0x80), qsh = s5i_load(s5k_qh_shift);
    const int8_t * tab = ggml_kernels_iq4nl_values;
    const s5i table = s5i_xor(s5i_load4x16(tab, tab, tab, tab), c80);   // entries + 128 as unsigned bytes
#ifndef GGML_SIMD512_EMULATED
    const __m512i boff = _mm512_mullo_epi32(_mm512_srli_epi32(_mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15), per / 2),
                                            _mm512_set1_epi32((int)bs));
#endif
    s5f acc[4] = {s5_zero(), s5_zero(), s5_zero(), s5_zero()};
    int64_t b = 0;
    while (b + 8 <= nb) {
        const bool two = b + 16 <= nb;
        s5i q[8];
        for (int i = 0; i < (two ? 8 : 4); ++i) {
            const int64_t b0 = b + (i < 4 ? i : i + 4);
            const uint8_t * p0 = x + (size_t)(b0 / per) * bs, * p1 = x + (size_t)((b0 + 4) / per) * bs;
            if (kind == S5K_P1_Q2_0) {
                const size_t o = 2 + 8 * (size_t)(b0 % 2);
                q[i] = s5k_q2_0_codes(s5k_bcast_8x2(p0 + o, p1 + o), idx);
                continue;
            }
            if (kind == S5K_P1_Q1_0) {
                const size_t o = 2 + 4 * (size_t)(b0 % 4);
                uint32_t h0, h1;
                memcpy(&h0, p0 + o, 4);
                memcpy(&h1, p1 + o, 4);
#ifndef GGML_SIMD512_EMULATED
                q[i] = _mm512_maskz_mov_epi8(_cvtu64_mask64((uint64_t)h0 | (uint64_t)h1 << 32), _mm512_set1_epi8(2));
#else
                q[i] = s5i_srli16(s5k_bits_x10(h0, h1, qsh), 3);
#endif
                continue;
            }
            q[i] = kind == S5K_P1_Q8_0 ? s5i_xor(s5i_load2x32(p0 + qo, p1 + qo), c80) : s5k_nibbles2(p0 + qo, p1 + qo, shift, m4);
            if (kind == S5K_P1_IQ4_NL) q[i] = s5i_shuffle8(table, q[i]);
            if (five) q[i] = s5i_or(q[i], s5k_q5_high(p0 + ho - 2, p1 + ho - 2, qsh));
        }
        const s5_mask dm = two ? (s5_mask)0xFFFF : (s5_mask)0x00FF;
#ifndef GGML_SIMD512_EMULATED
        // the first 32 bits of each block (d, then m or other bytes) in one gather
        const __m512i w = _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), (__mmask16)dm, boff, x + (size_t)(b / per) * bs, 1);
        const s5f dx = _mm512_cvtph_ps(_mm512_cvtepi32_epi16(w));
        const s5f mx = minv ? _mm512_cvtph_ps(_mm512_cvtepi32_epi16(_mm512_srli_epi32(w, 16))) : s5_zero();
#else
        uint16_t dh[16] = {0}, mh[16] = {0};
        for (int i = 0; i < (two ? 16 : 8); ++i) {
            memcpy(&dh[i], x + (size_t)((b + i) / per) * bs, 2);
            if (minv) memcpy(&mh[i], x + (size_t)(b + i) * bs + 2, 2);
        }
        const s5f dx = s5_from_f16(dh), mx = minv ? s5_from_f16(mh) : s5_zero();
#endif
        for (int r = 0; r < nr; ++r) {
            const int8_t * yq = y[r]->qs + b * 32;
            s5i v[4];
            for (int i = 0; i < 4; ++i) v[i] = s5i_dpbusd(s5i_zero(), q[i], s5i_load2x32(yq + i * 32, yq + (i + 4) * 32));
            const s5i wa = s5k_sum4(v[0], v[1], v[2], v[3]);
            s5i wb = s5i_zero();
            if (two) {
                for (int i = 0; i < 4; ++i) v[i] = s5i_dpbusd(s5i_zero(), q[4 + i], s5i_load2x32(yq + (8 + i) * 32, yq + (12 + i) * 32));
                wb = s5k_sum4(v[0], v[1], v[2], v[3]);
            }
            s5i is = s5k_pairs(wa, wb);
            const s5i sy = s5i_load2x32(y[r]->s + b, two ? y[r]->s + b + 8 : (const int32_t *)(const void *)s5k_zero32);
            if (!minv) is = s5i_sub32(is, s5i_slli32(sy, osh));
            const s5f dy = s5_load_m(dm, y[r]->d + b);
            acc[r] = s5_fmadd(s5i_to_f(is), s5_mul(dx, dy), acc[r]);
            if (minv) acc[r] = s5_fmadd(mx, s5_mul(dy, s5i_to_f(sy)), acc[r]);
        }
        b += two ? 16 : 8;
    }
    for (int r = 0; r < nr; ++r) {
        float s = s5_reduce(acc[r]);
        for (int64_t t = b; t < nb; ++t) {
            const uint8_t * blk = x + (size_t)(t / per) * bs;
            const uint8_t * q = blk + qo;
            const int8_t * yq = y[r]->qs + t * 32;
            uint32_t qh = 0;
            if (five) memcpy(&qh, blk + ho, 4);
            // unsigned values against y (written as signed bytes times signed bytes, GCC 12's VNNI dot
            // pattern gave wrong sums here)
            int32_t is = 0;
            if (kind == S5K_P1_Q8_0) {
                for (int j = 0; j < 32; ++j) is += (int32_t)(q[j] ^ 0x80) * yq[j];
            } else if (kind == S5K_P1_Q2_0) {
                const uint8_t * c = blk + 2 + 8 * (t % 2);
                for (int j = 0; j < 32; ++j) is += (int32_t)((c[j / 4] >> (2 * (j % 4))) & 3) * yq[j];
            } else if (kind == S5K_P1_Q1_0) {
                const uint8_t * c = blk + 2 + 4 * (t % 4);
                for (int j = 0; j < 32; ++j) is += (int32_t)(2 * ((c[j / 8] >> (j % 8)) & 1)) * yq[j];
            } else if (kind == S5K_P1_IQ4_NL) {
                for (int j = 0; j < 16; ++j) {
                    is += (int32_t)((uint8_t)tab[q[j] & 0xF] ^ 0x80) * yq[j];
                    is += (int32_t)((uint8_t)tab[q[j] >> 4] ^ 0x80) * yq[j + 16];
                }
            } else {
                for (int j = 0; j < 16; ++j) {
                    is += (int32_t)((q[j] & 0xF) | ((qh >> j) & 1) << 4) * yq[j];
                    is += (int32_t)((q[j] >> 4) | ((qh >> (j + 16)) & 1) << 4) * yq[j + 16];
                }
            }
            const float dy = y[r]->d[t];
            if (minv) {
                s += (float)is * (s5k_h(blk) * dy) + s5k_h(blk + 2) * (dy * (float)y[r]->s[t]);
            } else {
                is -= y[r]->s[t] * (1 << osh);
                s += (float)is * (s5k_h(blk) * dy);
            }
        }
        out[r] = s;
    }
}

static float s5k_dot_q4_0_pack1(int64_t n, const void * vx, const ggml_kq8_0_pack_t * y) {
    float r;
    s5k_pack1_rows(n, (const uint8_t *)vx, S5K_P1_Q4_0, &y, 1, &r);
    return r;
}

static void s5k_dot_q4_0_pack1_rows(int64_t n, const void * x, const ggml_kq8_0_pack_t * const * y, int nr, float * out) {
    s5k_pack1_rows(n, (const uint8_t *)x, S5K_P1_Q4_0, y, nr, out);
}

static void s5k_dot_q8_0_pack1_rows(int64_t n, const void * x, const ggml_kq8_0_pack_t * const * y, int nr, float * out) {
    s5k_pack1_rows(n, (const uint8_t *)x, S5K_P1_Q8_0, y, nr, out);
}

static void s5k_dot_q5_0_pack1_rows(int64_t n, const void * x, const ggml_kq8_0_pack_t * const * y, int nr, float * out) {
    s5k_pack1_rows(n, (const uint8_t *)x, S5K_P1_Q5_0, y, nr, out);
}

static void s5k_dot_iq4_nl_pack1_rows(int64_t n, const void * x, const ggml_kq8_0_pack_t * const * y, int nr, float * out) {
    s5k_pack1_rows(n, (const uint8_t *)x, S5K_P1_IQ4_NL, y, nr, out);
}

static void s5k_dot_q2_0_pack1_rows(int64_t n, const void * x, const ggml_kq8_0_pack_t * const * y, int nr, float * out) {
    s5k_pack1_rows(n, (const uint8_t *)x, S5K_P1_Q2_0, y, nr, out);
}

static void s5k_dot_q1_0_pack1_rows(int64_t n, const void * x, const ggml_kq8_0_pack_t * const * y, int nr, float * out) {
    s5k_pack1_rows(n, (const uint8_t *)x, S5K_P1_Q1_0, y, nr, out);
}

static void s5k_dot_q4_1_pack1_rows(int64_t n, const void * x, const ggml_kq8_0_pack_t * const * y, int nr, float * out) {
    s5k_pack1_rows(n, (const uint8_t *)x, S5K_P1_Q4_1, y, nr, out);
}

static void s5k_dot_q5_1_pack1_rows(int64_t n, const void * x, const ggml_kq8_0_pack_t * const * y, int nr, float * out) {
    s5k_pack1_rows(n, (const uint8_t *)x, S5K_P1_Q5_1, y, nr, out);
}

// ---- K-quant weights against up to 4 Q8_K activation rows. The weights are unpacked once per block
// for all rows; the 32-bit lanes hold the exact integer sums of their sub-blocks times the sub-block
// scales, one FMA per block and row.
typedef struct { uint16_t d, dmin; uint8_t scales[12]; uint8_t qs[128]; } s5k_q4_K;
typedef struct { uint16_t d, dmin; uint8_t scales[12]; uint8_t qh[32]; uint8_t qs[128]; } s5k_q5_K;
typedef struct { uint8_t ql[128]; uint8_t qh[64]; int8_t scales[16]; uint16_t d; } s5k_q6_K;

// The 6-bit scales and minimums of a Q4_K / Q5_K block (ggml_kernels_q4_K_scales) as four bytes per
// word: sc[0] scales 0..3, sc[1] scales 4..7, mn[0] minimums 0..3, mn[1] minimums 4..7.
static inline void s5k_q4_K_scale_words(const uint8_t * packed, uint32_t sc[2], uint32_t mn[2]) {
    uint32_t u[3];
    memcpy(u, packed, 12);
    sc[0] = u[0] & 0x3f3f3f3fu;
    mn[0] = u[1] & 0x3f3f3f3fu;
    sc[1] = (u[2] & 0x0f0f0f0fu) | (((u[0] >> 6) & 0x03030303u) << 4);
    mn[1] = ((u[2] >> 4) & 0x0f0f0f0fu) | (((u[1] >> 6) & 0x03030303u) << 4);
}

// Each minimum twice as 16-bit words, beside the pair of Q8_K block sums it multiplies.
static inline __m256i s5k_mins_pairs(const uint32_t mn[2]) {
    const __m128i m = _mm_cvtepu8_epi16(_mm_set_epi32(0, 0, (int32_t)mn[1], (int32_t)mn[0]));
    return _mm256_set_m128i(_mm_unpackhi_epi16(m, m), _mm_unpacklo_epi16(m, m));
}

// sum over t of mins[t] * (bsums[2t] + bsums[2t + 1]), exactly.
static inline int32_t s5k_mins_dot(const __m256i mins2, const int16_t * bsums) {
    const __m256i p = _mm256_madd_epi16(_mm256_loadu_si256((const __m256i *)bsums), mins2);
    __m128i s = _mm_add_epi32(_mm256_castsi256_si128(p), _mm256_extracti128_si256(p, 1));
    s = _mm_add_epi32(s, _mm_unpackhi_epi64(s, s));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 1));
    return _mm_cvtsi128_si32(s);
}

// The scales of chunks 0..3 of a Q4_K / Q5_K block: lanes 0..7 scale 2c, lanes 8..15 scale 2c + 1
// (with AVX-512: one lane permute per chunk from the 8 widened scales, idx from s5k_scale_index).
static const int32_t s5k_scale_lanes[64] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3,
                                            4, 4, 4, 4, 4, 4, 4, 4, 5, 5, 5, 5, 5, 5, 5, 5, 6, 6, 6, 6, 6, 6, 6, 6, 7, 7, 7, 7, 7, 7, 7, 7};

static inline void s5k_scale_index(s5i idx[4]) {
    for (int c = 0; c < 4; ++c) idx[c] = s5i_load(s5k_scale_lanes + 16 * c);
}

static inline void s5k_q4_K_scale_vectors(const uint32_t sc[2], const s5i idx[4], s5i out[4]) {
#ifdef GGML_SIMD512_EMULATED
    (void)idx;
    const __m256i v = _mm256_cvtepu8_epi32(_mm_set_epi32(0, 0, (int32_t)sc[1], (int32_t)sc[0]));
    for (int c = 0; c < 4; ++c) {
        out[c].lo = _mm256_permutevar8x32_epi32(v, _mm256_set1_epi32(2 * c));
        out[c].hi = _mm256_permutevar8x32_epi32(v, _mm256_set1_epi32(2 * c + 1));
    }
#else
    const __m512i v = _mm512_cvtepu8_epi32(_mm_set_epi32(0, 0, (int32_t)sc[1], (int32_t)sc[0]));
    for (int c = 0; c < 4; ++c) out[c] = _mm512_permutexvar_epi32(idx[c], v);
#endif
}

// a * s per 32-bit lane for |a| < 2^15 and 0 <= s < 2^15 (a's low half is a, s's high half zero): one
// multiply-add of 16-bit pairs in place of a 32-bit multiply, the same exact products.
static inline s5i s5k_mul_short(s5i a, s5i s) {
#ifdef GGML_SIMD512_EMULATED
    s5i r = {_mm256_madd_epi16(a.lo, s.lo), _mm256_madd_epi16(a.hi, s.hi)};
    return r;
#else
    return _mm512_madd_epi16(a, s);
#endif
}

// Q4_K / Q5_K: 64 values of chunk c (32 low nibbles, then 32 high ones) in one vector, scales per half.
static inline __attribute__((always_inline)) void s5k_q45_K_rows(int64_t n, const uint8_t * xb, bool five,
                                                                 const ggml_kq8_K_t * const * y, int nr, float * out) {
    const size_t bs = five ? sizeof(s5k_q5_K) : sizeof(s5k_q4_K);
    const s5i half = s5i_load(s5k_half_shift), m4 = s5i_set1_epi8(0x0F), one = s5i_set1_epi8(1);
    s5f acc[4] = {s5_zero(), s5_zero(), s5_zero(), s5_zero()};
    float macc[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    s5i sidx[4];
    s5k_scale_index(sidx);
    for (int64_t b = 0; b < n / 256; ++b) {
        const uint8_t * blk = xb + (size_t)b * bs;
        const uint8_t * scales = blk + 4;
        const uint8_t * qs = five ? blk + 48 : blk + 16;
        uint32_t scw[2], mnw[2];
        s5k_q4_K_scale_words(scales, scw, mnw);
        const __m256i mins2 = s5k_mins_pairs(mnw);
        s5i q[4], scv[4];
        s5k_q4_K_scale_vectors(scw, sidx, scv);
        const s5i qh = five ? s5i_load2x32(blk + 16, blk + 16) : s5i_zero();
        for (int c = 0; c < 4; ++c) {
            q[c] = s5i_and(s5i_srlv32(s5i_load2x32(qs + 32 * c, qs + 32 * c), half), m4);
            if (five) {
                const s5i h = s5i_and(s5i_srlv32(qh, s5i_set2_32(2 * c, 2 * c + 1)), one);
                q[c] = s5i_or(q[c], s5i_slli32(h, 4));
            }
        }
        const float dx = s5k_h(blk), dmin = s5k_h(blk + 2);
        for (int r = 0; r < nr; ++r) {
            const ggml_kq8_K_t * yb = y[r] + b;
            s5i is = s5i_zero();
            // each lane's sum of 4 products is below 4 * 31 * 128 in size, a scale below 64
            for (int c = 0; c < 4; ++c) is = s5i_add32(is, s5k_mul_short(s5i_dpbusd(s5i_zero(), q[c], s5i_load(yb->qs + 64 * c)), scv[c]));
            const int32_t msum = s5k_mins_dot(mins2, yb->bsums);
            acc[r] = s5_fmadd(s5_set1(yb->d * dx), s5i_to_f(is), acc[r]);
            macc[r] += yb->d * dmin * (float)msum;
        }
    }
    for (int r = 0; r < nr; ++r) out[r] = s5_reduce(acc[r]) - macc[r];
}

static void s5k_dot_q4_K_q8_K_rows(int64_t n, const void * x, const ggml_kq8_K_t * const * y, int nr, float * out) {
    s5k_q45_K_rows(n, (const uint8_t *)x, false, y, nr, out);
}

static void s5k_dot_q5_K_q8_K_rows(int64_t n, const void * x, const ggml_kq8_K_t * const * y, int nr, float * out) {
    s5k_q45_K_rows(n, (const uint8_t *)x, true, y, nr, out);
}

// Q6_K: signed weights q - 32 (64 values per vector: groups g = 2p, 2p + 1 of half h), activations as
// the unsigned operand with the -128 * sum(x) start, scales per 16 values (4 lanes).
static void s5k_dot_q6_K_q8_K_rows(int64_t n, const void * vx, const ggml_kq8_K_t * const * y, int nr, float * out) {
    const s5k_q6_K * x = (const s5k_q6_K *)vx;
    const s5i m4 = s5i_set1_epi8(0x0F), m3 = s5i_set1_epi8(3), c32 = s5i_set1_epi8(32), c80 = s5i_set1_epi8((int8_t)0x80);
    s5f acc[4] = {s5_zero(), s5_zero(), s5_zero(), s5_zero()};
    for (int64_t b = 0; b < n / 256; ++b) {
        s5i q[4], corr[4], scv[4];
        for (int h = 0; h < 2; ++h) {
            const s5i l = s5i_load(x[b].ql + 64 * h);
            const s5i qh = s5i_load2x32(x[b].qh + 32 * h, x[b].qh + 32 * h);
            for (int p = 0; p < 2; ++p) {
                const s5i low4 = p == 0 ? s5i_and(l, m4) : s5i_and(s5i_srli16(l, 4), m4);
                const s5i high2 = s5i_and(s5i_srlv32(qh, s5i_set2_32(4 * p, 4 * p + 2)), m3);
                const int i = 2 * h + p;
                q[i] = s5i_sub8(s5i_or(low4, s5i_slli32(high2, 4)), c32);
                corr[i] = s5i_sub32(s5i_zero(), s5i_dpbusd(s5i_zero(), c80, q[i]));
                scv[i] = s5i_bcast4_i8(x[b].scales + 8 * h + 4 * p);
            }
        }
        const float dx = s5_f16_1(x[b].d);
        for (int r = 0; r < nr; ++r) {
            const ggml_kq8_K_t * yb = y[r] + b;
            s5i is = s5i_zero();
            for (int i = 0; i < 4; ++i) {
                const s5i yu = s5i_xor(s5i_load(yb->qs + 64 * i), c80);
                is = s5i_add32(is, s5i_mullo32(s5i_dpbusd(corr[i], yu, q[i]), scv[i]));
            }
            acc[r] = s5_fmadd(s5_set1(yb->d * dx), s5i_to_f(is), acc[r]);
        }
    }
    for (int r = 0; r < nr; ++r) out[r] = s5_reduce(acc[r]);
}

// ---- Q5_1 weights against up to 4 Q8_0 rows: two blocks per vector as above, the unsigned values q
// (0..31) against the signed activations; per row d * dy * sum(q * y) + m * dy * sum(y) in one chain.
static void s5k_dot_q5_1_q8_0_rows(int64_t n, const void * vx, const ggml_kq8_0_t * const * y, int nr, float * out) {
    const uint8_t * xb = (const uint8_t *)vx;
    const int64_t nb = n / 32;
    const s5i shift = s5i_load(s5k_nib_shift), m4 = s5i_set1_epi8(0x0F), ones = s5i_set1_epi8(1), qsh = s5i_load(s5k_qh_shift);
    s5f acc[4] = {s5_zero(), s5_zero(), s5_zero(), s5_zero()};
    for (int64_t b = 0; b < nb; b += 2) {
        const bool two = b + 1 < nb;
        const uint8_t * b0 = xb + (size_t)b * 24;
        const uint8_t * b1 = two ? b0 + 24 : b0;
        // the high bits sit 4 bytes in, as Q5_0's sit 2 bytes in
        const s5i xs = s5i_or(s5k_nibbles2(b0 + 8, b1 + 8, shift, m4), s5k_q5_high(b0 + 2, b1 + 2, qsh));
        const float dx0 = s5k_h(b0), mx0 = s5k_h(b0 + 2);
        const float dx1 = two ? s5k_h(b1) : 0.0f, mx1 = two ? s5k_h(b1 + 2) : 0.0f;
        for (int r = 0; r < nr; ++r) {
            const ggml_kq8_0_t * yr = y[r];
            const s5i yv = s5i_load2x32(yr[b].qs, two ? yr[b + 1].qs : s5k_zero32);
            const s5i is = s5i_dpbusd(s5i_zero(), xs, yv), ys = s5i_dpbusd(s5i_zero(), ones, yv);
            const float dy0 = s5_f16_1(yr[b].d), dy1 = two ? s5_f16_1(yr[b + 1].d) : 0.0f;
            acc[r] = s5_fmadd(s5i_to_f(is), s5_set2(dx0 * dy0, dx1 * dy1), acc[r]);
            acc[r] = s5_fmadd(s5i_to_f(ys), s5_set2(mx0 * dy0, mx1 * dy1), acc[r]);
        }
    }
    for (int r = 0; r < nr; ++r) out[r] = s5_reduce(acc[r]);
}

// ---- Q2_K / Q3_K weights against up to 4 Q8_K rows. Vector j holds values 64j .. 64j + 63 in order (the
// two-bit fields at shifts 4 (j % 2) and 4 (j % 2) + 2 of the 32 bytes of qs half j / 2), unsigned: Q2_K q,
// Q3_K q + 4 with its high bit (bits 2j and 2j + 1 of hmask); each lane (4 values of sub-block 4j + l / 4)
// times its scale in 16 bits (the lane sum is below 4 * 7 * 127, the scale's high half zero). Q2_K takes
// dmin * sum(mn * bsum) off in a float vector per row, Q3_K the 4 * sum(sc * bsum) of the q + 4 from the
// block's integer sum.
// lanes 4c .. 4c + 3 of vector j: scale 4j + c
static const int32_t s5k_q23_lanes[64] = {0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 6, 6, 6, 6, 7, 7, 7, 7,
                                          8, 8, 8, 8, 9, 9, 9, 9, 10, 10, 10, 10, 11, 11, 11, 11, 12, 12, 12, 12, 13, 13, 13, 13,
                                          14, 14, 14, 14, 15, 15, 15, 15};
static const int32_t s5k_q23_shift[32] = {0, 0, 0, 0, 0, 0, 0, 0, 2, 2, 2, 2, 2, 2, 2, 2, 4, 4, 4, 4, 4, 4, 4, 4, 6, 6, 6, 6, 6, 6, 6, 6};

// The 16 signed scales of a Q3_K block as bytes (ggml_kernels_q3_K_scales).
static inline __m128i s5k_q3_K_scales(const uint8_t * packed) {
    uint32_t h;
    memcpy(&h, packed + 8, 4);
    // bytes 0..7 and 8..11 loaded apart: the block may end 2 bytes after its scales
    const __m128i a = _mm_insert_epi32(_mm_loadl_epi64((const __m128i *)packed), (int)h, 2), m4 = _mm_set1_epi8(0x0F);
    const __m128i low4 = _mm_unpacklo_epi64(_mm_and_si128(a, m4), _mm_and_si128(_mm_srli_epi16(a, 4), m4));
    const __m128i high2 = _mm_and_si128(_mm_srlv_epi32(_mm_set1_epi32((int32_t)h), _mm_setr_epi32(0, 2, 4, 6)), _mm_set1_epi8(3));
    return _mm_sub_epi8(_mm_or_si128(low4, _mm_slli_epi16(high2, 4)), _mm_set1_epi8(32));
}

static inline float s5k_hsum8(__m256 v) {
    __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    s = _mm_add_ps(s, _mm_movehl_ps(s, s));
    s = _mm_add_ss(s, _mm_movehdup_ps(s));
    return _mm_cvtss_f32(s);
}

// a less c in lanes 0..7
static inline s5i s5k_sub_lo8(s5i a, __m256i c) {
#ifndef GGML_SIMD512_EMULATED
    return _mm512_sub_epi32(a, _mm512_zextsi256_si512(c));
#else
    const s5i r = {_mm256_sub_epi32(a.lo, c), a.hi};
    return r;
#endif
}

static inline __attribute__((always_inline)) void s5k_q23_K_rows(int64_t n, const uint8_t * xb, bool three, const ggml_kq8_K_t * const * y,
                                                                 int nr, float * out) {
    const size_t bs = three ? 110 : 84;
    const s5i m3 = s5i_set1_epi8(3), one = s5i_set1_epi8(1);
    const s5i sh[2] = {s5i_load(s5k_q23_shift), s5i_load(s5k_q23_shift + 16)};
    s5f acc[4] = {s5_zero(), s5_zero(), s5_zero(), s5_zero()};
    __m256 cacc[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
    for (int64_t b = 0; b < n / 256; ++b) {
        const uint8_t * blk = xb + (size_t)b * bs;
        const uint8_t * qs = three ? blk + 32 : blk + 16;
        __m128i sc8;
        __m256i corr16;   // per sub-block: Q2_K its minimum, Q3_K its scale
        float cf;         // the float factor of sum(corr16 * bsum)
        if (three) {
            sc8 = s5k_q3_K_scales(blk + 96);
            corr16 = _mm256_cvtepi8_epi16(sc8);
            cf = 4.0f * s5k_h(blk + 108);
        } else {
            const __m128i raw = _mm_loadu_si128((const __m128i *)blk);
            sc8 = _mm_and_si128(raw, _mm_set1_epi8(0x0F));
            corr16 = _mm256_cvtepu8_epi16(_mm_and_si128(_mm_srli_epi16(raw, 4), _mm_set1_epi8(0x0F)));
            cf = s5k_h(blk + 82);
        }
        const float dx = s5k_h(three ? blk + 108 : blk + 80);
        s5i q[4], scv[4];
#ifdef GGML_SIMD512_EMULATED
        int8_t scb[16];
        _mm_storeu_si128((__m128i *)scb, sc8);
        for (int j = 0; j < 4; ++j) scv[j] = s5i_and(s5i_bcast4_i8(scb + 4 * j), s5i_set1_epi32(0xFFFF));
#else
        // each scale in the low half of its lane, the high half zero
        const __m512i scz = _mm512_cvtepu16_epi32(_mm256_cvtepi8_epi16(sc8));
        for (int j = 0; j < 4; ++j) scv[j] = _mm512_permutexvar_epi32(_mm512_loadu_si512(s5k_q23_lanes + 16 * j), scz);
#endif
        const s5i hm = three ? s5i_load2x32(blk, blk) : s5i_zero();
        for (int h = 0; h < 2; ++h) {
            const s5i v = s5i_load2x32(qs + 32 * h, qs + 32 * h);
            for (int p = 0; p < 2; ++p) {
                const int j = 2 * h + p;
                q[j] = s5i_and(s5i_srlv32(v, sh[p]), m3);
                if (three) q[j] = s5i_or(q[j], s5i_slli32(s5i_and(s5i_srlv32(hm, s5i_set2_32(2 * j, 2 * j + 1)), one), 2));
            }
        }
        for (int r = 0; r < nr; ++r) {
            const ggml_kq8_K_t * yb = y[r] + b;
            s5i is = s5i_zero();
            for (int j = 0; j < 4; ++j) is = s5i_dpwssd(is, s5i_dpbusd(s5i_zero(), q[j], s5i_load(yb->qs + 64 * j)), scv[j]);
            const __m256i c = _mm256_madd_epi16(_mm256_loadu_si256((const __m256i *)yb->bsums), corr16);
            // Q3_K: the 4 * sum(sc * bsum) shares the block's factor, so it leaves the integer sum there
            if (three) is = s5k_sub_lo8(is, _mm256_slli_epi32(c, 2));
            acc[r] = s5_fmadd(s5_set1(yb->d * dx), s5i_to_f(is), acc[r]);
            if (!three) cacc[r] = _mm256_fmadd_ps(_mm256_set1_ps(yb->d * cf), _mm256_cvtepi32_ps(c), cacc[r]);
        }
    }
    for (int r = 0; r < nr; ++r) out[r] = s5_reduce(acc[r]) - s5k_hsum8(cacc[r]);
}

static void s5k_dot_q2_K_q8_K_rows(int64_t n, const void * x, const ggml_kq8_K_t * const * y, int nr, float * out) {
    s5k_q23_K_rows(n, (const uint8_t *)x, false, y, nr, out);
}

static void s5k_dot_q3_K_q8_K_rows(int64_t n, const void * x, const ggml_kq8_K_t * const * y, int nr, float * out) {
    s5k_q23_K_rows(n, (const uint8_t *)x, true, y, nr, out);
}

// ---- IQ4_XS weights against up to 4 Q8_K rows: two sub-blocks of 32 values per vector, looked up in
// the IQ4_NL table, signed against the unsigned activations (y ^ 0x80) with the -128 * sum(x) start as
// the Q8_0 rows; each lane times its sub-block's scale.
static void s5k_dot_iq4_xs_q8_K_rows(int64_t n, const void * vx, const ggml_kq8_K_t * const * y, int nr, float * out) {
    const uint8_t * xb = (const uint8_t *)vx;
    const s5i shift = s5i_load(s5k_nib_shift), m4 = s5i_set1_epi8(0x0F), c80 = s5i_set1_epi8((int8_t)0x80);
    const int8_t * tab = ggml_kernels_iq4nl_values;
    const s5i table = s5i_load4x16(tab, tab, tab, tab);
    s5f acc[4] = {s5_zero(), s5_zero(), s5_zero(), s5_zero()};
    for (int64_t b = 0; b < n / 256; ++b) {
        const uint8_t * blk = xb + (size_t)b * 136;
        uint16_t sh;
        memcpy(&sh, blk + 2, 2);
        int32_t ls[8];
        for (int j = 0; j < 8; ++j) ls[j] = (((blk[4 + j / 2] >> (4 * (j % 2))) & 0xF) | ((sh >> (2 * j)) & 3) << 4) - 32;
        s5i xs[4], corr[4], scv[4];
        for (int p = 0; p < 4; ++p) {
            const uint8_t * qs = blk + 8 + 32 * p;
            xs[p] = s5i_shuffle8(table, s5k_nibbles2(qs, qs + 16, shift, m4));
            corr[p] = s5i_sub32(s5i_zero(), s5i_dpbusd(s5i_zero(), c80, xs[p]));
            scv[p] = s5i_set2_32(ls[2 * p], ls[2 * p + 1]);
        }
        const float dx = s5k_h(blk);
        for (int r = 0; r < nr; ++r) {
            const ggml_kq8_K_t * yb = y[r] + b;
            s5i is = s5i_zero();
            // a lane's sum reaches 4 * 127 * 127: a full 32-bit multiply by the scale
            for (int p = 0; p < 4; ++p)
                is = s5i_add32(is, s5i_mullo32(s5i_dpbusd(corr[p], s5i_xor(s5i_load(yb->qs + 64 * p), c80), xs[p]), scv[p]));
            acc[r] = s5_fmadd(s5_set1(yb->d * dx), s5i_to_f(is), acc[r]);
        }
    }
    for (int r = 0; r < nr; ++r) out[r] = s5_reduce(acc[r]);
}

// ---- Q2_0 / Q1_0 / NVFP4 weights against up to 4 Q8_0 rows: 64 weight values per vector in order (two
// activation blocks, lanes 0..7 and 8..15), signed against the unsigned activations with the -128 * sum(x)
// start as the rows above; Q2_0 and Q1_0 times d * dy, NVFP4 times half the scale of each 16 values (4 lanes)
// and dy. One chain of 16 lanes per row, whatever nr.

static inline s5i s5k_q2_0_values(const uint8_t * q, s5i idx) {
    return s5i_sub8(s5k_q2_0_codes(s5i_load4x16(q, q, q, q), idx), s5i_set1_epi8(1));
}

// Q1_0: the 64 bits at q as +1 (set) and -1 (clear) bytes in order.
static inline s5i s5k_q1_0_values(const uint8_t * q, s5i qh_shift) {
#ifndef GGML_SIMD512_EMULATED
    (void)qh_shift;
    uint64_t bits;
    memcpy(&bits, q, 8);
    return _mm512_mask_blend_epi8(_cvtu64_mask64(bits), _mm512_set1_epi8(-1), _mm512_set1_epi8(1));
#else
    uint32_t h0, h1;
    memcpy(&h0, q, 4);
    memcpy(&h1, q + 4, 4);
    // 0x10 bytes where set: 2 or 0 after the shift
    return s5i_sub8(s5i_srli16(s5k_bits_x10(h0, h1, qh_shift), 3), s5i_set1_epi8(1));
#endif
}

// NVFP4: 128-bit chunk t holds the 8 code bytes of sub-block t twice, the low nibbles in its first 8 bytes and
// the high ones in the last 8, looked up in the doubled E2M1 table.
static const int32_t s5k_nv_shift[16] = {0, 0, 4, 4, 0, 0, 4, 4, 0, 0, 4, 4, 0, 0, 4, 4};

static inline s5i s5k_nvfp4_values(const uint8_t * q, s5i shift, s5i table) {
#ifndef GGML_SIMD512_EMULATED
    const s5i v = _mm512_permutexvar_epi64(_mm512_setr_epi64(0, 0, 1, 1, 2, 2, 3, 3), _mm512_castsi256_si512(_mm256_loadu_si256((const __m256i *)q)));
#else
    const s5i v = {_mm256_permute4x64_epi64(_mm256_castsi128_si256(_mm_loadu_si128((const __m128i *)q)), 0x50),
                   _mm256_permute4x64_epi64(_mm256_castsi128_si256(_mm_loadu_si128((const __m128i *)(q + 16))), 0x50)};
#endif
    return s5i_shuffle8(table, s5i_and(s5i_srlv32(v, shift), s5i_set1_epi8(0x0F)));
}

// Lanes 4t .. 4t + 3: half the scale of sub-block t.
static inline s5f s5k_nvfp4_scales(const uint8_t * d) {
    const float * T = ggml_kernels_nvfp4_half_scale;
#ifndef GGML_SIMD512_EMULATED
    return _mm512_permutexvar_ps(_mm512_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3),
                                 _mm512_castps128_ps512(_mm_setr_ps(T[d[0]], T[d[1]], T[d[2]], T[d[3]])));
#else
    const s5f r = {_mm256_setr_ps(T[d[0]], T[d[0]], T[d[0]], T[d[0]], T[d[1]], T[d[1]], T[d[1]], T[d[1]]),
                   _mm256_setr_ps(T[d[2]], T[d[2]], T[d[2]], T[d[2]], T[d[3]], T[d[3]], T[d[3]], T[d[3]])};
    return r;
#endif
}

enum s5k_low_kind { S5K_LOW_Q2_0, S5K_LOW_Q1_0, S5K_LOW_NVFP4 };

static inline __attribute__((always_inline)) void s5k_low_rows(int64_t n, const uint8_t * x, enum s5k_low_kind kind,
                                                               const ggml_kq8_0_t * const * y, int nr, float * out) {
    const s5i c80 = s5i_set1_epi8((int8_t)0x80), qsh = s5i_load(s5k_qh_shift), idx = s5i_load(s5k_q2_0_index);
    const s5i nsh = s5i_load(s5k_nv_shift);
    const int8_t * tab = ggml_kernels_mxfp4_values;
    const s5i table = s5i_load4x16(tab, tab, tab, tab);
    // vectors of 64 values per weight block, its bytes
    const int nv = kind == S5K_LOW_Q1_0 ? 2 : 1;
    const size_t bs = kind == S5K_LOW_NVFP4 ? 36 : 18;
    s5f acc[4] = {s5_zero(), s5_zero(), s5_zero(), s5_zero()};
    for (int64_t b = 0; b < n / (64 * nv); ++b) {
        const uint8_t * blk = x + (size_t)b * bs;
        const s5f sx = kind == S5K_LOW_NVFP4 ? s5k_nvfp4_scales(blk) : s5_set1(s5k_h(blk));
        for (int v = 0; v < nv; ++v) {
            const s5i xs = kind == S5K_LOW_Q2_0 ? s5k_q2_0_values(blk + 2, idx)
                         : kind == S5K_LOW_Q1_0 ? s5k_q1_0_values(blk + 2 + 8 * v, qsh) : s5k_nvfp4_values(blk + 4, nsh, table);
            const s5i corr = s5i_sub32(s5i_zero(), s5i_dpbusd(s5i_zero(), c80, xs));   // -128 * sum(x) per lane
            const int64_t a = 2 * (b * nv + v);   // the first activation block
            for (int r = 0; r < nr; ++r) {
                const ggml_kq8_0_t * yr = y[r];
                const s5i is = s5i_dpbusd(corr, s5i_xor(s5i_load2x32(yr[a].qs, yr[a + 1].qs), c80), xs);
                const s5f sc = s5_mul(sx, s5_set2(s5_f16_1(yr[a].d), s5_f16_1(yr[a + 1].d)));
                acc[r] = s5_fmadd(s5i_to_f(is), sc, acc[r]);
            }
        }
    }
    for (int r = 0; r < nr; ++r) out[r] = s5_reduce(acc[r]);
}

static void s5k_dot_q2_0_q8_0_rows(int64_t n, const void * x, const ggml_kq8_0_t * const * y, int nr, float * out) {
    s5k_low_rows(n, (const uint8_t *)x, S5K_LOW_Q2_0, y, nr, out);
}

static void s5k_dot_q1_0_q8_0_rows(int64_t n, const void * x, const ggml_kq8_0_t * const * y, int nr, float * out) {
    s5k_low_rows(n, (const uint8_t *)x, S5K_LOW_Q1_0, y, nr, out);
}

static void s5k_dot_nvfp4_q8_0_rows(int64_t n, const void * x, const ggml_kq8_0_t * const * y, int nr, float * out) {
    s5k_low_rows(n, (const uint8_t *)x, S5K_LOW_NVFP4, y, nr, out);
}

#define S5_INT8_ENTRIES                                   \
    .dot_q8_0_q8_0 = s5k_dot_q8_0_q8_0,                   \
    .dot_q4_0_q8_0 = s5k_dot_q4_0_q8_0,                   \
    .dot_q8_0_q8_0_rows = s5k_dot_q8_0_q8_0_rows,         \
    .dot_q4_0_q8_0_rows = s5k_dot_q4_0_q8_0_rows,         \
    .dot_q5_0_q8_0_rows = s5k_dot_q5_0_q8_0_rows,         \
    .dot_iq4_nl_q8_0_rows = s5k_dot_iq4_nl_q8_0_rows,     \
    .dot_mxfp4_q8_0_rows = s5k_dot_mxfp4_q8_0_rows,       \
    .dot_q8_0_pack = s5k_dot_q8_0_pack,                   \
    .dot_q4_0_pack = s5k_dot_q4_0_pack,                   \
    .dot_q4_1_pack = s5k_dot_q4_1_pack,                   \
    .dot_q4_0_pack1 = s5k_dot_q4_0_pack1,                 \
    .dot_q4_0_pack1_rows = s5k_dot_q4_0_pack1_rows,       \
    .dot_q8_0_pack1_rows = s5k_dot_q8_0_pack1_rows,       \
    .dot_q5_0_pack1_rows = s5k_dot_q5_0_pack1_rows,       \
    .dot_q4_1_pack1_rows = s5k_dot_q4_1_pack1_rows,       \
    .dot_iq4_nl_pack1_rows = s5k_dot_iq4_nl_pack1_rows,   \
    .dot_q2_0_pack1_rows = s5k_dot_q2_0_pack1_rows,       \
    .dot_q1_0_pack1_rows = s5k_dot_q1_0_pack1_rows,       \
    .dot_q4_K_q8_K_rows = s5k_dot_q4_K_q8_K_rows,         \
    .dot_q5_K_q8_K_rows = s5k_dot_q5_K_q8_K_rows,         \
    .dot_q6_K_q8_K_rows = s5k_dot_q6_K_q8_K_rows,         \
    .dot_q5_1_q8_0_rows = s5k_dot_q5_1_q8_0_rows,         \
    .dot_q5_1_pack1_rows = s5k_dot_q5_1_pack1_rows,       \
    .dot_q2_K_q8_K_rows = s5k_dot_q2_K_q8_K_rows,         \
    .dot_q3_K_q8_K_rows = s5k_dot_q3_K_q8_K_rows,         \
    .dot_iq4_xs_q8_K_rows = s5k_dot_iq4_xs_q8_K_rows,     \
    .dot_q2_0_q8_0_rows = s5k_dot_q2_0_q8_0_rows,         \
    .dot_q1_0_q8_0_rows = s5k_dot_q1_0_q8_0_rows,         \
    .dot_nvfp4_q8_0_rows = s5k_dot_nvfp4_q8_0_rows,
