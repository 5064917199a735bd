// Normalisations (NORM, RMS_NORM, L2_NORM, GROUP_NORM) on row-contiguous F32 views.

#include "ops.h"
#include "ops-common.h"

#define ROW(t, i1, i2, i3) ((char *)(t)->data + (i1) * (t)->nb[1] + (i2) * (t)->nb[2] + (i3) * (t)->nb[3])

static void check_rows_f32(const struct ggml_tensor * src, const struct ggml_tensor * dst) {
    GGML_ASSERT(src->type == GGML_TYPE_F32 && dst->type == GGML_TYPE_F32);
    GGML_ASSERT(src->nb[0] == sizeof(float) && dst->nb[0] == sizeof(float));
    for (int i = 0; i < GGML_MAX_DIMS; ++i) GGML_ASSERT(src->ne[i] == dst->ne[i]);
}

enum row_norm_kind { ROW_NORM, ROW_RMS, ROW_L2 };

static void row_norm(const struct ggml_compute_params * params, struct ggml_tensor * dst, enum row_norm_kind kind) {
    const struct ggml_tensor * src = dst->src[0];
    check_rows_f32(src, dst);
    const float eps = ops_param_f(dst, 0);
    const struct ggml_cpu_kernels * kr = ggml_cpu_kernels();
    const int64_t ne0 = src->ne[0], ne1 = src->ne[1], ne2 = src->ne[2];
    // a layer norm's weight and bias rows the executor merged into this node (their in-place MUL and
    // ADD, each as its own pass over the row would compute it)
    const float * w = kind == ROW_NORM && params->n_fused > 0 ? (const float *)params->fused[0]->src[1]->data : NULL;
    const float * b = kind == ROW_NORM && params->n_fused > 1 ? (const float *)params->fused[1]->src[1]->data : NULL;
    int64_t r0, r1;
    ops_split(ggml_nrows(src), params->ith, params->nth, &r0, &r1);
    for (int64_t r = r0; r < r1; ++r) {
        const int64_t i1 = r % ne1, i2 = (r / ne1) % ne2, i3 = r / (ne1 * ne2);
        const float * x = (const float *)ROW(src, i1, i2, i3);
        float * y = (float *)ROW(dst, i1, i2, i3);
        double sum = 0.0, sumsq = 0.0;
        kr->sum_sq(ne0, x, &sum, &sumsq);
        if (kind == ROW_NORM) {
            // centre first, then the variance of the centred row (robust when |mean| >> spread); the
            // mean of the centred row is what the float mean missed, taken off as well
            const float mean = (float)(sum / (double)ne0);
            kr->norm_apply(ne0, x, y, mean, 1.0f);
            double s2 = 0.0, v = 0.0;
            kr->sum_sq(ne0, y, &s2, &v);
            const double shift = s2 / (double)ne0;
            double var = v / (double)ne0 - shift * shift;
            if (var < 0.0) var = 0.0;
            kr->norm_apply(ne0, y, y, (float)shift, (float)(1.0 / sqrt(var + (double)eps)));
            if (w) {
                for (int64_t i0 = 0; i0 < ne0; ++i0) y[i0] = y[i0] * w[i0];
            }
            if (b) {
                for (int64_t i0 = 0; i0 < ne0; ++i0) y[i0] = y[i0] + b[i0];
            }
            continue;
        }
        float scale;
        if (kind == ROW_RMS) {
            scale = (float)(1.0 / sqrt(sumsq / (double)ne0 + (double)eps));
        } else {
            const double n = sqrt(sumsq);
            scale = (float)(1.0 / (n > (double)eps ? n : (double)eps));
        }
        kr->norm_apply(ne0, x, y, 0.0f, scale);
    }
}

void ggml_compute_forward_norm(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    row_norm(params, dst, ROW_NORM);
}

// RMS norm along dimension d >= 1 of a contiguous tensor: the values of one position (an index of
// every other dimension) lie `inner` apart, inner the product of the extents below d. Per block of
// consecutive positions, the sums of squares in double over dimension d in order, then every value
// times its position's scale; and the in-place multiply by one value per index of d, then SiLU, the
// executor merged into this node (each as its own pass would compute it). A position's numbers do not
// depend on the split.
#define NORM_DIM_BLOCK 64
static void rms_norm_dim(const struct ggml_compute_params * params, struct ggml_tensor * dst, int d) {
    const struct ggml_tensor * src = dst->src[0];
    check_rows_f32(src, dst);
    GGML_ASSERT(ggml_is_contiguous(src) && ggml_is_contiguous(dst));
    const float eps = ops_param_f(dst, 0);
    int64_t inner = 1, outer = 1;
    for (int i = 0; i < d; ++i) inner *= src->ne[i];
    for (int i = d + 1; i < GGML_MAX_DIMS; ++i) outer *= src->ne[i];
    const int64_t C = src->ne[d];
    const float * g = params->n_fused > 0 ? (const float *)params->fused[0]->src[1]->data : NULL;
    const bool silu = params->n_fused > 1;
    const struct ggml_cpu_kernels * kr = ggml_cpu_kernels();
    const int64_t blocks = (inner + NORM_DIM_BLOCK - 1) / NORM_DIM_BLOCK;
    int64_t u0, u1;
    ops_split(outer * blocks, params->ith, params->nth, &u0, &u1);
    for (int64_t u = u0; u < u1; ++u) {
        const int64_t o = u / blocks, p0 = (u % blocks) * NORM_DIM_BLOCK;
        const int64_t np = inner - p0 < NORM_DIM_BLOCK ? inner - p0 : NORM_DIM_BLOCK;
        // each block's sums are taken before any of its values is written: dst may be src
        const float * x = (const float *)src->data + o * C * inner + p0;
        float * y = (float *)dst->data + o * C * inner + p0;
        double ss[NORM_DIM_BLOCK] = {0};
        for (int64_t c = 0; c < C; ++c) {
            const float * xr = x + c * inner;
            for (int64_t i = 0; i < np; ++i) ss[i] += (double)xr[i] * (double)xr[i];
        }
        float sc[NORM_DIM_BLOCK];
        for (int64_t i = 0; i < np; ++i) sc[i] = (float)(1.0 / sqrt(ss[i] / (double)C + (double)eps));
        for (int64_t c = 0; c < C; ++c) {
            const float * xr = x + c * inner;
            float * yr = y + c * inner;
            for (int64_t i = 0; i < np; ++i) yr[i] = xr[i] * sc[i];
            if (g) {
                const float a = g[c];
                for (int64_t i = 0; i < np; ++i) yr[i] = yr[i] * a;
            }
            if (silu) kr->act_f32(GGML_CPU_ACT_SILU, np, yr, NULL, yr);
        }
    }
}

void ggml_compute_forward_rms_norm(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const int d = ops_param_i(dst, 1);
    if (d != 0) {
        rms_norm_dim(params, dst, d);
        return;
    }
    row_norm(params, dst, ROW_RMS);
}

void ggml_compute_forward_l2_norm(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    row_norm(params, dst, ROW_L2);
}

// Groups of ceil(C / n_groups) channels along dim 2; statistics over W x H x group channels per dim-3 item.
// Two passes as in the layer norm: the mean, then the squared deviations of the rows centred into dst
// (whose sum also corrects the mean), so a mean far above the spread costs no precision.
void ggml_compute_forward_group_norm(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const struct ggml_tensor * src = dst->src[0];
    check_rows_f32(src, dst);
    const int n_groups = ops_param_i(dst, 0);
    const float eps = ops_param_f(dst, 1);
    GGML_ASSERT(n_groups > 0);
    const struct ggml_cpu_kernels * kr = ggml_cpu_kernels();
    const int64_t ne0 = src->ne[0], ne1 = src->ne[1], ne2 = src->ne[2], ne3 = src->ne[3];
    const int64_t gs = (ne2 + n_groups - 1) / n_groups;
    // a per-channel scale and shift and a SiLU the executor merged into this node (their in-place
    // MUL, ADD and UNARY, each as its own pass over the row would compute it)
    const float * scl = params->n_fused > 0 ? (const float *)params->fused[0]->src[1]->data : NULL;
    const float * sft = params->n_fused > 1 ? (const float *)params->fused[1]->src[1]->data : NULL;
    const bool silu = params->n_fused > 2;
    int64_t u0, u1;
    ops_split((int64_t)n_groups * ne3, params->ith, params->nth, &u0, &u1);
    for (int64_t u = u0; u < u1; ++u) {
        const int64_t g = u % n_groups, i3 = u / n_groups;
        const int64_t c0 = g * gs, c1 = c0 + gs < ne2 ? c0 + gs : ne2;
        if (c0 >= c1) continue;
        const double n = (double)(ne0 * ne1 * (c1 - c0));
        double sum = 0.0, unused = 0.0;
        for (int64_t i2 = c0; i2 < c1; ++i2) {
            for (int64_t i1 = 0; i1 < ne1; ++i1) kr->sum_sq(ne0, (const float *)ROW(src, i1, i2, i3), &sum, &unused);
        }
        const float mean = (float)(sum / n);
        double dsum = 0.0, dsq = 0.0;
        for (int64_t i2 = c0; i2 < c1; ++i2) {
            for (int64_t i1 = 0; i1 < ne1; ++i1) {
                float * y = (float *)ROW(dst, i1, i2, i3);
                kr->norm_apply(ne0, (const float *)ROW(src, i1, i2, i3), y, mean, 1.0f);
                kr->sum_sq(ne0, y, &dsum, &dsq);
            }
        }
        const double shift = dsum / n; // mean of the centred values: what the float mean missed
        double var = dsq / n - shift * shift;
        if (var < 0.0) var = 0.0;
        const float scale = (float)(1.0 / sqrt(var + (double)eps));
        for (int64_t i2 = c0; i2 < c1; ++i2) {
            for (int64_t i1 = 0; i1 < ne1; ++i1) {
                float * y = (float *)ROW(dst, i1, i2, i3);
                kr->norm_apply(ne0, y, y, (float)shift, scale);
                if (scl) {
                    const float a = scl[i2];
                    for (int64_t i0 = 0; i0 < ne0; ++i0) y[i0] = y[i0] * a;
                }
                if (sft) {
                    const float b = sft[i2];
                    for (int64_t i0 = 0; i0 < ne0; ++i0) y[i0] = y[i0] + b;
                }
                if (silu) kr->act_f32(GGML_CPU_ACT_SILU, ne0, y, NULL, y);
            }
        }
    }
}
