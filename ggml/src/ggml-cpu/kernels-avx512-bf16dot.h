// BF16-weight products for few activation rows with BF16 dot products (included by
// kernels-avx512-body.h in its BF16 section). The activations are rounded to BF16 once (nearest
// even), so these products trade accuracy for speed: each activation carries a relative error of up
// to 2^-9 against the F32 product; the products of BF16 pairs are exact and summed in F32.

// y = x rounded to BF16 (nearest even), any n.
static void s5k_f32_to_bf16(const float * x, uint16_t * y, int64_t n) {
    int64_t i = 0;
    for (; i + 32 <= n; i += 32) s5bh_store(y + i, s5bh_from_f32(s5_load(x + i), s5_load(x + i + 16)));
    if (i < n) {
        float t[32] = {0};
        uint16_t u[32];
        memcpy(t, x + i, (size_t)(n - i) * sizeof(float));
        s5bh_store(u, s5bh_from_f32(s5_load(t), s5_load(t + 16)));
        memcpy(y + i, u, (size_t)(n - i) * sizeof(uint16_t));
    }
}

// out[r] = x . y[r] for nr (compile-time constant at each call) rows: per output one accumulator
// over the 32-value steps in order (a zero-padded last step), then s5_reduce.
static inline __attribute__((always_inline)) void s5b_dot_rows(const int nr, int64_t n, const uint16_t * x,
                                                               const uint16_t * const * y, float * out) {
    s5f acc[4];
    for (int r = 0; r < nr; ++r) acc[r] = s5_zero();
    int64_t i = 0;
    for (; i + 32 <= n; i += 32) {
        const s5bh w = s5bh_load(x + i);
        for (int r = 0; r < nr; ++r) acc[r] = s5_dpbf16(acc[r], w, s5bh_load(y[r] + i));
    }
    if (i < n) {
        uint16_t tw[32] = {0}, ty[32] = {0};
        memcpy(tw, x + i, (size_t)(n - i) * sizeof(uint16_t));
        const s5bh w = s5bh_load(tw);
        for (int r = 0; r < nr; ++r) {
            memcpy(ty, y[r] + i, (size_t)(n - i) * sizeof(uint16_t));
            acc[r] = s5_dpbf16(acc[r], w, s5bh_load(ty));
        }
    }
    for (int r = 0; r < nr; ++r) out[r] = s5_reduce(acc[r]);
}

// One BF16 weight row x against nr <= 4 BF16 activation rows: out[r] = x . y[r]
static void s5k_dot_bf16_rows(int64_t n, const uint16_t * x, const uint16_t * const * y, int nr, float * out) {
    switch (nr) {
        case 4:  s5b_dot_rows(4, n, x, y, out); break;
        case 3:  s5b_dot_rows(3, n, x, y, out); break;
        case 2:  s5b_dot_rows(2, n, x, y, out); break;
        default: s5b_dot_rows(1, n, x, y, out); break;
    }
}
