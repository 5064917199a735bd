// Shared parts of the BF16 large products (gemm_bf16 of the AVX512-BF16 and AMX tables and of their
// emulations).
//
// Semantics. k is taken in pairs (2q, 2q+1); an odd k ends with a single value. Every output
// is one chain from c = 0 over the pairs in order, each step adding the two products of the pair
// one after the other:
//   vdpbf16ps (AVX512-BF16): c = c + a[2q+1]*b[2q+1], then c = c + a[2q]*b[2q]
//   tdpbf16ps (AMX-BF16):    c = c + a[2q]*b[2q],     then c = c + a[2q+1]*b[2q+1]
// which are the orders the instructions are defined with: each lane (tile element) adds the odd
// (vdpbf16ps) or the even (tdpbf16ps) product of its pair first, and the pairs of one instruction
// and the instructions of a chain follow k upwards. BF16 inputs with a zero exponent read as zero;
// every sum is rounded to nearest even, and a result below the smallest normal F32 is flushed to
// zero of its sign (so a sum may be -0). vdpbf16ps adds each product exactly and flushes a sum when
// its value rounded with an unbounded exponent is below the smallest normal (as measured on a Zen 5);
// tdpbf16ps is taken to flush a product below the smallest normal before adding it (not measured).
// Other processors may treat such tiny products the other way; the numbers differ there only. NaN
// payloads are left unspecified.
// Padding past k must add nothing, not even turn -0 into +0: the activations are padded with -0 and
// the weights with +0, whose product -0 leaves every sum as it is.
#pragma once

#include <stdint.h>
#include <string.h>

// Weight rows per packed panel and values of k per packed block.
#define BF16G_MR 32
#define BF16G_KC 512

// Packs rows [0, mr) of A (row stride lda) over kc values into panels of 32 rows of pairs:
// panel t holds dst[t*32*2*kp + q*64 + r*2 + e] = A[(t*32 + r)*lda + 2q + e], kp pairs rounded up to
// kp_pad; values past mr or kc are zeros.
static inline void bf16g_pack_pairs(int64_t mr, int64_t kc, int64_t kp_pad, const uint16_t * A, int64_t lda, uint16_t * dst) {
    const int64_t panels = (mr + BF16G_MR - 1) / BF16G_MR;
    memset(dst, 0, (size_t)panels * BF16G_MR * 2 * (size_t)kp_pad * sizeof(uint16_t));
    for (int64_t r = 0; r < mr; ++r) {
        uint16_t * out = dst + (r / BF16G_MR) * BF16G_MR * 2 * kp_pad + (r % BF16G_MR) * 2;
        const uint16_t * in = A + r * lda;
        int64_t p = 0;
        for (; p + 2 <= kc; p += 2) {
            out[p * BF16G_MR] = in[p];
            out[p * BF16G_MR + 1] = in[p + 1];
        }
        if (p < kc) out[p * BF16G_MR] = in[p];
    }
}

// One pair of B as the low (even) and high (odd) halves of a 32-bit value; the odd half is -0 past k.
static inline uint32_t bf16g_pair(const uint16_t * b, int64_t p, int64_t kc) {
    const uint32_t lo = b[p], hi = p + 1 < kc ? b[p + 1] : 0x8000u;
    return lo | (hi << 16);
}
