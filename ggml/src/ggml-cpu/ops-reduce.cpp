// Reductions and sorting: SUM, SUM_ROWS, MEAN (double accumulators), CUMSUM, ARGMAX (the last of
// equal maxima), COUNT_EQUAL, ARGSORT (stable) and TOP_K (order of the k unspecified).

#include "ops.h"
#include "ops-elem.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

using namespace ggml_cpu_elem;

namespace {

void sum_rows(const struct ggml_compute_params * params, struct ggml_tensor * dst, bool mean) {
    const struct ggml_tensor * a = dst->src[0];
    const int64_t nr = ggml_nrows(a);
    int64_t r0, r1;
    ggml_cpu_split_rows(nr, params->ith, params->nth, &r0, &r1);
    std::vector<float> row((size_t) a->ne[0]);
    for (int64_t r = r0; r < r1; r++) {
        int64_t i1, i2, i3;
        row_coords(a, r, i1, i2, i3);
        read_row_f32(a, i1, i2, i3, row.data());
        double sum = 0;
        for (float v : row) sum += v;
        if (mean) sum /= (double) a->ne[0];
        storef(dst->type, row_ptr(dst, i1, i2, i3), (float) sum);
    }
}

} // namespace

void ggml_compute_forward_sum(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    if (params->ith != 0) return;
    const struct ggml_tensor * a = dst->src[0];
    double sum = 0;
    std::vector<float> row((size_t) a->ne[0]);
    for (int64_t r = 0; r < ggml_nrows(a); r++) {
        int64_t i1, i2, i3;
        row_coords(a, r, i1, i2, i3);
        read_row_f32(a, i1, i2, i3, row.data());
        for (float v : row) sum += v;
    }
    storef(dst->type, dst->data, (float) sum);
}

void ggml_compute_forward_sum_rows(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    sum_rows(params, dst, false);
}

void ggml_compute_forward_mean(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    sum_rows(params, dst, true);
}

void ggml_compute_forward_cumsum(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const struct ggml_tensor * a = dst->src[0];
    const int64_t nr = ggml_nrows(a);
    int64_t r0, r1;
    ggml_cpu_split_rows(nr, params->ith, params->nth, &r0, &r1);
    for (int64_t r = r0; r < r1; r++) {
        int64_t i1, i2, i3;
        row_coords(a, r, i1, i2, i3);
        float acc = 0;
        for (int64_t i0 = 0; i0 < a->ne[0]; i0++) {
            acc += *(const float *) elem(a, i0, i1, i2, i3);
            *(float *) elem(dst, i0, i1, i2, i3) = acc;
        }
    }
}

void ggml_compute_forward_argmax(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const struct ggml_tensor * a = dst->src[0];
    int64_t r0, r1;
    ggml_cpu_split_rows(a->ne[1], params->ith, params->nth, &r0, &r1);
    std::vector<float> row((size_t) a->ne[0]);
    for (int64_t r = r0; r < r1; r++) {
        read_row_f32(a, r, 0, 0, row.data());
        int32_t best = 0;
        float best_v = -INFINITY;
        for (int64_t i = 0; i < a->ne[0]; i++) {
            if (row[i] >= best_v) { // the last of equal maxima wins
                best_v = row[i];
                best = (int32_t) i;
            }
        }
        ((int32_t *) dst->data)[r] = best;
    }
}

void ggml_compute_forward_count_equal(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    if (params->ith != 0) return;
    const struct ggml_tensor * a = dst->src[0];
    const struct ggml_tensor * b = dst->src[1];
    int64_t count = 0;
    for (int64_t e = 0; e < ggml_nelements(a); e++) {
        int64_t i0, i1, i2, i3;
        ggml_unravel_index(a, e, &i0, &i1, &i2, &i3);
        if (loadf(a->type, elem(a, i0, i1, i2, i3)) == loadf(b->type, elem(b, i0, i1, i2, i3))) count++;
    }
    *(int64_t *) dst->data = count;
}

void ggml_compute_forward_argsort(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const struct ggml_tensor * a = dst->src[0];
    const enum ggml_sort_order order = (enum ggml_sort_order) dst->op_params[0];
    const int64_t nr = ggml_nrows(a);
    int64_t r0, r1;
    ggml_cpu_split_rows(nr, params->ith, params->nth, &r0, &r1);
    std::vector<float> row((size_t) a->ne[0]);
    std::vector<int32_t> idx((size_t) a->ne[0]);
    for (int64_t r = r0; r < r1; r++) {
        int64_t i1, i2, i3;
        row_coords(a, r, i1, i2, i3);
        read_row_f32(a, i1, i2, i3, row.data());
        std::iota(idx.begin(), idx.end(), 0);
        if (order == GGML_SORT_ORDER_ASC) {
            std::stable_sort(idx.begin(), idx.end(), [&](int32_t x, int32_t y) { return row[x] < row[y]; });
        } else {
            std::stable_sort(idx.begin(), idx.end(), [&](int32_t x, int32_t y) { return row[x] > row[y]; });
        }
        for (int64_t i0 = 0; i0 < a->ne[0]; i0++) *(int32_t *) elem(dst, i0, i1, i2, i3) = idx[i0];
    }
}

void ggml_compute_forward_top_k(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const struct ggml_tensor * a = dst->src[0];
    const int64_t k = dst->ne[0];
    const int64_t nr = ggml_nrows(a);
    int64_t r0, r1;
    ggml_cpu_split_rows(nr, params->ith, params->nth, &r0, &r1);
    std::vector<float> row((size_t) a->ne[0]);
    std::vector<int32_t> idx((size_t) a->ne[0]);
    for (int64_t r = r0; r < r1; r++) {
        int64_t i1, i2, i3;
        row_coords(a, r, i1, i2, i3);
        read_row_f32(a, i1, i2, i3, row.data());
        std::iota(idx.begin(), idx.end(), 0);
        std::partial_sort(idx.begin(), idx.begin() + k, idx.end(), [&](int32_t x, int32_t y) { return row[x] > row[y]; });
        for (int64_t i0 = 0; i0 < k; i0++) *(int32_t *) elem(dst, i0, i1, i2, i3) = idx[i0];
    }
}
