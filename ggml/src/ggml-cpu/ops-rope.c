// ROPE: rotary position embedding, modes NORMAL (adjacent pairs), NEOX (pairs i, i + n_dims/2),
// MROPE / IMROPE (NEOX pairing, positions chosen per section) and VISION; partial rotation,
// frequency factors, frequency scale and YaRN extension.
//
// a [head_dim, n_head, n_tokens, ne3]; positions I32 [n_tokens] (4 * n_tokens for the multi modes).

#include "ops.h"
#include "ops-common.h"

#define ROPE_NEOX   2
#define ROPE_MULTI  8
#define ROPE_VISION 24
#define ROPE_IMROPE 40

static void yarn_corr_dims(int n_dims, int n_ctx_orig, float base, float beta_fast, float beta_slow, float dims[2]) {
    const double lb = 2.0 * log((double)base);
    const double f = n_dims * log((double)n_ctx_orig / ((double)beta_fast * 2.0 * M_PI)) / lb;
    const double s = n_dims * log((double)n_ctx_orig / ((double)beta_slow * 2.0 * M_PI)) / lb;
    dims[0] = (float)fmax(0.0, floor(f));
    dims[1] = (float)fmin((double)n_dims - 1.0, ceil(s));
}

struct rope_cfg {
    int n_dims, mode, n_offs;
    float base, fscale, ext, attn, corr[2];
    int sections[4];
    const float * ff;
};

// Position of pair i of token t for the multi modes.
static int32_t rope_pos(const struct rope_cfg * c, const int32_t * pos, int64_t T, int64_t t, int64_t i, int64_t * local) {
    *local = i;
    if (!(c->mode & ROPE_MULTI)) return pos[t];
    const int s0 = c->sections[0], s1 = c->sections[1], s2 = c->sections[2], s3 = c->sections[3];
    const int64_t sect = (int64_t)s0 + s1 + s2 + s3;
    const int64_t sector = sect > 0 ? i % sect : 0;
    if (c->mode == ROPE_IMROPE) {
        if (sector % 3 == 1 && sector < 3 * (int64_t)s1) return pos[T + t];
        if (sector % 3 == 2 && sector < 3 * (int64_t)s2) return pos[2 * T + t];
        if (sector % 3 == 0 && sector < 3 * (int64_t)s0) return pos[t];
        return pos[3 * T + t];
    }
    int64_t start = 0;
    int comp;
    if (sector < s0) { comp = 0; start = 0; }
    else if (sector < s0 + s1) { comp = 1; start = s0; }
    else if (sector < s0 + s1 + s2) { comp = 2; start = s0 + s1; }
    else { comp = 3; start = s0 + s1 + s2; }
    if (c->mode == ROPE_VISION) *local = sector - start;
    return pos[comp * T + t];
}

// cos/sin (already scaled by mscale) of the n_dims/2 pairs of one token (n_dims pairs for VISION).
static void rope_cache(const struct rope_cfg * c, const int32_t * pos, int64_t T, int64_t t, int64_t npairs, float * cs, float * sn) {
    for (int64_t i = 0; i < npairs; ++i) {
        int64_t li;
        const double p = (double)rope_pos(c, pos, T, t, i, &li);
        double th_ext = p * pow((double)c->base, -2.0 * (double)li / (double)c->n_dims);
        if (c->ff) th_ext /= (double)c->ff[i];
        const double th_int = (double)c->fscale * th_ext;
        double th = th_int, ms = c->attn;
        if (c->ext != 0.0f) {
            const double y = ((double)i - c->corr[0]) / fmax(0.001, (double)c->corr[1] - c->corr[0]);
            const double ramp = 1.0 - fmin(1.0, fmax(0.0, y));
            const double mix = ramp * c->ext;
            th = th_int * (1.0 - mix) + th_ext * mix;
            ms *= 1.0 + 0.1 * log(1.0 / (double)c->fscale);
        }
        cs[i] = (float)(ms * cos(th));
        sn[i] = (float)(ms * sin(th));
    }
}

size_t ggml_cpu_rope_work_size(const struct ggml_tensor * dst, int nth) {
    return (size_t)nth * ops_align((size_t)(3 * dst->src[0]->ne[0] + 16) * sizeof(float)) + 64;
}

void ggml_compute_forward_rope(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const struct ggml_tensor * a = dst->src[0];
    const struct ggml_tensor * b = dst->src[1];
    const struct ggml_tensor * ff = dst->src[2];
    GGML_ASSERT(a->type == GGML_TYPE_F32 || a->type == GGML_TYPE_F16);
    GGML_ASSERT(dst->type == a->type && a->nb[0] == ggml_type_size(a->type) && dst->nb[0] == ggml_type_size(a->type));
    GGML_ASSERT(b->type == GGML_TYPE_I32);
    struct rope_cfg c;
    c.n_dims = ops_param_i(dst, 1);
    c.mode = ops_param_i(dst, 2);
    const int n_ctx_orig = ops_param_i(dst, 4);
    c.base = ops_param_f(dst, 5);
    c.fscale = ops_param_f(dst, 6);
    c.ext = ops_param_f(dst, 7);
    c.attn = ops_param_f(dst, 8);
    const float beta_fast = ops_param_f(dst, 9), beta_slow = ops_param_f(dst, 10);
    for (int i = 0; i < 4; ++i) c.sections[i] = ops_param_i(dst, 11 + i);
    c.n_offs = ops_param_i(dst, 15);
    c.ff = ff ? (const float *)ff->data : NULL;
    c.corr[0] = c.corr[1] = 0.0f;
    if (c.ext != 0.0f) yarn_corr_dims(c.n_dims, n_ctx_orig, c.base, beta_fast, beta_slow, c.corr);

    const int64_t ne0 = a->ne[0], ne1 = a->ne[1], T = a->ne[2], ne3 = a->ne[3];
    const bool multi = (c.mode & ROPE_MULTI) != 0;
    const bool vision = c.mode == ROPE_VISION;
    const bool neox = (c.mode & ROPE_NEOX) != 0 || multi;
    GGML_ASSERT(b->ne[0] >= (multi ? 4 * T : T));
    GGML_ASSERT(c.n_dims % 2 == 0 && c.n_offs >= 0);
    GGML_ASSERT(vision ? 2 * c.n_dims <= ne0 : c.n_offs + c.n_dims <= ne0);
    if (c.ff) GGML_ASSERT(ff->ne[0] >= (vision ? c.n_dims : c.n_dims / 2));
    const int64_t npairs = vision ? c.n_dims : c.n_dims / 2;
    const int64_t half = vision ? c.n_dims : c.n_dims / 2;   // partner distance for NEOX-style pairing

    char * wbase = (char *)(((uintptr_t)params->wdata + 63) & ~(uintptr_t)63);
    float * cs = (float *)(wbase + (size_t)params->slot * ops_align((size_t)(3 * ne0 + 16) * sizeof(float)));
    float * sn = cs + ne0;
    float * row = sn + ne0;
    const int32_t * pos = (const int32_t *)b->data;
    const bool f16 = a->type == GGML_TYPE_F16;

    int64_t u0, u1;
    ops_split(T * ne3, params->ith, params->nth, &u0, &u1);
    for (int64_t u = u0; u < u1; ++u) {
        const int64_t t = u % T, i3 = u / T;
        rope_cache(&c, pos, T, t, npairs, cs, sn);
        for (int64_t h = 0; h < ne1; ++h) {
            const char * src = (const char *)a->data + h * a->nb[1] + t * a->nb[2] + i3 * a->nb[3];
            char * dstp = (char *)dst->data + h * dst->nb[1] + t * dst->nb[2] + i3 * dst->nb[3];
            if (f16) ops_row_to_f32(src, GGML_TYPE_F16, 2, row, ne0);
            else memcpy(row, src, (size_t)ne0 * sizeof(float));
            float * x = row + c.n_offs;
            for (int64_t i = 0; i < npairs; ++i) {
                const int64_t i0 = neox || vision ? i : 2 * i;
                const int64_t i1 = neox || vision ? i + half : 2 * i + 1;
                const float x0 = x[i0], x1 = x[i1];
                x[i0] = x0 * cs[i] - x1 * sn[i];
                x[i1] = x0 * sn[i] + x1 * cs[i];
            }
            if (f16) ggml_cpu_kernels()->f32_to_f16(row, (uint16_t *)dstp, ne0);
            else memcpy(dstp, row, (size_t)ne0 * sizeof(float));
        }
    }
}
