// Masks by position: TRI (keep one triangle), DIAG (a row onto the diagonal), DIAG_MASK_INF and
// DIAG_MASK_ZERO (entries past n_past + row replaced).

#include "ops.h"
#include "ops-elem.h"

#include <cmath>
#include <cstring>

using namespace ggml_cpu_elem;

namespace {

void diag_mask(const struct ggml_compute_params * params, struct ggml_tensor * dst, float value) {
    const struct ggml_tensor * a = dst->src[0];
    const int n_past = dst->op_params[0];
    const int64_t nr = ggml_nrows(a);
    int64_t r0, r1;
    ggml_cpu_split_rows(nr, params->ith, params->nth, &r0, &r1);
    for (int64_t r = r0; r < r1; r++) {
        int64_t i1, i2, i3;
        row_coords(a, r, i1, i2, i3);
        for (int64_t i0 = 0; i0 < a->ne[0]; i0++) {
            const float v = *(const float *) elem(a, i0, i1, i2, i3);
            *(float *) elem(dst, i0, i1, i2, i3) = i0 > n_past + i1 ? value : v;
        }
    }
}

} // namespace

void ggml_compute_forward_tri(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const struct ggml_tensor * a = dst->src[0];
    const int type = dst->op_params[0];
    const int64_t nr = ggml_nrows(a);
    int64_t r0, r1;
    ggml_cpu_split_rows(nr, params->ith, params->nth, &r0, &r1);
    for (int64_t r = r0; r < r1; r++) {
        int64_t i1, i2, i3;
        row_coords(a, r, i1, i2, i3);
        for (int64_t i0 = 0; i0 < a->ne[0]; i0++) {
            bool keep;
            switch (type) {
                case GGML_TRI_TYPE_LOWER: keep = i0 < i1; break;
                case GGML_TRI_TYPE_LOWER_DIAG: keep = i0 <= i1; break;
                case GGML_TRI_TYPE_UPPER: keep = i0 > i1; break;
                default: keep = i0 >= i1; break;
            }
            *(float *) elem(dst, i0, i1, i2, i3) = keep ? *(const float *) elem(a, i0, i1, i2, i3) : 0.0f;
        }
    }
}

void ggml_compute_forward_diag(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    if (params->ith != 0) return;
    const struct ggml_tensor * a = dst->src[0];
    const size_t es = ggml_type_size(dst->type);
    for (int64_t i3 = 0; i3 < dst->ne[3]; i3++)
        for (int64_t i2 = 0; i2 < dst->ne[2]; i2++)
            for (int64_t i1 = 0; i1 < dst->ne[1]; i1++)
                for (int64_t i0 = 0; i0 < dst->ne[0]; i0++) {
                    char * out = elem(dst, i0, i1, i2, i3);
                    if (i0 == i1) memcpy(out, elem(a, i0, 0, i2, i3), es);
                    else memset(out, 0, es);
                }
}

void ggml_compute_forward_diag_mask_inf(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    diag_mask(params, dst, -INFINITY);
}

void ggml_compute_forward_diag_mask_zero(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    diag_mask(params, dst, 0.0f);
}
