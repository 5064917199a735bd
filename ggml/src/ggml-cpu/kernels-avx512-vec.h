// Vector kernels of the AVX-512 table (included by kernels-avx512-body.h in its base section): softmax
// exponentials and maxima, norm sums, activations, attention tiles, F16 conversion and the Q8_0 / Q8_K
// activation quantisers, on the 16-lane operations of simd512.h. The activations use the same
// cancellation-free forms and polynomials as the AVX2 ones, lane for lane.

// Shared by the exponentials: n = round(x / ln2) (x already clamped), r = x - n ln2 in two parts, and
// the polynomial P with exp(r) = 1 + r + r^2 P(r); returns P.
S5_INLINE s5f s5k_exp_reduce(s5f x, s5i * no, s5f * ro) {
    const s5i n = s5_cvt_i32(s5_mul(x, s5_set1(1.44269504088896341f)));
    const s5f fx = s5i_to_f(n);
    s5f r = s5_fnmadd(fx, s5_set1(0.693359375f), x);
    r = s5_fnmadd(fx, s5_set1(-2.12194440e-4f), r);
    s5f p = s5_set1(1.9875691500E-4f);
    p = s5_fmadd(p, r, s5_set1(1.3981999507E-3f));
    p = s5_fmadd(p, r, s5_set1(8.3334519073E-3f));
    p = s5_fmadd(p, r, s5_set1(4.1665795894E-2f));
    p = s5_fmadd(p, r, s5_set1(1.6666665459E-1f));
    p = s5_fmadd(p, r, s5_set1(5.0000001201E-1f));
    *no = n;
    *ro = r;
    return p;
}

// 2^n as a float for -126 <= n <= 127
S5_INLINE s5f s5k_pow2(s5i n) { return s5i_as_f(s5i_sll32(s5i_add32(n, s5i_set1_epi32(127)), 23)); }

// exp for x <= 88.7; results below FLT_MIN (x < -87.33, including -inf) are exact zeros.
S5_INLINE s5f s5k_exp(s5f x) {
    const s5f lo = s5_set1(-87.33654f);
    const s5_mask zero = s5_cmplt(x, lo);
    x = s5_max(s5_min(x, s5_set1(88.3762626647949f)), lo);
    s5i n;
    s5f r;
    s5f p = s5k_exp_reduce(x, &n, &r);
    p = s5_fmadd(p, s5_mul(r, r), s5_add(r, s5_set1(1.0f)));
    const s5f e = s5k_pow2(n);
    return s5_blend(zero, s5_mul(p, e), s5_zero());
}

static double s5k_exp_sum(int64_t n, const float * x, float * y, float max) {
    const s5f vm = s5_set1(max);
    s5f acc = s5_zero();
    int64_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const s5f e = s5k_exp(s5_sub(s5_load(x + i), vm));
        s5_store(y + i, e);
        acc = s5_add(acc, e);
    }
    if (i < n) {
        // lanes past the end are set to 0 after the exponential: the sum is unchanged
        const s5_mask m = s5_mask_n(n - i);
        const s5f e = s5_blend(m, s5_zero(), s5k_exp(s5_sub(s5_load_m(m, x + i), vm)));
        s5_store_m(y + i, m, e);
        acc = s5_add(acc, e);
    }
    return s5_reduce(acc);
}

static float s5k_max_f32(int64_t n, const float * x) {
    const s5f ninf = s5_set1(-INFINITY);
    s5f m0 = ninf, m1 = ninf;
    int64_t i = 0;
    for (; i + 32 <= n; i += 32) {
        m0 = s5_max(m0, s5_load(x + i));
        m1 = s5_max(m1, s5_load(x + i + 16));
    }
    for (; i + 16 <= n; i += 16) m0 = s5_max(m0, s5_load(x + i));
    if (i < n) m1 = s5_max(m1, s5_load_mf(ninf, s5_mask_n(n - i), x + i));
    return s5_reduce_max(s5_max(m0, m1));
}

static void s5k_sum_sq(int64_t n, const float * x, double * sum, double * sumsq) {
    // float lanes over blocks of 1024, folded into double
    double s = 0.0, q = 0.0;
    int64_t i = 0;
    while (i < n) {
        s5f vs = s5_zero(), vq = s5_zero();
        const int64_t end = i + 1024 < n ? i + 1024 : n;
        for (; i + 16 <= end; i += 16) {
            const s5f v = s5_load(x + i);
            vs = s5_add(vs, v);
            vq = s5_fmadd(v, v, vq);
        }
        if (i < end) {
            const s5f v = s5_load_m(s5_mask_n(end - i), x + i);
            vs = s5_add(vs, v);
            vq = s5_fmadd(v, v, vq);
            i = end;
        }
        s += s5_reduce(vs);
        q += s5_reduce(vq);
    }
    *sum += s;
    *sumsq += q;
}

static void s5k_norm_apply(int64_t n, const float * x, float * y, float mean, float scale) {
    const s5f vm = s5_set1(mean), vs = s5_set1(scale);
    int64_t i = 0;
    for (; i + 16 <= n; i += 16) s5_store(y + i, s5_mul(s5_sub(s5_load(x + i), vm), vs));
    if (i < n) {
        const s5_mask m = s5_mask_n(n - i);
        s5_store_m(y + i, m, s5_mul(s5_sub(s5_load_m(m, x + i), vm), vs));
    }
}

static void s5k_f32_to_f16(const float * x, uint16_t * y, int64_t n) {
    int64_t i = 0;
    for (; i + 16 <= n; i += 16) s5_store_f16(y + i, s5_load(x + i));
    if (i < n) {
        const s5_mask m = s5_mask_n(n - i);
        s5_store_f16_m(y + i, m, s5_load_m(m, x + i));
    }
}

// Q8_0: d = absmax / 127, values rounded to nearest (ties to even) as the AVX2 quantiser does.
static void s5k_quantize_q8_0(const float * x, ggml_kq8_0_t * y, int64_t n) {
    for (int64_t b = 0; b < n / 32; ++b) {
        const s5f v0 = s5_load(x + b * 32), v1 = s5_load(x + b * 32 + 16);
        const float amax = s5_reduce_max(s5_max(s5_abs(v0), s5_abs(v1)));
        const float d = amax / 127.0f;
        const float id = d != 0.0f ? 1.0f / d : 0.0f;
        y[b].d = ggml_kf32_to_h(d);
        const s5f s = s5_set1(id);
        s5i_store_i8(y[b].qs, s5_cvt_i32(s5_mul(v0, s)));
        s5i_store_i8(y[b].qs + 16, s5_cvt_i32(s5_mul(v1, s)));
    }
}

// Q8_K: d = absmax / 127 as a float, values rounded half away from zero (roundf, as the portable
// quantiser), sums of each 16 values.
static void s5k_quantize_q8_K(const float * x, ggml_kq8_K_t * y, int64_t n) {
    for (int64_t b = 0; b < n / 256; ++b) {
        const float * v = x + b * 256;
        s5f mx = s5_zero();
        for (int g = 0; g < 16; ++g) mx = s5_max(mx, s5_abs(s5_load(v + g * 16)));
        const float amax = s5_reduce_max(mx);
        const float d = amax / 127.0f;
        const float id = d != 0.0f ? 1.0f / d : 0.0f;
        y[b].d = d;
        const s5f s = s5_set1(id), half = s5_set1(0.5f);
        for (int g = 0; g < 16; ++g) {
            const s5f t = s5_mul(s5_load(v + g * 16), s);
            // |t| = k + f exactly (k integer, f < 1): round up when f >= 1/2, sign put back
            const s5f at = s5_abs(t);
            const s5i k = s5_cvtt_i32(at);
            const s5f f = s5_sub(at, s5i_to_f(k));
            const s5f r = s5_blend(s5_cmplt(f, half), s5_add(s5i_to_f(k), s5_set1(1.0f)), s5i_to_f(k));
            const s5i q = s5_cvtt_i32(s5_or(r, s5_and(t, s5_set1(-0.0f))));
            s5i_store_i8(y[b].qs + g * 16, q);
            y[b].bsums[g] = (int16_t)s5i_reduce_add32(q);
        }
    }
}

// --- attention tiles ---

// S[i*lds + j] = sum_d Q[i*D + d] * KT[d*ldkt + j]: each output one chain over d in order, whatever
// the blocking (4 queries x 32 keys, then 16-key and single-query remainders).
static void s5k_attn_scores(int64_t nq, int64_t nk, int64_t D, const float * Q, const float * KT, int64_t ldkt, float * S, int64_t lds) {
    int64_t j = 0;
    for (; j + 32 <= nk; j += 32) {
        int64_t i = 0;
        for (; i + 4 <= nq; i += 4) {
            const float * q = Q + i * D;
            s5f a0 = s5_zero(), a1 = s5_zero(), b0 = s5_zero(), b1 = s5_zero();
            s5f c0 = s5_zero(), c1 = s5_zero(), d0 = s5_zero(), d1 = s5_zero();
            for (int64_t d = 0; d < D; ++d) {
                const float * k = KT + d * ldkt + j;
                const s5f k0 = s5_load(k), k1 = s5_load(k + 16);
                const s5f x0 = s5_set1(q[d]), x1 = s5_set1(q[D + d]), x2 = s5_set1(q[2 * D + d]), x3 = s5_set1(q[3 * D + d]);
                a0 = s5_fmadd(x0, k0, a0); a1 = s5_fmadd(x0, k1, a1);
                b0 = s5_fmadd(x1, k0, b0); b1 = s5_fmadd(x1, k1, b1);
                c0 = s5_fmadd(x2, k0, c0); c1 = s5_fmadd(x2, k1, c1);
                d0 = s5_fmadd(x3, k0, d0); d1 = s5_fmadd(x3, k1, d1);
            }
            float * s = S + i * lds + j;
            s5_store(s, a0); s5_store(s + 16, a1);
            s5_store(s + lds, b0); s5_store(s + lds + 16, b1);
            s5_store(s + 2 * lds, c0); s5_store(s + 2 * lds + 16, c1);
            s5_store(s + 3 * lds, d0); s5_store(s + 3 * lds + 16, d1);
        }
        for (; i < nq; ++i) {
            const float * q = Q + i * D;
            s5f a0 = s5_zero(), a1 = s5_zero();
            for (int64_t d = 0; d < D; ++d) {
                const float * k = KT + d * ldkt + j;
                const s5f x0 = s5_set1(q[d]);
                a0 = s5_fmadd(x0, s5_load(k), a0);
                a1 = s5_fmadd(x0, s5_load(k + 16), a1);
            }
            s5_store(S + i * lds + j, a0);
            s5_store(S + i * lds + j + 16, a1);
        }
    }
    for (; j < nk; j += 16) {
        // the last keys, 16 (or fewer, masked) at a time
        const s5_mask m = s5_mask_n(nk - j);
        int64_t i = 0;
        for (; i + 4 <= nq; i += 4) {
            const float * q = Q + i * D;
            s5f a = s5_zero(), b = s5_zero(), c = s5_zero(), e = s5_zero();
            for (int64_t d = 0; d < D; ++d) {
                const s5f k = s5_load_m(m, KT + d * ldkt + j);
                a = s5_fmadd(s5_set1(q[d]), k, a);
                b = s5_fmadd(s5_set1(q[D + d]), k, b);
                c = s5_fmadd(s5_set1(q[2 * D + d]), k, c);
                e = s5_fmadd(s5_set1(q[3 * D + d]), k, e);
            }
            float * s = S + i * lds + j;
            s5_store_m(s, m, a);
            s5_store_m(s + lds, m, b);
            s5_store_m(s + 2 * lds, m, c);
            s5_store_m(s + 3 * lds, m, e);
        }
        for (; i < nq; ++i) {
            const float * q = Q + i * D;
            s5f a = s5_zero();
            for (int64_t d = 0; d < D; ++d) a = s5_fmadd(s5_set1(q[d]), s5_load_m(m, KT + d * ldkt + j), a);
            s5_store_m(S + i * lds + j, m, a);
        }
    }
}

// O[i*Dv + d] += sum_j P[i*ldp + j] * V[j*Dv + d]: each output one chain over j in order (4 queries x
// 32 columns, masked column remainders, then single queries).
static void s5k_attn_pv(int64_t nq, int64_t nk, int64_t Dv, const float * P, int64_t ldp, const float * V, float * O) {
    for (int64_t d = 0; d < Dv; d += 32) {
        const int64_t w = Dv - d < 32 ? Dv - d : 32;
        const s5_mask m0 = s5_mask_n(w), m1 = s5_mask_n(w > 16 ? w - 16 : 0);
        int64_t i = 0;
        for (; i + 4 <= nq; i += 4) {
            const float * p = P + i * ldp;
            float * o = O + i * Dv + d;
            s5f a0 = s5_load_m(m0, o), a1 = s5_load_m(m1, o + 16);
            s5f b0 = s5_load_m(m0, o + Dv), b1 = s5_load_m(m1, o + Dv + 16);
            s5f c0 = s5_load_m(m0, o + 2 * Dv), c1 = s5_load_m(m1, o + 2 * Dv + 16);
            s5f e0 = s5_load_m(m0, o + 3 * Dv), e1 = s5_load_m(m1, o + 3 * Dv + 16);
            for (int64_t j = 0; j < nk; ++j) {
                const float * v = V + j * Dv + d;
                const s5f v0 = s5_load_m(m0, v), v1 = s5_load_m(m1, v + 16);
                const s5f x0 = s5_set1(p[j]), x1 = s5_set1(p[ldp + j]), x2 = s5_set1(p[2 * ldp + j]), x3 = s5_set1(p[3 * ldp + j]);
                a0 = s5_fmadd(x0, v0, a0); a1 = s5_fmadd(x0, v1, a1);
                b0 = s5_fmadd(x1, v0, b0); b1 = s5_fmadd(x1, v1, b1);
                c0 = s5_fmadd(x2, v0, c0); c1 = s5_fmadd(x2, v1, c1);
                e0 = s5_fmadd(x3, v0, e0); e1 = s5_fmadd(x3, v1, e1);
            }
            s5_store_m(o, m0, a0); s5_store_m(o + 16, m1, a1);
            s5_store_m(o + Dv, m0, b0); s5_store_m(o + Dv + 16, m1, b1);
            s5_store_m(o + 2 * Dv, m0, c0); s5_store_m(o + 2 * Dv + 16, m1, c1);
            s5_store_m(o + 3 * Dv, m0, e0); s5_store_m(o + 3 * Dv + 16, m1, e1);
        }
        for (; i < nq; ++i) {
            const float * p = P + i * ldp;
            float * o = O + i * Dv + d;
            s5f a0 = s5_load_m(m0, o), a1 = s5_load_m(m1, o + 16);
            for (int64_t j = 0; j < nk; ++j) {
                const float * v = V + j * Dv + d;
                const s5f x = s5_set1(p[j]);
                a0 = s5_fmadd(x, s5_load_m(m0, v), a0);
                a1 = s5_fmadd(x, s5_load_m(m1, v + 16), a1);
            }
            s5_store_m(o, m0, a0);
            s5_store_m(o + 16, m1, a1);
        }
    }
}

// --- activations (the forms of the AVX2 kernels) ---

// exp over the whole float range: +inf above 88.72, 0 below -104, subnormal results in between; 2^n
// applied as two factors so that n may reach 128 or -150. NaN is not kept (callers put it back).
S5_INLINE s5f s5k_act_exp(s5f x) {
    const s5_mask over = s5_cmpgt(x, s5_set1(88.7228394f));
    const s5_mask under = s5_cmplt(x, s5_set1(-104.0f));
    x = s5_max(s5_min(x, s5_set1(88.7228394f)), s5_set1(-104.0f));
    s5i n;
    s5f r;
    s5f p = s5k_exp_reduce(x, &n, &r);
    p = s5_fmadd(p, s5_mul(r, r), s5_add(r, s5_set1(1.0f)));
    const s5i n1 = s5i_sra32(n, 1);
    const s5i n2 = s5i_sub32(n, n1);
    const s5f f1 = s5k_pow2(n1);
    const s5f f2 = s5k_pow2(n2);
    p = s5_mul(s5_mul(p, f1), f2);
    p = s5_blend(over, p, s5_set1(INFINITY));
    return s5_blend(under, p, s5_zero());
}

// expm1 without cancellation near 0 (see the AVX2 kernel): 2^n2 (2^n1 expm1(r) + 2^n1 - 2^-n2)
S5_INLINE s5f s5k_act_expm1(s5f x) {
    const s5_mask over = s5_cmpgt(x, s5_set1(88.7228394f));
    x = s5_max(s5_min(x, s5_set1(88.7228394f)), s5_set1(-30.0f));
    s5i n;
    s5f r;
    s5f p = s5k_exp_reduce(x, &n, &r);
    const s5f em = s5_fmadd(p, s5_mul(r, r), r);
    const s5i n1 = s5i_sra32(n, 1);
    const s5i n2 = s5i_sub32(n, n1);
    const s5f f1 = s5k_pow2(n1);
    const s5f f2 = s5k_pow2(n2);
    const s5f f2i = s5i_as_f(s5i_sll32(s5i_sub32(s5i_set1_epi32(127), n2), 23));
    const s5f y = s5_mul(s5_fmadd(em, f1, s5_sub(f1, f2i)), f2);
    return s5_blend(over, y, s5_set1(INFINITY));
}

// log1p(t) for 0 <= t <= 1 as 2 atanh(t / (2 + t)) (see the AVX2 kernel)
S5_INLINE s5f s5k_act_log1p01(s5f t) {
    const s5f q = s5_div(t, s5_fmadd(s5_set1(0.5f), t, s5_set1(1.0f)));
    const s5f s2 = s5_mul(s5_mul(q, q), s5_set1(0.25f));
    s5f p = s5_set1(1.0f / 15.0f);
    p = s5_fmadd(p, s2, s5_set1(1.0f / 13.0f));
    p = s5_fmadd(p, s2, s5_set1(1.0f / 11.0f));
    p = s5_fmadd(p, s2, s5_set1(1.0f / 9.0f));
    p = s5_fmadd(p, s2, s5_set1(1.0f / 7.0f));
    p = s5_fmadd(p, s2, s5_set1(1.0f / 5.0f));
    p = s5_fmadd(p, s2, s5_set1(1.0f / 3.0f));
    return s5_fmadd(s5_mul(q, s2), p, q);
}

// exp(hi + lo) for a small correction lo
S5_INLINE s5f s5k_act_exp2(s5f hi, s5f lo) {
    const s5f e = s5k_act_exp(hi);
    return s5_fmadd(e, lo, e);
}

// 1 + erf(z) = erfc(-z), fractional error near 1e-7 over the whole range (the AVX2 kernel's fit)
S5_INLINE s5f s5k_act_one_plus_erf(s5f z) {
    const s5f az0 = s5_abs(z);
    const s5_mask far = s5_cmpgt(az0, s5_set1(10.0f));
    const s5f az = s5_min(az0, s5_set1(10.0f));
    const s5f t = s5_div(s5_set1(1.0f), s5_fmadd(s5_set1(0.5f), az, s5_set1(1.0f)));
    s5f q = s5_set1(0.17087277f);
    q = s5_fmadd(q, t, s5_set1(-0.82215223f));
    q = s5_fmadd(q, t, s5_set1(1.48851587f));
    q = s5_fmadd(q, t, s5_set1(-1.13520398f));
    q = s5_fmadd(q, t, s5_set1(0.27886807f));
    q = s5_fmadd(q, t, s5_set1(-0.18628806f));
    q = s5_fmadd(q, t, s5_set1(0.09678418f));
    q = s5_fmadd(q, t, s5_set1(0.37409196f));
    q = s5_fmadd(q, t, s5_set1(1.00002368f));
    q = s5_fmadd(q, t, s5_set1(-1.26551223f));
    // a = q - z^2 as hi + lo
    const s5f s = s5_mul(az, az);
    const s5f se = s5_fmsub(az, az, s);
    const s5f hi = s5_sub(q, s);
    const s5f bb = s5_sub(hi, q);
    const s5f lo = s5_sub(s5_add(s5_sub(q, s5_sub(hi, bb)), s5_sub(s5_zero(), s5_add(s, bb))), se);
    const s5f erfc_az = s5_blend(far, s5_mul(t, s5k_act_exp2(hi, lo)), s5_zero());
    // z < 0: erfc(|z|); z >= 0: 2 - erfc(z)
    return s5_blend(s5_cmplt(z, s5_zero()), s5_sub(s5_set1(2.0f), erfc_az), erfc_az);
}

S5_INLINE s5f s5k_act(enum ggml_cpu_act act, s5f x) {
    const s5f one = s5_set1(1.0f);
    s5f y;
    switch (act) {
        case GGML_CPU_ACT_GELU: {
            const s5f x2 = s5_mul(x, x);
            const s5f u2 = s5_mul(s5_mul(x, s5_set1(-2.0f * 0.79788456080286535588f)), s5_fmadd(x2, s5_set1(0.044715f), one));
            y = s5_div(x, s5_add(one, s5k_act_exp(u2)));
            break;
        }
        case GGML_CPU_ACT_GELU_ERF:
            y = s5_mul(s5_mul(s5_set1(0.5f), x), s5k_act_one_plus_erf(s5_mul(x, s5_set1(0.70710678118654752440f))));
            break;
        case GGML_CPU_ACT_GELU_QUICK:
            y = s5_div(x, s5_add(one, s5k_act_exp(s5_mul(x, s5_set1(-1.702f)))));
            break;
        case GGML_CPU_ACT_SILU:
            y = s5_div(x, s5_add(one, s5k_act_exp(s5_sub(s5_zero(), x))));
            break;
        case GGML_CPU_ACT_SIGMOID:
            y = s5_div(one, s5_add(one, s5k_act_exp(s5_sub(s5_zero(), x))));
            break;
        case GGML_CPU_ACT_TANH: {
            // |x| < 0.3: odd series to x^13; else sign(x) * (1 - 2 / (exp(2|x|) + 1))
            const s5f sign = s5_and(x, s5_set1(-0.0f));
            const s5f ax = s5_xor(x, sign);
            const s5f big = s5_sub(one, s5_div(s5_set1(2.0f), s5_add(s5k_act_exp(s5_add(ax, ax)), one)));
            const s5f x2 = s5_mul(x, x);
            s5f q = s5_set1(-0.0035921280f);
            q = s5_fmadd(q, x2, s5_set1(0.0088632355f));
            q = s5_fmadd(q, x2, s5_set1(-0.021869488f));
            q = s5_fmadd(q, x2, s5_set1(0.053968254f));
            q = s5_fmadd(q, x2, s5_set1(-0.13333334f));
            q = s5_fmadd(q, x2, s5_set1(0.33333334f));
            const s5f small = s5_fnmadd(s5_mul(q, x2), ax, ax);
            y = s5_or(s5_blend(s5_cmplt(ax, s5_set1(0.3f)), big, small), sign);
            break;
        }
        case GGML_CPU_ACT_EXP:
            y = s5k_act_exp(x);
            break;
        case GGML_CPU_ACT_RELU:
            return s5_max(x, s5_zero());
        case GGML_CPU_ACT_ELU:
            y = s5_blend(s5_cmpgt(x, s5_zero()), s5k_act_expm1(x), x);
            break;
        case GGML_CPU_ACT_EXPM1:
            y = s5k_act_expm1(x);
            break;
        case GGML_CPU_ACT_SOFTPLUS:
            y = s5_add(s5_max(x, s5_zero()), s5k_act_log1p01(s5k_act_exp(s5_sub(s5_zero(), s5_abs(x)))));
            break;
        default:
            return x;
    }
    // NaN in, NaN out
    return s5_blend(s5_isnan(x), y, x);
}

static void s5k_act_f32(enum ggml_cpu_act act, int64_t n, const float * x, const float * g, float * y) {
    int64_t i = 0;
    if (g) {
        for (; i + 16 <= n; i += 16) s5_store(y + i, s5_mul(s5k_act(act, s5_load(x + i)), s5_load(g + i)));
    } else {
        for (; i + 16 <= n; i += 16) s5_store(y + i, s5k_act(act, s5_load(x + i)));
    }
    if (i < n) {
        // the tail through the same vector code (lanes past the end read as 0, never stored)
        const s5_mask m = s5_mask_n(n - i);
        s5f v = s5k_act(act, s5_load_m(m, x + i));
        if (g) v = s5_mul(v, s5_load_m(m, g + i));
        s5_store_m(y + i, m, v);
    }
}

#define S5_VEC_ENTRIES                        \
    .exp_sum = s5k_exp_sum,                   \
    .max_f32 = s5k_max_f32,                   \
    .sum_sq = s5k_sum_sq,                     \
    .norm_apply = s5k_norm_apply,             \
    .f32_to_f16 = s5k_f32_to_f16,             \
    .quantize_q8_0 = s5k_quantize_q8_0,       \
    .quantize_q8_K = s5k_quantize_q8_K,       \
    .attn_scores = s5k_attn_scores,           \
    .attn_pv = s5k_attn_pv,                   \
    .act_f32 = s5k_act_f32,
