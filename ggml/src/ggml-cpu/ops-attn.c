// FLASH_ATTN_EXT: softmax(scale * q k^T + slope * mask) v, computed per (batch, head, query tile)
// with an online softmax over key tiles, so memory stays O(tile) whatever the sequence lengths.
//
// q [D, Lq, H, B], k [D, Lk, Hkv, B], v [Dv, Lk, Hkv, B], mask F16 [Lk, >= Lq, Hm, Bm] (optional),
// sinks F32 [H] (optional); result F32 [Dv, H, Lq, B].
//
// BF16 K (or V) where the kernel table has a BF16 product: the scaled queries (or the softmax
// weights) rounded to BF16 once per tile and multiplied by the keys read as they are (the values
// transposed per tile) with that product, F32 sums, as the BF16 matrix products do.

#include "ops.h"
#include "ops-common.h"

#define FA_TQ 128  // queries per tile
#define FA_TK 64   // keys per tile

struct fa_scratch {
    float * q;   // [TQ][D]
    float * kt;  // [D][TK] keys transposed
    float * vv;  // [TK][Dv]
    float * s;   // [TQ][TK]
    float * o;   // [TQ][Dv]
    float * m;   // [TQ]
    float * l;   // [TQ]
    float * v;   // [max(D, Dv)] staging of one row
    // BF16 routes
    uint16_t * qb;  // [TQ][D] scaled queries
    uint16_t * pb;  // [TQ][TK] softmax weights
    uint16_t * vt;  // [Dv][TK] values transposed
    float * pv;     // [TQ][Dv] one tile's P V
};

static size_t fa_floats(int64_t D, int64_t Dv) {
    const size_t bf16 = (size_t)(FA_TQ * D + FA_TQ * FA_TK + Dv * FA_TK) / 2 + 3 * 16;
    return (size_t)(FA_TQ * D + FA_TK * D + FA_TK * Dv + FA_TQ * FA_TK + FA_TQ * Dv + 2 * FA_TQ + D + Dv) + 64 +
           bf16 + (size_t)(FA_TQ * Dv);
}

static bool fa_bf16(const struct ggml_cpu_kernels * kr, const struct ggml_tensor * t) {
    return t->type == GGML_TYPE_BF16 && kr->gemm_bf16 && kr->f32_to_bf16;
}

size_t ggml_cpu_flash_attn_work_size(const struct ggml_tensor * dst, int nth) {
    const int64_t D = dst->src[0]->ne[0], Dv = dst->src[2]->ne[0];
    return (size_t)nth * ops_align(fa_floats(D, Dv) * sizeof(float)) + 64;
}

static bool fa_type_ok(enum ggml_type t, int64_t D) {
    if (t == GGML_TYPE_F32 || t == GGML_TYPE_F16 || t == GGML_TYPE_BF16) return true;
    const struct ggml_type_traits * tr = ggml_get_type_traits(t);
    return tr && tr->is_quantized && tr->to_float && tr->blck_size > 0 && D % tr->blck_size == 0;
}

bool ggml_cpu_flash_attn_supported(const struct ggml_tensor * op) {
    const struct ggml_tensor * q = op->src[0], * k = op->src[1], * v = op->src[2], * mask = op->src[3];
    if (q->type != GGML_TYPE_F32 && q->type != GGML_TYPE_F16) return false;
    if (!fa_type_ok(k->type, k->ne[0]) || !fa_type_ok(v->type, v->ne[0])) return false;
    if (mask && mask->type != GGML_TYPE_F16 && mask->type != GGML_TYPE_F32) return false;
    if (k->nb[0] != ggml_type_size(k->type) || v->nb[0] != ggml_type_size(v->type)) return false;
    return op->type == GGML_TYPE_F32;
}

static void fa_row_to_f32(const struct ggml_tensor * t, const char * row, float * out, int64_t n) {
    if (t->type == GGML_TYPE_F32 || t->type == GGML_TYPE_F16 || t->type == GGML_TYPE_BF16) {
        ops_row_to_f32(row, t->type, t->nb[0], out, n);
    } else {
        ggml_get_type_traits(t->type)->to_float(row, out, n);
    }
}

void ggml_compute_forward_flash_attn_ext(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const struct ggml_tensor * q = dst->src[0];
    const struct ggml_tensor * k = dst->src[1];
    const struct ggml_tensor * v = dst->src[2];
    const struct ggml_tensor * mask = dst->src[3];
    const struct ggml_tensor * sinks = dst->src[4];
    const int64_t D = q->ne[0], Lq = q->ne[1], H = q->ne[2], B = q->ne[3];
    const int64_t Lk = k->ne[1], Hkv = k->ne[2], Dv = v->ne[0];
    GGML_ASSERT(k->ne[0] == D && v->ne[1] == Lk && v->ne[2] == Hkv);
    GGML_ASSERT(Hkv > 0 && H % Hkv == 0 && k->ne[3] == B && v->ne[3] == B);
    GGML_ASSERT(dst->type == GGML_TYPE_F32 && dst->ne[0] == Dv && dst->ne[1] == H && dst->ne[2] == Lq && dst->ne[3] == B);
    GGML_ASSERT(dst->nb[0] == sizeof(float));
    if (mask) {
        GGML_ASSERT(mask->ne[0] == Lk && mask->ne[1] >= Lq);
        GGML_ASSERT(H % mask->ne[2] == 0 && B % mask->ne[3] == 0);
    }
    const float scale = ops_param_f(dst, 0);
    const float max_bias = ops_param_f(dst, 1);
    const float softcap = ops_param_f(dst, 2);
    const struct ggml_cpu_kernels * kr = ggml_cpu_kernels();

    char * wbase = (char *)(((uintptr_t)params->wdata + 63) & ~(uintptr_t)63);
    float * base = (float *)(wbase + (size_t)params->slot * ops_align(fa_floats(D, Dv) * sizeof(float)));
    struct fa_scratch w;
    w.q = base;
    w.kt = w.q + FA_TQ * D;
    w.vv = w.kt + FA_TK * D;
    w.s = w.vv + FA_TK * Dv;
    w.o = w.s + FA_TQ * FA_TK;
    w.m = w.o + FA_TQ * Dv;
    w.l = w.m + FA_TQ;
    w.v = w.l + FA_TQ;
    w.qb = (uint16_t *)(w.v + D + Dv);
    w.pb = w.qb + ((FA_TQ * D + 31) & ~(int64_t)31);
    w.vt = w.pb + FA_TQ * FA_TK;
    w.pv = (float *)(w.vt + ((Dv * FA_TK + 31) & ~(int64_t)31));
    const bool k16 = fa_bf16(kr, k), v16 = fa_bf16(kr, v);

    const int64_t qtiles = (Lq + FA_TQ - 1) / FA_TQ;
    int64_t u0, u1;
    ops_split(B * H * qtiles, params->ith, params->nth, &u0, &u1);
    for (int64_t u = u0; u < u1; ++u) {
        const int64_t qt = u % qtiles, h = (u / qtiles) % H, b = u / (qtiles * H);
        const int64_t hk = h / (H / Hkv);
        const int64_t q0 = qt * FA_TQ, nq = q0 + FA_TQ < Lq ? FA_TQ : Lq - q0;
        const float slope = ops_alibi_slope(max_bias, H, h);
        for (int64_t i = 0; i < nq; ++i) {
            const char * qr = (const char *)q->data + (q0 + i) * q->nb[1] + h * q->nb[2] + b * q->nb[3];
            ops_row_to_f32(qr, q->type, q->nb[0], w.q + i * D, D);
            kr->scale_f32(D, w.q + i * D, scale);
            if (k16) kr->f32_to_bf16(w.q + i * D, w.qb + i * D, D);
        }
        const float sink = sinks ? ((const float *)sinks->data)[h] : -INFINITY;
        for (int64_t i = 0; i < nq; ++i) {
            w.m[i] = sink;
            w.l[i] = sinks ? 1.0f : 0.0f;
        }
        memset(w.o, 0, (size_t)(nq * Dv) * sizeof(float));

        for (int64_t k0 = 0; k0 < Lk; k0 += FA_TK) {
            const int64_t nk = k0 + FA_TK < Lk ? FA_TK : Lk - k0;
            if (k16) {
                // S[i][j] = q_i . k_j, the key rows as they are
                const char * kt = (const char *)k->data + k0 * k->nb[1] + hk * k->nb[2] + b * k->nb[3];
                kr->gemm_bf16(nk, nq, D, (const uint16_t *)kt, (int64_t)(k->nb[1] / sizeof(uint16_t)), w.qb, D, w.s, FA_TK);
            } else {
                for (int64_t j = 0; j < nk; ++j) {
                    const char * kr_ = (const char *)k->data + (k0 + j) * k->nb[1] + hk * k->nb[2] + b * k->nb[3];
                    fa_row_to_f32(k, kr_, w.v, D);
                    for (int64_t d = 0; d < D; ++d) w.kt[d * FA_TK + j] = w.v[d];
                }
                for (int64_t j = nk; j < ((nk + 7) & ~(int64_t)7); ++j) {
                    for (int64_t d = 0; d < D; ++d) w.kt[d * FA_TK + j] = 0.0f;
                }
                // S[i][j] = q_i . k_j
                kr->attn_scores(nq, nk, D, w.q, w.kt, FA_TK, w.s, FA_TK);
            }
            bool any = false;
            for (int64_t i = 0; i < nq; ++i) {
                float * s = w.s + i * FA_TK;
                if (softcap != 0.0f) {
                    for (int64_t j = 0; j < nk; ++j) s[j] = softcap * tanhf(s[j] / softcap);
                }
                if (mask) {
                    const char * mr = (const char *)mask->data + (q0 + i) * mask->nb[1] + (h % mask->ne[2]) * mask->nb[2] +
                                      (b % mask->ne[3]) * mask->nb[3];
                    if (mask->type == GGML_TYPE_F16) {
                        const ggml_fp16_t * mh = (const ggml_fp16_t *)mr + k0;
                        for (int64_t j = 0; j < nk; ++j) s[j] += slope * ops_f16(mh[j]);
                    } else {
                        const float * mf = (const float *)mr + k0;
                        for (int64_t j = 0; j < nk; ++j) s[j] += slope * mf[j];
                    }
                }
                const float mt = kr->max_f32(nk, s);
                const float mn = mt > w.m[i] ? mt : w.m[i];
                if (mn == -INFINITY) {
                    memset(s, 0, (size_t)nk * sizeof(float));   // every key so far masked
                    continue;
                }
                any = true;
                const float c = w.m[i] == -INFINITY ? 0.0f : expf(w.m[i] - mn);
                const double ps = kr->exp_sum(nk, s, s, mn);
                w.l[i] = w.l[i] * c + (float)ps;
                w.m[i] = mn;
                kr->scale_f32(Dv, w.o + i * Dv, c);
            }
            if (!any) continue;
            if (v16) {
                // O[i][d] += sum_j P[i][j] V[j][d] on P rounded to BF16 and V transposed
                for (int64_t j = 0; j < nk; ++j) {
                    const uint16_t * vr = (const uint16_t *)((const char *)v->data + (k0 + j) * v->nb[1] + hk * v->nb[2] + b * v->nb[3]);
                    for (int64_t d = 0; d < Dv; ++d) w.vt[d * FA_TK + j] = vr[d];
                }
                for (int64_t i = 0; i < nq; ++i) kr->f32_to_bf16(w.s + i * FA_TK, w.pb + i * FA_TK, nk);
                kr->gemm_bf16(Dv, nq, nk, w.vt, FA_TK, w.pb, FA_TK, w.pv, Dv);
                kr->axpy_f32(nq * Dv, w.o, 1.0f, w.pv);
                continue;
            }
            for (int64_t j = 0; j < nk; ++j) {
                const char * vr = (const char *)v->data + (k0 + j) * v->nb[1] + hk * v->nb[2] + b * v->nb[3];
                fa_row_to_f32(v, vr, w.vv + j * Dv, Dv);
            }
            // O[i][d] += sum_j P[i][j] V[j][d]
            kr->attn_pv(nq, nk, Dv, w.s, FA_TK, w.vv, w.o);
        }
        for (int64_t i = 0; i < nq; ++i) {
            float * out = (float *)((char *)dst->data + h * dst->nb[1] + (q0 + i) * dst->nb[2] + b * dst->nb[3]);
            const float inv = w.l[i] > 0.0f ? 1.0f / w.l[i] : 0.0f;
            for (int64_t d = 0; d < Dv; ++d) out[d] = w.o[i * Dv + d] * inv;
        }
    }
}
