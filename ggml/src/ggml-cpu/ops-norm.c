// Normalisations (NORM, RMS_NORM, L2_NORM, GROUP_NORM) and SOFT_MAX on row-contiguous F32 views.

#include "ops-heavy.h"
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
    int64_t r0, r1;
    ops_split(ggml_nrows(src), params->ith, params->nth, &r0, &r1);
    for (int64_t r = r0; r < r1; ++r) {
        const int64_t i1 = r % ne1, i2 = (r / ne1) % ne2, i3 = r / (ne1 * ne2);
        const float * x = (const float *)ROW(src, i1, i2, i3);
        float * y = (float *)ROW(dst, i1, i2, i3);
        double sum = 0.0, sumsq = 0.0;
        kr->sum_sq(ne0, x, &sum, &sumsq);
        if (kind == ROW_NORM) {
            // centre first, then the variance of the centred row (robust when |mean| >> spread)
            const float mean = (float)(sum / (double)ne0);
            kr->norm_apply(ne0, x, y, mean, 1.0f);
            double s2 = 0.0, v = 0.0;
            kr->sum_sq(ne0, y, &s2, &v);
            kr->scale_f32(ne0, y, (float)(1.0 / sqrt(v / (double)ne0 + (double)eps)));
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

void ggml_compute_forward_rms_norm(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    row_norm(params, dst, ROW_RMS);
}

void ggml_compute_forward_l2_norm(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    row_norm(params, dst, ROW_L2);
}

// Groups of ceil(C / n_groups) channels along dim 2; statistics over W x H x group channels per dim-3 item.
void ggml_compute_forward_group_norm(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const struct ggml_tensor * src = dst->src[0];
    check_rows_f32(src, dst);
    const int n_groups = ops_param_i(dst, 0);
    const float eps = ops_param_f(dst, 1);
    GGML_ASSERT(n_groups > 0);
    const struct ggml_cpu_kernels * kr = ggml_cpu_kernels();
    const int64_t ne0 = src->ne[0], ne1 = src->ne[1], ne2 = src->ne[2], ne3 = src->ne[3];
    const int64_t gs = (ne2 + n_groups - 1) / n_groups;
    int64_t u0, u1;
    ops_split((int64_t)n_groups * ne3, params->ith, params->nth, &u0, &u1);
    for (int64_t u = u0; u < u1; ++u) {
        const int64_t g = u % n_groups, i3 = u / n_groups;
        const int64_t c0 = g * gs, c1 = c0 + gs < ne2 ? c0 + gs : ne2;
        if (c0 >= c1) continue;
        const double n = (double)(ne0 * ne1 * (c1 - c0));
        double sum = 0.0, sumsq = 0.0;
        for (int64_t i2 = c0; i2 < c1; ++i2) {
            for (int64_t i1 = 0; i1 < ne1; ++i1) kr->sum_sq(ne0, (const float *)ROW(src, i1, i2, i3), &sum, &sumsq);
        }
        const double mean = sum / n;
        double var = sumsq / n - mean * mean;
        if (var < 0.0) var = 0.0;
        const float scale = (float)(1.0 / sqrt(var + (double)eps));
        for (int64_t i2 = c0; i2 < c1; ++i2) {
            for (int64_t i1 = 0; i1 < ne1; ++i1) {
                kr->norm_apply(ne0, (const float *)ROW(src, i1, i2, i3), (float *)ROW(dst, i1, i2, i3), (float)mean, scale);
            }
        }
    }
}

// ALiBi slope of head h (1 without max_bias).
static float alibi_slope(float max_bias, int64_t n_head, int64_t h) {
    if (max_bias <= 0.0f) return 1.0f;
    const int64_t n_log2 = (int64_t)1 << (int64_t)floor(log2((double)n_head));
    const float m0 = powf(2.0f, -max_bias / (float)n_log2);
    const float m1 = powf(2.0f, -max_bias / (float)(2 * n_log2));
    return h < n_log2 ? powf(m0, (float)(h + 1)) : powf(m1, (float)(2 * (h - n_log2) + 1));
}

float ggml_cpu_alibi_slope(float max_bias, int64_t n_head, int64_t h) { return alibi_slope(max_bias, n_head, h); }

// softmax over dim 0 of scale*a + slope*mask, with an optional per-head sink logit.
// Entries at -inf give exact zeros; a row with no finite logit gives zeros.
void ggml_compute_forward_soft_max(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const struct ggml_tensor * src = dst->src[0];
    const struct ggml_tensor * mask = dst->src[1];
    const struct ggml_tensor * sinks = dst->src[2];
    check_rows_f32(src, dst);
    const float scale = ops_param_f(dst, 0);
    const float max_bias = ops_param_f(dst, 1);
    const struct ggml_cpu_kernels * kr = ggml_cpu_kernels();
    const int64_t ne0 = src->ne[0], ne1 = src->ne[1], ne2 = src->ne[2];
    if (mask) {
        GGML_ASSERT(mask->type == GGML_TYPE_F32 || mask->type == GGML_TYPE_F16);
        GGML_ASSERT(mask->ne[0] == ne0 && mask->ne[1] >= ne1);
        GGML_ASSERT(ne2 % mask->ne[2] == 0 && src->ne[3] % mask->ne[3] == 0);
    }
    if (sinks) GGML_ASSERT(sinks->type == GGML_TYPE_F32 && sinks->ne[0] >= ne2);
    int64_t r0, r1;
    ops_split(ggml_nrows(src), params->ith, params->nth, &r0, &r1);
    for (int64_t r = r0; r < r1; ++r) {
        const int64_t i1 = r % ne1, i2 = (r / ne1) % ne2, i3 = r / (ne1 * ne2);
        const float * x = (const float *)ROW(src, i1, i2, i3);
        float * y = (float *)ROW(dst, i1, i2, i3);
        const float slope = alibi_slope(max_bias, ne2, i2);
        if (mask) {
            const char * m = (const char *)mask->data + i1 * mask->nb[1] + (i2 % mask->ne[2]) * mask->nb[2] + (i3 % mask->ne[3]) * mask->nb[3];
            if (mask->type == GGML_TYPE_F16) {
                const ggml_fp16_t * mh = (const ggml_fp16_t *)m;
                for (int64_t i = 0; i < ne0; ++i) y[i] = scale * x[i] + slope * ops_f16(mh[i]);
            } else {
                const float * mf = (const float *)m;
                for (int64_t i = 0; i < ne0; ++i) y[i] = scale * x[i] + slope * mf[i];
            }
        } else {
            for (int64_t i = 0; i < ne0; ++i) y[i] = scale * x[i];
        }
        float mx = kr->max_f32(ne0, y);
        const float sink = sinks ? ((const float *)sinks->data)[i2] : -INFINITY;
        if (sink > mx) mx = sink;
        if (mx == -INFINITY) {
            memset(y, 0, (size_t)ne0 * sizeof(float));
            continue;
        }
        double sum = kr->exp_sum(ne0, y, y, mx);
        if (sinks) sum += exp((double)sink - (double)mx);
        kr->scale_f32(ne0, y, (float)(1.0 / sum));
    }
}
