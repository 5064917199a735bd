// Placeholders until the heavy kernels land: every heavy op reports itself unsupported.

#include "ops-heavy.h"

#define HEAVY_PLACEHOLDER(name) \
    void ggml_compute_forward_##name(const struct ggml_compute_params * params, struct ggml_tensor * dst) { \
        GGML_UNUSED(params); GGML_UNUSED(dst); GGML_ABORT("op not implemented"); }

HEAVY_PLACEHOLDER(mul_mat)
HEAVY_PLACEHOLDER(mul_mat_id)
HEAVY_PLACEHOLDER(add_id)
HEAVY_PLACEHOLDER(out_prod)
HEAVY_PLACEHOLDER(norm)
HEAVY_PLACEHOLDER(rms_norm)
HEAVY_PLACEHOLDER(group_norm)
HEAVY_PLACEHOLDER(l2_norm)
HEAVY_PLACEHOLDER(soft_max)
HEAVY_PLACEHOLDER(flash_attn_ext)
HEAVY_PLACEHOLDER(rope)
HEAVY_PLACEHOLDER(im2col)
HEAVY_PLACEHOLDER(im2col_3d)
HEAVY_PLACEHOLDER(conv_2d)
HEAVY_PLACEHOLDER(conv_2d_dw)
HEAVY_PLACEHOLDER(conv_3d)
HEAVY_PLACEHOLDER(conv_transpose_1d)
HEAVY_PLACEHOLDER(conv_transpose_2d)
HEAVY_PLACEHOLDER(pool_1d)
HEAVY_PLACEHOLDER(pool_2d)
HEAVY_PLACEHOLDER(upscale)

bool ggml_cpu_heavy_supports_op(const struct ggml_tensor * op) {
    GGML_UNUSED(op);
    return false;
}

size_t ggml_cpu_heavy_work_size(const struct ggml_tensor * op, int n_threads) {
    GGML_UNUSED(op); GGML_UNUSED(n_threads);
    return 0;
}

int ggml_cpu_heavy_n_tasks(const struct ggml_tensor * op, int n_threads) {
    GGML_UNUSED(op); GGML_UNUSED(n_threads);
    return 1;
}
