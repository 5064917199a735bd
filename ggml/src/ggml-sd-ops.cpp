// Graph builders of the library's own additions: the int8 tensorwise product with group
// rotation, its activation quantiser, the sage and sol attention nodes and the precision hints.

#include "ggml.h"
#include "ggml-impl.h"

#include <cmath>

using std::isfinite; // the conditions read as written

// Divides by 4 while the value is above 1 and divisible by 4: 1 for powers of 4.
static int reduce_by_4(int n) {
    while (n > 1 && n % 4 == 0) n /= 4;
    return n;
}

// Rows of the quantised activation layout: int8 rows padded to a multiple of 4, then the
// rows needed to hold one float scale per row.
static int64_t q8_rows_padded(int64_t rows) { return (rows + 3) / 4 * 4; }
static int64_t q8_scale_rows(int64_t k, int64_t rows) { return (k + 4 * rows - 1) / k; }

extern "C" struct ggml_tensor * ggml_quantize_i8_convrot(struct ggml_context * ctx, struct ggml_tensor * a, int group_size) {
    GGML_ASSERT(a->type == GGML_TYPE_F32);
    GGML_ASSERT(ggml_is_contiguous(a));
    GGML_ASSERT(group_size > 0 && a->ne[0] % group_size == 0);
    const int n = reduce_by_4(group_size);
    GGML_ASSERT(n == 1);
    // An empty row leaves no room for the scales behind the int8 rows.
    GGML_ASSERT(a->ne[0] > 0);
    const int64_t k = a->ne[0];
    const int64_t rows = ggml_nrows(a);
    struct ggml_tensor * result = ggml_new_tensor_2d(ctx, GGML_TYPE_I8, k, q8_rows_padded(rows) + q8_scale_rows(k, rows));
    ggml_set_op_params_i32(result, 0, group_size);
    result->op = GGML_OP_QUANTIZE_I8_CONVROT;
    result->src[0] = a;
    return result;
}

extern "C" struct ggml_tensor * ggml_mul_mat_i8_tensorwise(struct ggml_context * ctx, struct ggml_tensor * weight, struct ggml_tensor * input,
        struct ggml_tensor * weight_scale, struct ggml_tensor * bias, int convrot_group_size) {
    GGML_ASSERT(weight->type == GGML_TYPE_I8);
    GGML_ASSERT(input->type == GGML_TYPE_F32 || input->type == GGML_TYPE_I8);
    GGML_ASSERT(weight_scale != NULL && weight_scale->type == GGML_TYPE_F32);
    GGML_ASSERT(ggml_is_contiguous(weight_scale));
    GGML_ASSERT(ggml_nelements(weight_scale) == weight->ne[1]);
    GGML_ASSERT(bias == NULL || (bias->type == GGML_TYPE_F32 && ggml_is_contiguous(bias)));
    GGML_ASSERT(bias == NULL || ggml_nelements(bias) == weight->ne[1]);
    GGML_ASSERT(convrot_group_size == 0 || weight->ne[0] % convrot_group_size == 0);
    const int n = convrot_group_size > 0 ? reduce_by_4(convrot_group_size) : convrot_group_size;
    GGML_ASSERT(n == 0 || n == 1);
    struct ggml_tensor * logical_input = input;
    if (input->type == GGML_TYPE_I8) {
        GGML_ASSERT(input->op == GGML_OP_QUANTIZE_I8_CONVROT);
        GGML_ASSERT(input->src[0] != NULL);
        logical_input = input->src[0];
        GGML_ASSERT(input->ne[0] == weight->ne[0]);
        const int64_t k = logical_input->ne[0];
        GGML_ASSERT(k > 0);
        const int64_t rows = ggml_nrows(logical_input);
        const int64_t rows_padded = q8_rows_padded(rows);
        const int64_t scale_rows = q8_scale_rows(k, rows);
        GGML_ASSERT(input->ne[1] == rows_padded + scale_rows);
    }
    GGML_ASSERT(ggml_can_mul_mat(weight, logical_input));
    const int64_t ne[4] = {weight->ne[1], logical_input->ne[1], logical_input->ne[2], logical_input->ne[3]};
    struct ggml_tensor * result = ggml_new_tensor(ctx, GGML_TYPE_F32, 4, ne);
    ggml_set_op_params_i32(result, 2, convrot_group_size);
    result->op = GGML_OP_MUL_MAT;
    result->src[0] = weight;
    result->src[1] = input;
    result->src[2] = weight_scale;
    result->src[3] = bias;
    return result;
}

extern "C" struct ggml_tensor * ggml_sage_attn(struct ggml_context * ctx, struct ggml_tensor * q, struct ggml_tensor * k, struct ggml_tensor * v,
        float scale, int mode) {
    GGML_ASSERT(q->type == GGML_TYPE_F32 && k->type == GGML_TYPE_F32 && v->type == GGML_TYPE_F16);
    GGML_ASSERT(ggml_is_contiguous(q) && ggml_is_contiguous(k) && ggml_is_contiguous(v));
    GGML_ASSERT(q->ne[0] == k->ne[0] && ggml_are_same_shape(k, v));
    GGML_ASSERT(k->ne[2] > 0); // no head count to divide by
    GGML_ASSERT(q->ne[2] % k->ne[2] == 0 && q->ne[3] == k->ne[3]);
    GGML_ASSERT(isfinite(scale) && scale > 0.0f);
    GGML_ASSERT(mode >= GGML_SAGE_ATTN_AUTO && mode <= GGML_SAGE_ATTN_2_PLUS_PLUS);
    // Heads before tokens in the result, as for flash attention.
    const int64_t ne[4] = {q->ne[0], q->ne[2], q->ne[1], q->ne[3]};
    struct ggml_tensor * result = ggml_new_tensor(ctx, GGML_TYPE_F32, 4, ne);
    ggml_set_op_params_f32(result, 0, scale);
    ggml_set_op_params_i32(result, 1, mode);
    result->op = GGML_OP_SAGE_ATTN;
    result->src[0] = q;
    result->src[1] = k;
    result->src[2] = v;
    return result;
}

extern "C" struct ggml_tensor * ggml_sol_attn(struct ggml_context * ctx, struct ggml_tensor * q, struct ggml_tensor * k, struct ggml_tensor * v,
        float scale, float tau) {
    GGML_ASSERT(q->type == GGML_TYPE_F32 && k->type == GGML_TYPE_F32 && v->type == GGML_TYPE_F32);
    GGML_ASSERT(ggml_is_contiguous(q) && ggml_is_contiguous(k) && ggml_is_contiguous(v));
    GGML_ASSERT(q->ne[0] == 128 && q->ne[1] > 0 && ggml_are_same_shape(q, k) && ggml_are_same_shape(q, v));
    GGML_ASSERT(isfinite(scale) && scale > 0.0f && isfinite(tau));
    const int64_t ne[4] = {128, q->ne[2], q->ne[1], q->ne[3]};
    struct ggml_tensor * result = ggml_new_tensor(ctx, GGML_TYPE_F32, 4, ne);
    ggml_set_op_params_f32(result, 0, scale);
    ggml_set_op_params_f32(result, 1, tau);
    result->op = GGML_OP_SOL_ATTN;
    result->src[0] = q;
    result->src[1] = k;
    result->src[2] = v;
    return result;
}

extern "C" bool ggml_prec_set_acc(struct ggml_tensor * node, enum ggml_prec prec) {
    if (node == nullptr) return false;
    if (node->op == GGML_OP_MUL_MAT || node->op == GGML_OP_MUL_MAT_ID) {
        ggml_set_op_params_i32(node, 0, (int32_t) prec);
        return true;
    }
    if (node->op == GGML_OP_FLASH_ATTN_EXT) {
        ggml_set_op_params_i32(node, 3, (int32_t) prec);
        return true;
    }
    return false;
}

extern "C" bool ggml_prec_set_src(struct ggml_tensor * node, enum ggml_prec prec, int idx) {
    GGML_ASSERT(idx >= 0 && idx < GGML_MAX_SRC);
    if (node == nullptr) return false;
    if ((node->op == GGML_OP_MUL_MAT || node->op == GGML_OP_MUL_MAT_ID) && idx == 1) {
        ggml_set_op_params_i32(node, 3, (int32_t) prec);
        return true;
    }
    return false;
}
