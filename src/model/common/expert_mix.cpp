/*
 * Picks each token's routing values and sums its expert outputs under those weights.
 */
#include "model/common/expert_mix.h"

#include <cstdint>

#include "model/common/ggml_extend.h"

ggml_tensor* moe_gather_values(ggml_context* ctx, ggml_tensor* a, ggml_tensor* ids) {
    // Each value becomes a row of width 1, and N moves to axis 2, so ggml_get_rows pairs every
    // token's ids with its own values.
    ggml_tensor* a3 = ggml_reshape_3d(ctx, ggml_ext_cont(ctx, a), 1, a->ne[0], a->ne[1]);
    ggml_tensor* g  = ggml_get_rows(ctx, a3, ids);  // [1, k, N]
    return ggml_reshape_2d(ctx, g, ids->ne[0], ids->ne[1]);
}

ggml_tensor* moe_weighted_slot_sum(ggml_context* ctx, ggml_tensor* d, ggml_tensor* w) {
    d                = ggml_mul(ctx, d, w);
    const int64_t k  = d->ne[1];
    ggml_tensor* sum = nullptr;
    for (int64_t s = 0; s < k; ++s) {
        ggml_tensor* view = ggml_view_2d(ctx, d, d->ne[0], d->ne[2], d->nb[2], static_cast<size_t>(s) * d->nb[1]);
        if (sum == nullptr) {
            // A lone slot is copied to be contiguous; with more, ggml_add already produces a new
            // tensor.
            sum = k == 1 ? ggml_cont(ctx, view) : view;
        } else {
            sum = ggml_add(ctx, sum, view);
        }
    }
    return sum;
}
