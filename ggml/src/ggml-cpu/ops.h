#pragma once

// Every forward and planner hook of the CPU back end. The dispatch (compute_node in ggml-cpu.cpp) is
// one switch over the node's operation that calls the forwards below; the planner asks the hooks
// whether a node runs here and how many work-buffer bytes it needs. A forward computes task
// params->ith of params->nth of one node: the caller owns dst's memory and the work buffer, a task
// writes only its own share of the result, and a node the support hook refuses aborts
// (GGML_ABORT) rather than computing something wrong.
//
// A new operation touches this short list and nothing else:
//   1. its enum value and builder: ggml/include/ggml.h, ggml/src/ggml-ops.cpp;
//   2. its task count in the planner (node_n_tasks in ggml-cpu.cpp), only when it is not one task
//      per thread;
//   3. its forward, in the ops-<kind> file of its kind of operation and declared here, with one case
//      in the dispatch and one in ggml_cpu_supports_op (ops-plan.cpp; ggml_cpu_op_work_size too when
//      it needs scratch);
//   4. one row in the table-driven operation tests (tests/ggml/test_ops.cpp for element-wise, layout
//      and reduction kinds, tests/ggml/ops_heavy_golden_test.cpp for the others).
//
// Files by kind: ops-copy (DUP/CONT/CPY), ops-layout (rows, repeat, concat, padding, roll),
// ops-elementwise (arithmetic and unary maps), ops-reduce (sums, arg-max, sorting), ops-mask
// (triangles, diagonals), ops-sequence (arange, timestep embedding), ops-custom, ops-matmul,
// ops-norm, ops-softmax, ops-attn, ops-rope, ops-conv, ops-pool, ops-upscale, ops-int8. Helpers
// they share: ops-common.h / ops-shared.c (float rows, products, ALiBi) and ops-elem.h (element
// access of the plain types).

#include "ggml-cpu-impl.h"

#ifdef __cplusplus
extern "C" {
#endif

// Copies (ops-copy.cpp): DUP, CONT and CPY share one forward.
void ggml_compute_forward_dup(const struct ggml_compute_params * params, struct ggml_tensor * dst);

// Layout (ops-layout.cpp).
void ggml_compute_forward_get_rows(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_forward_set_rows(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_forward_repeat(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_forward_repeat_back(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_forward_concat(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_forward_pad(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_forward_pad_reflect_1d(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_forward_roll(const struct ggml_compute_params * params, struct ggml_tensor * dst);

// Element-wise (ops-elementwise.cpp): b broadcast onto a for the binary ones.
void ggml_compute_forward_add(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_forward_sub(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_forward_mul(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_forward_div(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_forward_add1(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_forward_acc(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_forward_set(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_forward_sqr(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_forward_sqrt(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_forward_log(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_forward_sin(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_forward_cos(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_forward_scale(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_forward_clamp(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_forward_leaky_relu(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_forward_fill(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_forward_unary(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_forward_glu(const struct ggml_compute_params * params, struct ggml_tensor * dst);

// Reductions and sorting (ops-reduce.cpp).
void ggml_compute_forward_sum(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_forward_sum_rows(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_forward_mean(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_forward_cumsum(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_forward_argmax(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_forward_count_equal(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_forward_argsort(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_forward_top_k(const struct ggml_compute_params * params, struct ggml_tensor * dst);

// Masks (ops-mask.cpp) and sequences (ops-sequence.cpp).
void ggml_compute_forward_tri(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_forward_diag(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_forward_diag_mask_inf(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_forward_diag_mask_zero(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_forward_arange(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_forward_timestep_embedding(const struct ggml_compute_params * params, struct ggml_tensor * dst);

// MAP_CUSTOM1/2/3 and CUSTOM: the user's callback with this task's ith and nth (ops-custom.cpp).
void ggml_compute_forward_custom(const struct ggml_compute_params * params, struct ggml_tensor * dst);

// Products (ops-matmul.c).
void ggml_compute_forward_mul_mat(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_forward_mul_mat_id(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_forward_add_id(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_forward_out_prod(const struct ggml_compute_params * params, struct ggml_tensor * dst);

// Normalisations (ops-norm.c), softmax (ops-softmax.c), attention (ops-attn.c), rotary positions
// (ops-rope.c).
void ggml_compute_forward_norm(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_forward_rms_norm(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_forward_group_norm(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_forward_l2_norm(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_forward_soft_max(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_forward_flash_attn_ext(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_forward_rope(const struct ggml_compute_params * params, struct ggml_tensor * dst);

// Convolutions (ops-conv.c), pools (ops-pool.c), resampling (ops-upscale.c).
void ggml_compute_forward_im2col(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_forward_im2col_3d(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_forward_conv_2d(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_forward_conv_2d_dw(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_forward_conv_3d(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_forward_conv_transpose_1d(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_forward_conv_transpose_2d(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_forward_pool_1d(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_forward_pool_2d(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_forward_upscale(const struct ggml_compute_params * params, struct ggml_tensor * dst);

// The library's int8 additions (ops-int8.c): QUANTIZE_I8_CONVROT (F32 rows -> int8 rows, padding
// rows, one float scale per row) and MUL_MAT with an I8 weight (F32 input quantised into the work
// buffer, or an already quantised activation).
void ggml_compute_forward_quantize_i8_convrot(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_forward_mul_mat_i8(const struct ggml_compute_params * params, struct ggml_tensor * dst);

// MUL_MAT whose weight is I8 takes the int8 forward and hooks.
static inline bool ggml_cpu_is_int8_product(const struct ggml_tensor * node) {
    return node->op == GGML_OP_MUL_MAT && node->src[0] && node->src[0]->type == GGML_TYPE_I8;
}

// Planner hooks. ggml_cpu_supports_op (declared in ggml-backend-impl.h, defined in ops-plan.cpp)
// answers for every node; ggml_cpu_op_work_size gives the work-buffer bytes a node needs when run
// with n_threads threads. Both ask the hooks of the kinds below.
size_t ggml_cpu_op_work_size(const struct ggml_tensor * op, int n_threads);

bool   ggml_cpu_matmul_supports(const struct ggml_tensor * op);
size_t ggml_cpu_matmul_work_size(const struct ggml_tensor * op, int n_threads);
bool   ggml_cpu_flash_attn_supported(const struct ggml_tensor * op);
size_t ggml_cpu_flash_attn_work_size(const struct ggml_tensor * op, int n_threads);
size_t ggml_cpu_rope_work_size(const struct ggml_tensor * op, int n_threads);
size_t ggml_cpu_conv_work_size(const struct ggml_tensor * op, int n_threads);
bool   ggml_cpu_supports_quantize_i8_convrot(const struct ggml_tensor * op);
bool   ggml_cpu_supports_mul_mat_i8(const struct ggml_tensor * op);
size_t ggml_cpu_mul_mat_i8_work_size(const struct ggml_tensor * op);

#ifdef __cplusplus
}
#endif
