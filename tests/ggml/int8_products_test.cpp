// The int8 x int8 products of the activation-quantised routes (Q8_0/Q4_0/Q4_1/Q5_0/Q5_1 weights against
// Q8_0 activations, Q2_K..Q6_K and IQ4_XS against Q8_K) on every kernel path: exact integer sums where the scales are
// one, a block-by-block reference elsewhere, the packed products' contract (block ranges, one or two weight
// rows, any number of activation rows give the same bits), and the products through MUL_MAT at the edges of
// the activation groups and block ranges, bit-identical across thread counts.
#include "ops_heavy_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

using namespace ops_test;

namespace {

// Computes the graph ending at `out` with its work buffer outside the context (many runs per graph).
std::vector<float> run(ggml_cgraph * g, ggml_tensor * out, int n_threads) {
    ggml_cplan plan = ggml_graph_plan(g, n_threads, nullptr);
    std::vector<uint8_t> work(plan.work_size + 64);
    plan.work_data = work.data();
    if (ggml_graph_compute(g, &plan) != GGML_STATUS_SUCCESS) throw std::runtime_error("graph compute failed");
    return values_of(out);
}

constexpr uint16_t kOne = 0x3C00;   // F16 1.0

uint32_t next(uint32_t & s) {
    s = s * 1664525u + 1013904223u;
    return s >> 8;
}

// Q8_0 activation rows: values in [lo, hi] (a large mean when both have one sign), scale d. The
// activation quantisers give values in [-127, 127] only (the AVX2 kernels' sign trick relies on it).
std::vector<ggml_kq8_0_t> act_q8_0(int64_t nb, uint32_t seed, int lo, int hi, uint16_t d) {
    std::vector<ggml_kq8_0_t> v((size_t)nb);
    for (auto & b : v) {
        b.d = d;
        for (int8_t & q : b.qs) q = (int8_t)(lo + (int)(next(seed) % (uint32_t)(hi - lo + 1)));
    }
    return v;
}

// Q8_K activation rows with their group sums.
std::vector<ggml_kq8_K_t> act_q8_K(int64_t nb, uint32_t seed, int lo, int hi, float d) {
    std::vector<ggml_kq8_K_t> v((size_t)nb);
    for (auto & b : v) {
        b.d = d;
        for (int8_t & q : b.qs) q = (int8_t)(lo + (int)(next(seed) % (uint32_t)(hi - lo + 1)));
        for (int g = 0; g < 16; ++g) {
            int s = 0;
            for (int j = 0; j < 16; ++j) s += b.qs[g * 16 + j];
            b.bsums[g] = (int16_t)s;
        }
    }
    return v;
}

// Weight rows of the 32-value formats as raw blocks, with the integer weight values (Q4_1: d * q + m
// with d = m = 1 when the scales are one, so the value is q + 1).
struct Rows32 {
    std::vector<uint8_t> q8, q4, q41, q5;     // nw rows of nb blocks each
    std::vector<int> w8, w4, w41, w5;         // values per row
    std::vector<float> d8, d4, d41, m41, d5;  // scales per block
};

float half(uint16_t h) { return ggml_fp16_to_fp32((ggml_fp16_t)h); }

Rows32 weights32(int nw, int64_t nb, uint32_t seed, bool unit, int bias) {
    Rows32 r;
    r.q8.resize((size_t)(nw * nb * 34));
    r.q4.resize((size_t)(nw * nb * 18));
    r.q41.resize((size_t)(nw * nb * 20));
    r.q5.resize((size_t)(nw * nb * 22));
    r.w8.resize((size_t)(nw * nb * 32));
    r.w4.resize(r.w8.size());
    r.w41.resize(r.w8.size());
    r.w5.resize(r.w8.size());
    uint32_t seed5 = seed ^ 0x5A5A5A5Au;   // Q5_0 draws apart, so the other formats keep their values
    const uint16_t scales[] = {0x2C00, 0x3400, 0x2E66, 0x1C00, 0x3C00};   // 1/16, 1/4, ~0.1, ~0.004, 1
    for (int64_t i = 0; i < nw * nb; ++i) {
        const uint16_t d = unit ? kOne : scales[next(seed) % 5], m = unit ? kOne : scales[next(seed) % 5];
        r.d8.push_back(half(d));
        r.d4.push_back(half(d));
        r.d41.push_back(half(d));
        r.m41.push_back(half(m));
        uint8_t * p8 = &r.q8[(size_t)i * 34];
        uint8_t * p4 = &r.q4[(size_t)i * 18];
        uint8_t * p41 = &r.q41[(size_t)i * 20];
        memcpy(p8, &d, 2);
        memcpy(p4, &d, 2);
        memcpy(p41, &d, 2);
        memcpy(p41 + 2, &m, 2);
        for (int j = 0; j < 32; ++j) {
            // bias > 0: values crowd at the top (large positive mean), < 0 at the bottom
            int v = (int)(next(seed) % 256) - 128;
            if (bias > 0) v = 127 - (int)(next(seed) % 24);
            if (bias < 0) v = -128 + (int)(next(seed) % 24);
            p8[2 + j] = (uint8_t)(int8_t)v;
            r.w8[(size_t)(i * 32 + j)] = v;
        }
        for (int j = 0; j < 16; ++j) {
            int lo = (int)(next(seed) % 16), hi = (int)(next(seed) % 16);
            if (bias > 0) { lo = 15 - lo % 3; hi = 15 - hi % 3; }
            if (bias < 0) { lo %= 3; hi %= 3; }
            p4[2 + j] = (uint8_t)(lo | hi << 4);
            p41[4 + j] = (uint8_t)(lo | hi << 4);
            r.w4[(size_t)(i * 32 + j)] = lo - 8;
            r.w4[(size_t)(i * 32 + j + 16)] = hi - 8;
            r.w41[(size_t)(i * 32 + j)] = lo;
            r.w41[(size_t)(i * 32 + j + 16)] = hi;
        }
        // Q5_0: scale, 32 fifth bits (bit j for value j), nibbles as Q4_0; value q - 16
        const uint16_t d5 = unit ? kOne : scales[next(seed5) % 5];
        r.d5.push_back(half(d5));
        uint8_t * p5 = &r.q5[(size_t)i * 22];
        memcpy(p5, &d5, 2);
        uint32_t qh = 0;
        for (int j = 0; j < 32; ++j) {
            int q = (int)(next(seed5) % 32);
            if (bias > 0) q = 31 - q % 3;
            if (bias < 0) q %= 3;
            qh |= (uint32_t)(q >> 4) << j;
            p5[6 + j % 16] = (uint8_t)(p5[6 + j % 16] | (q & 0xF) << (j < 16 ? 0 : 4));
            r.w5[(size_t)(i * 32 + j)] = q - 16;
        }
        memcpy(p5 + 2, &qh, 4);
    }
    return r;
}

// Exact integer sum of one block of weight row w against activation block b.
int64_t block_sum(const std::vector<int> & w, int64_t nb, int row, int64_t b, const int8_t * y) {
    int64_t s = 0;
    for (int j = 0; j < 32; ++j) s += (int64_t)w[(size_t)((row * nb + b) * 32 + j)] * y[j];
    return s;
}

// Reference of a Q8_0/Q4_0 product: exact block sums, scaled and added in double; mag = sum of |terms|.
double ref32(const std::vector<int> & w, const std::vector<float> & dx, int64_t nb, int row, const std::vector<ggml_kq8_0_t> & y,
             double * mag, const std::vector<float> * mx = nullptr) {
    double s = 0, m = 0;
    for (int64_t b = 0; b < nb; ++b) {
        const double dy = half(y[b].d);
        double t = (double)block_sum(w, nb, row, b, y[b].qs) * dx[(size_t)(row * nb + b)] * dy;
        if (mx) {
            int64_t ys = 0;
            for (int j = 0; j < 32; ++j) ys += y[b].qs[j];
            t = (double)block_sum(w, nb, row, b, y[b].qs) * dx[(size_t)(row * nb + b)] * dy + (*mx)[(size_t)(row * nb + b)] * dy * (double)ys;
        }
        s += t;
        m += std::fabs(t);
    }
    *mag = m;
    return s;
}

// K-quant weights: one row of nb blocks built from chosen integer values, scales and mins.
struct RowK {
    std::vector<uint8_t> raw;
    std::vector<int> q;          // per value: the integer weight before the scales (Q6_K: q - 32)
    std::vector<int> sc, mn;     // per sub-block (Q4_K/Q5_K: 8 of 32 values; Q6_K: 16 of 16)
    std::vector<float> d, dmin;  // per block
};

void pack_k_scales(const int * sc, const int * mn, uint8_t * out) {
    for (int s = 0; s < 4; ++s) {
        out[s] = (uint8_t)(sc[s] | (sc[s + 4] >> 4) << 6);
        out[s + 4] = (uint8_t)(mn[s] | (mn[s + 4] >> 4) << 6);
        out[s + 8] = (uint8_t)((sc[s + 4] & 0xF) | (mn[s + 4] & 0xF) << 4);
    }
}

RowK weightsK(ggml_type t, int64_t nb, uint32_t seed, bool unit, bool extreme) {
    RowK r;
    const size_t bs = t == GGML_TYPE_Q4_K ? 144 : t == GGML_TYPE_Q5_K ? 176 : 210;
    r.raw.assign((size_t)nb * bs, 0);
    const int qmax = t == GGML_TYPE_Q4_K ? 15 : t == GGML_TYPE_Q5_K ? 31 : 63;
    for (int64_t b = 0; b < nb; ++b) {
        uint8_t * blk = &r.raw[(size_t)b * bs];
        const uint16_t d = unit ? kOne : (uint16_t)(0x1C00 + next(seed) % 0x800), dm = unit ? (extreme ? 0 : kOne) : (uint16_t)(0x1C00 + next(seed) % 0x800);
        r.d.push_back(half(d));
        r.dmin.push_back(t == GGML_TYPE_Q6_K ? 0.0f : half(dm));
        int q[256];
        for (int e = 0; e < 256; ++e) q[e] = extreme ? qmax : (int)(next(seed) % (uint32_t)(qmax + 1));
        if (t == GGML_TYPE_Q6_K) {
            int8_t sc[16];
            for (int s = 0; s < 16; ++s) {
                sc[s] = extreme ? (int8_t)16 : (int8_t)((int)(next(seed) % 256) - 128);
                r.sc.push_back(sc[s]);
            }
            for (int e = 0; e < 256; ++e) {
                const int h = e / 128, rr = e % 128, g = rr / 32, l = rr % 32;
                uint8_t & lb = blk[64 * h + l + 32 * (g & 1)];
                lb = (uint8_t)(lb | (g < 2 ? (q[e] & 0xF) : (q[e] & 0xF) << 4));
                blk[128 + 32 * h + l] = (uint8_t)(blk[128 + 32 * h + l] | (q[e] >> 4) << (2 * g));
                r.q.push_back(q[e] - 32);
            }
            memcpy(blk + 192, sc, 16);
            memcpy(blk + 208, &d, 2);
            continue;
        }
        int sc[8], mn[8];
        for (int s = 0; s < 8; ++s) {
            sc[s] = extreme ? (t == GGML_TYPE_Q4_K ? 30 : 16) : (int)(next(seed) % 64);
            mn[s] = extreme ? 0 : (int)(next(seed) % 64);
            r.sc.push_back(sc[s]);
            r.mn.push_back(mn[s]);
        }
        memcpy(blk, &d, 2);
        memcpy(blk + 2, &dm, 2);
        pack_k_scales(sc, mn, blk + 4);
        uint8_t * qs = t == GGML_TYPE_Q4_K ? blk + 16 : blk + 48;
        for (int c = 0; c < 4; ++c)
            for (int l = 0; l < 32; ++l) {
                const int lo = q[64 * c + l], hi = q[64 * c + 32 + l];
                qs[32 * c + l] = (uint8_t)((lo & 0xF) | (hi & 0xF) << 4);
                if (t == GGML_TYPE_Q5_K) blk[16 + l] = (uint8_t)(blk[16 + l] | (lo >> 4) << (2 * c) | (hi >> 4) << (2 * c + 1));
            }
        for (int e = 0; e < 256; ++e) r.q.push_back(q[e]);
    }
    return r;
}

// Reference of a K-quant product: per block d * dy * sum(sc * q * y) - dmin * dy * sum(mn * y).
double refK(ggml_type t, const RowK & w, int64_t nb, const std::vector<ggml_kq8_K_t> & y, double * mag) {
    double s = 0, m = 0;
    const int ns = t == GGML_TYPE_Q6_K ? 16 : 8, len = 256 / ns;
    for (int64_t b = 0; b < nb; ++b) {
        int64_t is = 0, ms = 0, ia = 0;
        for (int e = 0; e < 256; ++e) {
            const int sub = e / len;
            const int64_t sq = (int64_t)w.sc[(size_t)(b * ns + sub)] * w.q[(size_t)(b * 256 + e)];
            is += sq * y[b].qs[e];
            // magnitudes of the stored values (Q6_K: q, not q - 32), which partial lane sums may hold
            ia += std::abs((int64_t)w.sc[(size_t)(b * ns + sub)] * (w.q[(size_t)(b * 256 + e)] + (t == GGML_TYPE_Q6_K ? 32 : 0)) * y[b].qs[e]);
            if (t != GGML_TYPE_Q6_K) ms += (int64_t)w.mn[(size_t)(b * ns + sub)] * y[b].qs[e];
        }
        const double a = (double)w.d[(size_t)b] * y[b].d * (double)is, c = (double)w.dmin[(size_t)b] * y[b].d * (double)ms;
        s += a - c;
        m += std::fabs((double)w.d[(size_t)b] * y[b].d * (double)ia) + std::fabs(c);
    }
    *mag = m;
    return s;
}

// Bound of the float error of a chain of `terms` rounded additions and products, relative to the sum of
// |terms| (the integer sums are exact).
double chain_tol(int64_t terms) { return (double)(terms + 4) * 0x1p-24; }

using RowsKFn = void (*)(int64_t, const void *, const ggml_kq8_K_t * const *, int, float *);
using PackFn = void (*)(int64_t, const void *, size_t, int, const ggml_kq8_0_pack_t *, float *);

struct Pack {
    std::vector<int8_t> qs;
    std::vector<float> d;
    std::vector<int32_t> s;
    ggml_kq8_0_pack_t p;
    explicit Pack(int64_t nb) : qs((size_t)(nb * 8 * 32)), d((size_t)(nb * 8)), s((size_t)(nb * 8)) { p = {qs.data(), d.data(), s.data()}; }
    ggml_kq8_0_pack_t from(int64_t b) const { return {p.qs + b * 8 * 32, p.d + b * 8, p.s + b * 8}; }
};

}  // namespace

// Unit scales and integer sums below 2^24: every path gives the exact integer, for every row count,
// block count (pairs of blocks and a last odd one) and weight extreme.
TEST(Int8Products, RowProductsAreExactIntegers) {
    for (ggml_cpu_kernel_path path : available_paths()) {
        const struct ggml_cpu_kernels * k = ggml_cpu_kernels_for(path);
        SCOPED_TRACE(k->name);
        for (int64_t nb : {1, 2, 3, 27}) {
            for (int bias : {0, 1, -1}) {
                SCOPED_TRACE("nb " + std::to_string(nb) + " bias " + std::to_string(bias));
                const Rows32 w = weights32(1, nb, 5 + (uint32_t)nb, true, bias);
                std::vector<std::vector<ggml_kq8_0_t>> y;
                for (int r = 0; r < 4; ++r) y.push_back(r == 0 ? act_q8_0(nb, 1, 127, 127, kOne) : act_q8_0(nb, 10 + r, -127, 127, kOne));
                const ggml_kq8_0_t * ys[4] = {y[0].data(), y[1].data(), y[2].data(), y[3].data()};
                for (int nr = 1; nr <= 4; ++nr) {
                    float o8[4], o4[4], o5[4];
                    k->dot_q8_0_q8_0_rows(nb * 32, w.q8.data(), ys, nr, o8);
                    k->dot_q4_0_q8_0_rows(nb * 32, w.q4.data(), ys, nr, o4);
                    k->dot_q5_0_q8_0_rows(nb * 32, w.q5.data(), ys, nr, o5);
                    for (int r = 0; r < nr; ++r) {
                        int64_t e8 = 0, e4 = 0, e5 = 0;
                        for (int64_t b = 0; b < nb; ++b) {
                            e8 += block_sum(w.w8, nb, 0, b, y[r][b].qs);
                            e4 += block_sum(w.w4, nb, 0, b, y[r][b].qs);
                            e5 += block_sum(w.w5, nb, 0, b, y[r][b].qs);
                        }
                        EXPECT_EQ(o8[r], (float)e8) << "nr " << nr << " row " << r;
                        EXPECT_EQ(o4[r], (float)e4) << "nr " << nr << " row " << r;
                        EXPECT_EQ(o5[r], (float)e5) << "Q5_0 nr " << nr << " row " << r;
                    }
                }
                EXPECT_EQ(k->dot_q8_0_q8_0(nb * 32, w.q8.data(), ys[1]), [&] {
                    int64_t e = 0;
                    for (int64_t b = 0; b < nb; ++b) e += block_sum(w.w8, nb, 0, b, y[1][b].qs);
                    return (float)e;
                }());
            }
        }
        // K-quants: all values at the top with the largest scales that keep the sum below 2^24, then
        // random values, scales and mins (unit d and dmin)
        for (ggml_type t : {GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K}) {
            const RowsKFn fn = t == GGML_TYPE_Q4_K ? k->dot_q4_K_q8_K_rows : t == GGML_TYPE_Q5_K ? k->dot_q5_K_q8_K_rows : k->dot_q6_K_q8_K_rows;
            for (bool extreme : {true, false}) {
                const int64_t nb = extreme ? 1 : 3;
                SCOPED_TRACE(std::string(ggml_type_name(t)) + (extreme ? " extreme" : " random"));
                const RowK w = weightsK(t, nb, 77, true, extreme);
                std::vector<std::vector<ggml_kq8_K_t>> y;
                for (int r = 0; r < 4; ++r) y.push_back(extreme && r == 0 ? act_q8_K(nb, 1, 127, 127, 1.0f) : act_q8_K(nb, 20 + r, -127, 127, 1.0f));
                if (extreme && t == GGML_TYPE_Q6_K) y[0] = act_q8_K(nb, 1, -127, -127, 1.0f);   // (q - 32) = 31 > 0: keep the sum in range
                const ggml_kq8_K_t * ys[4] = {y[0].data(), y[1].data(), y[2].data(), y[3].data()};
                for (int nr = 1; nr <= 4; ++nr) {
                    float o[4];
                    fn(nb * 256, w.raw.data(), ys, nr, o);
                    for (int r = 0; r < nr; ++r) {
                        double mag;
                        EXPECT_EQ(o[r], (float)refK(t, w, nb, y[r], &mag)) << "nr " << nr << " row " << r;
                    }
                }
            }
        }
    }
}

// Scaled products against the block-by-block reference, and the packed products' contract: the same bits
// for a product cut into block ranges, for one or two weight rows, and for any number of packed rows.
TEST(Int8Products, ScaledProductsAndThePackContract) {
    for (ggml_cpu_kernel_path path : available_paths()) {
        const struct ggml_cpu_kernels * k = ggml_cpu_kernels_for(path);
        SCOPED_TRACE(k->name);
        for (int64_t nb : {1, 2, 3, 8, 15, 17, 24, 64, 65, 130}) {
            for (int bias : {0, 1, -1}) {
                SCOPED_TRACE("nb " + std::to_string(nb) + " bias " + std::to_string(bias));
                const Rows32 w = weights32(2, nb, 31 + (uint32_t)nb, false, bias);
                std::vector<std::vector<ggml_kq8_0_t>> y;
                for (int r = 0; r < 8; ++r) {
                    const uint16_t d = (uint16_t)(0x2000 + 0x80 * r);
                    y.push_back(bias == 0 ? act_q8_0(nb, 40 + r, -127, 127, d) : act_q8_0(nb, 40 + r, bias > 0 ? 90 : -127, bias > 0 ? 127 : -90, d));
                }
                const ggml_kq8_0_t * ys[8];
                for (int r = 0; r < 8; ++r) ys[r] = y[r].data();
                // row products, up to 4 rows
                for (int nr = 1; nr <= 4; ++nr) {
                    float o8[4], o4[4], o5[4];
                    k->dot_q8_0_q8_0_rows(nb * 32, w.q8.data(), ys, nr, o8);
                    k->dot_q4_0_q8_0_rows(nb * 32, w.q4.data(), ys, nr, o4);
                    k->dot_q5_0_q8_0_rows(nb * 32, w.q5.data(), ys, nr, o5);
                    for (int r = 0; r < nr; ++r) {
                        double m8, m4, m5;
                        const double e8 = ref32(w.w8, w.d8, nb, 0, y[r], &m8), e4 = ref32(w.w4, w.d4, nb, 0, y[r], &m4);
                        const double e5 = ref32(w.w5, w.d5, nb, 0, y[r], &m5);
                        EXPECT_NEAR(o8[r], e8, chain_tol(nb) * m8 + 1e-30) << "nr " << nr << " row " << r;
                        EXPECT_NEAR(o4[r], e4, chain_tol(nb) * m4 + 1e-30) << "nr " << nr << " row " << r;
                        EXPECT_NEAR(o5[r], e5, chain_tol(nb) * m5 + 1e-30) << "Q5_0 nr " << nr << " row " << r;
                    }
                }
                // packed products: 8 rows, two weight rows, accumulated onto a start value
                Pack pk(nb);
                ggml_kernels_pack_q8_0(ys, 8, nb, &pk.p);
                const float start = 0.375f;
                struct PackCase {
                    PackFn fn;
                    const std::vector<uint8_t> * x;
                    size_t bs;
                    const std::vector<int> * wv;
                    const std::vector<float> * dx;
                    const std::vector<float> * mx;
                };
                const PackCase pcs[] = {{k->dot_q8_0_pack, &w.q8, 34, &w.w8, &w.d8, nullptr},
                                        {k->dot_q4_0_pack, &w.q4, 18, &w.w4, &w.d4, nullptr},
                                        {k->dot_q4_1_pack, &w.q41, 20, &w.w41, &w.d41, &w.m41}};
                for (const PackCase & pc : pcs) {
                    const size_t stride = (size_t)nb * pc.bs;
                    float whole[16];
                    std::fill(whole, whole + 16, start);
                    pc.fn(nb * 32, pc.x->data(), stride, 2, &pk.p, whole);
                    for (int wr = 0; wr < 2; ++wr)
                        for (int r = 0; r < 8; ++r) {
                            double mag;
                            const double e = start + ref32(*pc.wv, *pc.dx, nb, wr, y[r], &mag, pc.mx);
                            EXPECT_NEAR(whole[wr * 8 + r], e, chain_tol(2 * nb) * (mag + start) + 1e-30) << "weight row " << wr << " row " << r;
                        }
                    // cut into ranges at every block edge that the product's ranges can take
                    for (int64_t cut : {(int64_t)1, nb / 2, nb - 1}) {
                        if (cut <= 0 || cut >= nb) continue;
                        float parts[16];
                        std::fill(parts, parts + 16, start);
                        pc.fn(cut * 32, pc.x->data(), stride, 2, &pk.p, parts);
                        const ggml_kq8_0_pack_t rest = pk.from(cut);
                        pc.fn((nb - cut) * 32, pc.x->data() + (size_t)cut * pc.bs, stride, 2, &rest, parts);
                        EXPECT_EQ(0, memcmp(whole, parts, sizeof(whole))) << "cut at block " << cut;
                    }
                    // one weight row: the same bits as the first of two, the second output untouched
                    for (int wr = 0; wr < 2; ++wr) {
                        float one[16];
                        std::fill(one, one + 16, -7.0f);
                        std::fill(one, one + 8, start);
                        pc.fn(nb * 32, pc.x->data() + (size_t)wr * stride, stride, 1, &pk.p, one);
                        EXPECT_EQ(0, memcmp(one, whole + wr * 8, 8 * sizeof(float))) << "weight row " << wr;
                        for (int i = 8; i < 16; ++i) EXPECT_EQ(one[i], -7.0f);
                    }
                    // fewer packed rows: the same bits for those rows, the empty ones keep their start
                    for (int nr = 1; nr < 8; ++nr) {
                        Pack pn(nb);
                        ggml_kernels_pack_q8_0(ys, nr, nb, &pn.p);
                        float o[16];
                        std::fill(o, o + 16, start);
                        pc.fn(nb * 32, pc.x->data(), stride, 2, &pn.p, o);
                        for (int wr = 0; wr < 2; ++wr)
                            for (int r = 0; r < 8; ++r) {
                                if (r < nr) EXPECT_EQ(o[wr * 8 + r], whole[wr * 8 + r]) << "nr " << nr << " row " << r;
                                else EXPECT_EQ(o[wr * 8 + r], start) << "nr " << nr << " row " << r;
                            }
                    }
                }
                // one Q4_0 row against one row packed alone
                for (int r = 0; r < 8; r += 3) {
                    Pack p1(nb);
                    ggml_kernels_pack_q8_0_row(ys[r], nb, &p1.p);
                    for (int wr = 0; wr < 2; ++wr) {
                        double mag;
                        const double e = ref32(w.w4, w.d4, nb, wr, y[r], &mag);
                        EXPECT_NEAR(k->dot_q4_0_pack1(nb * 32, w.q4.data() + (size_t)(wr * nb * 18), &p1.p), e, chain_tol(nb) * mag + 1e-30)
                            << "single row " << r << " weight row " << wr;
                    }
                }
                // Q8_0, Q5_0, Q4_1 against up to 4 rows packed alone (where the table has the form): near the reference,
                // each row's bits whatever the rows with it
                {
                    std::vector<Pack> singles;
                    singles.reserve(4);
                    const ggml_kq8_0_pack_t * pp[4];
                    for (int r = 0; r < 4; ++r) {
                        singles.emplace_back(nb);
                        ggml_kernels_pack_q8_0_row(ys[r], nb, &singles[(size_t)r].p);
                        pp[r] = &singles[(size_t)r].p;
                    }
                    using RowsPackFn = void (*)(int64_t, const void *, const ggml_kq8_0_pack_t * const *, int, float *);
                    struct AloneCase {
                        const char * name;
                        RowsPackFn fn;
                        const std::vector<uint8_t> * x;
                        const std::vector<int> * wv;
                        const std::vector<float> * dx;
                        const std::vector<float> * mx;
                    };
                    const AloneCase acs[] = {{"Q8_0", k->dot_q8_0_pack1_rows, &w.q8, &w.w8, &w.d8, nullptr},
                                             {"Q5_0", k->dot_q5_0_pack1_rows, &w.q5, &w.w5, &w.d5, nullptr},
                                             {"Q4_1", k->dot_q4_1_pack1_rows, &w.q41, &w.w41, &w.d41, &w.m41}};
                    for (const AloneCase & ac : acs) {
                        if (!ac.fn) continue;
                        float all[4];
                        ac.fn(nb * 32, ac.x->data(), pp, 4, all);
                        for (int r = 0; r < 4; ++r) {
                            double mag;
                            const double e = ref32(*ac.wv, *ac.dx, nb, 0, y[r], &mag, ac.mx);
                            EXPECT_NEAR(all[r], e, chain_tol(2 * nb) * mag + 1e-30) << ac.name << " packed alone, row " << r;
                        }
                        for (int nr = 1; nr < 4; ++nr) {
                            float o[4];
                            ac.fn(nb * 32, ac.x->data(), pp, nr, o);
                            for (int r = 0; r < nr; ++r) EXPECT_EQ(0, memcmp(&o[r], &all[r], sizeof(float))) << ac.name << " rows " << nr << " row " << r;
                        }
                    }
                }
                // up to 4 rows packed alone against one weight row: each row the bits of the single-row product
                if (k->dot_q4_0_pack1_rows) {
                    std::vector<Pack> singles;
                    singles.reserve(4);
                    for (int r = 0; r < 4; ++r) singles.emplace_back(nb);
                    const ggml_kq8_0_pack_t * pp[4];
                    for (int r = 0; r < 4; ++r) {
                        ggml_kernels_pack_q8_0_row(ys[r], nb, &singles[(size_t)r].p);
                        pp[r] = &singles[(size_t)r].p;
                    }
                    for (int nr = 1; nr <= 4; ++nr) {
                        float o[4];
                        k->dot_q4_0_pack1_rows(nb * 32, w.q4.data(), pp, nr, o);
                        for (int r = 0; r < nr; ++r) {
                            const float one = k->dot_q4_0_pack1(nb * 32, w.q4.data(), pp[r]);
                            EXPECT_EQ(0, memcmp(&o[r], &one, sizeof(float))) << "rows " << nr << " row " << r;
                        }
                    }
                }
            }
        }
        // K-quants with scales
        for (ggml_type t : {GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K}) {
            const RowsKFn fn = t == GGML_TYPE_Q4_K ? k->dot_q4_K_q8_K_rows : t == GGML_TYPE_Q5_K ? k->dot_q5_K_q8_K_rows : k->dot_q6_K_q8_K_rows;
            for (int64_t nb : {1, 2, 3, 10}) {
                SCOPED_TRACE(std::string(ggml_type_name(t)) + " nb " + std::to_string(nb));
                const RowK w = weightsK(t, nb, 123 + (uint32_t)nb, false, false);
                std::vector<std::vector<ggml_kq8_K_t>> y;
                for (int r = 0; r < 4; ++r) y.push_back(act_q8_K(nb, 60 + r, r % 2 ? 80 : -127, 127, 0.01f * (float)(r + 1)));
                const ggml_kq8_K_t * ys[4] = {y[0].data(), y[1].data(), y[2].data(), y[3].data()};
                for (int nr = 1; nr <= 4; ++nr) {
                    float o[4];
                    fn(nb * 256, w.raw.data(), ys, nr, o);
                    for (int r = 0; r < nr; ++r) {
                        double mag;
                        const double e = refK(t, w, nb, y[r], &mag);
                        EXPECT_NEAR(o[r], e, chain_tol(2 * nb) * mag + 1e-30) << "nr " << nr << " row " << r;
                    }
                }
            }
        }
    }
}

// Formats whose dots take their values and scales straight from the raw blocks (Q5_1, IQ4_NL, Q2_0, Q1_0,
// NVFP4 against Q8_0 activations, where the table has it also against rows packed alone; Q2_K, Q3_K, IQ4_XS
// against Q8_K), against the dequantised weights times the activations: raw blocks of random bytes with the
// F16 scale fields set (NVFP4: its UE4M3 scale bytes, among them the subnormal, zero (0x7F) and top-bit
// codes), on every path. With unit scales (and unit activation
// scales) every output is the exact integer; with other scales it is within the float chains' bound of the
// double reference. The all-ones and all-zeros blocks hold the formats' extreme values and scales (Q3_K: -4
// times -32; IQ4_XS: -127 times -32), with activations at the range that keeps those integer sums below 2^24.
TEST(Int8Products, RawBlockFormatsMatchTheirDequantisedWeights) {
    struct Format {
        ggml_type type;
        size_t bytes;            // per block
        int values;              // per block
        std::vector<int> f16;    // offsets of the F16 scale fields
        int ymax;                // largest |activation| in the exact cases
        int ue4m3 = 0;           // UE4M3 scale bytes at the block's start
    };
    const Format formats[] = {
        {GGML_TYPE_Q5_1, 24, 32, {0, 2}, 127},
        {GGML_TYPE_IQ4_NL, 18, 32, {0}, 127},
        {GGML_TYPE_Q2_0, 18, 64, {0}, 127},
        {GGML_TYPE_Q1_0, 18, 128, {0}, 127},
        {GGML_TYPE_NVFP4, 36, 64, {}, 127, 4},
        {GGML_TYPE_Q2_K, 84, 256, {80, 82}, 127},
        {GGML_TYPE_Q3_K, 110, 256, {108}, 127},
        {GGML_TYPE_IQ4_XS, 136, 256, {0}, 15},
    };
    const uint16_t scales[] = {0x2C00, 0x3400, 0x2E66, 0x1C00, 0x3C00};
    // UE4M3: 2 (half of it is one), 0.5, 1.125, 3 * 2^-9 (subnormal), 0x7F (zero), 0xFF (480: the top bit is not read)
    const uint8_t ue4m3[] = {0x40, 0x30, 0x39, 0x03, 0x7F, 0xFF};
    enum Fill { RANDOM, ONES, ZEROS };
    for (const Format & f : formats) {
        const bool k8 = f.values == 256;
        for (ggml_cpu_kernel_path path : available_paths()) {
            const struct ggml_cpu_kernels * k = ggml_cpu_kernels_for(path);
            using Rows0Fn = void (*)(int64_t, const void *, const ggml_kq8_0_t * const *, int, float *);
            const Rows0Fn fn0 = f.type == GGML_TYPE_Q5_1 ? k->dot_q5_1_q8_0_rows : f.type == GGML_TYPE_IQ4_NL ? k->dot_iq4_nl_q8_0_rows
                                : f.type == GGML_TYPE_Q2_0 ? k->dot_q2_0_q8_0_rows : f.type == GGML_TYPE_Q1_0 ? k->dot_q1_0_q8_0_rows
                                : f.type == GGML_TYPE_NVFP4 ? k->dot_nvfp4_q8_0_rows : nullptr;
            const RowsKFn fnk = f.type == GGML_TYPE_Q2_K ? k->dot_q2_K_q8_K_rows : f.type == GGML_TYPE_Q3_K ? k->dot_q3_K_q8_K_rows
                                : f.type == GGML_TYPE_IQ4_XS ? k->dot_iq4_xs_q8_K_rows : nullptr;
            ASSERT_TRUE(k8 ? fnk != nullptr : fn0 != nullptr) << k->name;
            for (bool unit : {true, false}) {
                for (Fill fill : {RANDOM, ONES, ZEROS}) {
                    if (!unit && fill != RANDOM) continue;
                    for (int64_t nb : unit ? std::vector<int64_t>{1, 3, 24} : std::vector<int64_t>{1, 2, 3, 10, 17, 24}) {
                        // unit scales: integer sums below 2^24 (24 blocks of 32 values only)
                        if (unit && nb > 1 && (fill != RANDOM || f.type == GGML_TYPE_IQ4_XS)) continue;
                        if (unit && nb > 3 && f.values != 32) continue;
                        SCOPED_TRACE(std::string(k->name) + " " + ggml_type_name(f.type) + (unit ? " unit" : " scaled") + " fill " +
                                     std::to_string(fill) + " nb " + std::to_string(nb));
                        const int64_t n = nb * f.values;
                        uint32_t seed = 900 + (uint32_t)nb * 7 + (uint32_t)f.type;
                        std::vector<uint8_t> raw((size_t)nb * f.bytes);
                        for (uint8_t & b : raw) b = fill == ONES ? 0xFF : fill == ZEROS ? 0x00 : (uint8_t)next(seed);
                        for (int64_t b = 0; b < nb; ++b) {
                            for (int off : f.f16) {
                                const uint16_t h = unit ? kOne : scales[next(seed) % 5];
                                memcpy(&raw[(size_t)b * f.bytes + (size_t)off], &h, 2);
                            }
                            for (int i = 0; i < f.ue4m3; ++i) raw[(size_t)b * f.bytes + (size_t)i] = unit ? ue4m3[0] : ue4m3[next(seed) % 6];
                        }
                        std::vector<float> w((size_t)n);
                        ggml_get_type_traits(f.type)->to_float(raw.data(), w.data(), n);
                        double wmax = 0;
                        for (float v : w) wmax = std::max(wmax, (double)std::fabs(v));
                        // 4 activation rows: at the top, at the bottom, random, random with a positive mean
                        const int ym = unit ? f.ymax : 127;
                        const int lo[4] = {ym, -ym, -ym, ym / 2}, hi[4] = {ym, -ym, ym, ym};
                        std::vector<std::vector<ggml_kq8_0_t>> y0;
                        std::vector<std::vector<ggml_kq8_K_t>> yk;
                        std::vector<std::vector<double>> yv(4);
                        for (int r = 0; r < 4; ++r) {
                            const uint16_t d0 = unit ? kOne : (uint16_t)(0x2000 + 0x80 * r);
                            const float dk = unit ? 1.0f : 0.01f * (float)(r + 1);
                            if (k8) {
                                yk.push_back(act_q8_K(nb, 70 + (uint32_t)r, lo[r], hi[r], dk));
                                for (const auto & b : yk.back())
                                    for (int8_t q : b.qs) yv[r].push_back((double)b.d * q);
                            } else {
                                y0.push_back(act_q8_0(n / 32, 70 + (uint32_t)r, lo[r], hi[r], d0));
                                for (const auto & b : y0.back())
                                    for (int8_t q : b.qs) yv[r].push_back((double)half(b.d) * q);
                            }
                        }
                        const ggml_kq8_0_t * p0[4] = {};
                        const ggml_kq8_K_t * pk[4] = {};
                        for (int r = 0; r < 4; ++r) {
                            if (k8) pk[r] = yk[(size_t)r].data();
                            else p0[r] = y0[(size_t)r].data();
                        }
                        // each row near (or with unit scales equal to) the reference, its bits whatever the rows with it
                        auto check = [&](const char * form, const std::function<void(int, float *)> & dot) {
                            float first[4];
                            dot(4, first);
                            for (int r = 0; r < 4; ++r) {
                                double e = 0, ysum = 0;
                                for (int64_t i = 0; i < n; ++i) {
                                    e += (double)w[(size_t)i] * yv[(size_t)r][(size_t)i];
                                    ysum += std::fabs(yv[(size_t)r][(size_t)i]);
                                }
                                if (unit) {
                                    EXPECT_EQ(first[r], (float)e) << form << " row " << r;
                                } else {
                                    // the scale and minimum terms of a value are each within twice the largest value
                                    EXPECT_NEAR(first[r], e, chain_tol(16 * nb) * 2 * wmax * ysum + 1e-30) << form << " row " << r;
                                }
                            }
                            for (int nr = 1; nr < 4; ++nr) {
                                float o[4];
                                dot(nr, o);
                                for (int r = 0; r < nr; ++r) EXPECT_EQ(0, memcmp(&o[r], &first[r], sizeof(float))) << form << " rows " << nr << " row " << r;
                            }
                        };
                        check("rows", [&](int nr, float * o) {
                            if (k8) fnk(n, raw.data(), pk, nr, o);
                            else fn0(n, raw.data(), p0, nr, o);
                        });
                        using AloneFn = void (*)(int64_t, const void *, const ggml_kq8_0_pack_t * const *, int, float *);
                        const AloneFn alone_fn = f.type == GGML_TYPE_Q5_1 ? k->dot_q5_1_pack1_rows
                                                 : f.type == GGML_TYPE_IQ4_NL ? k->dot_iq4_nl_pack1_rows
                                                 : f.type == GGML_TYPE_Q2_0 ? k->dot_q2_0_pack1_rows
                                                 : f.type == GGML_TYPE_Q1_0 ? k->dot_q1_0_pack1_rows : nullptr;
                        if (alone_fn) {
                            std::vector<Pack> alone;
                            alone.reserve(4);
                            const ggml_kq8_0_pack_t * pp[4];
                            for (int r = 0; r < 4; ++r) {
                                alone.emplace_back(n / 32);
                                ggml_kernels_pack_q8_0_row(p0[r], n / 32, &alone[(size_t)r].p);
                                pp[r] = &alone[(size_t)r].p;
                            }
                            check("packed alone", [&](int nr, float * o) { alone_fn(n, raw.data(), pp, nr, o); });
                        }
                    }
                }
            }
        }
    }
}

// Through MUL_MAT: activation counts around the groups of 8 and the single-row threshold (4), weight rows
// across the 64-row range passes with an odd remainder, K of 1 and 3 blocks and across the block ranges
// (65 blocks), weights and activations with large means; on every path the same bits with 1, 3, 4 and 8
// threads, near the reference.
TEST(Int8Products, SmallBatchProductsAreIdenticalAcrossThreads) {
    PathGuard guard;
    ggml_cpu_mul_mat_set_blas(false);
    struct Case {
        ggml_type type;
        std::vector<int64_t> ks;
    };
    const Case cases[] = {
        {GGML_TYPE_Q8_0, {32, 96, 2080}}, {GGML_TYPE_Q4_0, {32, 96, 2080}}, {GGML_TYPE_Q4_1, {64, 2080}},
        {GGML_TYPE_Q5_0, {32, 96, 2080}},       {GGML_TYPE_Q5_1, {32, 96, 2080}},       {GGML_TYPE_IQ4_NL, {32, 2080}},
        {GGML_TYPE_Q4_K, {256, 768}},           {GGML_TYPE_Q5_K, {512}},                {GGML_TYPE_Q6_K, {512}},
        {GGML_TYPE_Q2_K, {256, 768}},           {GGML_TYPE_Q3_K, {512}},                {GGML_TYPE_IQ4_XS, {512}},
        {GGML_TYPE_Q2_0, {64, 640}},            {GGML_TYPE_Q1_0, {128, 640}},           {GGML_TYPE_NVFP4, {64, 640}},
    };
    const int64_t M = 67;
    for (const Case & c : cases) {
        for (int64_t K : c.ks) {
            Context ctx = make_context(16u << 20);
            std::vector<float> wv = lcg(300 + (uint32_t)K, (size_t)(K * M));
            for (size_t i = 0; i < wv.size(); ++i) wv[i] = wv[i] * 0.5f + (i / (size_t)K % 3 == 0 ? 2.0f : i / (size_t)K % 3 == 1 ? -1.5f : 0.0f);
            const int64_t ne_a[4] = {K, M, 1, 1};
            ggml_tensor * a;
            if (c.type == GGML_TYPE_NVFP4) {
                // no quantiser: random code bytes, scale bytes of one binade around one
                a = ggml_new_tensor(ctx.get(), c.type, 4, ne_a);
                uint32_t seed = 500 + (uint32_t)K;
                uint8_t * raw = (uint8_t *)a->data;
                for (size_t i = 0; i < ggml_nbytes(a); ++i) raw[i] = (uint8_t)(i % 36 < 4 ? 0x38 + next(seed) % 8 : next(seed));
            } else {
                a = tensor_from(ctx.get(), c.type, ne_a, wv);
            }
            // N = 4: one group of single rows; 5: a packed group of 5; 12, 13, 20: 8 packed and a last group
            // of 4 (single rows) or 5 (packed); 31: four packed groups
            for (int64_t N : {1, 4, 5, 8, 12, 13, 20, 31}) {
                if (K > 256 && N != 1 && N != 5 && N != 12 && N != 31) continue;
                std::vector<float> bv = lcg(400 + (uint32_t)N, (size_t)(K * N));
                for (float & v : bv) v += 1.25f;
                const int64_t ne_b[4] = {K, N, 1, 1};
                ggml_tensor * b = tensor_from(ctx.get(), GGML_TYPE_F32, ne_b, bv);
                ggml_tensor * y = ggml_mul_mat(ctx.get(), a, b);
                ggml_cgraph * g = ggml_new_graph(ctx.get());
                ggml_build_forward_expand(g, y);
                std::vector<double> ref((size_t)(M * N)), mag((size_t)(M * N));
                const std::vector<float> av = values_of(a);
                for (int64_t n = 0; n < N; ++n)
                    for (int64_t m = 0; m < M; ++m) {
                        double s = 0, q = 0;
                        for (int64_t i = 0; i < K; ++i) {
                            const double p = (double)av[(size_t)(m * K + i)] * bv[(size_t)(n * K + i)];
                            s += p;
                            q += std::fabs(p);
                        }
                        ref[(size_t)(n * M + m)] = s;
                        mag[(size_t)(n * M + m)] = q;
                    }
                for (ggml_cpu_kernel_path path : available_paths()) {
                    ASSERT_TRUE(ggml_cpu_kernel_path_set(path));
                    SCOPED_TRACE(std::string(ggml_type_name(c.type)) + " K=" + std::to_string(K) + " N=" + std::to_string(N) + " " +
                                 ggml_cpu_kernels()->name);
                    const std::vector<float> r1 = run(g, y, 1);
                    for (int nt : {3, 4, 8}) EXPECT_EQ(r1, run(g, y, nt)) << nt << " threads";
                    double worst = 0;
                    for (size_t i = 0; i < ref.size(); ++i) worst = std::max(worst, std::fabs(r1[i] - ref[i]) / (1e-2 * mag[i] + 1e-6));
                    EXPECT_LE(worst, 1.0);
                }
            }
        }
    }
}
