#pragma once

// Heavy CPU operations: matrix products, norms, softmax, attention, rotary positions,
// convolutions and resampling. The dispatch in the CPU back end calls these; the planner asks
// for their task count and work-buffer size, and supports_op defers to them.

#include "ggml-cpu-impl.h"

#ifdef __cplusplus
extern "C" {
#endif

void ggml_compute_forward_mul_mat          (const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_forward_mul_mat_id       (const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_forward_add_id           (const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_forward_out_prod         (const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_forward_norm             (const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_forward_rms_norm         (const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_forward_group_norm       (const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_forward_l2_norm          (const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_forward_soft_max         (const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_forward_flash_attn_ext   (const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_forward_rope             (const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_forward_im2col           (const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_forward_im2col_3d        (const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_forward_conv_2d          (const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_forward_conv_2d_dw       (const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_forward_conv_3d          (const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_forward_conv_transpose_1d(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_forward_conv_transpose_2d(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_forward_pool_1d          (const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_forward_pool_2d          (const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_forward_upscale          (const struct ggml_compute_params * params, struct ggml_tensor * dst);

// True when the node (one of the ops above) can run on the CPU with its types and layout.
bool   ggml_cpu_heavy_supports_op(const struct ggml_tensor * op);
// Work-buffer bytes the node needs when run with n_threads threads.
size_t ggml_cpu_heavy_work_size(const struct ggml_tensor * op, int n_threads);
// Number of tasks the node is split into (1..n_threads).
int    ggml_cpu_heavy_n_tasks(const struct ggml_tensor * op, int n_threads);

#ifdef __cplusplus
}
#endif
