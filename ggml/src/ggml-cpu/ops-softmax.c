// SOFT_MAX on row-contiguous F32 views, with an optional mask (F32/F16, ALiBi-scaled) and sinks.

#include "ops.h"
#include "ops-common.h"

// Turns logits into probabilities one dim-0 row at a time. Each task takes its own range of rows,
// writes the scaled and masked logits into dst and finishes there in place: maximum, exponentials
// with their sum, division by that sum. The maximum has to come first because the exponentials are
// taken relative to it.
#define ROW(t, i1, i2, i3) ((char *)(t)->data + (i1) * (t)->nb[1] + (i2) * (t)->nb[2] + (i3) * (t)->nb[3])

static void check_rows_f32(const struct ggml_tensor * src, const struct ggml_tensor * dst) {
    GGML_ASSERT(src->type == GGML_TYPE_F32 && dst->type == GGML_TYPE_F32);
    GGML_ASSERT(src->nb[0] == sizeof(float) && dst->nb[0] == sizeof(float));
    for (int i = 0; i < GGML_MAX_DIMS; ++i) GGML_ASSERT(src->ne[i] == dst->ne[i]);
}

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
        // Divisibility lets the mask repeat by modulo: with ne2 = 8 and two mask planes, i2 = 5
        // reads plane 1.
        GGML_ASSERT(ne2 % mask->ne[2] == 0 && src->ne[3] % mask->ne[3] == 0);
    }
    if (sinks) GGML_ASSERT(sinks->type == GGML_TYPE_F32 && sinks->ne[0] >= ne2);
    int64_t r0, r1;
    ops_split(ggml_nrows(src), params->ith, params->nth, &r0, &r1);
    for (int64_t r = r0; r < r1; ++r) {
        // Unravels the flat row number: with ne1 = 4 and ne2 = 2, row 13 is i1 = 1, i2 = 1, i3 =
        // 1.
        const int64_t i1 = r % ne1, i2 = (r / ne1) % ne2, i3 = r / (ne1 * ne2);
        const float * x = (const float *)ROW(src, i1, i2, i3);
        float * y = (float *)ROW(dst, i1, i2, i3);
        const float slope = ops_alibi_slope(max_bias, ne2, i2);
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
        // Counting the sink in the maximum keeps its exponent at or below zero too.
        if (sink > mx) mx = sink;
        // Without this exit, -inf minus -inf would give NaN.
        if (mx == -INFINITY) {
            memset(y, 0, (size_t)ne0 * sizeof(float));
            continue;
        }
        // Subtracting the maximum avoids overflow: logits 1000 and 1000 become exp(0) each, then
        // 0.5.
        double sum = kr->exp_sum(ne0, y, y, mx);
        // The sink only enlarges the divisor, so the stored row sums to less than one.
        if (sinks) sum += exp((double)sink - (double)mx);
        kr->scale_f32(ne0, y, (float)(1.0 / sum));
    }
}
