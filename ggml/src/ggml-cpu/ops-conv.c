// Convolutions and their helpers: IM2COL (1-D, 2-D), IM2COL_3D, CONV_2D, CONV_2D_DW, CONV_3D,
// CONV_TRANSPOSE_1D, CONV_TRANSPOSE_2D.
//
// Column order of the unfolded rows: ic*(KD*KH*KW) + kd*(KH*KW) + kh*KW + kw, which is also the memory
// order of one output channel's kernel, so direct convolutions are tiles of unfolded rows times the
// kernel matrix.

#include "ops.h"
#include "ops-common.h"
#include "cpu-features.h"

// Geometry of a (up to) 3-D convolution; unused dimensions have extent 1, stride 1 and no padding.
struct conv_geom {
    int64_t IW, IH, ID, IC;
    int64_t KW, KH, KD;
    int64_t OW, OH, OD;
    int s0, s1, s2, p0, p1, p2, d0, d1, d2;
};

struct data_view {
    const char * base;  // batch item origin
    enum ggml_type type;
    size_t nw, nh, nd, nc; // byte strides of w, h, d, channel
    // frames [0, nfront) from front (channels fnc apart), the rest from base (frame nfront at base)
    const char * front;
    int64_t nfront;
    size_t fnc;
};

// Frame id of channel ic from the item origin base.
static inline const char * conv_frame(const struct data_view * v, const char * base, int64_t ic, int64_t id) {
    if (id < v->nfront) return v->front + ic * v->fnc + id * v->nd;
    return base + ic * v->nc + (id - v->nfront) * v->nd;
}

// Unfolds output position (ow, oh, od) into row[IC*KD*KH*KW].
// F32 input with packed rows and no horizontal dilation: runs of KW input values per (kd, kh, ic).
static void unfold_row_f32(const struct conv_geom * g, const struct data_view * v, int64_t ow, int64_t oh, int64_t od, float * row) {
    const int64_t KW = g->KW, khw = g->KH * KW, kdhw = g->KD * khw;
    const int64_t iw0 = ow * g->s0 - g->p0;
    int64_t lo = -iw0, hi = g->IW - iw0;
    lo = lo < 0 ? 0 : (lo > KW ? KW : lo);
    hi = hi < lo ? lo : (hi > KW ? KW : hi);
    for (int64_t kd = 0; kd < g->KD; ++kd) {
        const int64_t id = od * g->s2 + kd * g->d2 - g->p2;
        const bool dok = id >= 0 && id < g->ID;
        for (int64_t kh = 0; kh < g->KH; ++kh) {
            const int64_t ih = oh * g->s1 + kh * g->d1 - g->p1;
            float * r = row + kd * khw + kh * KW;
            if (!dok || ih < 0 || ih >= g->IH) {
                for (int64_t ic = 0; ic < g->IC; ++ic, r += kdhw) {
                    for (int64_t kw = 0; kw < KW; ++kw) r[kw] = 0.0f;
                }
                continue;
            }
            const char * line = conv_frame(v, v->base, 0, id) + ih * v->nh;
            const size_t nc = id < v->nfront ? v->fnc : v->nc;
            if (lo == 0 && hi == KW) {
                for (int64_t ic = 0; ic < g->IC; ++ic, r += kdhw) {
                    const float * src = (const float *)(line + ic * nc) + iw0;
                    for (int64_t kw = 0; kw < KW; ++kw) r[kw] = src[kw];
                }
            } else {
                for (int64_t ic = 0; ic < g->IC; ++ic, r += kdhw) {
                    const float * src = (const float *)(line + ic * nc) + iw0;
                    for (int64_t kw = 0; kw < lo; ++kw) r[kw] = 0.0f;
                    for (int64_t kw = lo; kw < hi; ++kw) r[kw] = src[kw];
                    for (int64_t kw = hi; kw < KW; ++kw) r[kw] = 0.0f;
                }
            }
        }
    }
}

static void unfold_row(const struct conv_geom * g, const struct data_view * v, int64_t ow, int64_t oh, int64_t od, float * row) {
    if (v->type == GGML_TYPE_F32 && g->d0 == 1 && v->nw == sizeof(float)) {
        unfold_row_f32(g, v, ow, oh, od, row);
        return;
    }
    int64_t col = 0;
    const bool f32 = v->type == GGML_TYPE_F32;
    for (int64_t ic = 0; ic < g->IC; ++ic) {
        for (int64_t kd = 0; kd < g->KD; ++kd) {
            const int64_t id = od * g->s2 + kd * g->d2 - g->p2;
            const bool dok = id >= 0 && id < g->ID;
            for (int64_t kh = 0; kh < g->KH; ++kh) {
                const int64_t ih = oh * g->s1 + kh * g->d1 - g->p1;
                const bool hok = dok && ih >= 0 && ih < g->IH;
                const char * line = hok ? conv_frame(v, v->base, ic, id) + ih * v->nh : NULL;
                for (int64_t kw = 0; kw < g->KW; ++kw, ++col) {
                    const int64_t iw = ow * g->s0 + kw * g->d0 - g->p0;
                    if (!hok || iw < 0 || iw >= g->IW) {
                        row[col] = 0.0f;
                    } else if (f32) {
                        row[col] = *(const float *)(line + iw * v->nw);
                    } else {
                        row[col] = ops_get_f(line + iw * v->nw, v->type, 0);
                    }
                }
            }
        }
    }
}

static void store_row(float * src, char * dst, enum ggml_type t, int64_t n) {
    if (t == GGML_TYPE_F32) memcpy(dst, src, (size_t)n * sizeof(float));
    else if (t == GGML_TYPE_F16) ggml_cpu_kernels()->f32_to_f16(src, (uint16_t *)dst, n);
    else {
        uint16_t * b = (uint16_t *)dst;
        for (int64_t i = 0; i < n; ++i) b[i] = ggml_fp32_to_bf16(src[i]).bits;
    }
}

static size_t row_scratch(int64_t n, int nth) { return (size_t)nth * ops_align((size_t)n * sizeof(float)) + 64; }
static float * task_row(const struct ggml_compute_params * params, int64_t n) {
    char * wbase = (char *)(((uintptr_t)params->wdata + 63) & ~(uintptr_t)63);
    return (float *)(wbase + (size_t)params->slot * ops_align((size_t)n * sizeof(float)));
}

// Per-task floats of the depthwise convolution: kernel taps, one input plane with every row split by
// column phase (s0 phases of ceil(IW / s0) columns), one output row (or input row, the longer).
static int64_t dw_scratch(const struct ggml_tensor * k, const struct ggml_tensor * b, const struct ggml_tensor * dst) {
    const size_t f = sizeof(float);
    const int64_t s0 = ops_param_i(dst, 0) > 0 ? ops_param_i(dst, 0) : 1;
    const int64_t row = s0 * ((b->ne[0] + s0 - 1) / s0);
    const int64_t out_row = dst->ne[0] > b->ne[0] ? dst->ne[0] : b->ne[0];   // also stages input rows
    return (int64_t)((ops_align((size_t)(k->ne[0] * k->ne[1]) * f) + ops_align((size_t)(row * b->ne[1]) * f) + (size_t)out_row * f) / f);
}

// Per-task floats of the transposed 2-D convolution: kernel taps, one input row, one output plane
// with every row split by column phase (s phases of ceil(OW / s) columns).
static int64_t ct2_scratch(const struct ggml_tensor * a, const struct ggml_tensor * b, const struct ggml_tensor * dst) {
    const size_t f = sizeof(float);
    const int64_t s = ops_param_i(dst, 0) > 0 ? ops_param_i(dst, 0) : 1;
    const int64_t phase_len = (dst->ne[0] + s - 1) / s;
    return (int64_t)((ops_align((size_t)(a->ne[0] * a->ne[1]) * f) + ops_align((size_t)b->ne[0] * f) + (size_t)(dst->ne[1] * s * phase_len) * f) / f);
}

// ---------------------------------------------------------------------------------------------
// IM2COL: 2-D b [W, H, IC, N] -> [IC*KH*KW, OW, OH, N]; 1-D b [L, IC, N] -> [IC*K, OL, N]

void ggml_compute_forward_im2col(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const struct ggml_tensor * a = dst->src[0];
    const struct ggml_tensor * b = dst->src[1];
    const bool is2d = ops_param_i(dst, 6) != 0;
    struct conv_geom g = {0};
    g.s0 = ops_param_i(dst, 0); g.s1 = ops_param_i(dst, 1);
    g.p0 = ops_param_i(dst, 2); g.p1 = ops_param_i(dst, 3);
    g.d0 = ops_param_i(dst, 4); g.d1 = ops_param_i(dst, 5);
    g.s2 = g.d2 = 1; g.p2 = 0;
    g.KD = g.ID = g.OD = 1;
    int64_t N;
    struct data_view v = { NULL, b->type, b->nb[0], 0, 0, 0, NULL, 0, 0 };
    if (is2d) {
        g.KW = a->ne[0]; g.KH = a->ne[1];
        g.IW = b->ne[0]; g.IH = b->ne[1]; g.IC = b->ne[2]; N = b->ne[3];
        g.OW = dst->ne[1]; g.OH = dst->ne[2];
        v.nh = b->nb[1]; v.nc = b->nb[2];
    } else {
        g.KW = a->ne[0]; g.KH = 1; g.s1 = g.d1 = 1; g.p1 = 0;
        g.IW = b->ne[0]; g.IH = 1; g.IC = b->ne[1]; N = b->ne[2];
        g.OW = dst->ne[1]; g.OH = 1;
        v.nh = 0; v.nc = b->nb[1];
    }
    const int64_t ncol = g.IC * g.KH * g.KW;
    GGML_ASSERT(dst->ne[0] == ncol);
    GGML_ASSERT(dst->type == GGML_TYPE_F32 || dst->type == GGML_TYPE_F16 || dst->type == GGML_TYPE_BF16);
    float * row = task_row(params, ncol);
    int64_t u0, u1;
    ops_split(N * g.OH * g.OW, params->ith, params->nth, &u0, &u1);
    for (int64_t u = u0; u < u1; ++u) {
        const int64_t ow = u % g.OW, oh = (u / g.OW) % g.OH, n = u / (g.OW * g.OH);
        v.base = (const char *)b->data + n * (is2d ? b->nb[3] : b->nb[2]);
        unfold_row(&g, &v, ow, oh, 0, row);
        char * d = (char *)dst->data + ow * dst->nb[1] + (is2d ? oh * dst->nb[2] + n * dst->nb[3] : n * dst->nb[2]);
        store_row(row, d, dst->type, ncol);
    }
}

// IM2COL_3D: b [W, H, D, IC*N] (channel fastest in dim 3) -> [IC*KD*KH*KW, OW, OH, OD*N]
void ggml_compute_forward_im2col_3d(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const struct ggml_tensor * a = dst->src[0];
    const struct ggml_tensor * b = dst->src[1];
    struct conv_geom g;
    g.s0 = ops_param_i(dst, 0); g.s1 = ops_param_i(dst, 1); g.s2 = ops_param_i(dst, 2);
    g.p0 = ops_param_i(dst, 3); g.p1 = ops_param_i(dst, 4); g.p2 = ops_param_i(dst, 5);
    g.d0 = ops_param_i(dst, 6); g.d1 = ops_param_i(dst, 7); g.d2 = ops_param_i(dst, 8);
    g.IC = ops_param_i(dst, 9);
    GGML_ASSERT(g.IC > 0 && b->ne[3] % g.IC == 0);
    g.KW = a->ne[0]; g.KH = a->ne[1]; g.KD = a->ne[2];
    g.IW = b->ne[0]; g.IH = b->ne[1]; g.ID = b->ne[2];
    const int64_t N = b->ne[3] / g.IC;
    g.OW = dst->ne[1]; g.OH = dst->ne[2];
    GGML_ASSERT(dst->ne[3] % N == 0);
    g.OD = dst->ne[3] / N;
    const int64_t ncol = g.IC * g.KD * g.KH * g.KW;
    GGML_ASSERT(dst->ne[0] == ncol);
    struct data_view v = { NULL, b->type, b->nb[0], b->nb[1], b->nb[2], b->nb[3], NULL, 0, 0 };
    float * row = task_row(params, ncol);
    int64_t u0, u1;
    ops_split(N * g.OD * g.OH * g.OW, params->ith, params->nth, &u0, &u1);
    for (int64_t u = u0; u < u1; ++u) {
        const int64_t ow = u % g.OW, oh = (u / g.OW) % g.OH, od = (u / (g.OW * g.OH)) % g.OD, n = u / (g.OW * g.OH * g.OD);
        v.base = (const char *)b->data + n * g.IC * b->nb[3];
        unfold_row(&g, &v, ow, oh, od, row);
        char * d = (char *)dst->data + ow * dst->nb[1] + oh * dst->nb[2] + (n * g.OD + od) * dst->nb[3];
        store_row(row, d, dst->type, ncol);
    }
}

// ---------------------------------------------------------------------------------------------
// Direct convolutions as unfolded tiles times the kernel matrix.

// Output positions per unfolded tile: at most about 8 MiB of F32 per task, 16..256 positions (small
// enough for an even split over the tasks).
static int64_t conv_tile(int64_t kc) {
    int64_t t = (int64_t)((8u << 20) / ((size_t)kc * sizeof(float)));
    return t < 16 ? 16 : (t > 256 ? 256 : t);
}

// BF16 kernels where the kernel table has a BF16 product: the kernel read as it is, each unfolded tile
// rounded to BF16 once (as the BF16 matrix products round their activations).
static bool conv_bf16(const struct ggml_tensor * k) {
    const struct ggml_cpu_kernels * kr = ggml_cpu_kernels();
    return k->type == GGML_TYPE_BF16 && ggml_is_contiguous(k) && kr->gemm_bf16 && kr->f32_to_bf16;
}

static bool conv_implicit_on = true;
void ggml_cpu_conv_set_implicit(bool enabled) { conv_implicit_on = enabled; }

// Every other kernel takes the implicit product where the table has a packed-panel tile.
static const struct ggml_cpu_packed_gemm * conv_packed(const struct ggml_tensor * k) {
    return conv_bf16(k) || !conv_implicit_on ? NULL : ggml_cpu_kernels()->packed_gemm;
}

// Kernel rows [OC][Kc] as F32: in place when already F32 and contiguous, else converted (shared).
static size_t kernel_bytes(const struct ggml_tensor * k) {
    if (conv_bf16(k)) return 0;
    return k->type == GGML_TYPE_F32 && ggml_is_contiguous(k) ? 0 : ops_align((size_t)ggml_nelements(k) * sizeof(float));
}

// Per task: the unfolded tile (F32); on the BF16 route one F32 row and the tile in BF16.
static size_t tile_bytes(const struct ggml_tensor * k, int64_t kc) {
    const size_t n = (size_t)conv_tile(kc) * (size_t)kc;
    if (conv_bf16(k)) return ops_align((size_t)kc * sizeof(float)) + ops_align(n * sizeof(uint16_t));
    return ops_align(n * sizeof(float));
}

// The implicit product: for each unit of (batch item, block of output positions, block of output
// channels) and each block of CONV_KC values of k, the input values of the block's positions are
// packed straight from the input into the tile's A panels (no unfolded matrix); the kernel is packed
// once per call into B panels of F32 (shared by the tasks), zero-padded to whole panels.
#define CONV_KC 512
#define CONV_MC_MAX 256
#define CONV_NR_MAX 16

static int64_t conv_mc(const struct ggml_cpu_packed_gemm * pg) {
    const int64_t mc = ((128 + pg->mr - 1) / pg->mr) * pg->mr;
    return mc < CONV_MC_MAX ? mc : (CONV_MC_MAX / pg->mr) * pg->mr;
}

static size_t implicit_weight_bytes(const struct ggml_cpu_packed_gemm * pg, int64_t kc, int64_t OC) {
    return ops_align((size_t)((OC + pg->nr - 1) / pg->nr * pg->nr) * (size_t)kc * sizeof(float));
}

// Per task: the packed A block, also the staging rows of a B panel (nr <= mc rows of CONV_KC values).
static size_t implicit_task_bytes(const struct ggml_cpu_packed_gemm * pg) {
    return ops_align((size_t)(conv_mc(pg) * CONV_KC) * sizeof(float));
}

// BF16 window route: output positions per unit, and pair steps (channel pair, tap) per k block.
#define CONV_BW_MC 128
#define CONV_BW_STEPS 256

static const struct ggml_cpu_packed_bf16 * conv_bf16_packed(const struct ggml_tensor * k) {
    const struct ggml_cpu_packed_bf16 * pb = conv_bf16(k) ? ggml_cpu_kernels()->packed_bf16 : NULL;
    return pb && pb->mr > 0 && CONV_BW_MC % pb->mr == 0 && pb->nr <= CONV_NR_MAX ? pb : NULL;
}

// Pairs per window of the BF16 window route (a multiple of 16).
static int64_t conv_bw_stride(const struct ggml_cpu_packed_bf16 * pb, int64_t KW) { return (pb->mr + KW - 1 + 15) / 16 * 16; }

// Per task: the windows of one k block for the unit's panels (KW <= 64), or its packed panels, and
// their pointers.
static size_t conv_bw_task_bytes(const struct ggml_cpu_packed_bf16 * pb, int64_t KW) {
    const int64_t panels = CONV_BW_MC / pb->mr, ws = conv_bw_stride(pb, KW);
    const size_t packed = (size_t)(panels * CONV_BW_STEPS) * ((size_t)pb->mr * sizeof(uint32_t) + sizeof(uint32_t *));
    const size_t wins = (size_t)(panels * (CONV_BW_STEPS / KW)) * ((size_t)ws * sizeof(uint32_t) + sizeof(uint32_t *)) +
                        (size_t)ws * sizeof(uint32_t);
    return ops_align(KW <= 64 && wins > packed ? wins : packed);
}

// The B panels of the window route: whole panels of nr pairs per step over kc / 2 steps.
static size_t conv_bw_weight_bytes(const struct ggml_cpu_packed_bf16 * pb, int64_t kc, int64_t OC) {
    return ops_align((size_t)((OC + pb->nr - 1) / pb->nr * pb->nr) * (size_t)((kc + 1) / 2) * sizeof(uint32_t));
}

static size_t direct_work(const struct ggml_tensor * k, int64_t kc, int64_t OC, int nth) {
    const struct ggml_cpu_packed_gemm * pg = conv_packed(k);
    if (pg) return implicit_weight_bytes(pg, kc, OC) + (size_t)nth * implicit_task_bytes(pg) + 128;
    const struct ggml_cpu_packed_bf16 * pb = conv_bf16_packed(k);
    if (pb) {
        // room for either route: the shapes that do not take the windows take unfolded tiles
        const size_t w = conv_bw_weight_bytes(pb, kc, OC), t = conv_bw_task_bytes(pb, k->ne[0]);
        const size_t t0 = tile_bytes(k, kc);
        return w + (size_t)nth * (t > t0 ? t : t0) + 128;
    }
    return kernel_bytes(k) + (size_t)nth * tile_bytes(k, kc) + 128;
}

// A run of len output positions on one output row, from block-local position t.
struct conv_run { int64_t t, len, ow, oh, od; };

// Writes len values to block positions t.. of one k row of the packed block (position t at
// out + (t / mr)*mr*kc + t % mr, mr a power of two): src[i*step], or zeros where src is NULL.
static inline void conv_put(float * out, int mr, int64_t kc, int64_t t, int64_t len, const float * src, int64_t step) {
    while (len > 0) {
        const int64_t r = t & (mr - 1), n = len < mr - r ? len : mr - r;
        float * d = out + (t - r) * kc + r;
        if (!src) {
            for (int64_t i = 0; i < n; ++i) d[i] = 0.0f;
        } else if (step == 1) {
            for (int64_t i = 0; i < n; ++i) d[i] = src[i];
            src += n;
        } else {
            for (int64_t i = 0; i < n; ++i) d[i] = src[i * step];
            src += n * step;
        }
        t += n;
        len -= n;
    }
}

// Packs the input values of output positions [q0, q0 + np) for k = p0 .. p0 + kc - 1 (k in the
// unfolded column order) into panels of mr positions, k-major; positions past np up to whole
// panels are zeros.
static void conv_pack_block(const struct conv_geom * g, const struct data_view * v, int64_t q0, int64_t np, int mr,
                            int64_t p0, int64_t kc, float * out) {
    struct conv_run runs[CONV_MC_MAX];
    int nruns = 0;
    const int64_t ohw = g->OW * g->OH;
    for (int64_t t = 0; t < np;) {
        const int64_t q = q0 + t, ow = q % g->OW;
        const int64_t len = g->OW - ow < np - t ? g->OW - ow : np - t;
        runs[nruns++] = (struct conv_run){t, len, ow, (q / g->OW) % g->OH, q / ohw};
        t += len;
    }
    const bool f32 = v->type == GGML_TYPE_F32 && v->nw == sizeof(float);
    const int64_t tail = np % mr, s0 = g->s0;
    int64_t kw = p0 % g->KW, kh = (p0 / g->KW) % g->KH, kd = (p0 / (g->KW * g->KH)) % g->KD;
    int64_t ic = p0 / (g->KW * g->KH * g->KD);
    for (int64_t p = 0; p < kc; ++p) {
        float * row = out + p * mr;
        for (int i = 0; i < nruns; ++i) {
            const struct conv_run * r = &runs[i];
            const int64_t id = r->od * g->s2 + kd * g->d2 - g->p2, ih = r->oh * g->s1 + kh * g->d1 - g->p1;
            if (id < 0 || id >= g->ID || ih < 0 || ih >= g->IH) {
                conv_put(row, mr, kc, r->t, r->len, NULL, 0);
                continue;
            }
            const char * line = conv_frame(v, v->base, ic, id) + ih * v->nh;
            // run value j reads input column iw0 + j*s0: inside the row for j in [jlo, jhi)
            const int64_t iw0 = r->ow * s0 + kw * g->d0 - g->p0;
            int64_t jlo = iw0 >= 0 ? 0 : s0 == 1 ? -iw0 : (-iw0 + s0 - 1) / s0;
            int64_t jhi = g->IW - iw0 <= 0 ? 0 : s0 == 1 ? g->IW - iw0 : (g->IW - iw0 + s0 - 1) / s0;
            if (jlo > r->len) jlo = r->len;
            if (jhi > r->len) jhi = r->len;
            if (jhi < jlo) jhi = jlo;
            if (f32) {
                if (jlo > 0) conv_put(row, mr, kc, r->t, jlo, NULL, 0);
                conv_put(row, mr, kc, r->t + jlo, jhi - jlo, (const float *)line + iw0 + jlo * s0, s0);
                if (jhi < r->len) conv_put(row, mr, kc, r->t + jhi, r->len - jhi, NULL, 0);
                continue;
            }
            for (int64_t j = 0; j < r->len; ++j) {
                const int64_t t = r->t + j, tr = t & (mr - 1);
                row[(t - tr) * kc + tr] = j >= jlo && j < jhi ? ops_get_f(line + (iw0 + j * s0) * v->nw, v->type, 0) : 0.0f;
            }
        }
        if (tail) memset(row + (np / mr) * mr * kc + tail, 0, (size_t)(mr - tail) * sizeof(float));
        if (++kw == g->KW) {
            kw = 0;
            if (++kh == g->KH) {
                kh = 0;
                if (++kd == g->KD) {
                    kd = 0;
                    ++ic;
                }
            }
        }
    }
}

// Window stride of the window route (kernels.h, tile_win), or 0 where it does not apply: F32 input
// rows, stride and dilation 1 along the rows, several taps per row, and output rows of whole panels
// (so that a panel's positions are consecutive columns of one row).
static int64_t conv_window_stride(const struct ggml_cpu_packed_gemm * pg, const struct conv_geom * g, const struct data_view * v,
                                  int64_t mc) {
    if (!pg->tile_win || v->type != GGML_TYPE_F32 || v->nw != sizeof(float) || g->s0 != 1 || g->d0 != 1 || g->KW < 2 ||
        g->KW > 64 || g->OW % pg->mr != 0 || mc % pg->mr != 0) {
        return 0;
    }
    const int64_t ws = (pg->mr + g->KW - 1 + 3) / 4 * 4;
    // a k block's padded windows, its window pointers and one zero window fit the task's block
    const int64_t n = (mc / pg->mr) * (CONV_KC / g->KW);
    return (size_t)(n + 1) * (size_t)ws * sizeof(float) + (size_t)n * sizeof(float *) <= (size_t)(mc * CONV_KC) * sizeof(float) ? ws : 0;
}

// The window of wl columns of the panel at position q: output row (oh, od), first input column c0
// and the part [lo, hi) of the window inside the input row.
struct conv_span { int64_t oh, od, c0, lo, hi; };
// The part [*lo, *hi) of wl columns from input column c0 that lies inside a row of iw columns.
static void conv_inside(int64_t c0, int64_t wl, int64_t iw, int64_t * lo, int64_t * hi) {
    *lo = c0 >= 0 ? 0 : (-c0 < wl ? -c0 : wl);
    *hi = iw - c0 < *lo ? *lo : (iw - c0 < wl ? iw - c0 : wl);
}

static struct conv_span conv_window_span(const struct conv_geom * g, int64_t q, int64_t wl) {
    struct conv_span sp;
    sp.oh = (q / g->OW) % g->OH;
    sp.od = q / (g->OW * g->OH);
    sp.c0 = q % g->OW - g->p0;
    conv_inside(sp.c0, wl, g->IW, &sp.lo, &sp.hi);
    return sp;
}

// The input row of row group gi (channel c, kd, kh in order) for output row (oh, od), channel c at
// cmul * c (2 for the channel pairs of the BF16 route); NULL where the row lies in the padding. The
// byte distance to the next channel's row into *nc where not NULL.
static const float * conv_group_row(const struct conv_geom * g, const struct data_view * v, int64_t oh, int64_t od, int64_t gi,
                                    int64_t cmul, size_t * nc) {
    const int64_t kh = gi % g->KH, kd = (gi / g->KH) % g->KD, c = gi / (g->KH * g->KD);
    const int64_t id = od * g->s2 + kd * g->d2 - g->p2, ih = oh * g->s1 + kh * g->d1 - g->p1;
    if (id < 0 || id >= g->ID || ih < 0 || ih >= g->IH) return NULL;
    if (nc) *nc = id < v->nfront ? v->fnc : v->nc;
    return (const float *)(conv_frame(v, v->base, cmul * c, id) + ih * v->nh);
}

// The windows of ng row groups from group g0 (ic, kd, kh in order) for the block positions [0, np)
// (panels of mr positions, each within one output row): panel i's window of group g0 + e,
// aw[i*gpb + e], holds the input row's columns ow - p0 .. ow - p0 + mr + KW - 2. It is the input row
// itself where those columns lie inside it, a shared zero window for rows in the padding, else a
// copy with zeros outside the row in pad[(i*gpb + e)*ws].
static void conv_pack_windows(const struct conv_geom * g, const struct data_view * v, int64_t q0, int64_t np, int mr,
                              int64_t g0, int64_t ng, int64_t gpb, int64_t ws, const float * zero, float * pad,
                              const float ** aw) {
    const int64_t wl = mr + g->KW - 1;
    for (int64_t i = 0; i * mr < np; ++i) {
        const struct conv_span sp = conv_window_span(g, q0 + i * mr, wl);
        const int64_t lo = sp.lo, hi = sp.hi;
        for (int64_t e = 0; e < ng; ++e) {
            const float * row = conv_group_row(g, v, sp.oh, sp.od, g0 + e, 1, NULL);
            const float ** w = aw + i * gpb + e;
            if (!row || hi == lo) {
                *w = zero;
            } else {
                const float * src = row + sp.c0;
                if (lo == 0 && hi == wl) {
                    *w = src;
                } else {
                    float * d = pad + (i * gpb + e) * ws;
                    for (int64_t x = 0; x < lo; ++x) d[x] = 0.0f;
                    for (int64_t x = lo; x < hi; ++x) d[x] = src[x];
                    for (int64_t x = hi; x < wl; ++x) d[x] = 0.0f;
                    *w = d;
                }
            }
        }
    }
}

// The units of the packed routes: (batch item, block of mc output positions, block of cb column
// panels), channel blocks halved (whole panels, at least min_cb where there are as many, as each
// unit packs its positions again) until there are about four units per task.
struct conv_units { int64_t blocks, cb, cblocks, panels, mc, mr, npos; };
struct conv_unit { int64_t n, q0, np, npan, jp0, jp1; };

static struct conv_units conv_units_of(int64_t N, int64_t npos, int64_t mc, int64_t mr, int64_t panels, int nth, int64_t min_cb) {
    struct conv_units us = {(npos + mc - 1) / mc, panels, 0, panels, mc, mr, npos};
    while (us.cb > 1 && (us.cb + 1) / 2 >= min_cb && N * us.blocks * ((panels + us.cb - 1) / us.cb) < 4 * (int64_t)nth) {
        us.cb = (us.cb + 1) / 2;
    }
    us.cblocks = (panels + us.cb - 1) / us.cb;
    return us;
}

static struct conv_unit conv_unit_at(const struct conv_units * us, int64_t u) {
    const int64_t ci = u % us->cblocks, bi = (u / us->cblocks) % us->blocks;
    struct conv_unit t;
    t.n = u / (us->cblocks * us->blocks);
    t.q0 = bi * us->mc;
    t.np = t.q0 + us->mc < us->npos ? us->mc : us->npos - t.q0;
    t.npan = (t.np + us->mr - 1) / us->mr;
    t.jp0 = ci * us->cb;
    t.jp1 = t.jp0 + us->cb < us->panels ? t.jp0 + us->cb : us->panels;
    return t;
}

// Adds bias[oc] to np positions of output channels [oc0, oc1) from C (channel oc at C + oc*ldc), as
// the separate bias add after the convolution would (one float add each), while they are in cache.
static void conv_add_bias(float * C, int64_t ldc, int64_t np, int64_t oc0, int64_t oc1, const float * bias) {
    if (!bias) return;
    for (int64_t oc = oc0; oc < oc1; ++oc) {
        float * y = C + oc * ldc;
        const float b = bias[oc];
        for (int64_t p = 0; p < np; ++p) y[p] = y[p] + b;
    }
}

static void conv_implicit(const struct ggml_compute_params * params, const struct ggml_cpu_packed_gemm * pg,
                          const struct ggml_tensor * kern, const struct conv_geom * g, int64_t N, int64_t OC,
                          const struct data_view * dv, size_t data_batch_stride, const struct ggml_tensor * data,
                          float * dst0, size_t dst_batch_stride, int64_t ldc, const float * bias) {
    const int64_t K = g->IC * g->KD * g->KH * g->KW;
    const int mr = pg->mr, nr = pg->nr;
    GGML_ASSERT(mr > 0 && (mr & (mr - 1)) == 0 && nr <= CONV_NR_MAX && nr <= conv_mc(pg));
    const int64_t npos = g->OW * g->OH * g->OD, mc = conv_mc(pg);
    const int64_t panels = (OC + nr - 1) / nr;
    char * wbase = (char *)(((uintptr_t)params->wdata + 63) & ~(uintptr_t)63);
    float * bpack = (float *)wbase;
    float * apack = (float *)(wbase + implicit_weight_bytes(pg, K, OC) + (size_t)params->slot * implicit_task_bytes(pg));
    {
        // B panels: bpack[jp*nr*K + p*nr + j] = kernel row jp*nr + j at p, in chunks of CONV_KC values
        // of the panel's rows (converted into the task's scratch when not F32)
        const size_t ts = ggml_type_size(kern->type), rb = (size_t)K * ts;
        int64_t j0, j1;
        ops_split(panels, params->ith, params->nth, &j0, &j1);
        for (int64_t jp = j0; jp < j1; ++jp) {
            float * b = bpack + jp * nr * K;
            for (int64_t pc = 0; pc < K; pc += CONV_KC) {
                const int64_t n = K - pc < CONV_KC ? K - pc : CONV_KC;
                const float * w[CONV_NR_MAX];
                for (int j = 0; j < nr; ++j) {
                    const int64_t oc = jp * nr + j;
                    const char * src = (const char *)kern->data + (size_t)oc * rb + (size_t)pc * ts;
                    if (oc >= OC) {
                        w[j] = NULL;
                    } else if (kern->type == GGML_TYPE_F32) {
                        w[j] = (const float *)src;
                    } else {
                        ops_row_to_f32(src, kern->type, ts, apack + j * CONV_KC, n);
                        w[j] = apack + j * CONV_KC;
                    }
                }
                for (int64_t p = 0; p < n; ++p) {
                    for (int j = 0; j < nr; ++j) b[(pc + p) * nr + j] = w[j] ? w[j][p] : 0.0f;
                }
            }
        }
        ggml_barrier(params->threadpool);
    }
    const struct conv_units us = conv_units_of(N, npos, mc, mr, panels, params->nth, 1);
    struct data_view v = *dv;
    const int64_t ws = conv_window_stride(pg, g, &v, mc);
    const int64_t groups = g->IC * g->KD * g->KH, gpb = CONV_KC / g->KW;
    // window route: padded windows, then one zero window, then the window pointers
    float * wzero = apack + (mc / mr) * gpb * ws;
    const float ** wptr = (const float **)(wzero + ws);
    if (ws) memset(wzero, 0, (size_t)ws * sizeof(float));
    for (int64_t u = params->ith; u < N * us.blocks * us.cblocks; u = ops_next_unit(params, u)) {
        const struct conv_unit t = conv_unit_at(&us, u);
        const int64_t q0 = t.q0, np = t.np, npan = t.npan, jp0 = t.jp0, jp1 = t.jp1;
        v.base = (const char *)data->data + t.n * data_batch_stride;
        float * C = (float *)((char *)dst0 + t.n * dst_batch_stride) + q0;
        // k blocks of whole row groups, each input row read as one window for its kw taps
        for (int64_t g0 = 0; ws && g0 < groups; g0 += gpb) {
            const int64_t ng = groups - g0 < gpb ? groups - g0 : gpb;
            conv_pack_windows(g, &v, q0, np, mr, g0, ng, gpb, ws, wzero, apack, wptr);
            for (int64_t jp = jp0; jp < jp1; ++jp) {
                const float * bp = bpack + jp * nr * K + g0 * g->KW * nr;
                const int cols = OC - jp * nr < nr ? (int)(OC - jp * nr) : nr;
                for (int64_t i = 0; i < npan; ++i) {
                    pg->tile_win(ng, (int)g->KW, wptr + i * gpb, bp, C + jp * nr * ldc + i * mr, ldc, cols, g0 == 0);
                }
            }
        }
        for (int64_t p0 = 0; !ws && p0 < K; p0 += CONV_KC) {
            const int64_t kc = K - p0 < CONV_KC ? K - p0 : CONV_KC;
            conv_pack_block(g, &v, q0, np, mr, p0, kc, apack);
            for (int64_t jp = jp0; jp < jp1; ++jp) {
                const float * bp = bpack + jp * nr * K + p0 * nr;
                const int cols = OC - jp * nr < nr ? (int)(OC - jp * nr) : nr;
                for (int64_t i = 0; i < npan; ++i) {
                    const int rows = np - i * mr < mr ? (int)(np - i * mr) : mr;
                    pg->tile(kc, apack + i * mr * kc, bp, C + jp * nr * ldc + i * mr, ldc, rows, cols, p0 == 0);
                }
            }
        }
        conv_add_bias(C, ldc, np, jp0 * nr, jp1 * nr < OC ? jp1 * nr : OC, bias);
    }
}

// Winograd F(m x m, 3x3) on the packed tiles of the implicit product, for convolutions marked for it
// (ggml_conv_2d_set_winograd, ggml_conv_3d_set_winograd, ggml_conv_set_winograd_tile): output tiles
// of m x m positions (m = 2 or 4, a = m + 2); per tile and input channel the a x a input patch d
// becomes V = B^T d B, per output and input channel the kernel g becomes U = G g G^T, the a^2
// elementwise products summed over the input channels are a^2 products of (tiles x channels) by
// (channels x output channels), and each tile's outputs are A^T M A. F(2x2, 3x3) takes 2.25x fewer
// multiplications than the direct sums, F(4x4, 3x3) 4x fewer (points 0, 1, -1, 1/2, -2: about 2.4x
// smaller errors than 0, +-1, +-2), with results within
// their float bound, not equal (F(4x4)'s transforms have larger terms: a wider bound). A 3-D kernel of
// KD x 3 x 3 is KD 2-D kernels over the frames od*s2 + kd*d2 - p2: each input frame is transformed
// once, and each output frame sums the products of its kernel frames.
#define WINO_T 64 // tiles per unit, a multiple of every path's mr

static bool conv_wino(const struct ggml_tensor * op) {
    const struct ggml_tensor * k = op->src[0], * x = op->src[1];
    const struct ggml_cpu_packed_gemm * pg = conv_packed(k);
    // the flag and the row dilations' places among the parameters
    int flag, dil;
    if (op->op == GGML_OP_CONV_2D) {
        flag = 6, dil = 4;
    } else if (op->op == GGML_OP_CONV_3D) {
        flag = 12, dil = 6;
    } else {
        return false;
    }
    const int32_t m = ops_param_i(op, flag);
    return (m == 1 || m == 4) && pg && WINO_T % pg->mr == 0 && pg->nr <= CONV_NR_MAX && k->ne[0] == 3 && k->ne[1] == 3 &&
           ggml_is_contiguous(k) && ops_param_i(op, 0) == 1 && ops_param_i(op, 1) == 1 && ops_param_i(op, dil) == 1 &&
           ops_param_i(op, dil + 1) == 1 && x->type == GGML_TYPE_F32 && x->nb[0] == sizeof(float);
}

// The output tile of a node conv_wino takes: 4 where marked so, else 2.
static int wino_tile(const struct ggml_tensor * op) {
    return ops_param_i(op, op->op == GGML_OP_CONV_3D ? 12 : 6) == 4 ? 4 : 2;
}

static int64_t wino_out_channels(const struct ggml_tensor * op) {
    return op->op == GGML_OP_CONV_3D ? ops_param_i(op, 11) : op->src[0]->ne[3];
}

// Tiles of the frame plane per unit: whole panels, at most WINO_T, with the unit's transformed inputs
// of every input frame (ne = a^2 elements x IC channels per tile and frame) within about
// WINO_UNIT_BYTES, so that they stay in the task's share of the caches for every output frame and
// output channel block of the unit: the units of 7 to 8 tasks within a last-level cache of 32 MiB
// (units of 8 MiB, which overflow it, made the Wan decode 5 to 8 % slower). Two panels of tiles where
// they fit read each kernel panel once for both.
#define WINO_UNIT_BYTES ((size_t)4 << 20)
static int64_t wino_unit_tiles(int64_t IC, int64_t ID, int mr, int ne) {
    const size_t per = (size_t)ne * (size_t)IC * (size_t)ID * sizeof(float);
    int64_t t = (int64_t)(WINO_UNIT_BYTES / per) / mr * mr;
    if (t < mr) t = mr;
    return t < WINO_T ? t : WINO_T;
}

// The transformed kernels (B panels per element of the 4 x 4 domain), then per task the unit's
// transformed inputs (A panels) and its ne products (also one panel's kernels in F32 while the
// kernels are transformed).
static size_t wino_weight_bytes(const struct ggml_cpu_packed_gemm * pg, int64_t IC, int64_t OC, int ne) {
    return ops_align((size_t)ne * (size_t)((OC + pg->nr - 1) / pg->nr * pg->nr) * (size_t)IC * sizeof(float));
}
static size_t wino_input_bytes(int64_t IC, int64_t ID, int mr, int ne) {
    return ops_align((size_t)ne * (size_t)IC * (size_t)ID * (size_t)wino_unit_tiles(IC, ID, mr, ne) * sizeof(float));
}
static size_t wino_task_bytes(int64_t IC, int64_t ID, int64_t KD, int64_t OC, int mr, int nr, int ne) {
    const size_t m = (size_t)ne * WINO_T * (size_t)OC, k = (size_t)9 * (size_t)(IC * KD) * (size_t)nr;
    return wino_input_bytes(IC, ID, mr, ne) + ops_align((m > k ? m : k) * sizeof(float));
}

// A 3-D convolution of one item whose kernel has one frame, stride 1 and no padding along the frames:
// each output frame is the 2-D convolution of its input frame, so the frames are run as the items of
// a 2-D one (the input frame planes nb2 apart, channels nb3 apart), with the bits of that convolution.
static bool conv3d_frames_as_items(const struct ggml_tensor * op) {
    return op->op == GGML_OP_CONV_3D && op->src[0]->ne[2] == 1 && ops_param_i(op, 2) == 1 && ops_param_i(op, 5) == 0 &&
           ops_param_i(op, 10) == 1 && op->src[2] == NULL;
}

// The input frames of a 3-D convolution: those of src[2] (where set), then those of src[1].
static int64_t conv3d_in_frames(const struct ggml_tensor * op) {
    return op->src[1]->ne[2] + (op->src[2] ? op->src[2]->ne[2] : 0);
}

static size_t wino_work_bytes(const struct ggml_tensor * op, int nth) {
    const struct ggml_cpu_packed_gemm * pg = conv_packed(op->src[0]);
    const int64_t oc = wino_out_channels(op);
    const bool d3 = op->op == GGML_OP_CONV_3D;
    const int64_t ic = d3 ? ops_param_i(op, 9) : op->src[0]->ne[2];
    const int64_t id = d3 && !conv3d_frames_as_items(op) ? conv3d_in_frames(op) : 1;
    const int64_t kd = d3 ? op->src[0]->ne[2] : 1;
    const int a = wino_tile(op) + 2;
    return wino_weight_bytes(pg, ic * kd, oc, a * a) + (size_t)nth * wino_task_bytes(ic, id, kd, oc, pg->mr, pg->nr, a * a) + 128;
}

// Whether input frame f feeds some output frame through some kernel frame.
static bool wino_frame_used(const struct conv_geom * g, int64_t f) {
    for (int64_t kd = 0; kd < g->KD; ++kd) {
        const int64_t t = f + g->p2 - kd * g->d2;
        if (t >= 0 && t % g->s2 == 0 && t / g->s2 < g->OD) return true;
    }
    return false;
}

// G g G^T of F(4x4, 3x3) for one 3 x 3 kernel w (row-major) into u[6*r + c]: in double, rounded once.
// Kept out of the per-path bodies, so that every path takes the same values.
static __attribute__((noinline)) void wino_kernel_f4(const float * w, float * u) {
    static const double G[6][3] = {{1.0 / 2, 0, 0},           {1.0 / 6, 1.0 / 6, 1.0 / 6},    {-1.0 / 6, 1.0 / 6, -1.0 / 6},
                                   {-16.0 / 15, -8.0 / 15, -4.0 / 15}, {1.0 / 30, -1.0 / 15, 2.0 / 15}, {0, 0, 1.0 / 2}};
    double t[6][3];
    for (int r = 0; r < 6; ++r) {
        for (int c = 0; c < 3; ++c) t[r][c] = G[r][0] * w[c] + G[r][1] * w[3 + c] + G[r][2] * w[6 + c];
    }
    for (int r = 0; r < 6; ++r) {
        for (int c = 0; c < 6; ++c) u[r * 6 + c] = (float)(G[c][0] * t[r][0] + G[c][1] * t[r][1] + G[c][2] * t[r][2]);
    }
}

// wino_kernel_f4 for the 8 kernels w + l*9 (l < 8) into u[e*8 + l].
static void wino_kernels_f4_plain(const float * w, float * u) {
    for (int l = 0; l < 8; ++l) {
        float v[36];
        wino_kernel_f4(w + 9 * l, v);
        for (int e = 0; e < 36; ++e) u[e * 8 + l] = v[e];
    }
}
#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
// The same 8 kernels a lane each, with the operations of wino_kernel_f4 in its order: every product
// passes through an empty asm, so that it is rounded on its own as there (no fused multiply-add).
typedef double wino_d8 __attribute__((vector_size(64)));
#define WINO_ROUNDED(x) __asm__("" : "+v"(x))
__attribute__((target("avx2,avx512f,avx512vl,avx512dq,avx512bw"))) static void wino_kernels_f4_avx512(const float * w, float * u) {
    static const double G[6][3] = {{1.0 / 2, 0, 0},           {1.0 / 6, 1.0 / 6, 1.0 / 6},    {-1.0 / 6, 1.0 / 6, -1.0 / 6},
                                   {-16.0 / 15, -8.0 / 15, -4.0 / 15}, {1.0 / 30, -1.0 / 15, 2.0 / 15}, {0, 0, 1.0 / 2}};
    wino_d8 x[9], t[6][3];
    for (int i = 0; i < 9; ++i) {
        for (int l = 0; l < 8; ++l) x[i][l] = (double)w[9 * l + i];
    }
    for (int r = 0; r < 6; ++r) {
        for (int c = 0; c < 3; ++c) {
            wino_d8 p0 = G[r][0] * x[c], p1 = G[r][1] * x[3 + c], p2 = G[r][2] * x[6 + c];
            WINO_ROUNDED(p0);
            WINO_ROUNDED(p1);
            WINO_ROUNDED(p2);
            t[r][c] = (p0 + p1) + p2;
        }
    }
    for (int r = 0; r < 6; ++r) {
        for (int c = 0; c < 6; ++c) {
            wino_d8 p0 = G[c][0] * t[r][0], p1 = G[c][1] * t[r][1], p2 = G[c][2] * t[r][2];
            WINO_ROUNDED(p0);
            WINO_ROUNDED(p1);
            WINO_ROUNDED(p2);
            const wino_d8 v = (p0 + p1) + p2;
            for (int l = 0; l < 8; ++l) u[(r * 6 + c) * 8 + l] = (float)v[l];
        }
    }
}
#undef WINO_ROUNDED
#endif

// The input and output transforms are sums and differences with factors of powers of two only (a
// product a compiler fuses into an fma is exact), so the AVX-512 form of the body below gives the same
// bits as the plain one.
#define WINO_ARGS                                                                                                      \
    const struct ggml_compute_params *params, const struct ggml_cpu_packed_gemm *pg, const struct ggml_tensor *kern, \
        const struct conv_geom *g, int64_t N, int64_t OC, const struct data_view *dv, size_t data_batch_stride,        \
        const struct ggml_tensor *data, float *dst0, size_t dst_batch_stride, int64_t ldc, const float *bias
#define WINO_PASS params, pg, kern, g, N, OC, dv, data_batch_stride, data, dst0, dst_batch_stride, ldc, bias

// 16 lanes of floats (one AVX-512 register; pieces of narrower ones on the other paths).
typedef float wino_v16 __attribute__((vector_size(64)));
typedef float wino_v8 __attribute__((vector_size(32)));
typedef int32_t wino_i16 __attribute__((vector_size(64)));
// Lanes of two 16-lane vectors picked by 16 constant indices (0..31), on either compiler.
#if defined(__clang__)
#define WINO_SHUFFLE(a, b, ...) __builtin_shufflevector(a, b, __VA_ARGS__)
#else
#define WINO_SHUFFLE(a, b, ...) __builtin_shuffle(a, b, (wino_i16){__VA_ARGS__})
#endif
#define WINO_EVEN 0, 4, 8, 12, 16, 20, 24, 28, 2, 6, 10, 14, 18, 22, 26, 30
#define WINO_ODD 1, 5, 9, 13, 17, 21, 25, 29, 3, 7, 11, 15, 19, 23, 27, 31
#define WINO_LO 0, 1, 2, 3, 4, 5, 6, 7, 16, 17, 18, 19, 20, 21, 22, 23
#define WINO_HI 8, 9, 10, 11, 12, 13, 14, 15, 24, 25, 26, 27, 28, 29, 30, 31
#define WINO_ZIP_LO 0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23
#define WINO_ZIP_HI 8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31
#define WINO_PAIR_LO 0, 1, 16, 17, 2, 3, 18, 19, 4, 5, 20, 21, 6, 7, 22, 23
#define WINO_PAIR_HI 8, 9, 24, 25, 10, 11, 26, 27, 12, 13, 28, 29, 14, 15, 30, 31

// B^T d of F(4x4, 3x3) for the six values (or lanes) d0..d5 into o[0], o[os], .. o[5*os]. The rows
// (of the points 0, 1, -1, 1/2, -2 and infinity; all but the fourth doubled, G's rows halved to match)
// are [2 -3 -4 3 2 0], [0 -2 1 5 2 0], [0 2 -5 1 2 0], [0 -2 -1 2 1 0], [0 1 -2 -1 2 0], [0 2 -3 -4 3 2];
// the factors 3 and 5 as x + 2x and x + 4x.
#define WINO_BT6(d0, d1, d2, d3, d4, d5, o, os)                                                                       \
    do {                                                                                                               \
        const __typeof__(d0) s42_ = (d4) - (d2), t31_ = (d3) - (d1);                                                  \
        (o)[0]        = 2.0f * (((d0) + (d4)) - 2.0f * (d2)) + (t31_ + 2.0f * t31_);                                   \
        (o)[(os)]     = ((d2) + 2.0f * ((d4) - (d1))) + ((d3) + 4.0f * (d3));                                          \
        (o)[2 * (os)] = ((d3) + 2.0f * ((d1) + (d4))) - ((d2) + 4.0f * (d2));                                          \
        (o)[3 * (os)] = s42_ + 2.0f * t31_;                                                                            \
        (o)[4 * (os)] = 2.0f * s42_ - t31_;                                                                            \
        (o)[5 * (os)] = 2.0f * (((d1) + (d5)) - 2.0f * (d3)) + (s42_ + 2.0f * s42_);                                   \
    } while (0)

// A^T m of F(4x4, 3x3) for the six values m0..m5 into y0..y3: rows [1 1 1 1 1 0], [0 1 -1 1/2 -2 0],
// [0 1 1 1/4 4 0], [0 1 -1 1/8 -8 1].
#define WINO_AT6(m0, m1, m2, m3, m4, m5, y0, y1, y2, y3)                                                              \
    do {                                                                                                               \
        const float s12_ = (m1) + (m2), d12_ = (m1) - (m2);                                                           \
        (y0) = ((m0) + s12_) + ((m3) + (m4));                                                                          \
        (y1) = d12_ + (0.5f * (m3) - 2.0f * (m4));                                                                     \
        (y2) = s12_ + (0.25f * (m3) + 4.0f * (m4));                                                                    \
        (y3) = (d12_ + (0.125f * (m3) - 8.0f * (m4))) + (m5);                                                          \
    } while (0)

// Each unit (batch item, block of WT tiles of the frame plane, block of output channels) transforms
// its tiles of every input frame once, then for each output frame takes for each element the products
// over the kernel frames in order (a chain over the kernel frames, then the input channels) and
// transforms them back into the output plane. The numbers do not depend on the split. wm is the output
// tile (2 or 4), a constant in each caller.
static inline __attribute__((always_inline)) void conv_winograd_body(WINO_ARGS, const int wm) {
    const int64_t IC = g->IC, KD = g->KD, ID = g->ID;
    const int mr = pg->mr, nr = pg->nr;
    const int wa = wm + 2, ne = wa * wa; // the input patch's side, the elements of the transformed domain
    const int64_t panels = (OC + nr - 1) / nr, pstride = KD * IC * nr, estride = panels * pstride; // B panels
    const int64_t tw = (g->OW + wm - 1) / wm, th = (g->OH + wm - 1) / wm, ftiles = tw * th;
    const int64_t WT = wino_unit_tiles(IC, ID, mr, ne), spmax = WT / mr;
    const int64_t oplane = g->OW * g->OH, astride = IC * mr; // floats of one A panel
    char * wbase = (char *)(((uintptr_t)params->wdata + 63) & ~(uintptr_t)63);
    float * ubuf = (float *)wbase;
    float * vbuf = (float *)(wbase + wino_weight_bytes(pg, IC * KD, OC, ne) +
                             (size_t)params->slot * wino_task_bytes(IC, ID, KD, OC, mr, nr, ne));
    float * mbuf = (float *)((char *)vbuf + wino_input_bytes(IC, ID, mr, ne));
    {
        // ubuf[e*estride + jp*pstride + (kd*IC + ic)*nr + j] = element e of G g G^T for output channel
        // jp*nr + j, input channel ic and kernel frame kd: k runs over the kernel frames, then channels
        const size_t ts = ggml_type_size(kern->type);
        // 8 kernels at a time in AVX-512 on the tables that run it (the same values as the plain form)
        void (*kernels_f4)(const float *, float *) = wino_kernels_f4_plain;
#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
        const enum ggml_cpu_kernel_path kp = ggml_cpu_kernel_path_get();
        if ((kp == GGML_CPU_KERNEL_AVX512 || kp == GGML_CPU_KERNEL_AMX) && ggml_cpu_x86_feature("avx512f") &&
            ggml_cpu_x86_feature("avx512bw") && ggml_cpu_x86_feature("avx512vl") && ggml_cpu_x86_feature("avx512dq")) {
            kernels_f4 = wino_kernels_f4_avx512;
        }
#endif
        int64_t j0, j1;
        ops_split(panels, params->ith, params->nth, &j0, &j1);
        const int64_t k9 = IC * KD * 9;
        for (int64_t jp = j0; jp < j1; ++jp) {
            // the panel's kernels in F32 (zeros past the last channel)
            for (int j = 0; j < nr; ++j) {
                const int64_t oc = jp * nr + j;
                if (oc < OC) {
                    ops_row_to_f32((const char *)kern->data + (size_t)(oc * k9) * ts, kern->type, ts, mbuf + j * k9, k9);
                } else {
                    memset(mbuf + j * k9, 0, (size_t)k9 * sizeof(float));
                }
            }
            // the kernels q = ic*KD + kd of every output channel jp*nr + j, 8 at a time
            for (int64_t q0 = 0; wm == 4 && q0 < IC * KD; q0 += 8) {
                float uq[CONV_NR_MAX][36 * 8];
                const int64_t nq = IC * KD - q0 < 8 ? IC * KD - q0 : 8;
                for (int j = 0; j < nr; ++j) {
                    float wq[9 * 8];
                    const float * w = mbuf + j * k9 + q0 * 9;
                    if (nq < 8) {
                        memset(wq, 0, sizeof wq);
                        memcpy(wq, w, (size_t)(nq * 9) * sizeof(float));
                        w = wq;
                    }
                    kernels_f4(w, uq[j]);
                }
                for (int64_t l = 0; l < nq; ++l) {
                    const int64_t ic = (q0 + l) / KD, kd = (q0 + l) % KD;
                    float * dstu = ubuf + jp * pstride + (kd * IC + ic) * nr;
                    for (int e = 0; e < 36; ++e) {
                        for (int j = 0; j < nr; ++j) dstu[e * estride + j] = uq[j][e * 8 + l];
                    }
                }
            }
            for (int64_t ic = 0; wm == 2 && ic < IC; ++ic) {
                for (int64_t kd = 0; kd < KD; ++kd) {
                    float uu[16][CONV_NR_MAX];
                    for (int j = 0; j < nr; ++j) {
                        float u[16];
                        const float * w = mbuf + j * k9 + (ic * KD + kd) * 9;
                        float t[4][3];
                        for (int c = 0; c < 3; ++c) {
                            const float g0 = w[c], g1 = w[3 + c], g2 = w[6 + c];
                            t[0][c] = g0;
                            t[1][c] = 0.5f * (g0 + g1 + g2);
                            t[2][c] = 0.5f * (g0 - g1 + g2);
                            t[3][c] = g2;
                        }
                        for (int r = 0; r < 4; ++r) {
                            u[r * 4 + 0] = t[r][0];
                            u[r * 4 + 1] = 0.5f * (t[r][0] + t[r][1] + t[r][2]);
                            u[r * 4 + 2] = 0.5f * (t[r][0] - t[r][1] + t[r][2]);
                            u[r * 4 + 3] = t[r][2];
                        }
                        for (int e = 0; e < ne; ++e) uu[e][j] = u[e];
                    }
                    float * dstu = ubuf + jp * pstride + (kd * IC + ic) * nr;
                    for (int e = 0; e < ne; ++e) memcpy(dstu + e * estride, uu[e], (size_t)nr * sizeof(float));
                }
            }
        }
        ggml_barrier(params->threadpool);
    }
    // the units: batch item, block of WT tiles of the frame plane, block of cb column panels (halved
    // until there are about four units per task, as each unit transforms its tiles again)
    const int64_t nblk = (ftiles + WT - 1) / WT;
    int64_t cb = panels;
    while (cb > 1 && N * nblk * ((panels + cb - 1) / cb) < 4 * (int64_t)params->nth) cb = (cb + 1) / 2;
    const int64_t cblocks = (panels + cb - 1) / cb;
    for (int64_t u = params->ith; u < N * nblk * cblocks; u = ops_next_unit(params, u)) {
        const int64_t ci = u % cblocks, bi = (u / cblocks) % nblk, n = u / (cblocks * nblk);
        const int64_t jp0 = ci * cb, jp1 = jp0 + cb < panels ? jp0 + cb : panels;
        const int64_t t0 = bi * WT, nt = ftiles - t0 < WT ? ftiles - t0 : WT, npan = (nt + mr - 1) / mr;
        const char * base = (const char *)data->data + n * data_batch_stride;
        float * C = (float *)((char *)dst0 + n * dst_batch_stride);
        // the inputs: vbuf[((e*spmax + i)*ID + f)*IC*mr + ic*mr + r] = element e of tile t0 + i*mr + r
        // of frame f; consecutive frames' panels are consecutive k blocks
        for (int64_t f = 0; f < ID; ++f) {
            if (!wino_frame_used(g, f)) continue;
            for (int64_t i = 0; i < npan; ++i) {
                const int64_t rows = nt - i * mr < mr ? nt - i * mr : mr;
                float * vp = vbuf + (i * ID + f) * astride;
                const int64_t vs = spmax * ID * astride; // one element's panels
                for (int64_t r0 = 0; r0 < rows;) {
                    // a run of tiles on one tile row
                    const int64_t q = t0 + i * mr + r0, ty = q / tw, tx0 = q % tw;
                    const int64_t len = rows - r0 < tw - tx0 ? rows - r0 : tw - tx0;
                    const int64_t c0 = wm * tx0 - g->p0, wl = wm * len + 2;
                    int64_t lo, hi;
                    conv_inside(c0, wl, g->IW, &lo, &hi);
                    for (int64_t ic = 0; ic < IC; ++ic) {
                        const char * frame = conv_frame(dv, base, ic, f);
                        float e[6][6][WINO_T];
                        for (int rr = 0; rr < wa; ++rr) {
                            // input row wm*ty - p1 + rr, columns c0 .. c0 + wl - 1, zero outside the input
                            // (read in place where it lies inside the row)
                            float seg[4 * WINO_T + 2];
                            const float * sp = seg;
                            const int64_t ih = wm * ty - g->p1 + rr;
                            if (ih < 0 || ih >= g->IH || hi == lo) {
                                memset(seg, 0, (size_t)wl * sizeof(float));
                            } else if (lo == 0 && hi == wl) {
                                sp = (const float *)(frame + ih * dv->nh) + c0;
                            } else {
                                const float * src = (const float *)(frame + ih * dv->nh) + c0;
                                memset(seg, 0, (size_t)lo * sizeof(float));
                                memcpy(seg + lo, src + lo, (size_t)(hi - lo) * sizeof(float));
                                memset(seg + hi, 0, (size_t)(wl - hi) * sizeof(float));
                            }
                            if (wm == 4) {
                                // d B along the row: columns 4t .. 4t + 5 of the segment, from its
                                // columns split by phase (the next tile's first two close each tile)
                                float qd[4][WINO_T + 1];
                                int64_t x = 0;
                                for (; x + 16 <= len; x += 16) {
                                    // 16 tiles' columns: 64 values deinterleaved by phase
                                    wino_v16 a0, a1, a2, a3;
                                    memcpy(&a0, sp + 4 * x, sizeof a0);
                                    memcpy(&a1, sp + 4 * x + 16, sizeof a1);
                                    memcpy(&a2, sp + 4 * x + 32, sizeof a2);
                                    memcpy(&a3, sp + 4 * x + 48, sizeof a3);
                                    const wino_v16 b0 = WINO_SHUFFLE(a0, a1, WINO_EVEN), b1 = WINO_SHUFFLE(a0, a1, WINO_ODD);
                                    const wino_v16 b2 = WINO_SHUFFLE(a2, a3, WINO_EVEN), b3 = WINO_SHUFFLE(a2, a3, WINO_ODD);
                                    const wino_v16 q0 = WINO_SHUFFLE(b0, b2, WINO_LO), q2 = WINO_SHUFFLE(b0, b2, WINO_HI);
                                    const wino_v16 q1 = WINO_SHUFFLE(b1, b3, WINO_LO), q3 = WINO_SHUFFLE(b1, b3, WINO_HI);
                                    memcpy(&qd[0][x], &q0, sizeof q0);
                                    memcpy(&qd[1][x], &q1, sizeof q1);
                                    memcpy(&qd[2][x], &q2, sizeof q2);
                                    memcpy(&qd[3][x], &q3, sizeof q3);
                                }
                                for (; x < len; ++x) {
                                    qd[0][x] = sp[4 * x];
                                    qd[1][x] = sp[4 * x + 1];
                                    qd[2][x] = sp[4 * x + 2];
                                    qd[3][x] = sp[4 * x + 3];
                                }
                                qd[0][len] = sp[4 * len];
                                qd[1][len] = sp[4 * len + 1];
                                float * restrict o = &e[rr][0][0];
                                for (int64_t x = 0; x < len; ++x) {
                                    WINO_BT6(qd[0][x], qd[1][x], qd[2][x], qd[3][x], qd[0][x + 1], qd[1][x + 1], o + x, WINO_T);
                                }
                            } else {
                                // d B along the row: columns 2t .. 2t + 3 of the segment
                                for (int64_t x = 0; x < len; ++x) {
                                    const float d0 = sp[2 * x], d1 = sp[2 * x + 1], d2 = sp[2 * x + 2], d3 = sp[2 * x + 3];
                                    e[rr][0][x] = d0 - d2;
                                    e[rr][1][x] = d1 + d2;
                                    e[rr][2][x] = d2 - d1;
                                    e[rr][3][x] = d1 - d3;
                                }
                            }
                        }
                        // B^T (d B) down the columns
                        if (wm == 4) {
                            for (int c = 0; c < 6; ++c) {
                                float * o[6];
                                o[0] = vp + c * vs + ic * mr + r0;
                                for (int k = 1; k < 6; ++k) o[k] = o[k - 1] + 6 * vs;
                                int64_t x = 0;
                                // W columns at a time in vectors of type VT
#define WINO_BT6_COLUMNS(VT, W)                                                          \
    for (; x + (W) <= len; x += (W)) {                                                   \
        VT d[6], t[6];                                                                   \
        for (int k = 0; k < 6; ++k) memcpy(&d[k], &e[k][c][x], sizeof(VT));              \
        WINO_BT6(d[0], d[1], d[2], d[3], d[4], d[5], t, 1);                              \
        for (int k = 0; k < 6; ++k) memcpy(o[k] + x, &t[k], sizeof(VT));                 \
    }
                                WINO_BT6_COLUMNS(wino_v16, 16)
                                WINO_BT6_COLUMNS(wino_v8, 8)
                                WINO_BT6_COLUMNS(float, 1)
#undef WINO_BT6_COLUMNS
                            }
                        } else {
                            for (int c = 0; c < 4; ++c) {
                                float * v0 = vp + (0 * 4 + c) * vs + ic * mr + r0;
                                float * v1 = vp + (1 * 4 + c) * vs + ic * mr + r0;
                                float * v2 = vp + (2 * 4 + c) * vs + ic * mr + r0;
                                float * v3 = vp + (3 * 4 + c) * vs + ic * mr + r0;
                                for (int64_t x = 0; x < len; ++x) {
                                    v0[x] = e[0][c][x] - e[2][c][x];
                                    v1[x] = e[1][c][x] + e[2][c][x];
                                    v2[x] = e[2][c][x] - e[1][c][x];
                                    v3[x] = e[1][c][x] - e[3][c][x];
                                }
                            }
                        }
                    }
                    r0 += len;
                }
                if (rows < mr) {
                    // the rows of a last partial panel the tiles compute but do not store
                    for (int64_t ee = 0; ee < ne; ++ee) {
                        for (int64_t ic = 0; ic < IC; ++ic) {
                            memset(vp + ee * vs + ic * mr + rows, 0, (size_t)(mr - rows) * sizeof(float));
                        }
                    }
                }
            }
        }
        for (int64_t od = 0; od < g->OD; ++od) {
            const int64_t q0 = 0, np = nt, i0 = 0, npn = npan; // the unit's tiles
            // the ne products: mbuf[(e*OC + oc)*WINO_T + tile], over the kernel frames kd in [klo, khi)
            // whose input frames od*s2 + kd*d2 - p2 exist (one k run where they are consecutive)
            int64_t klo = 0, khi = KD;
            while (klo < KD && od * g->s2 + klo * g->d2 - g->p2 < 0) ++klo;
            while (khi > klo && od * g->s2 + (khi - 1) * g->d2 - g->p2 >= ID) --khi;
            const int64_t f0 = od * g->s2 + klo * g->d2 - g->p2, runs = g->d2 == 1 ? 1 : khi - klo;
            const int64_t kspan = g->d2 == 1 ? (khi - klo) * IC : IC;
            for (int64_t ee = 0; ee < ne; ++ee) {
                for (int64_t jp = jp0; jp < jp1; ++jp) {
                    const int cols = OC - jp * nr < nr ? (int)(OC - jp * nr) : nr;
                    for (int64_t i = 0; i < npn; ++i) {
                        const int rows = np - i * mr < mr ? (int)(np - i * mr) : mr;
                        float * M = mbuf + (ee * OC + jp * nr) * WINO_T + i * mr;
                        if (khi == klo) {
                            for (int j = 0; j < cols; ++j) memset(M + j * WINO_T, 0, (size_t)rows * sizeof(float));
                            continue;
                        }
                        for (int64_t r = 0; r < runs; ++r) {
                            const int64_t f = f0 + r * g->d2;
                            pg->tile(kspan, vbuf + ((ee * spmax + i0 + i) * ID + f) * astride,
                                     ubuf + ee * estride + jp * pstride + (klo + r) * IC * nr, M, WINO_T, rows, cols, r == 0);
                        }
                    }
                }
            }
            // A^T M A into the output planes, then the bias
            const int64_t oc1 = jp1 * nr < OC ? jp1 * nr : OC;
            for (int64_t oc = jp0 * nr; oc < oc1; ++oc) {
                const float b = bias ? bias[oc] : 0.0f;
                float * plane = C + oc * ldc + od * oplane;
                for (int64_t r0 = 0; r0 < np;) {
                    const int64_t q = t0 + q0 + r0, ty = q / tw, tx0 = q % tw;
                    const int64_t len = np - r0 < tw - tx0 ? np - r0 : tw - tx0;
                    // per tile of the run (lanes over the tiles), then the columns interleaved
                    const float * mp = mbuf + oc * WINO_T + r0;
                    const int64_t es = OC * WINO_T; // one element's products
                    float yh[16][WINO_T], y[4][4 * WINO_T];
                    if (wm == 4) {
                        // down the columns (lanes over the tiles), then along the rows
                        float a[4][6][WINO_T];
                        for (int c = 0; c < 6; ++c) {
                            const float * restrict m0 = mp + c * es, * restrict m1 = m0 + 6 * es, * restrict m2 = m1 + 6 * es;
                            const float * restrict m3 = m2 + 6 * es, * restrict m4 = m3 + 6 * es, * restrict m5 = m4 + 6 * es;
                            for (int64_t x = 0; x < len; ++x) {
                                WINO_AT6(m0[x], m1[x], m2[x], m3[x], m4[x], m5[x], a[0][c][x], a[1][c][x], a[2][c][x],
                                         a[3][c][x]);
                            }
                        }
                        for (int r = 0; r < 4; ++r) {
                            for (int64_t x = 0; x < len; ++x) {
                                WINO_AT6(a[r][0][x], a[r][1][x], a[r][2][x], a[r][3][x], a[r][4][x], a[r][5][x], yh[4 * r][x],
                                         yh[4 * r + 1][x], yh[4 * r + 2][x], yh[4 * r + 3][x]);
                            }
                        }
                        for (int r = 0; r < 4; ++r) {
                            int64_t x = 0;
                            for (; x + 16 <= len; x += 16) {
                                // 16 tiles' four columns interleaved with vector shuffles
                                wino_v16 c0, c1, c2, c3;
                                memcpy(&c0, &yh[4 * r][x], sizeof c0);
                                memcpy(&c1, &yh[4 * r + 1][x], sizeof c1);
                                memcpy(&c2, &yh[4 * r + 2][x], sizeof c2);
                                memcpy(&c3, &yh[4 * r + 3][x], sizeof c3);
                                const wino_v16 t0 = WINO_SHUFFLE(c0, c1, WINO_ZIP_LO), t1 = WINO_SHUFFLE(c0, c1, WINO_ZIP_HI);
                                const wino_v16 t2 = WINO_SHUFFLE(c2, c3, WINO_ZIP_LO), t3 = WINO_SHUFFLE(c2, c3, WINO_ZIP_HI);
                                const wino_v16 o0 = WINO_SHUFFLE(t0, t2, WINO_PAIR_LO), o1 = WINO_SHUFFLE(t0, t2, WINO_PAIR_HI);
                                const wino_v16 o2 = WINO_SHUFFLE(t1, t3, WINO_PAIR_LO), o3 = WINO_SHUFFLE(t1, t3, WINO_PAIR_HI);
                                memcpy(&y[r][4 * x], &o0, sizeof o0);
                                memcpy(&y[r][4 * x + 16], &o1, sizeof o1);
                                memcpy(&y[r][4 * x + 32], &o2, sizeof o2);
                                memcpy(&y[r][4 * x + 48], &o3, sizeof o3);
                            }
                            for (; x < len; ++x) {
                                for (int c = 0; c < 4; ++c) y[r][4 * x + c] = yh[4 * r + c][x];
                            }
                        }
                    } else {
                        for (int64_t x = 0; x < len; ++x) {
                            float a0[4], a1[4];
                            for (int c = 0; c < 4; ++c) {
                                a0[c] = mp[c * es + x] + mp[(4 + c) * es + x] + mp[(8 + c) * es + x];
                                a1[c] = mp[(4 + c) * es + x] - mp[(8 + c) * es + x] - mp[(12 + c) * es + x];
                            }
                            yh[0][x] = a0[0] + a0[1] + a0[2];
                            yh[1][x] = a0[1] - a0[2] - a0[3];
                            yh[2][x] = a1[0] + a1[1] + a1[2];
                            yh[3][x] = a1[1] - a1[2] - a1[3];
                        }
                        for (int64_t x = 0; x < len; ++x) {
                            y[0][2 * x] = yh[0][x];
                            y[0][2 * x + 1] = yh[1][x];
                            y[1][2 * x] = yh[2][x];
                            y[1][2 * x + 1] = yh[3][x];
                        }
                    }
                    const int64_t ox = wm * tx0, w = wm * len < g->OW - ox ? wm * len : g->OW - ox;
                    for (int rr = 0; rr < wm && wm * ty + rr < g->OH; ++rr) {
                        float * out = plane + (wm * ty + rr) * g->OW + ox;
                        if (bias) {
                            for (int64_t x = 0; x < w; ++x) out[x] = y[rr][x] + b;
                        } else {
                            memcpy(out, y[rr], (size_t)w * sizeof(float));
                        }
                    }
                    r0 += len;
                }
            }
        }
    }
}

static void conv_winograd_plain(WINO_ARGS, int wm) {
    if (wm == 4) {
        conv_winograd_body(WINO_PASS, 4);
    } else {
        conv_winograd_body(WINO_PASS, 2);
    }
}
#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
__attribute__((target("avx2,avx512f,avx512vl,avx512dq,avx512bw"))) static void conv_winograd_avx512(WINO_ARGS, int wm) {
    if (wm == 4) {
        conv_winograd_body(WINO_PASS, 4);
    } else {
        conv_winograd_body(WINO_PASS, 2);
    }
}
#endif

static void conv_winograd(WINO_ARGS, int wm) {
#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
    if (ggml_cpu_x86_feature("avx512f") && ggml_cpu_x86_feature("avx512bw") && ggml_cpu_x86_feature("avx512vl") &&
        ggml_cpu_x86_feature("avx512dq")) {
        conv_winograd_avx512(WINO_PASS, wm);
        return;
    }
#endif
    conv_winograd_plain(WINO_PASS, wm);
}

// Whether the BF16 channel-pair route applies: F32 input rows, an even channel count, stride and
// dilation 1 along the rows, and output rows of whole panels or at least one block of positions (it
// packs smaller pictures again for every block of columns, slower than one unfolded tile).
static bool conv_bw_applies(const struct ggml_cpu_packed_bf16 * pb, const struct conv_geom * g, const struct data_view * v) {
    return pb && v->type == GGML_TYPE_F32 && v->nw == sizeof(float) && g->IC % 2 == 0 && g->s0 == 1 && g->d0 == 1 &&
           (g->OW % pb->mr == 0 || g->OW * g->OH * g->OD >= CONV_BW_MC);
}

// Rounds the pairs of tap kw of row group gi (channel pair c, kd, kh) for rows [0, rows) of the panel
// of positions q0.. into pan[0, mr): runs of positions on one output row read consecutive input
// columns; zeros in the padding and past rows.
static void conv_bw_pack_panel(const struct ggml_cpu_packed_bf16 * pb, const struct conv_geom * g, const struct data_view * v,
                               int64_t q0, int rows, int64_t gi, int64_t kw, uint32_t * pan) {
    for (int64_t r = 0; r < rows;) {
        const int64_t q = q0 + r, ow = q % g->OW, oh = (q / g->OW) % g->OH, od = q / (g->OW * g->OH);
        const int64_t len = g->OW - ow < rows - r ? g->OW - ow : rows - r;
        size_t nc = 0;
        const float * row = conv_group_row(g, v, oh, od, gi, 2, &nc);
        const int64_t iw0 = ow + kw - g->p0;
        int64_t lo = iw0 >= 0 ? 0 : -iw0, hi = g->IW - iw0;
        if (!row) lo = hi = 0;
        if (lo > len) lo = len;
        if (hi > len) hi = len;
        if (hi < lo) hi = lo;
        uint32_t * d = pan + r;
        if (lo > 0) memset(d, 0, (size_t)lo * sizeof(uint32_t));
        if (hi > lo) {
            const float * src = row + iw0;
            pb->pair_rows(hi - lo, src + lo, (const float *)((const char *)src + nc) + lo, d + lo);
        }
        if (hi < len) memset(d + hi, 0, (size_t)(len - hi) * sizeof(uint32_t));
        r += len;
    }
    if (rows < pb->mr) memset(pan + rows, 0, (size_t)(pb->mr - rows) * sizeof(uint32_t));
}

// The BF16 channel-pair route. k runs over pair steps s = (c*KD + kd)*KH*KW + kh*KW + kw for channel
// pairs c (channel 2c in the low half of each pair); the kernel is packed once per call into B panels
// of pairs (shared by the tasks). For each unit of (batch item, block of output positions, block of
// output channels): where output rows are whole panels, each k block of whole row groups (c, kd, kh)
// has every panel's window of every group rounded to BF16 from the input row pair once and read by
// the tile for the group's kw taps; elsewhere each k block of steps is packed as one panel per step
// and panel of positions.
static void conv_bf16_windows(const struct ggml_compute_params * params, const struct ggml_cpu_packed_bf16 * pb,
                              const struct ggml_tensor * kern, const struct conv_geom * g, int64_t N, int64_t OC,
                              const struct data_view * dv, size_t data_batch_stride, const struct ggml_tensor * data,
                              float * dst0, size_t dst_batch_stride, int64_t ldc, const float * bias) {
    const int64_t taps = g->KD * g->KH * g->KW, kc = g->IC * taps, steps = kc / 2;
    const int mr = pb->mr, nr = pb->nr;
    const int64_t npos = g->OW * g->OH * g->OD, mc = CONV_BW_MC;
    const int64_t panels = (OC + nr - 1) / nr;
    char * wbase = (char *)(((uintptr_t)params->wdata + 63) & ~(uintptr_t)63);
    uint32_t * bpack = (uint32_t *)wbase;
    char * task = wbase + conv_bw_weight_bytes(pb, kc, OC) + (size_t)params->slot * conv_bw_task_bytes(pb, g->KW);
    {
        // bpack[jp*steps*nr + s*nr + j]: kernel row jp*nr + j at channels 2c, 2c + 1 of step s = c*taps + t
        const uint16_t * K = (const uint16_t *)kern->data;
        int64_t j0, j1;
        ops_split(panels, params->ith, params->nth, &j0, &j1);
        for (int64_t jp = j0; jp < j1; ++jp) {
            uint32_t * b = bpack + jp * nr * steps;
            for (int j = 0; j < nr; ++j) {
                const int64_t oc = jp * nr + j;
                const uint16_t * r = K + oc * kc;
                for (int64_t s = 0; s < steps; ++s) {
                    const int64_t c = s / taps, t = s % taps;
                    b[s * nr + j] = oc < OC ? (uint32_t)r[2 * c * taps + t] | (uint32_t)r[(2 * c + 1) * taps + t] << 16 : 0u;
                }
            }
        }
        ggml_barrier(params->threadpool);
    }
    // packed panels: per step and unit; a block of 16 column panels or more keeps that below the product
    const bool win = g->OW % mr == 0 && g->KW <= 64;
    const struct conv_units us = conv_units_of(N, npos, mc, mr, panels, params->nth, win ? 1 : 16);
    const int64_t groups = (g->IC / 2) * g->KD * g->KH, gpb = win ? CONV_BW_STEPS / g->KW : 0;
    const int64_t ws = conv_bw_stride(pb, g->KW), wl = mr + g->KW - 1;
    // windows, then one zero window, then the window pointers; or packed panels, then their pointers
    uint32_t * wins = (uint32_t *)task;
    uint32_t * wzero = wins + (mc / mr) * gpb * ws;
    const uint32_t ** wptr = (const uint32_t **)(wzero + ws);
    const uint32_t ** pptr = (const uint32_t **)(wins + (mc / mr) * CONV_BW_STEPS * mr);
    if (win) memset(wzero, 0, (size_t)ws * sizeof(uint32_t));
    struct data_view v = *dv;
    for (int64_t u = params->ith; u < N * us.blocks * us.cblocks; u = ops_next_unit(params, u)) {
        const struct conv_unit t = conv_unit_at(&us, u);
        const int64_t q0 = t.q0, np = t.np, npan = t.npan, jp0 = t.jp0, jp1 = t.jp1;
        v.base = (const char *)data->data + t.n * data_batch_stride;
        float * C = (float *)((char *)dst0 + t.n * dst_batch_stride) + q0;
        for (int64_t s0 = 0; !win && s0 < steps; s0 += CONV_BW_STEPS) {
            const int64_t ns = steps - s0 < CONV_BW_STEPS ? steps - s0 : CONV_BW_STEPS;
            for (int64_t i = 0; i < npan; ++i) {
                const int rows = np - i * mr < mr ? (int)(np - i * mr) : mr;
                for (int64_t e = 0; e < ns; ++e) {
                    // step s0 + e is tap (s0 + e) % KW of row group (s0 + e) / KW
                    const int64_t st = s0 + e;
                    uint32_t * pan = wins + (i * CONV_BW_STEPS + e) * mr;
                    conv_bw_pack_panel(pb, g, &v, q0 + i * mr, rows, st / g->KW, st % g->KW, pan);
                    pptr[i * CONV_BW_STEPS + e] = pan;
                }
            }
            for (int64_t jp = jp0; jp < jp1; ++jp) {
                const uint32_t * bp = bpack + jp * nr * steps + s0 * nr;
                const int cols = OC - jp * nr < nr ? (int)(OC - jp * nr) : nr;
                for (int64_t i = 0; i < npan; ++i) {
                    const int rows = np - i * mr < mr ? (int)(np - i * mr) : mr;
                    pb->tile_win(ns, 1, pptr + i * CONV_BW_STEPS, bp, C + jp * nr * ldc + i * mr, ldc, rows, cols, s0 == 0);
                }
            }
        }
        for (int64_t g0 = 0; win && g0 < groups; g0 += gpb) {
            const int64_t ng = groups - g0 < gpb ? groups - g0 : gpb;
            for (int64_t i = 0; i < npan; ++i) {
                const struct conv_span sp = conv_window_span(g, q0 + i * mr, wl);
                const int64_t lo = sp.lo, hi = sp.hi;
                for (int64_t e = 0; e < ng; ++e) {
                    size_t nc = 0;
                    const float * row = conv_group_row(g, &v, sp.oh, sp.od, g0 + e, 2, &nc);
                    if (!row || hi == lo) {
                        wptr[i * gpb + e] = wzero;
                    } else {
                        const float * src = row + sp.c0;
                        uint32_t * d = wins + (i * gpb + e) * ws;
                        if (lo > 0) memset(d, 0, (size_t)lo * sizeof(uint32_t));
                        pb->pair_rows(hi - lo, src + lo, (const float *)((const char *)src + nc) + lo, d + lo);
                        if (hi < wl) memset(d + hi, 0, (size_t)(wl - hi) * sizeof(uint32_t));
                        wptr[i * gpb + e] = d;
                    }
                }
            }
            for (int64_t jp = jp0; jp < jp1; ++jp) {
                const uint32_t * bp = bpack + jp * nr * steps + g0 * g->KW * nr;
                const int cols = OC - jp * nr < nr ? (int)(OC - jp * nr) : nr;
                for (int64_t i = 0; i < npan; ++i) {
                    pb->tile_win(ng, (int)g->KW, wptr + i * gpb, bp, C + jp * nr * ldc + i * mr, ldc, mr, cols, g0 == 0);
                }
            }
        }
        conv_add_bias(C, ldc, np, jp0 * nr, jp1 * nr < OC ? jp1 * nr : OC, bias);
    }
}

// Runs the product for all batch items: dst plane of (n, oc) at dst_base(n) + oc*plane_stride; bias
// (one value per output channel) added where not NULL; the first frames of a single item from front
// where not NULL (its channels nb3 apart, the rest of the view as data's).
static void conv_direct(const struct ggml_compute_params * params, const struct ggml_tensor * kern, const struct conv_geom * g,
                        int64_t N, int64_t OC, const struct ggml_tensor * data, size_t data_batch_stride, size_t data_chan_stride,
                        struct ggml_tensor * dst, size_t dst_batch_stride, size_t dst_oc_stride, const float * bias,
                        const struct ggml_tensor * front) {
    const int64_t kc = g->IC * g->KD * g->KH * g->KW;
    GGML_ASSERT(ggml_is_contiguous(kern) && ggml_nelements(kern) == kc * OC);
    GGML_ASSERT(dst->type == GGML_TYPE_F32 && dst->nb[0] == sizeof(float));
    const int64_t npos = g->OW * g->OH * g->OD;
    GGML_ASSERT(dst->nb[1] == g->OW * sizeof(float));
    struct data_view v = { NULL, data->type, data->nb[0], data->nb[1], g->ID > 1 ? data->nb[2] : 0, data_chan_stride,
                           front ? (const char *)front->data : NULL, front ? front->ne[2] : 0, front ? front->nb[3] : 0 };
    GGML_ASSERT(!front || N == 1);
    // dst planes: positions contiguous when the output is packed
    const int64_t ldc = (int64_t)(dst_oc_stride / sizeof(float));
    GGML_ASSERT(dst_oc_stride % sizeof(float) == 0 && ldc >= npos);
    const struct ggml_cpu_packed_gemm * pg = conv_packed(kern);
    if (pg && conv_wino(dst)) {
        conv_winograd(params, pg, kern, g, N, OC, &v, data_batch_stride, data, (float *)dst->data, dst_batch_stride, ldc, bias,
                      wino_tile(dst));
        return;
    }
    if (pg) {
        conv_implicit(params, pg, kern, g, N, OC, &v, data_batch_stride, data, (float *)dst->data, dst_batch_stride, ldc, bias);
        return;
    }
    const struct ggml_cpu_packed_bf16 * pb = conv_bf16_packed(kern);
    if (conv_bw_applies(pb, g, &v)) {
        conv_bf16_windows(params, pb, kern, g, N, OC, &v, data_batch_stride, data, (float *)dst->data, dst_batch_stride, ldc,
                          bias);
        return;
    }
    char * wbase = (char *)(((uintptr_t)params->wdata + 63) & ~(uintptr_t)63);
    const size_t kb = kernel_bytes(kern);
    const bool bf16 = conv_bf16(kern);
    const float * K = NULL;
    if (kb) {
        float * kf = (float *)wbase;
        int64_t r0, r1;
        ops_split(OC, params->ith, params->nth, &r0, &r1);
        for (int64_t r = r0; r < r1; ++r) {
            ops_row_to_f32((const char *)kern->data + (size_t)(r * kc) * ggml_type_size(kern->type), kern->type,
                           ggml_type_size(kern->type), kf + r * kc, kc);
        }
        K = kf;
    } else if (!bf16) {
        K = (const float *)kern->data;
    }
    if (kb) ggml_barrier(params->threadpool);
    const int64_t TILE = conv_tile(kc);
    float * tile = (float *)(wbase + kb + (size_t)params->slot * tile_bytes(kern, kc));
    uint16_t * tile_bf16 = (uint16_t *)((char *)tile + ops_align((size_t)kc * sizeof(float)));
    const int64_t tiles = (npos + TILE - 1) / TILE;
    // tile ith first, then tiles claimed on demand
    for (int64_t u = params->ith; u < N * tiles; u = ops_next_unit(params, u)) {
        const int64_t ti = u % tiles, n = u / tiles;
        const int64_t p0 = ti * TILE, np = p0 + TILE < npos ? TILE : npos - p0;
        v.base = (const char *)data->data + n * data_batch_stride;
        float * C = (float *)((char *)dst->data + n * dst_batch_stride) + p0;
        if (bf16) {
            // each row unfolded into one F32 row and rounded into the BF16 tile at once
            const struct ggml_cpu_kernels * kr = ggml_cpu_kernels();
            for (int64_t i = 0; i < np; ++i) {
                const int64_t p = p0 + i;
                unfold_row(g, &v, p % g->OW, (p / g->OW) % g->OH, p / (g->OW * g->OH), tile);
                kr->f32_to_bf16(tile, tile_bf16 + i * kc, kc);
            }
            kr->gemm_bf16(np, OC, kc, tile_bf16, kc, (const uint16_t *)kern->data, kc, C, ldc);
            conv_add_bias(C, ldc, np, 0, OC, bias);
            continue;
        }
        for (int64_t i = 0; i < np; ++i) {
            const int64_t p = p0 + i;
            unfold_row(g, &v, p % g->OW, (p / g->OW) % g->OH, p / (g->OW * g->OH), tile + i * kc);
        }
        ops_gemm_f32(np, OC, kc, tile, kc, K, kc, C, ldc);
        conv_add_bias(C, ldc, np, 0, OC, bias);
    }
}

// CONV_2D: kernel [KW, KH, IC, OC], data [W, H, IC, N] -> [OW, OH, OC, N]
void ggml_compute_forward_conv_2d(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const struct ggml_tensor * k = dst->src[0];
    const struct ggml_tensor * b = dst->src[1];
    struct conv_geom g;
    g.s0 = ops_param_i(dst, 0); g.s1 = ops_param_i(dst, 1);
    g.p0 = ops_param_i(dst, 2); g.p1 = ops_param_i(dst, 3);
    g.d0 = ops_param_i(dst, 4); g.d1 = ops_param_i(dst, 5);
    g.s2 = g.d2 = 1; g.p2 = 0;
    g.KW = k->ne[0]; g.KH = k->ne[1]; g.KD = 1;
    g.IW = b->ne[0]; g.IH = b->ne[1]; g.ID = 1; g.IC = b->ne[2];
    g.OW = dst->ne[0]; g.OH = dst->ne[1]; g.OD = 1;
    GGML_ASSERT(k->ne[2] == g.IC && dst->ne[2] == k->ne[3] && dst->ne[3] == b->ne[3]);
    GGML_ASSERT(dst->nb[2] == (size_t)(g.OW * g.OH) * sizeof(float));
    // a bias add the executor merged into this node (its in-place ADD of one value per channel)
    const float * bias = params->n_fused > 0 ? (const float *)params->fused[0]->src[1]->data : NULL;
    conv_direct(params, k, &g, b->ne[3], k->ne[3], b, b->nb[3], b->nb[2], dst, dst->nb[3], dst->nb[2], bias, NULL);
}

// CONV_3D: kernel [KW, KH, KD, IC*OC], data [W, H, D, IC*N] -> [OW, OH, OD, OC*N]; with src[2] (one
// item) over its frames, then those of data
void ggml_compute_forward_conv_3d(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const struct ggml_tensor * k = dst->src[0];
    const struct ggml_tensor * b = dst->src[1];
    const struct ggml_tensor * front = dst->src[2];
    struct conv_geom g;
    g.s0 = ops_param_i(dst, 0); g.s1 = ops_param_i(dst, 1); g.s2 = ops_param_i(dst, 2);
    g.p0 = ops_param_i(dst, 3); g.p1 = ops_param_i(dst, 4); g.p2 = ops_param_i(dst, 5);
    g.d0 = ops_param_i(dst, 6); g.d1 = ops_param_i(dst, 7); g.d2 = ops_param_i(dst, 8);
    const int64_t IC = ops_param_i(dst, 9), N = ops_param_i(dst, 10), OC = ops_param_i(dst, 11);
    GGML_ASSERT(IC > 0 && N > 0 && OC > 0 && k->ne[3] == IC * OC && b->ne[3] == IC * N && dst->ne[3] == OC * N);
    g.KW = k->ne[0]; g.KH = k->ne[1]; g.KD = k->ne[2];
    g.IW = b->ne[0]; g.IH = b->ne[1]; g.ID = conv3d_in_frames(dst); g.IC = IC;
    g.OW = dst->ne[0]; g.OH = dst->ne[1]; g.OD = dst->ne[2];
    GGML_ASSERT(dst->nb[2] == (size_t)(g.OW * g.OH) * sizeof(float) && dst->nb[3] == dst->nb[2] * (size_t)g.OD);
    // a bias add the executor merged into this node (its in-place ADD of one value per output channel
    // of the single item)
    const float * bias = params->n_fused > 0 ? (const float *)params->fused[0]->src[1]->data : NULL;
    GGML_ASSERT(bias == NULL || N == 1);
    if (conv3d_frames_as_items(dst)) {
        g.ID = g.OD = 1;
        conv_direct(params, k, &g, b->ne[2], OC, b, b->nb[2], b->nb[3], dst, dst->nb[2], dst->nb[3], bias, NULL);
        return;
    }
    // input channel ic of item n is dim-3 index n*IC + ic: the channel stride is nb3
    conv_direct(params, k, &g, N, OC, b, (size_t)IC * b->nb[3], b->nb[3], dst, (size_t)OC * dst->nb[3], dst->nb[3], bias, front);
}

// CONV_2D_DW: kernel [KW, KH, 1, C], data [W, H, C, N] -> [OW, OH, C, N] (any strides)
// CONV_2D_DW: each channel's plane converted to F32 once with its columns split by phase x mod s0, so
// that every output row is a sum of kernel taps times consecutive input values (one vector axpy per
// tap at any stride), taps in kernel order.
void ggml_compute_forward_conv_2d_dw(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const struct ggml_tensor * k = dst->src[0];
    const struct ggml_tensor * b = dst->src[1];
    const int s0 = ops_param_i(dst, 0), s1 = ops_param_i(dst, 1);
    const int p0 = ops_param_i(dst, 2), p1 = ops_param_i(dst, 3);
    const int d0 = ops_param_i(dst, 4), d1 = ops_param_i(dst, 5);
    const int64_t KW = k->ne[0], KH = k->ne[1], C = b->ne[2], N = b->ne[3];
    const int64_t IW = b->ne[0], IH = b->ne[1], OW = dst->ne[0], OH = dst->ne[1];
    GGML_ASSERT(k->ne[3] == C && dst->ne[2] == C && dst->ne[3] == N && dst->type == GGML_TYPE_F32);
    GGML_ASSERT(s0 > 0 && s1 > 0);
    const struct ggml_cpu_kernels * kr = ggml_cpu_kernels();
    float * kw_ = task_row(params, dw_scratch(k, b, dst));
    float * plane = kw_ + ops_align((size_t)(KW * KH) * sizeof(float)) / sizeof(float);
    const int64_t PL = (IW + s0 - 1) / s0;   // columns per phase: input x = q*s0 + r at plane[(ih*s0 + r)*PL + q]
    float * orow = plane + ops_align((size_t)(s0 * PL * IH) * sizeof(float)) / sizeof(float);
    int64_t u0, u1;
    ops_split(C * N, params->ith, params->nth, &u0, &u1);
    for (int64_t u = u0; u < u1; ++u) {
        const int64_t c = u % C, n = u / C;
        for (int64_t y = 0; y < KH; ++y) {
            for (int64_t x = 0; x < KW; ++x) {
                kw_[y * KW + x] = ops_get_f((const char *)k->data + x * k->nb[0] + y * k->nb[1] + c * k->nb[3], k->type, 0);
            }
        }
        const char * src = (const char *)b->data + c * b->nb[2] + n * b->nb[3];
        for (int64_t ih = 0; ih < IH; ++ih) {
            float * prow = plane + ih * s0 * PL;
            if (s0 == 1) {
                ops_row_to_f32(src + ih * b->nb[1], b->type, b->nb[0], prow, IW);
            } else {
                ops_row_to_f32(src + ih * b->nb[1], b->type, b->nb[0], orow, IW);   // orow as the staging row
                for (int64_t x = 0; x < IW; ++x) prow[(x % s0) * PL + x / s0] = orow[x];
            }
        }
        char * out = (char *)dst->data + c * dst->nb[2] + n * dst->nb[3];
        for (int64_t oh = 0; oh < OH; ++oh) {
            memset(orow, 0, (size_t)OW * sizeof(float));
            for (int64_t y = 0; y < KH; ++y) {
                const int64_t ih = oh * s1 + y * d1 - p1;
                if (ih < 0 || ih >= IH) continue;
                const float * in = plane + ih * s0 * PL;
                for (int64_t x = 0; x < KW; ++x) {
                    // outputs ow with 0 <= ow*s0 + off < IW
                    const int64_t off = x * d0 - p0;
                    const int64_t lo = off >= 0 ? 0 : (-off + s0 - 1) / s0;
                    int64_t hi = IW - off > 0 ? (IW - off - 1) / s0 + 1 : 0;
                    if (hi > OW) hi = OW;
                    if (hi <= lo) continue;
                    // iw = ow*s0 + off = (ow + j)*s0 + r
                    const int64_t r = ((off % s0) + s0) % s0, j = (off - r) / s0;
                    kr->axpy_f32(hi - lo, orow + lo, kw_[y * KW + x], in + r * PL + lo + j);
                }
            }
            char * o = out + oh * dst->nb[1];
            if (dst->nb[0] == sizeof(float)) {
                memcpy(o, orow, (size_t)OW * sizeof(float));
            } else {
                for (int64_t ow = 0; ow < OW; ++ow) *(float *)(o + ow * dst->nb[0]) = orow[ow];
            }
        }
    }
}

// CONV_TRANSPOSE_1D: kernel [K, OC, IC], data [L, IC] -> [(L-1)*s0 + K, OC]; r[l*s0 + k, oc] += a[k, oc, ic]*b[l, ic]
void ggml_compute_forward_conv_transpose_1d(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const struct ggml_tensor * a = dst->src[0];
    const struct ggml_tensor * b = dst->src[1];
    const int s0 = ops_param_i(dst, 0);
    const int64_t K = a->ne[0], OC = a->ne[1], IC = a->ne[2], L = b->ne[0];
    GGML_ASSERT(b->ne[1] == IC && dst->ne[1] == OC && dst->type == GGML_TYPE_F32 && dst->nb[0] == sizeof(float));
    GGML_ASSERT(dst->ne[0] == (L - 1) * s0 + K);
    float * kr = task_row(params, K);
    int64_t u0, u1;
    ops_split(OC, params->ith, params->nth, &u0, &u1);
    for (int64_t oc = u0; oc < u1; ++oc) {
        float * out = (float *)((char *)dst->data + oc * dst->nb[1]);
        memset(out, 0, (size_t)dst->ne[0] * sizeof(float));
        for (int64_t ic = 0; ic < IC; ++ic) {
            ops_row_to_f32((const char *)a->data + oc * a->nb[1] + ic * a->nb[2], a->type, a->nb[0], kr, K);
            for (int64_t l = 0; l < L; ++l) {
                const float bv = ops_get_f((const char *)b->data + l * b->nb[0] + ic * b->nb[1], b->type, 0);
                float * o = out + l * s0;
                for (int64_t k = 0; k < K; ++k) o[k] += kr[k] * bv;
            }
        }
    }
}

// CONV_TRANSPOSE_2D: kernel [KW, KH, OC, IC], data [W, H, IC, N] -> [(W-1)s + KW, (H-1)s + KH, OC, N].
// The output plane of (oc, n) accumulates in F32 with its columns split by phase x mod s, so that
// every (input row, tap) adds a scaled input row to consecutive values (one vector axpy), in the order
// ic, iy, ky, kx; the phases are interleaved into the output at the end. Per input channel the kernel
// taps and each input row are converted once.
void ggml_compute_forward_conv_transpose_2d(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const struct ggml_tensor * a = dst->src[0];
    const struct ggml_tensor * b = dst->src[1];
    const int s = ops_param_i(dst, 0);
    const int64_t KW = a->ne[0], KH = a->ne[1], OC = a->ne[2], IC = a->ne[3];
    const int64_t W = b->ne[0], H = b->ne[1], N = b->ne[3];
    const int64_t OW = dst->ne[0], OH = dst->ne[1];
    GGML_ASSERT(b->ne[2] == IC && dst->ne[2] == OC && dst->ne[3] == N && dst->type == GGML_TYPE_F32);
    GGML_ASSERT(s > 0 && OW == (W - 1) * s + KW && OH == (H - 1) * s + KH);
    const struct ggml_cpu_kernels * kr = ggml_cpu_kernels();
    float * taps = task_row(params, ct2_scratch(a, b, dst));
    float * brow = taps + ops_align((size_t)(KW * KH) * sizeof(float)) / sizeof(float);
    float * acc = brow + ops_align((size_t)W * sizeof(float)) / sizeof(float);
    const int64_t PL = (OW + s - 1) / s;   // columns per phase: output x = q*s + r at acc[(y*s + r)*PL + q]
    int64_t u0, u1;
    ops_split(OC * N, params->ith, params->nth, &u0, &u1);
    for (int64_t u = u0; u < u1; ++u) {
        const int64_t oc = u % OC, n = u / OC;
        memset(acc, 0, (size_t)(OH * s * PL) * sizeof(float));
        for (int64_t ic = 0; ic < IC; ++ic) {
            for (int64_t ky = 0; ky < KH; ++ky) {
                ops_row_to_f32((const char *)a->data + ky * a->nb[1] + oc * a->nb[2] + ic * a->nb[3], a->type, a->nb[0], taps + ky * KW, KW);
            }
            for (int64_t iy = 0; iy < H; ++iy) {
                ops_row_to_f32((const char *)b->data + iy * b->nb[1] + ic * b->nb[2] + n * b->nb[3], b->type, b->nb[0], brow, W);
                for (int64_t ky = 0; ky < KH; ++ky) {
                    float * orow = acc + (iy * s + ky) * s * PL;
                    for (int64_t kx = 0; kx < KW; ++kx) {
                        // x = ix*s + kx = (ix + kx/s)*s + kx%s
                        kr->axpy_f32(W, orow + (kx % s) * PL + kx / s, taps[ky * KW + kx], brow);
                    }
                }
            }
        }
        char * out = (char *)dst->data + oc * dst->nb[2] + n * dst->nb[3];
        for (int64_t y = 0; y < OH; ++y) {
            char * o = out + y * dst->nb[1];
            const float * row = acc + y * s * PL;
            if (s == 1 && dst->nb[0] == sizeof(float)) {
                memcpy(o, row, (size_t)OW * sizeof(float));
            } else {
                for (int64_t x = 0; x < OW; ++x) *(float *)(o + x * dst->nb[0]) = row[(x % s) * PL + x / s];
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Work sizes

size_t ggml_cpu_conv_work_size(const struct ggml_tensor * op, int nth) {
    const struct ggml_tensor * a = op->src[0];
    switch (op->op) {
        case GGML_OP_IM2COL:
        case GGML_OP_IM2COL_3D:         return row_scratch(op->ne[0], nth);
        case GGML_OP_CONV_2D:
        case GGML_OP_CONV_3D:
            if (conv_wino(op)) {
                return wino_work_bytes(op, nth);
            }
            if (op->op == GGML_OP_CONV_2D) return direct_work(a, a->ne[0] * a->ne[1] * a->ne[2], a->ne[3], nth);
            return direct_work(a, a->ne[0] * a->ne[1] * a->ne[2] * ops_param_i(op, 9), ops_param_i(op, 11), nth);
        case GGML_OP_CONV_2D_DW:        return row_scratch(dw_scratch(a, op->src[1], op), nth);
        case GGML_OP_CONV_TRANSPOSE_2D: return row_scratch(ct2_scratch(a, op->src[1], op), nth);
        case GGML_OP_CONV_TRANSPOSE_1D: return row_scratch(a->ne[0], nth);
        default:                        return 0;
    }
}
