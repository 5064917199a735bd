// Every kernel path agrees with the portable one within rounding.
#include "ops_heavy_util.h"

#include "../../ggml/src/ggml-cpu/ops-common.h"

#include <gtest/gtest.h>

using namespace ops_test;

namespace {

// Converts one element at a time with ggml_kf32_to_h, not with the f32_to_f16 of a kernel table,
// so the F16 inputs are the same for each path and don't depend on a conversion that is itself
// being compared.
std::vector<uint16_t> halves(const std::vector<float> & v) {
    std::vector<uint16_t> h(v.size());
    for (size_t i = 0; i < v.size(); ++i) h[i] = ggml_kf32_to_h(v[i]);
    return h;
}

}  // namespace

// Runs the entries of each available kernel table on the same seeded inputs as the portable table.
// Results that involve rounding get a tolerance; conversions, maxima, scales and guard elements
// must be equal.
TEST(OpsHeavyKernels, PathsAgreeWithPortable) {
    const struct ggml_cpu_kernels * ref = ggml_cpu_kernels_for(GGML_CPU_KERNEL_PORTABLE);
    ASSERT_NE(ref, nullptr);
    for (ggml_cpu_kernel_path p : available_paths()) {
        const struct ggml_cpu_kernels * k = ggml_cpu_kernels_for(p);
        SCOPED_TRACE(k->name);
        // The lengths sit below, at and just above multiples of 8, 16 and 32, so both full vector
        // steps and their tails run. 1030 is 64 * 16 + 6, a long body with a tail of 6.
        for (int64_t n : {1, 7, 8, 15, 16, 17, 31, 32, 33, 47, 100, 257, 1030}) {
            const std::vector<float> x = lcg(1 + (uint32_t)n, (size_t)n), y = lcg(100 + (uint32_t)n, (size_t)n);
            // A kernel may add its terms in a different order, so the permitted error grows with
            // the number of terms: 7e-5 at n = 7, about 0.01 at n = 1030.
            EXPECT_NEAR(k->dot_f32(n, x.data(), y.data()), ref->dot_f32(n, x.data(), y.data()), 1e-5 * n);
            const std::vector<uint16_t> h = halves(x);
            EXPECT_NEAR(k->dot_f16_f32(n, h.data(), y.data()), ref->dot_f16_f32(n, h.data(), y.data()), 1e-5 * n);
            std::vector<float> a(n), b(n);
            k->f16_to_f32(h.data(), a.data(), n);
            ref->f16_to_f32(h.data(), b.data(), n);
            // Every finite F16 value has an exact F32 form, so widening leaves no room for
            // rounding and the results must be equal.
            EXPECT_EQ(a, b);
            // BF16 words of every pattern class: the halves of the input's floats (signs, zeros) and NaN/inf
            std::vector<uint16_t> bh(n);
            for (int64_t i = 0; i < n; ++i) {
                uint32_t u;
                memcpy(&u, &x[i], sizeof(u));
                // Index 5 is odd and gives 0xFF81, a NaN with the sign bit set; index 16 is even
                // and gives 0x7F80, plus infinity. The pattern returns every 11 elements, so it
                // falls in different vector lanes.
                bh[i] = i % 11 == 5 ? (uint16_t)(0x7f80 | (i % 2 ? 0x8001 : 0)) : (uint16_t)(u >> 16);
            }
            k->bf16_to_f32(bh.data(), a.data(), n);
            for (int64_t i = 0; i < n; ++i) {
                uint32_t u;
                memcpy(&u, &a[i], sizeof(u));
                // The comparison is on bits because a NaN never equals itself as a float. Widening
                // BF16 puts the word in the upper half and zeros below it: 0xFF81 becomes
                // 0xFF810000.
                EXPECT_EQ(u, (uint32_t)bh[i] << 16) << "element " << i;
            }
            std::vector<uint16_t> ha(n), hb(n);
            k->f32_to_f16(x.data(), ha.data(), n);
            ref->f32_to_f16(x.data(), hb.data(), n);
            EXPECT_EQ(ha, hb);
            // A maximum is one of the inputs, so no order of evaluation can change its value.
            EXPECT_EQ(k->max_f32(n, x.data()), ref->max_f32(n, x.data()));
            std::vector<float> ea(n), eb(n);
            const double sa = k->exp_sum(n, x.data(), ea.data(), 0.5f), sb = ref->exp_sum(n, x.data(), eb.data(), 0.5f);
            EXPECT_NEAR(sa, sb, 1e-6 * n);
            // The tolerance is relative to the portable value, which keeps small exponentials as
            // tightly checked as large ones. Were that value 0, only an exact 0 would pass.
            for (int64_t i = 0; i < n; ++i) EXPECT_NEAR(ea[i], eb[i], 1e-6 * eb[i]);
            double s1 = 0, q1 = 0, s2 = 0, q2 = 0;
            k->sum_sq(n, x.data(), &s1, &q1);
            ref->sum_sq(n, x.data(), &s2, &q2);
            EXPECT_NEAR(s1, s2, 1e-5 * n);
            EXPECT_NEAR(q1, q2, 1e-5 * n);
            // axpy updates its destination in place, so both destinations start again from y
            // before each pair of calls. Otherwise differences from the previous kernel would
            // carry over.
            a = y;
            b = y;
            k->axpy_f32(n, a.data(), 0.75f, x.data());
            ref->axpy_f32(n, b.data(), 0.75f, x.data());
            for (int64_t i = 0; i < n; ++i) EXPECT_NEAR(a[i], b[i], 1e-6);
            a = y;
            b = y;
            k->axpy_f16(n, a.data(), -1.5f, h.data());
            ref->axpy_f16(n, b.data(), -1.5f, h.data());
            for (int64_t i = 0; i < n; ++i) EXPECT_NEAR(a[i], b[i], 1e-6);
            k->norm_apply(n, x.data(), a.data(), 0.25f, 3.0f);
            ref->norm_apply(n, x.data(), b.data(), 0.25f, 3.0f);
            for (int64_t i = 0; i < n; ++i) EXPECT_NEAR(a[i], b[i], 1e-6);
        }
        // activations of both signs and spread magnitudes, alone and gated, over 16-lane tails
        for (int64_t n : {1, 5, 15, 16, 17, 33, 47}) {
            std::vector<float> x = lcg(300 + (uint32_t)n, (size_t)n), g = lcg(400 + (uint32_t)n, (size_t)n);
            // The factors run from 1.7 to 15.3 and repeat every 9 elements. As 9 doesn't divide
            // 16, a given lane sees different magnitudes from one vector to the next.
            for (int64_t i = 0; i < n; ++i) x[i] *= (float)(1 + i % 9) * 1.7f;
            for (int act = 0; act < GGML_CPU_ACT_COUNT; ++act) {
                SCOPED_TRACE("act " + std::to_string(act) + " n " + std::to_string(n));
                // The kernel under test gets one element more than it may write. The 7.0 there
                // must survive both the ungated and the gated call, since a is reused for the two.
                std::vector<float> a((size_t)n + 1, 7.0f), b((size_t)n);
                // A null gate pointer selects the plain activation; the second round passes g as
                // the gate.
                for (const float * gp : {(const float *)nullptr, (const float *)g.data()}) {
                    k->act_f32((enum ggml_cpu_act)act, n, x.data(), gp, a.data());
                    ref->act_f32((enum ggml_cpu_act)act, n, x.data(), gp, b.data());
                    // The bound widens with both the result and the input. For x = 15 and a result
                    // of 15 it is 2e-6 * 16 * 16, about 5e-4.
                    for (int64_t i = 0; i < n; ++i) EXPECT_NEAR(a[i], b[i], 2e-6 * (1.0 + std::fabs(b[i])) * (1.0 + std::fabs(x[i]))) << x[i];
                    EXPECT_EQ(a[n], 7.0f) << "written past the end";
                }
            }
        }
        // Q8_K activations: values within one step, same scale, block sums of the values
        for (int64_t n : {256, 512}) {
            std::vector<float> x = lcg(9, (size_t)n);
            x[3] = 0.5f * x[5];   // ties do occur after scaling only by chance; keep a spread of values
            // A Q8_K block holds 256 values, so n has to be a multiple of 256.
            std::vector<ggml_kq8_K_t> qa(n / 256), qr(n / 256);
            k->quantize_q8_K(x.data(), qa.data(), n);
            ref->quantize_q8_K(x.data(), qr.data(), n);
            for (int64_t b = 0; b < n / 256; ++b) {
                EXPECT_EQ(qa[b].d, qr[b].d);
                // The quantised values are held to equality with the portable ones. The block sums
                // are then checked against the path's own values: group g covers qs[16g] to qs[16g
                // + 15], so group 15 covers 240 to 255.
                for (int j = 0; j < 256; ++j) EXPECT_EQ(qa[b].qs[j], qr[b].qs[j]) << j;
                for (int g = 0; g < 16; ++g) {
                    int sum = 0;
                    for (int j = 0; j < 16; ++j) sum += qa[b].qs[g * 16 + j];
                    EXPECT_EQ(qa[b].bsums[g], sum);
                }
            }
        }
        // attention tiles across the query and key blocks (keys padded to 8 columns, as the caller
        // does): each output one chain, so a tile equals its rows computed one query at a time
        for (int64_t nq : {1, 3, 4, 5, 9}) {
            for (int64_t nk : {1, 8, 15, 17, 32, 47, 64}) {
                for (int64_t D : {1, 13, 40}) {
                    SCOPED_TRACE("nq " + std::to_string(nq) + " nk " + std::to_string(nk) + " D " + std::to_string(D));
                    // The score stride is 8 more than the largest nk, so even at nk = 64 each row
                    // has columns that must remain untouched.
                    const int64_t ldkt = 64, lds = 72;
                    const std::vector<float> Q = lcg(31, (size_t)(nq * D));
                    std::vector<float> KT = lcg(32, (size_t)(D * ldkt));
                    // Row d of KT holds coordinate d of all keys. Columns from nk up to the next
                    // multiple of 8 are zero and the rest NaN: for nk = 17, columns 17 to 23 are
                    // zero and 24 to 63 NaN. A NaN that gets into a score fails the comparisons
                    // below.
                    for (int64_t d = 0; d < D; ++d)
                        for (int64_t j = nk; j < ldkt; ++j) KT[d * ldkt + j] = j < ((nk + 7) & ~7) ? 0.0f : NAN;
                    // The -5 fill marks cells no kernel may write. Sr and S1 are copied from S
                    // before any call, so all three start out the same.
                    std::vector<float> S((size_t)(nq * lds), -5.0f), Sr(S), S1(S);
                    k->attn_scores(nq, nk, D, Q.data(), KT.data(), ldkt, S.data(), lds);
                    ref->attn_scores(nq, nk, D, Q.data(), KT.data(), ldkt, Sr.data(), lds);
                    for (int64_t i = 0; i < nq; ++i) k->attn_scores(1, nk, D, Q.data() + i * D, KT.data(), ldkt, S1.data() + i * lds, lds);
                    // This compares whole buffers including the padding columns, so it also shows
                    // that the one-query calls wrote nothing beyond nk.
                    EXPECT_EQ(S, S1);
                    for (int64_t i = 0; i < nq; ++i)
                        for (int64_t j = 0; j < lds; ++j) {
                            if (j < nk) EXPECT_NEAR(S[i * lds + j], Sr[i * lds + j], 1e-5 * D);
                            else EXPECT_EQ(S[i * lds + j], -5.0f) << "column " << j << " written";
                        }
                }
                for (int64_t Dv : {1, 16, 17, 40, 48, 70}) {
                    SCOPED_TRACE("nq " + std::to_string(nq) + " nk " + std::to_string(nk) + " Dv " + std::to_string(Dv));
                    const int64_t ldp = 64;
                    const std::vector<float> P = lcg(33, (size_t)(nq * ldp)), V = lcg(34, (size_t)(nk * Dv));
                    // The outputs start from the same non-zero data, so whatever a kernel does
                    // with the previous contents has the same starting point in all three. The
                    // extra last element serves as the overrun check.
                    const std::vector<float> O0 = lcg(35, (size_t)(nq * Dv + 1));
                    std::vector<float> O(O0), Or(O0), O1(O0);
                    k->attn_pv(nq, nk, Dv, P.data(), ldp, V.data(), O.data());
                    ref->attn_pv(nq, nk, Dv, P.data(), ldp, V.data(), Or.data());
                    for (int64_t i = 0; i < nq; ++i) k->attn_pv(1, nk, Dv, P.data() + i * ldp, ldp, V.data(), O1.data() + i * Dv);
                    EXPECT_EQ(O, O1);
                    // Each output element sums over nk rows of V, so the tolerance follows nk and
                    // not Dv.
                    for (int64_t i = 0; i < nq * Dv; ++i) EXPECT_NEAR(O[i], Or[i], 1e-5 * nk);
                    EXPECT_EQ(O[nq * Dv], O0[nq * Dv]) << "written past the end";
                }
            }
        }
        // -inf logits give exact zeros
        std::vector<float> x = {0.0f, -INFINITY, 1.0f, -INFINITY, -200.0f, 2.0f, -INFINITY, 0.5f, -INFINITY, 3.0f};
        std::vector<float> e(x.size());
        // With ten logits, an 8-lane kernel meets -inf at 1, 3 and 6 in its full vector and at 8
        // in the tail, so both routes have to produce the zero.
        k->exp_sum((int64_t)x.size(), x.data(), e.data(), 3.0f);
        EXPECT_EQ(e[1], 0.0f);
        EXPECT_EQ(e[3], 0.0f);
        EXPECT_EQ(e[6], 0.0f);
        EXPECT_EQ(e[8], 0.0f);
        // This logit is finite, but exp(-200) is about 1e-87, far below the smallest subnormal
        // float of about 1.4e-45, so it must also come out as exactly 0.
        EXPECT_EQ(e[4], 0.0f);
        // quantised dots
        for (int64_t n : {32, 64, 256, 4096}) {
            const std::vector<float> x = lcg(7, (size_t)n), y = lcg(8, (size_t)n);
            std::vector<ggml_kq8_0_t> qa(n / 32), qb(n / 32), qr(n / 32);
            k->quantize_q8_0(x.data(), qa.data(), n);
            ref->quantize_q8_0(x.data(), qr.data(), n);
            for (int64_t i = 0; i < n / 32; ++i) {
                EXPECT_EQ(qa[i].d, qr[i].d);
                // The scale must be identical, but a value may land one step away, which leaves
                // room for a different rounding of ties.
                for (int j = 0; j < 32; ++j) EXPECT_LE(std::abs(qa[i].qs[j] - qr[i].qs[j]), 1);
            }
            ref->quantize_q8_0(y.data(), qb.data(), n);
            // Both dot products take blocks made by the portable quantiser, so the one-step
            // freedom allowed above can't show up as a difference between the dots.
            EXPECT_NEAR(k->dot_q8_0_q8_0(n, qr.data(), qb.data()), ref->dot_q8_0_q8_0(n, qr.data(), qb.data()), 1e-4 * n);
            std::vector<uint8_t> q4((size_t)(n / 32) * 18);
            // A Q4_0 block is 18 bytes: a 2-byte scale, then 32 weights as nibbles. The multiplier
            // 37 is odd, so the pattern goes through all 256 byte values before it repeats.
            for (size_t i = 0; i < q4.size(); ++i) q4[i] = (uint8_t)(i * 37 + 11);
            // The fill above also covered the scale bytes, where an arbitrary pattern could be a
            // NaN, an infinity or a huge scale. They are therefore overwritten afterwards with
            // 0x2C00, low byte first.
            for (int64_t bi = 0; bi < n / 32; ++bi) { q4[bi * 18] = 0x00; q4[bi * 18 + 1] = 0x2C; } // d = 1/16
            EXPECT_NEAR(k->dot_q4_0_q8_0(n, q4.data(), qb.data()), ref->dot_q4_0_q8_0(n, q4.data(), qb.data()), 1e-4 * n);
        }
        // register-tiled product, with edges
        for (int64_t m : {1, 3, 5, 10}) {
            for (int64_t nn : {1, 3, 4, 8}) {
                for (int64_t kk : {1, 9, 40, 1100}) {
                    // The strides kk + 2, kk + 1 and m + 3 all exceed the row lengths, so a kernel
                    // that took its data as packed would read or write the wrong elements.
                    const std::vector<float> A = lcg(11, (size_t)(m * (kk + 2))), B = lcg(12, (size_t)(nn * (kk + 1)));
                    std::vector<float> C1((size_t)(nn * (m + 3))), C2(C1.size());
                    k->gemm_f32(m, nn, kk, A.data(), kk + 2, B.data(), kk + 1, C1.data(), m + 3);
                    ref->gemm_f32(m, nn, kk, A.data(), kk + 2, B.data(), kk + 1, C2.data(), m + 3);
                    // Element (i, j) is at j * (m + 3) + i: with m = 3, row 2 of column 1 is at 8.
                    // The three gap elements after each column are not compared.
                    for (int64_t j = 0; j < nn; ++j)
                        for (int64_t i = 0; i < m; ++i) EXPECT_NEAR(C1[j * (m + 3) + i], C2[j * (m + 3) + i], 1e-5 * kk);
                }
            }
        }
    }
}

// Selecting a path must succeed for exactly those paths that have a kernel table, and the count
// itself, one past the last path, must be refused.
TEST(OpsHeavyKernels, ForcingAPathTheProcessorLacksFails) {
    PathGuard guard;
    EXPECT_TRUE(ggml_cpu_kernel_path_set(GGML_CPU_KERNEL_PORTABLE));
    EXPECT_EQ(ggml_cpu_kernel_path_get(), GGML_CPU_KERNEL_PORTABLE);
    for (int p = 0; p < GGML_CPU_KERNEL_COUNT; ++p) {
        const bool has = ggml_cpu_kernels_for((ggml_cpu_kernel_path)p) != nullptr;
        EXPECT_EQ(ggml_cpu_kernel_path_set((ggml_cpu_kernel_path)p), has);
    }
    EXPECT_FALSE(ggml_cpu_kernel_path_set(GGML_CPU_KERNEL_COUNT));
}

TEST(OpsHeavyKernels, FastDequantisationEqualsTheReferenceRows) {
    for (ggml_type t : {GGML_TYPE_Q2_K, GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K}) {
        SCOPED_TRACE(ggml_type_name(t));
        const int64_t n = 1024;
        const std::vector<float> x = lcg(21, (size_t)n);
        std::vector<uint8_t> q(ggml_row_size(t, n));
        ggml_quantize_chunk(t, x.data(), q.data(), 0, 1, n, nullptr);
        std::vector<float> a((size_t)n), b((size_t)n);
        // A false return would leave a without the decoded row, so the comparison below would mean
        // nothing; hence the assertion ends the test here.
        ASSERT_TRUE(ops_dequant_row(t, q.data(), a.data(), n));
        ggml_get_type_traits(t)->to_float(q.data(), b.data(), n);
        EXPECT_EQ(a, b);
    }
}

// The packed small-batch products (Q8_0, Q4_0, Q4_1) at the extremes of their integer sums (weights
// -128 / nibble 15, activations +-127, unit scales): every partial sum is an integer below 2^24, so
// each path must give the exact value, whatever the number of activation rows.
TEST(OpsHeavyKernels, PackedProductsAreExactAtExtremes) {
    // The largest sum is 864 * 128 * 127 = 14045184, which is below 2^24 = 16777216. A larger nb
    // could pass that limit, and the equality checks would no longer be justified.
    const int64_t nb = 27, n = nb * 32;   // 3 blocks beyond the groups of 8 of the single-row kernel
    // This is 1.0 in F16. With unit scales a product is just its integer sum.
    const uint16_t one = 0x3C00;
    std::vector<std::vector<ggml_kq8_0_t>> act(8, std::vector<ggml_kq8_0_t>((size_t)nb));
    for (int r = 0; r < 8; ++r)
        for (int64_t b = 0; b < nb; ++b) {
            act[r][b].d = one;
            // Row 0 is 127 throughout, for the largest sums. In the others every third value is
            // negative: in row 1, block 0, the first -127 is at j = 2.
            for (int j = 0; j < 32; ++j) act[r][b].qs[j] = (int8_t)(r == 0 || (j + r + b) % 3 ? 127 : -127);
        }
    // two weight rows of each type: the extreme everywhere, then a mixed pattern
    std::vector<uint8_t> q8((size_t)(2 * nb * 34)), q4((size_t)(2 * nb * 18)), q41((size_t)(2 * nb * 20));
    std::vector<int> w8((size_t)(2 * n)), w4((size_t)(2 * n));
    for (int w = 0; w < 2; ++w)
        for (int64_t b = 0; b < nb; ++b) {
            uint8_t * p8 = &q8[(size_t)((w * nb + b) * 34)];
            uint8_t * p4 = &q4[(size_t)((w * nb + b) * 18)];
            memcpy(p8, &one, 2);
            memcpy(p4, &one, 2);
            memcpy(&q41[(size_t)((w * nb + b) * 20)], &one, 2);       // Q4_1: d = 1, m = 1
            memcpy(&q41[(size_t)((w * nb + b) * 20 + 2)], &one, 2);
            for (int j = 0; j < 32; ++j) {
                const int v = w == 0 ? -128 : ((j * 7 + b) % 4 == 0 ? 127 : -128);
                p8[2 + j] = (uint8_t)(int8_t)v;
                w8[(size_t)(w * n + b * 32 + j)] = v;
            }
            for (int j = 0; j < 16; ++j) {
                // In the mixed row one nibble is 15 whenever the other is 0. In block 0, j = 0
                // gives lo = 0 and hi = 15, byte 0xF0, which is weight -8 at position 0 and +7 at
                // position 16.
                const int lo = w == 0 ? 15 : (j + b) % 2 * 15, hi = w == 0 ? 15 : (j + b + 1) % 2 * 15;
                p4[2 + j] = (uint8_t)(lo | hi << 4);
                q41[(size_t)((w * nb + b) * 20 + 4 + j)] = (uint8_t)(lo | hi << 4);
                // Low nibbles are the first 16 weights of a block and high nibbles the last 16,
                // each offset by 8. The packed bytes and these integers have to follow the same
                // order.
                w4[(size_t)(w * n + b * 32 + j)] = lo - 8;
                w4[(size_t)(w * n + b * 32 + j + 16)] = hi - 8;
            }
        }
    std::vector<int> w41(w4.size());
    // Nibble 15 is stored in w4 as 7 and becomes 16 here; nibble 0 is stored as -8 and becomes 1.
    for (size_t i = 0; i < w4.size(); ++i) w41[i] = w4[i] + 8 + 1;   // unsigned nibble plus m
    // Adds in 64-bit integers and converts once at the end, which loses nothing while the sum
    // stays below 2^24.
    auto exact = [&](const std::vector<int> & wv, int w, int r) {
        int64_t s = 0;
        for (int64_t b = 0; b < nb; ++b)
            for (int j = 0; j < 32; ++j) s += (int64_t)wv[(size_t)(w * n + b * 32 + j)] * act[r][b].qs[j];
        return (float)s;
    };
    std::vector<int8_t> qs((size_t)(nb * 8 * 32));
    std::vector<float> d((size_t)(nb * 8));
    std::vector<int32_t> sums((size_t)(nb * 8));
    // The pack only points into the three vectors, which are sized for 8 rows of nb blocks. They
    // must stay alive and keep their size as long as pk is in use.
    ggml_kq8_0_pack_t pk = {qs.data(), d.data(), sums.data()};
    for (ggml_cpu_kernel_path p : available_paths()) {
        const struct ggml_cpu_kernels * k = ggml_cpu_kernels_for(p);
        SCOPED_TRACE(k->name);
        // A full group runs before a partial one. The buffers are reused, so the second round
        // starts with data of rows 5 to 7 still in them, and none of it may reach the outputs.
        for (int nr : {8, 5}) {
            const ggml_kq8_0_t * ys[8];
            for (int r = 0; r < nr; ++r) ys[r] = act[r].data();
            ggml_kernels_pack_q8_0(ys, nr, nb, &pk);
            float o8[16] = {0}, o4[16] = {0}, o41[16] = {0};
            k->dot_q4_1_pack(n, q41.data(), (size_t)(nb * 20), 2, &pk, o41);
            k->dot_q8_0_pack(n, q8.data(), (size_t)(nb * 34), 2, &pk, o8);
            k->dot_q4_0_pack(n, q4.data(), (size_t)(nb * 18), 2, &pk, o4);
            for (int w = 0; w < 2; ++w)
                for (int r = 0; r < 8; ++r) {
                    // Outputs are spaced 8 per weight row whatever nr is, so weight row 1 with
                    // activation row 2 is at index 10. With nr = 5, lanes 5 to 7 must read 0.
                    EXPECT_EQ(o8[w * 8 + r], r < nr ? exact(w8, w, r) : 0.0f) << w << " " << r;
                    EXPECT_EQ(o4[w * 8 + r], r < nr ? exact(w4, w, r) : 0.0f) << w << " " << r;
                    EXPECT_EQ(o41[w * 8 + r], r < nr ? exact(w41, w, r) : 0.0f) << w << " " << r;
                }
        }
        for (int r = 0; r < 8; ++r) {
            // Repacks the shared buffers with a single row, so the grouped products above have to
            // be finished by now.
            ggml_kernels_pack_q8_0_row(act[r].data(), nb, &pk);
            for (int w = 0; w < 2; ++w) EXPECT_EQ(k->dot_q4_0_pack1(n, q4.data() + (size_t)(w * nb * 18), &pk), exact(w4, w, r));
        }
    }
}

// A single column (a matrix x vector) gives the bits of the same column inside a wider product, for
// row counts around the row groups and sums over several k blocks, and writes no output past m.
TEST(OpsHeavyKernels, OneColumnProductsEqualTheirColumnsOfWiderOnes) {
    for (ggml_cpu_kernel_path p : available_paths()) {
        const struct ggml_cpu_kernels * k = ggml_cpu_kernels_for(p);
        SCOPED_TRACE(k->name);
        for (int64_t m : {1, 7, 8, 9, 16, 23}) {
            for (int64_t kk : {1, 13, 1024, 2100}) {
                SCOPED_TRACE("m " + std::to_string(m) + " k " + std::to_string(kk));
                const int64_t lda = kk + 3, ldb = kk + 1, n = 3;
                const std::vector<float> A = lcg(21, (size_t)(m * lda)), B = lcg(22, (size_t)(n * ldb));
                std::vector<float> wide((size_t)(n * m));
                k->gemm_f32(m, n, kk, A.data(), lda, B.data(), ldb, wide.data(), m);
                // Bit patterns are compared because 0.0 and -0.0 are equal as floats but would
                // differ here.
                const std::vector<uint32_t> wide_bits = bits_of(wide);
                for (int64_t j = 0; j < n; ++j) {
                    std::vector<float> one((size_t)m + 1, -7.0f);
                    // Column j of the product uses row j of B, hence the offset j * ldb; all other
                    // arguments stay as in the wide call.
                    k->gemm_f32(m, 1, kk, A.data(), lda, B.data() + j * ldb, ldb, one.data(), m);
                    const std::vector<uint32_t> one_bits = bits_of(one);
                    for (int64_t i = 0; i < m; ++i) EXPECT_EQ(one_bits[i], wide_bits[j * m + i]) << "row " << i << " column " << j;
                    EXPECT_EQ(one[m], -7.0f) << "written past the last row";
                }
            }
        }
    }
}
