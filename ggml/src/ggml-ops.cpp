// Graph builders: each records a node's operation, sources, parameters, type and shape.

#include "ggml.h"
#include "ggml-impl.h"

#include <cmath>
#include <cstring>

static void set_op_params(struct ggml_tensor * t, const void * params, size_t size) {
    GGML_ASSERT(size <= GGML_MAX_OP_PARAMS);
    memcpy(t->op_params, params, size);
}

static struct ggml_tensor * unary_like(struct ggml_context * ctx, struct ggml_tensor * a, bool inplace, enum ggml_op op) {
    struct ggml_tensor * result = inplace ? ggml_view_tensor(ctx, a) : ggml_dup_tensor(ctx, a);
    result->op = op;
    result->src[0] = a;
    return result;
}

// ---------------------------------------------------------------------------------------------
// Copies, element-wise arithmetic

extern "C" struct ggml_tensor * ggml_dup(struct ggml_context * ctx, struct ggml_tensor * a) { return unary_like(ctx, a, false, GGML_OP_DUP); }
extern "C" struct ggml_tensor * ggml_dup_inplace(struct ggml_context * ctx, struct ggml_tensor * a) { return unary_like(ctx, a, true, GGML_OP_DUP); }

static struct ggml_tensor * binary_impl(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b, enum ggml_op op, bool inplace) {
    GGML_ASSERT(ggml_can_repeat(b, a));
    struct ggml_tensor * result = inplace ? ggml_view_tensor(ctx, a) : ggml_dup_tensor(ctx, a);
    result->op = op;
    result->src[0] = a;
    result->src[1] = b;
    return result;
}

extern "C" struct ggml_tensor * ggml_add(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b) { return binary_impl(ctx, a, b, GGML_OP_ADD, false); }
extern "C" struct ggml_tensor * ggml_add_inplace(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b) { return binary_impl(ctx, a, b, GGML_OP_ADD, true); }
extern "C" struct ggml_tensor * ggml_sub(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b) { return binary_impl(ctx, a, b, GGML_OP_SUB, false); }
extern "C" struct ggml_tensor * ggml_sub_inplace(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b) { return binary_impl(ctx, a, b, GGML_OP_SUB, true); }
extern "C" struct ggml_tensor * ggml_mul(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b) { return binary_impl(ctx, a, b, GGML_OP_MUL, false); }
extern "C" struct ggml_tensor * ggml_mul_inplace(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b) { return binary_impl(ctx, a, b, GGML_OP_MUL, true); }
extern "C" struct ggml_tensor * ggml_div(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b) { return binary_impl(ctx, a, b, GGML_OP_DIV, false); }
extern "C" struct ggml_tensor * ggml_div_inplace(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b) { return binary_impl(ctx, a, b, GGML_OP_DIV, true); }

extern "C" struct ggml_tensor * ggml_add_cast(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b, enum ggml_type type) {
    GGML_ASSERT(ggml_can_repeat(b, a) && a->ne[0] == b->ne[0]);
    GGML_ASSERT(ggml_is_quantized(a->type) || a->type == GGML_TYPE_F16 || a->type == GGML_TYPE_BF16);
    struct ggml_tensor * result = ggml_new_tensor(ctx, type, GGML_MAX_DIMS, a->ne);
    result->op = GGML_OP_ADD;
    result->src[0] = a;
    result->src[1] = b;
    return result;
}

extern "C" struct ggml_tensor * ggml_add_id(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b, struct ggml_tensor * ids) {
    GGML_ASSERT(a->ne[0] == b->ne[0]);
    GGML_ASSERT(a->ne[1] == ids->ne[0]);
    GGML_ASSERT(a->ne[2] == ids->ne[1]);
    GGML_ASSERT(ids->type == GGML_TYPE_I32);
    struct ggml_tensor * result = ggml_dup_tensor(ctx, a);
    result->op = GGML_OP_ADD_ID;
    result->src[0] = a;
    result->src[1] = b;
    result->src[2] = ids;
    return result;
}

static struct ggml_tensor * add1_impl(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b, bool inplace) {
    GGML_ASSERT(ggml_is_scalar(b));
    struct ggml_tensor * result = inplace ? ggml_view_tensor(ctx, a) : ggml_dup_tensor(ctx, a);
    result->op = GGML_OP_ADD1;
    result->src[0] = a;
    result->src[1] = b;
    return result;
}

extern "C" struct ggml_tensor * ggml_add1(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b) { return add1_impl(ctx, a, b, false); }
extern "C" struct ggml_tensor * ggml_add1_inplace(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b) { return add1_impl(ctx, a, b, true); }

static struct ggml_tensor * acc_set_impl(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b, size_t nb1, size_t nb2,
                                         size_t nb3, size_t offset, bool inplace, enum ggml_op op) {
    GGML_ASSERT(ggml_nelements(b) <= ggml_nelements(a));
    GGML_ASSERT(offset < (size_t) 1 << 30);
    struct ggml_tensor * result = inplace ? ggml_view_tensor(ctx, a) : ggml_dup_tensor(ctx, a);
    const int32_t params[] = {(int32_t) nb1, (int32_t) nb2, (int32_t) nb3, (int32_t) offset, inplace ? 1 : 0};
    set_op_params(result, params, sizeof(params));
    result->op = op;
    result->src[0] = a;
    result->src[1] = b;
    return result;
}

extern "C" struct ggml_tensor * ggml_acc(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b, size_t nb1, size_t nb2, size_t nb3, size_t offset) {
    return acc_set_impl(ctx, a, b, nb1, nb2, nb3, offset, false, GGML_OP_ACC);
}
extern "C" struct ggml_tensor * ggml_acc_inplace(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b, size_t nb1, size_t nb2, size_t nb3, size_t offset) {
    return acc_set_impl(ctx, a, b, nb1, nb2, nb3, offset, true, GGML_OP_ACC);
}
extern "C" struct ggml_tensor * ggml_set(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b, size_t nb1, size_t nb2, size_t nb3, size_t offset) {
    return acc_set_impl(ctx, a, b, nb1, nb2, nb3, offset, false, GGML_OP_SET);
}
extern "C" struct ggml_tensor * ggml_set_inplace(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b, size_t nb1, size_t nb2, size_t nb3, size_t offset) {
    return acc_set_impl(ctx, a, b, nb1, nb2, nb3, offset, true, GGML_OP_SET);
}
extern "C" struct ggml_tensor * ggml_set_1d(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b, size_t offset) {
    return acc_set_impl(ctx, a, b, a->nb[1], a->nb[2], a->nb[3], offset, false, GGML_OP_SET);
}
extern "C" struct ggml_tensor * ggml_set_1d_inplace(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b, size_t offset) {
    return acc_set_impl(ctx, a, b, a->nb[1], a->nb[2], a->nb[3], offset, true, GGML_OP_SET);
}
extern "C" struct ggml_tensor * ggml_set_2d(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b, size_t nb1, size_t offset) {
    return acc_set_impl(ctx, a, b, nb1, a->nb[2], a->nb[3], offset, false, GGML_OP_SET);
}
extern "C" struct ggml_tensor * ggml_set_2d_inplace(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b, size_t nb1, size_t offset) {
    return acc_set_impl(ctx, a, b, nb1, a->nb[2], a->nb[3], offset, true, GGML_OP_SET);
}

#define UNARY_TOP(name, OP) \
    extern "C" struct ggml_tensor * ggml_##name(struct ggml_context * ctx, struct ggml_tensor * a) { return unary_like(ctx, a, false, OP); } \
    extern "C" struct ggml_tensor * ggml_##name##_inplace(struct ggml_context * ctx, struct ggml_tensor * a) { return unary_like(ctx, a, true, OP); }

UNARY_TOP(sqr, GGML_OP_SQR)
UNARY_TOP(sqrt, GGML_OP_SQRT)
UNARY_TOP(log, GGML_OP_LOG)
UNARY_TOP(sin, GGML_OP_SIN)
UNARY_TOP(cos, GGML_OP_COS)

// ---------------------------------------------------------------------------------------------
// Reductions

extern "C" struct ggml_tensor * ggml_sum(struct ggml_context * ctx, struct ggml_tensor * a) {
    struct ggml_tensor * result = ggml_new_tensor_1d(ctx, a->type, 1);
    result->op = GGML_OP_SUM;
    result->src[0] = a;
    return result;
}

extern "C" struct ggml_tensor * ggml_sum_rows(struct ggml_context * ctx, struct ggml_tensor * a) {
    int64_t ne[GGML_MAX_DIMS] = {1, a->ne[1], a->ne[2], a->ne[3]};
    struct ggml_tensor * result = ggml_new_tensor(ctx, a->type, GGML_MAX_DIMS, ne);
    result->op = GGML_OP_SUM_ROWS;
    result->src[0] = a;
    return result;
}

extern "C" struct ggml_tensor * ggml_cumsum(struct ggml_context * ctx, struct ggml_tensor * a) {
    GGML_ASSERT(a->type == GGML_TYPE_F32);
    struct ggml_tensor * result = ggml_dup_tensor(ctx, a);
    result->op = GGML_OP_CUMSUM;
    result->src[0] = a;
    return result;
}

extern "C" struct ggml_tensor * ggml_mean(struct ggml_context * ctx, struct ggml_tensor * a) {
    int64_t ne[GGML_MAX_DIMS] = {1, a->ne[1], a->ne[2], a->ne[3]};
    struct ggml_tensor * result = ggml_new_tensor(ctx, GGML_TYPE_F32, GGML_MAX_DIMS, ne);
    result->op = GGML_OP_MEAN;
    result->src[0] = a;
    return result;
}

extern "C" struct ggml_tensor * ggml_argmax(struct ggml_context * ctx, struct ggml_tensor * a) {
    GGML_ASSERT(ggml_is_matrix(a));
    GGML_ASSERT(a->ne[0] <= INT32_MAX);
    struct ggml_tensor * result = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, a->ne[1]);
    result->op = GGML_OP_ARGMAX;
    result->src[0] = a;
    return result;
}

extern "C" struct ggml_tensor * ggml_count_equal(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b) {
    GGML_ASSERT(ggml_are_same_shape(a, b));
    struct ggml_tensor * result = ggml_new_tensor_1d(ctx, GGML_TYPE_I64, 1);
    result->op = GGML_OP_COUNT_EQUAL;
    result->src[0] = a;
    result->src[1] = b;
    return result;
}

// ---------------------------------------------------------------------------------------------
// Repeat, concat

extern "C" struct ggml_tensor * ggml_repeat(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b) {
    GGML_ASSERT(ggml_can_repeat(a, b));
    struct ggml_tensor * result = ggml_new_tensor(ctx, a->type, GGML_MAX_DIMS, b->ne);
    result->op = GGML_OP_REPEAT;
    result->src[0] = a;
    return result;
}

extern "C" struct ggml_tensor * ggml_repeat_4d(struct ggml_context * ctx, struct ggml_tensor * a, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3) {
    const bool can_repeat = ggml_is_empty(a) ||
        ((ne0 % a->ne[0] == 0) && (ne1 % a->ne[1] == 0) && (ne2 % a->ne[2] == 0) && (ne3 % a->ne[3] == 0));
    GGML_ASSERT(can_repeat);
    struct ggml_tensor * result = ggml_new_tensor_4d(ctx, a->type, ne0, ne1, ne2, ne3);
    result->op = GGML_OP_REPEAT;
    result->src[0] = a;
    return result;
}

extern "C" struct ggml_tensor * ggml_repeat_back(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b) {
    GGML_ASSERT(ggml_can_repeat(b, a));
    struct ggml_tensor * result = ggml_new_tensor(ctx, a->type, GGML_MAX_DIMS, b->ne);
    result->op = GGML_OP_REPEAT_BACK;
    result->src[0] = a;
    return result;
}

extern "C" struct ggml_tensor * ggml_concat(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b, int dim) {
    GGML_ASSERT(dim >= 0 && dim < GGML_MAX_DIMS);
    GGML_ASSERT(a->type == b->type);
    int64_t ne[GGML_MAX_DIMS];
    for (int d = 0; d < GGML_MAX_DIMS; ++d) {
        if (d == dim) {
            ne[d] = a->ne[d] + b->ne[d];
            continue;
        }
        GGML_ASSERT(a->ne[d] == b->ne[d]);
        ne[d] = a->ne[d];
    }
    struct ggml_tensor * result = ggml_new_tensor(ctx, a->type, GGML_MAX_DIMS, ne);
    ggml_set_op_params_i32(result, 0, dim);
    result->op = GGML_OP_CONCAT;
    result->src[0] = a;
    result->src[1] = b;
    return result;
}

// ---------------------------------------------------------------------------------------------
// Unary functions

static struct ggml_tensor * unary_impl(struct ggml_context * ctx, struct ggml_tensor * a, enum ggml_unary_op op, bool inplace) {
    GGML_ASSERT(ggml_is_contiguous_rows(a));
    struct ggml_tensor * result = inplace ? ggml_view_tensor(ctx, a) : ggml_dup_tensor(ctx, a);
    ggml_set_op_params_i32(result, 0, (int32_t) op);
    result->op = GGML_OP_UNARY;
    result->src[0] = a;
    return result;
}

struct ggml_tensor * ggml_unary(struct ggml_context * ctx, struct ggml_tensor * a, enum ggml_unary_op op) { return unary_impl(ctx, a, op, false); }
struct ggml_tensor * ggml_unary_inplace(struct ggml_context * ctx, struct ggml_tensor * a, enum ggml_unary_op op) { return unary_impl(ctx, a, op, true); }

#define UNARY_FN(name, OP) \
    extern "C" struct ggml_tensor * ggml_##name(struct ggml_context * ctx, struct ggml_tensor * a) { return unary_impl(ctx, a, OP, false); } \
    extern "C" struct ggml_tensor * ggml_##name##_inplace(struct ggml_context * ctx, struct ggml_tensor * a) { return unary_impl(ctx, a, OP, true); }

UNARY_FN(abs, GGML_UNARY_OP_ABS)
UNARY_FN(sgn, GGML_UNARY_OP_SGN)
UNARY_FN(neg, GGML_UNARY_OP_NEG)
UNARY_FN(step, GGML_UNARY_OP_STEP)
UNARY_FN(tanh, GGML_UNARY_OP_TANH)
UNARY_FN(elu, GGML_UNARY_OP_ELU)
UNARY_FN(relu, GGML_UNARY_OP_RELU)
UNARY_FN(sigmoid, GGML_UNARY_OP_SIGMOID)
UNARY_FN(gelu, GGML_UNARY_OP_GELU)
UNARY_FN(gelu_erf, GGML_UNARY_OP_GELU_ERF)
UNARY_FN(gelu_quick, GGML_UNARY_OP_GELU_QUICK)
UNARY_FN(silu, GGML_UNARY_OP_SILU)
UNARY_FN(exp, GGML_UNARY_OP_EXP)
UNARY_FN(expm1, GGML_UNARY_OP_EXPM1)
UNARY_FN(softplus, GGML_UNARY_OP_SOFTPLUS)
UNARY_FN(floor, GGML_UNARY_OP_FLOOR)
UNARY_FN(ceil, GGML_UNARY_OP_CEIL)
UNARY_FN(round, GGML_UNARY_OP_ROUND)
UNARY_FN(trunc, GGML_UNARY_OP_TRUNC)

extern "C" struct ggml_tensor * ggml_hardswish(struct ggml_context * ctx, struct ggml_tensor * a) { return unary_impl(ctx, a, GGML_UNARY_OP_HARDSWISH, false); }
extern "C" struct ggml_tensor * ggml_hardsigmoid(struct ggml_context * ctx, struct ggml_tensor * a) { return unary_impl(ctx, a, GGML_UNARY_OP_HARDSIGMOID, false); }

static float softplus_f(float x) { return x > 20.0f ? x : logf(1.0f + expf(x)); }

extern "C" struct ggml_tensor * ggml_xielu(struct ggml_context * ctx, struct ggml_tensor * a, float alpha_n, float alpha_p, float beta, float eps) {
    struct ggml_tensor * result = ggml_dup_tensor(ctx, a);
    ggml_set_op_params_i32(result, 0, (int32_t) GGML_UNARY_OP_XIELU);
    ggml_set_op_params_f32(result, 1, beta + softplus_f(alpha_n));
    ggml_set_op_params_f32(result, 2, softplus_f(alpha_p));
    ggml_set_op_params_f32(result, 3, beta);
    ggml_set_op_params_f32(result, 4, eps);
    result->op = GGML_OP_UNARY;
    result->src[0] = a;
    return result;
}

extern "C" struct ggml_tensor * ggml_leaky_relu(struct ggml_context * ctx, struct ggml_tensor * a, float negative_slope, bool inplace) {
    struct ggml_tensor * result = inplace ? ggml_view_tensor(ctx, a) : ggml_dup_tensor(ctx, a);
    ggml_set_op_params_f32(result, 0, negative_slope);
    result->op = GGML_OP_LEAKY_RELU;
    result->src[0] = a;
    return result;
}

extern "C" struct ggml_tensor * ggml_silu_back(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b) {
    struct ggml_tensor * result = ggml_dup_tensor(ctx, a);
    result->op = GGML_OP_SILU_BACK;
    result->src[0] = a;
    result->src[1] = b;
    return result;
}

// ---------------------------------------------------------------------------------------------
// Gated linear units

static struct ggml_tensor * glu_impl(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b, enum ggml_glu_op op, bool swapped) {
    GGML_ASSERT(ggml_is_contiguous_1(a));
    if (b) {
        GGML_ASSERT(ggml_is_contiguous_1(b));
        GGML_ASSERT(ggml_are_same_shape(a, b));
        GGML_ASSERT(a->type == b->type);
    }
    int64_t ne[GGML_MAX_DIMS] = {a->ne[0] / 2, a->ne[1], a->ne[2], a->ne[3]};
    if (b) {
        ne[0] = a->ne[0];
    } else {
        GGML_ASSERT(a->ne[0] % 2 == 0);
    }
    struct ggml_tensor * result = ggml_new_tensor_impl(ctx, a->type, GGML_MAX_DIMS, ne, nullptr, 0);
    ggml_set_op_params_i32(result, 0, (int32_t) op);
    ggml_set_op_params_i32(result, 1, swapped ? 1 : 0);
    result->op = GGML_OP_GLU;
    result->src[0] = a;
    result->src[1] = b;
    return result;
}

extern "C" struct ggml_tensor * ggml_glu(struct ggml_context * ctx, struct ggml_tensor * a, enum ggml_glu_op op, bool swapped) { return glu_impl(ctx, a, nullptr, op, swapped); }
extern "C" struct ggml_tensor * ggml_glu_split(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b, enum ggml_glu_op op) { return glu_impl(ctx, a, b, op, false); }

#define GLU_FN(name, OP) \
    extern "C" struct ggml_tensor * ggml_##name(struct ggml_context * ctx, struct ggml_tensor * a) { return glu_impl(ctx, a, nullptr, OP, false); } \
    extern "C" struct ggml_tensor * ggml_##name##_swapped(struct ggml_context * ctx, struct ggml_tensor * a) { return glu_impl(ctx, a, nullptr, OP, true); } \
    extern "C" struct ggml_tensor * ggml_##name##_split(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b) { return glu_impl(ctx, a, b, OP, false); }

GLU_FN(reglu, GGML_GLU_OP_REGLU)
GLU_FN(geglu, GGML_GLU_OP_GEGLU)
GLU_FN(swiglu, GGML_GLU_OP_SWIGLU)
GLU_FN(geglu_erf, GGML_GLU_OP_GEGLU_ERF)
GLU_FN(geglu_quick, GGML_GLU_OP_GEGLU_QUICK)

extern "C" struct ggml_tensor * ggml_swiglu_oai(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b, float alpha, float limit) {
    struct ggml_tensor * result = glu_impl(ctx, a, b, GGML_GLU_OP_SWIGLU_OAI, false);
    ggml_set_op_params_f32(result, 2, alpha);
    ggml_set_op_params_f32(result, 3, limit);
    return result;
}

// ---------------------------------------------------------------------------------------------
// Norms

static struct ggml_tensor * norm_impl(struct ggml_context * ctx, struct ggml_tensor * a, float eps, bool inplace, enum ggml_op op) {
    struct ggml_tensor * result = inplace ? ggml_view_tensor(ctx, a) : ggml_dup_tensor(ctx, a);
    ggml_set_op_params_f32(result, 0, eps);
    result->op = op;
    result->src[0] = a;
    return result;
}

extern "C" struct ggml_tensor * ggml_norm(struct ggml_context * ctx, struct ggml_tensor * a, float eps) { return norm_impl(ctx, a, eps, false, GGML_OP_NORM); }
extern "C" struct ggml_tensor * ggml_norm_inplace(struct ggml_context * ctx, struct ggml_tensor * a, float eps) { return norm_impl(ctx, a, eps, true, GGML_OP_NORM); }
extern "C" struct ggml_tensor * ggml_rms_norm(struct ggml_context * ctx, struct ggml_tensor * a, float eps) { return norm_impl(ctx, a, eps, false, GGML_OP_RMS_NORM); }
extern "C" struct ggml_tensor * ggml_rms_norm_inplace(struct ggml_context * ctx, struct ggml_tensor * a, float eps) { return norm_impl(ctx, a, eps, true, GGML_OP_RMS_NORM); }
static struct ggml_tensor * rms_norm_dim_impl(struct ggml_context * ctx, struct ggml_tensor * a, int dim, float eps, bool inplace) {
    GGML_ASSERT(dim >= 0 && dim < GGML_MAX_DIMS && (dim == 0 || ggml_is_contiguous(a)));
    struct ggml_tensor * result = norm_impl(ctx, a, eps, inplace, GGML_OP_RMS_NORM);
    ggml_set_op_params_i32(result, 1, dim);
    return result;
}
extern "C" struct ggml_tensor * ggml_rms_norm_dim(struct ggml_context * ctx, struct ggml_tensor * a, int dim, float eps) {
    return rms_norm_dim_impl(ctx, a, dim, eps, false);
}
extern "C" struct ggml_tensor * ggml_rms_norm_dim_inplace(struct ggml_context * ctx, struct ggml_tensor * a, int dim, float eps) {
    return rms_norm_dim_impl(ctx, a, dim, eps, true);
}
extern "C" struct ggml_tensor * ggml_l2_norm(struct ggml_context * ctx, struct ggml_tensor * a, float eps) { return norm_impl(ctx, a, eps, false, GGML_OP_L2_NORM); }
extern "C" struct ggml_tensor * ggml_l2_norm_inplace(struct ggml_context * ctx, struct ggml_tensor * a, float eps) { return norm_impl(ctx, a, eps, true, GGML_OP_L2_NORM); }

static struct ggml_tensor * group_norm_impl(struct ggml_context * ctx, struct ggml_tensor * a, int n_groups, float eps, bool inplace) {
    struct ggml_tensor * result = inplace ? ggml_view_tensor(ctx, a) : ggml_dup_tensor(ctx, a);
    ggml_set_op_params_i32(result, 0, n_groups);
    ggml_set_op_params_f32(result, 1, eps);
    result->op = GGML_OP_GROUP_NORM;
    result->src[0] = a;
    return result;
}

extern "C" struct ggml_tensor * ggml_group_norm(struct ggml_context * ctx, struct ggml_tensor * a, int n_groups, float eps) { return group_norm_impl(ctx, a, n_groups, eps, false); }
extern "C" struct ggml_tensor * ggml_group_norm_inplace(struct ggml_context * ctx, struct ggml_tensor * a, int n_groups, float eps) { return group_norm_impl(ctx, a, n_groups, eps, true); }

extern "C" struct ggml_tensor * ggml_rms_norm_back(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b, float eps) {
    struct ggml_tensor * result = ggml_dup_tensor(ctx, a);
    ggml_set_op_params_f32(result, 0, eps);
    result->op = GGML_OP_RMS_NORM_BACK;
    result->src[0] = a;
    result->src[1] = b;
    return result;
}

// ---------------------------------------------------------------------------------------------
// Matrix products

extern "C" struct ggml_tensor * ggml_mul_mat(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b) {
    GGML_ASSERT(ggml_can_mul_mat(a, b));
    GGML_ASSERT(!ggml_is_transposed(a));
    const int64_t ne[4] = {a->ne[1], b->ne[1], b->ne[2], b->ne[3]};
    struct ggml_tensor * result = ggml_new_tensor(ctx, GGML_TYPE_F32, 4, ne);
    result->op = GGML_OP_MUL_MAT;
    result->src[0] = a;
    result->src[1] = b;
    return result;
}

extern "C" void ggml_mul_mat_set_prec(struct ggml_tensor * a, enum ggml_prec prec) {
    GGML_ASSERT(a->op == GGML_OP_MUL_MAT);
    ggml_set_op_params_i32(a, 0, (int32_t) prec);
}

extern "C" void ggml_mul_mat_set_hint(struct ggml_tensor * a, enum ggml_op_hint hint) {
    GGML_ASSERT(a->op == GGML_OP_MUL_MAT);
    ggml_set_op_params_i32(a, 1, (int32_t) hint);
}

extern "C" void ggml_mul_mat_set_item_rows(struct ggml_tensor * a, int64_t rows) {
    GGML_ASSERT(a->op == GGML_OP_MUL_MAT);
    // anything but a whole number of items of more than one is one item
    const int64_t m = a->src[0]->ne[1];
    ggml_set_op_params_i32(a, 2, rows > 0 && rows < m && rows <= INT32_MAX && m % rows == 0 ? (int32_t)rows : 0);
}

extern "C" struct ggml_tensor * ggml_mul_mat_id(struct ggml_context * ctx, struct ggml_tensor * as, struct ggml_tensor * b, struct ggml_tensor * ids) {
    GGML_ASSERT(!ggml_is_transposed(as));
    GGML_ASSERT(ids->type == GGML_TYPE_I32);
    GGML_ASSERT(as->ne[3] == 1);
    GGML_ASSERT(b->ne[3] == 1);
    GGML_ASSERT(ids->ne[2] == 1 && ids->ne[3] == 1);
    GGML_ASSERT(ids->ne[1] == b->ne[2]);
    GGML_ASSERT(as->ne[0] == b->ne[0]);
    GGML_ASSERT(ids->ne[0] % b->ne[1] == 0);
    const int64_t ne[4] = {as->ne[1], ids->ne[0], b->ne[2], 1};
    struct ggml_tensor * result = ggml_new_tensor(ctx, GGML_TYPE_F32, 4, ne);
    result->op = GGML_OP_MUL_MAT_ID;
    result->src[0] = as;
    result->src[1] = b;
    result->src[2] = ids;
    return result;
}

extern "C" struct ggml_tensor * ggml_out_prod(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b) {
    GGML_ASSERT(a->ne[1] == b->ne[1]);
    GGML_ASSERT(b->ne[2] % a->ne[2] == 0 && b->ne[3] % a->ne[3] == 0);
    GGML_ASSERT(!ggml_is_transposed(a));
    const int64_t ne[4] = {a->ne[0], b->ne[0], b->ne[2], b->ne[3]};
    struct ggml_tensor * result = ggml_new_tensor(ctx, GGML_TYPE_F32, 4, ne);
    result->op = GGML_OP_OUT_PROD;
    result->src[0] = a;
    result->src[1] = b;
    return result;
}

// ---------------------------------------------------------------------------------------------
// Scale

static bool is_padded_1d(const struct ggml_tensor * t) {
    return t->nb[0] == ggml_type_size(t->type) && t->nb[2] == t->nb[1] * (size_t) t->ne[1] && t->nb[3] == t->nb[2] * (size_t) t->ne[2];
}

static struct ggml_tensor * scale_impl(struct ggml_context * ctx, struct ggml_tensor * a, float s, float b, bool inplace) {
    GGML_ASSERT(is_padded_1d(a));
    struct ggml_tensor * result = inplace ? ggml_view_tensor(ctx, a) : ggml_dup_tensor(ctx, a);
    const float params[2] = {s, b};
    set_op_params(result, params, sizeof(params));
    result->op = GGML_OP_SCALE;
    result->src[0] = a;
    return result;
}

extern "C" struct ggml_tensor * ggml_scale(struct ggml_context * ctx, struct ggml_tensor * a, float s) { return scale_impl(ctx, a, s, 0.0f, false); }
extern "C" struct ggml_tensor * ggml_scale_inplace(struct ggml_context * ctx, struct ggml_tensor * a, float s) { return scale_impl(ctx, a, s, 0.0f, true); }
extern "C" struct ggml_tensor * ggml_scale_bias(struct ggml_context * ctx, struct ggml_tensor * a, float s, float b) { return scale_impl(ctx, a, s, b, false); }
extern "C" struct ggml_tensor * ggml_scale_bias_inplace(struct ggml_context * ctx, struct ggml_tensor * a, float s, float b) { return scale_impl(ctx, a, s, b, true); }

// ---------------------------------------------------------------------------------------------
// Copies and layout

extern "C" struct ggml_tensor * ggml_cpy(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b) {
    GGML_ASSERT(ggml_nelements(a) == ggml_nelements(b));
    struct ggml_tensor * result = ggml_view_tensor(ctx, b);
    if (strlen(b->name) > 0) {
        ggml_format_name(result, "%s (copy of %s)", b->name, a->name);
    } else {
        ggml_format_name(result, "%s (copy)", a->name);
    }
    result->op = GGML_OP_CPY;
    result->src[0] = a;
    result->src[1] = b;
    return result;
}

extern "C" struct ggml_tensor * ggml_cast(struct ggml_context * ctx, struct ggml_tensor * a, enum ggml_type type) {
    struct ggml_tensor * result = ggml_new_tensor(ctx, type, GGML_MAX_DIMS, a->ne);
    ggml_format_name(result, "%s (copy)", a->name);
    result->op = GGML_OP_CPY;
    result->src[0] = a;
    result->src[1] = result;
    return result;
}

extern "C" struct ggml_tensor * ggml_cont_4d(struct ggml_context * ctx, struct ggml_tensor * a, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3) {
    GGML_ASSERT(ggml_nelements(a) == ne0 * ne1 * ne2 * ne3);
    struct ggml_tensor * result = ggml_new_tensor_4d(ctx, a->type, ne0, ne1, ne2, ne3);
    ggml_format_name(result, "%s (cont)", a->name);
    result->op = GGML_OP_CONT;
    result->src[0] = a;
    return result;
}

extern "C" struct ggml_tensor * ggml_cont(struct ggml_context * ctx, struct ggml_tensor * a) { return ggml_cont_4d(ctx, a, a->ne[0], a->ne[1], a->ne[2], a->ne[3]); }
extern "C" struct ggml_tensor * ggml_cont_1d(struct ggml_context * ctx, struct ggml_tensor * a, int64_t ne0) { return ggml_cont_4d(ctx, a, ne0, 1, 1, 1); }
extern "C" struct ggml_tensor * ggml_cont_2d(struct ggml_context * ctx, struct ggml_tensor * a, int64_t ne0, int64_t ne1) { return ggml_cont_4d(ctx, a, ne0, ne1, 1, 1); }
extern "C" struct ggml_tensor * ggml_cont_3d(struct ggml_context * ctx, struct ggml_tensor * a, int64_t ne0, int64_t ne1, int64_t ne2) { return ggml_cont_4d(ctx, a, ne0, ne1, ne2, 1); }

static struct ggml_tensor * reshape_impl(struct ggml_context * ctx, struct ggml_tensor * a, int n_dims, const int64_t * ne) {
    GGML_ASSERT(ggml_is_contiguous(a));
    int64_t n = 1;
    for (int i = 0; i < n_dims; i++) n *= ne[i];
    GGML_ASSERT(ggml_nelements(a) == n);
    struct ggml_tensor * result = ggml_new_tensor_impl(ctx, a->type, n_dims, ne, a, 0);
    ggml_format_name(result, "%s (reshaped)", a->name);
    result->op = GGML_OP_RESHAPE;
    result->src[0] = a;
    return result;
}

extern "C" struct ggml_tensor * ggml_reshape(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b) { return reshape_impl(ctx, a, GGML_MAX_DIMS, b->ne); }
extern "C" struct ggml_tensor * ggml_reshape_1d(struct ggml_context * ctx, struct ggml_tensor * a, int64_t ne0) { return reshape_impl(ctx, a, 1, &ne0); }
extern "C" struct ggml_tensor * ggml_reshape_2d(struct ggml_context * ctx, struct ggml_tensor * a, int64_t ne0, int64_t ne1) {
    const int64_t ne[2] = {ne0, ne1};
    return reshape_impl(ctx, a, 2, ne);
}
extern "C" struct ggml_tensor * ggml_reshape_3d(struct ggml_context * ctx, struct ggml_tensor * a, int64_t ne0, int64_t ne1, int64_t ne2) {
    const int64_t ne[3] = {ne0, ne1, ne2};
    return reshape_impl(ctx, a, 3, ne);
}
extern "C" struct ggml_tensor * ggml_reshape_4d(struct ggml_context * ctx, struct ggml_tensor * a, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3) {
    const int64_t ne[4] = {ne0, ne1, ne2, ne3};
    return reshape_impl(ctx, a, 4, ne);
}

static struct ggml_tensor * view_impl(struct ggml_context * ctx, struct ggml_tensor * a, int n_dims, const int64_t * ne, size_t offset) {
    struct ggml_tensor * result = ggml_new_tensor_impl(ctx, a->type, n_dims, ne, a, offset);
    ggml_format_name(result, "%s (view)", a->name);
    set_op_params(result, &offset, sizeof(offset));
    result->op = GGML_OP_VIEW;
    result->src[0] = a;
    return result;
}

extern "C" struct ggml_tensor * ggml_view_1d(struct ggml_context * ctx, struct ggml_tensor * a, int64_t ne0, size_t offset) {
    return view_impl(ctx, a, 1, &ne0, offset);
}

extern "C" struct ggml_tensor * ggml_view_2d(struct ggml_context * ctx, struct ggml_tensor * a, int64_t ne0, int64_t ne1, size_t nb1, size_t offset) {
    const int64_t ne[2] = {ne0, ne1};
    struct ggml_tensor * result = view_impl(ctx, a, 2, ne, offset);
    result->nb[1] = nb1;
    result->nb[2] = result->nb[1] * (size_t) ne1;
    result->nb[3] = result->nb[2];
    return result;
}

extern "C" struct ggml_tensor * ggml_view_3d(struct ggml_context * ctx, struct ggml_tensor * a, int64_t ne0, int64_t ne1, int64_t ne2,
                                             size_t nb1, size_t nb2, size_t offset) {
    const int64_t ne[3] = {ne0, ne1, ne2};
    struct ggml_tensor * result = view_impl(ctx, a, 3, ne, offset);
    result->nb[1] = nb1;
    result->nb[2] = nb2;
    result->nb[3] = result->nb[2] * (size_t) ne2;
    return result;
}

extern "C" struct ggml_tensor * ggml_view_4d(struct ggml_context * ctx, struct ggml_tensor * a, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3,
                                             size_t nb1, size_t nb2, size_t nb3, size_t offset) {
    const int64_t ne[4] = {ne0, ne1, ne2, ne3};
    struct ggml_tensor * result = view_impl(ctx, a, 4, ne, offset);
    result->nb[1] = nb1;
    result->nb[2] = nb2;
    result->nb[3] = nb3;
    return result;
}

extern "C" struct ggml_tensor * ggml_permute(struct ggml_context * ctx, struct ggml_tensor * a, int axis0, int axis1, int axis2, int axis3) {
    GGML_ASSERT(axis0 >= 0 && axis0 < GGML_MAX_DIMS);
    GGML_ASSERT(axis1 >= 0 && axis1 < GGML_MAX_DIMS);
    GGML_ASSERT(axis2 >= 0 && axis2 < GGML_MAX_DIMS);
    GGML_ASSERT(axis3 >= 0 && axis3 < GGML_MAX_DIMS);
    GGML_ASSERT(axis0 != axis1 && axis0 != axis2 && axis0 != axis3);
    GGML_ASSERT(axis1 != axis2 && axis1 != axis3);
    GGML_ASSERT(axis2 != axis3);

    struct ggml_tensor * result = ggml_view_tensor(ctx, a);
    ggml_format_name(result, "%s (permuted)", a->name);
    const int axes[4] = {axis0, axis1, axis2, axis3};
    for (int k = 0; k < 4; k++) {
        result->ne[axes[k]] = a->ne[k];
        result->nb[axes[k]] = a->nb[k];
    }
    result->op = GGML_OP_PERMUTE;
    result->src[0] = a;
    set_op_params(result, axes, sizeof(axes));
    return result;
}

extern "C" struct ggml_tensor * ggml_transpose(struct ggml_context * ctx, struct ggml_tensor * a) {
    struct ggml_tensor * result = ggml_view_tensor(ctx, a);
    ggml_format_name(result, "%s (transposed)", a->name);
    result->ne[0] = a->ne[1];
    result->ne[1] = a->ne[0];
    result->nb[0] = a->nb[1];
    result->nb[1] = a->nb[0];
    result->op = GGML_OP_TRANSPOSE;
    result->src[0] = a;
    return result;
}

// ---------------------------------------------------------------------------------------------
// Rows

extern "C" struct ggml_tensor * ggml_get_rows(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b) {
    GGML_ASSERT(a->ne[2] == b->ne[1]);
    GGML_ASSERT(a->ne[3] == b->ne[2]);
    GGML_ASSERT(b->ne[3] == 1);
    GGML_ASSERT(b->type == GGML_TYPE_I32);
    const enum ggml_type type = a->type == GGML_TYPE_I32 ? GGML_TYPE_I32 : GGML_TYPE_F32;
    struct ggml_tensor * result = ggml_new_tensor_4d(ctx, type, a->ne[0], b->ne[0], b->ne[1], b->ne[2]);
    result->op = GGML_OP_GET_ROWS;
    result->src[0] = a;
    result->src[1] = b;
    return result;
}

extern "C" struct ggml_tensor * ggml_get_rows_back(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b, struct ggml_tensor * c) {
    GGML_ASSERT(ggml_is_matrix(a) && ggml_is_vector(b) && b->type == GGML_TYPE_I32);
    GGML_ASSERT(ggml_is_matrix(c) && (a->ne[0] == c->ne[0]));
    struct ggml_tensor * result = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, c->ne[0], c->ne[1]);
    result->op = GGML_OP_GET_ROWS_BACK;
    result->src[0] = a;
    result->src[1] = b;
    return result;
}

extern "C" struct ggml_tensor * ggml_set_rows(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b, struct ggml_tensor * c) {
    GGML_ASSERT(a->ne[0] == b->ne[0]);
    GGML_ASSERT(a->ne[2] == b->ne[2]);
    GGML_ASSERT(a->ne[3] == b->ne[3]);
    GGML_ASSERT(b->ne[1] == c->ne[0]);
    GGML_ASSERT(b->ne[2] % c->ne[1] == 0);
    GGML_ASSERT(b->ne[3] % c->ne[2] == 0);
    GGML_ASSERT(c->ne[3] == 1);
    GGML_ASSERT(b->type == GGML_TYPE_F32 || b->type == GGML_TYPE_F16);
    GGML_ASSERT(c->type == GGML_TYPE_I64 || c->type == GGML_TYPE_I32);
    GGML_ASSERT(ggml_is_contiguous_rows(a));
    GGML_ASSERT(ggml_is_contiguous_rows(b));
    struct ggml_tensor * result = ggml_view_tensor(ctx, a);
    result->op = GGML_OP_SET_ROWS;
    result->src[0] = b;
    result->src[1] = c;
    result->src[2] = a;
    return result;
}

extern "C" struct ggml_tensor * ggml_diag(struct ggml_context * ctx, struct ggml_tensor * a) {
    GGML_ASSERT(a->ne[1] == 1);
    struct ggml_tensor * result = ggml_new_tensor_4d(ctx, a->type, a->ne[0], a->ne[0], a->ne[2], a->ne[3]);
    result->op = GGML_OP_DIAG;
    result->src[0] = a;
    return result;
}

static struct ggml_tensor * diag_mask_impl(struct ggml_context * ctx, struct ggml_tensor * a, int n_past, bool inplace, enum ggml_op op) {
    struct ggml_tensor * result = inplace ? ggml_view_tensor(ctx, a) : ggml_dup_tensor(ctx, a);
    ggml_set_op_params_i32(result, 0, n_past);
    result->op = op;
    result->src[0] = a;
    return result;
}

extern "C" struct ggml_tensor * ggml_diag_mask_inf(struct ggml_context * ctx, struct ggml_tensor * a, int n_past) { return diag_mask_impl(ctx, a, n_past, false, GGML_OP_DIAG_MASK_INF); }
extern "C" struct ggml_tensor * ggml_diag_mask_inf_inplace(struct ggml_context * ctx, struct ggml_tensor * a, int n_past) { return diag_mask_impl(ctx, a, n_past, true, GGML_OP_DIAG_MASK_INF); }
extern "C" struct ggml_tensor * ggml_diag_mask_zero(struct ggml_context * ctx, struct ggml_tensor * a, int n_past) { return diag_mask_impl(ctx, a, n_past, false, GGML_OP_DIAG_MASK_ZERO); }
extern "C" struct ggml_tensor * ggml_diag_mask_zero_inplace(struct ggml_context * ctx, struct ggml_tensor * a, int n_past) { return diag_mask_impl(ctx, a, n_past, true, GGML_OP_DIAG_MASK_ZERO); }

// ---------------------------------------------------------------------------------------------
// Softmax

static struct ggml_tensor * soft_max_impl(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * mask, float scale, float max_bias, bool inplace) {
    GGML_ASSERT(ggml_is_contiguous(a));
    if (mask) {
        GGML_ASSERT(mask->type == GGML_TYPE_F16 || mask->type == GGML_TYPE_F32);
        GGML_ASSERT(ggml_is_contiguous(mask));
        GGML_ASSERT(mask->ne[0] == a->ne[0]);
        GGML_ASSERT(mask->ne[1] >= a->ne[1]);
        GGML_ASSERT(a->ne[2] % mask->ne[2] == 0);
        GGML_ASSERT(a->ne[3] % mask->ne[3] == 0);
    }
    if (max_bias > 0.0f) {
        GGML_ASSERT(mask);
    }
    struct ggml_tensor * result = inplace ? ggml_view_tensor(ctx, a) : ggml_dup_tensor(ctx, a);
    const float params[] = {scale, max_bias};
    set_op_params(result, params, sizeof(params));
    result->op = GGML_OP_SOFT_MAX;
    result->src[0] = a;
    result->src[1] = mask;
    return result;
}

extern "C" struct ggml_tensor * ggml_soft_max(struct ggml_context * ctx, struct ggml_tensor * a) { return soft_max_impl(ctx, a, nullptr, 1.0f, 0.0f, false); }
extern "C" struct ggml_tensor * ggml_soft_max_inplace(struct ggml_context * ctx, struct ggml_tensor * a) { return soft_max_impl(ctx, a, nullptr, 1.0f, 0.0f, true); }
extern "C" struct ggml_tensor * ggml_soft_max_ext(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * mask, float scale, float max_bias) {
    return soft_max_impl(ctx, a, mask, scale, max_bias, false);
}
extern "C" struct ggml_tensor * ggml_soft_max_ext_inplace(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * mask, float scale, float max_bias) {
    return soft_max_impl(ctx, a, mask, scale, max_bias, true);
}

extern "C" void ggml_soft_max_add_sinks(struct ggml_tensor * a, struct ggml_tensor * sinks) {
    if (!sinks) {
        a->src[2] = nullptr;
        return;
    }
    GGML_ASSERT(a->op == GGML_OP_SOFT_MAX);
    GGML_ASSERT(a->src[2] == nullptr);
    GGML_ASSERT(a->src[0]->ne[2] == sinks->ne[0]);
    GGML_ASSERT(sinks->type == GGML_TYPE_F32);
    a->src[2] = sinks;
}

static struct ggml_tensor * soft_max_back_impl(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b, float scale, float max_bias, bool inplace) {
    struct ggml_tensor * result = inplace ? ggml_view_tensor(ctx, a) : ggml_dup_tensor(ctx, a);
    const float params[] = {scale, max_bias};
    set_op_params(result, params, sizeof(params));
    result->op = GGML_OP_SOFT_MAX_BACK;
    result->src[0] = a;
    result->src[1] = b;
    return result;
}

extern "C" struct ggml_tensor * ggml_soft_max_ext_back(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b, float scale, float max_bias) {
    return soft_max_back_impl(ctx, a, b, scale, max_bias, false);
}
extern "C" struct ggml_tensor * ggml_soft_max_ext_back_inplace(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b, float scale, float max_bias) {
    return soft_max_back_impl(ctx, a, b, scale, max_bias, true);
}

// ---------------------------------------------------------------------------------------------
// Rope

static struct ggml_tensor * rope_impl(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b, struct ggml_tensor * c,
                                      int n_dims, const int sections[GGML_MROPE_SECTIONS], int mode, int n_ctx_orig, float freq_base,
                                      float freq_scale, float ext_factor, float attn_factor, float beta_fast, float beta_slow,
                                      bool inplace, enum ggml_op op) {
    GGML_ASSERT((mode & 1) == 0 && "mode & 1 == 1 is no longer supported");
    GGML_ASSERT(ggml_is_vector(b));
    GGML_ASSERT(b->type == GGML_TYPE_I32);
    const bool mrope_used = (mode & GGML_ROPE_TYPE_MROPE) != 0;
    if (mrope_used) {
        GGML_ASSERT(a->ne[2] * 4 == b->ne[0]);
    } else {
        GGML_ASSERT(a->ne[2] == b->ne[0]);
    }
    if (c) {
        GGML_ASSERT(c->type == GGML_TYPE_F32);
        GGML_ASSERT(c->ne[0] >= n_dims / 2);
    }
    struct ggml_tensor * result = inplace ? ggml_view_tensor(ctx, a) : ggml_dup_tensor(ctx, a);
    int32_t params[16] = {0, n_dims, mode, 0, n_ctx_orig};
    memcpy(params + 5, &freq_base, sizeof(float));
    memcpy(params + 6, &freq_scale, sizeof(float));
    memcpy(params + 7, &ext_factor, sizeof(float));
    memcpy(params + 8, &attn_factor, sizeof(float));
    memcpy(params + 9, &beta_fast, sizeof(float));
    memcpy(params + 10, &beta_slow, sizeof(float));
    if (sections) {
        memcpy(params + 11, sections, sizeof(int32_t) * GGML_MROPE_SECTIONS);
    }
    set_op_params(result, params, sizeof(params));
    result->op = op;
    result->src[0] = a;
    result->src[1] = b;
    result->src[2] = c;
    return result;
}

extern "C" struct ggml_tensor * ggml_rope(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b, int n_dims, int mode) {
    return rope_impl(ctx, a, b, nullptr, n_dims, nullptr, mode, 0, 10000.0f, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f, false, GGML_OP_ROPE);
}
extern "C" struct ggml_tensor * ggml_rope_inplace(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b, int n_dims, int mode) {
    return rope_impl(ctx, a, b, nullptr, n_dims, nullptr, mode, 0, 10000.0f, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f, true, GGML_OP_ROPE);
}
extern "C" struct ggml_tensor * ggml_rope_ext(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b, struct ggml_tensor * c,
        int n_dims, int mode, int n_ctx_orig, float freq_base, float freq_scale, float ext_factor, float attn_factor, float beta_fast, float beta_slow) {
    return rope_impl(ctx, a, b, c, n_dims, nullptr, mode, n_ctx_orig, freq_base, freq_scale, ext_factor, attn_factor, beta_fast, beta_slow, false, GGML_OP_ROPE);
}
extern "C" struct ggml_tensor * ggml_rope_ext_inplace(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b, struct ggml_tensor * c,
        int n_dims, int mode, int n_ctx_orig, float freq_base, float freq_scale, float ext_factor, float attn_factor, float beta_fast, float beta_slow) {
    return rope_impl(ctx, a, b, c, n_dims, nullptr, mode, n_ctx_orig, freq_base, freq_scale, ext_factor, attn_factor, beta_fast, beta_slow, true, GGML_OP_ROPE);
}
extern "C" struct ggml_tensor * ggml_rope_multi(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b, struct ggml_tensor * c,
        int n_dims, int sections[GGML_MROPE_SECTIONS], int mode, int n_ctx_orig, float freq_base, float freq_scale, float ext_factor,
        float attn_factor, float beta_fast, float beta_slow) {
    return rope_impl(ctx, a, b, c, n_dims, sections, mode, n_ctx_orig, freq_base, freq_scale, ext_factor, attn_factor, beta_fast, beta_slow, false, GGML_OP_ROPE);
}
extern "C" struct ggml_tensor * ggml_rope_multi_inplace(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b, struct ggml_tensor * c,
        int n_dims, int sections[GGML_MROPE_SECTIONS], int mode, int n_ctx_orig, float freq_base, float freq_scale, float ext_factor,
        float attn_factor, float beta_fast, float beta_slow) {
    return rope_impl(ctx, a, b, c, n_dims, sections, mode, n_ctx_orig, freq_base, freq_scale, ext_factor, attn_factor, beta_fast, beta_slow, true, GGML_OP_ROPE);
}
extern "C" struct ggml_tensor * ggml_rope_custom(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
        int n_dims, int mode, int n_ctx_orig, float freq_base, float freq_scale, float ext_factor, float attn_factor, float beta_fast, float beta_slow) {
    return rope_impl(ctx, a, b, nullptr, n_dims, nullptr, mode, n_ctx_orig, freq_base, freq_scale, ext_factor, attn_factor, beta_fast, beta_slow, false, GGML_OP_ROPE);
}
extern "C" struct ggml_tensor * ggml_rope_custom_inplace(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
        int n_dims, int mode, int n_ctx_orig, float freq_base, float freq_scale, float ext_factor, float attn_factor, float beta_fast, float beta_slow) {
    return rope_impl(ctx, a, b, nullptr, n_dims, nullptr, mode, n_ctx_orig, freq_base, freq_scale, ext_factor, attn_factor, beta_fast, beta_slow, true, GGML_OP_ROPE);
}
extern "C" struct ggml_tensor * ggml_rope_ext_back(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b, struct ggml_tensor * c,
        int n_dims, int mode, int n_ctx_orig, float freq_base, float freq_scale, float ext_factor, float attn_factor, float beta_fast, float beta_slow) {
    return rope_impl(ctx, a, b, c, n_dims, nullptr, mode, n_ctx_orig, freq_base, freq_scale, ext_factor, attn_factor, beta_fast, beta_slow, false, GGML_OP_ROPE_BACK);
}
extern "C" struct ggml_tensor * ggml_rope_multi_back(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b, struct ggml_tensor * c,
        int n_dims, int sections[GGML_MROPE_SECTIONS], int mode, int n_ctx_orig, float freq_base, float freq_scale, float ext_factor,
        float attn_factor, float beta_fast, float beta_slow) {
    return rope_impl(ctx, a, b, c, n_dims, sections, mode, n_ctx_orig, freq_base, freq_scale, ext_factor, attn_factor, beta_fast, beta_slow, false, GGML_OP_ROPE_BACK);
}

extern "C" struct ggml_tensor * ggml_rope_set_offset(struct ggml_tensor * node, int n_offs) {
    GGML_ASSERT(node->op == GGML_OP_ROPE || node->op == GGML_OP_ROPE_BACK);
    const int n_dims = node->op_params[1];
    const int mode = node->op_params[2];
    GGML_ASSERT(mode != GGML_ROPE_TYPE_VISION);
    GGML_ASSERT(n_offs >= 0 && n_offs % 2 == 0);
    GGML_ASSERT(n_offs + n_dims <= node->ne[0]);
    node->op_params[15] = n_offs;
    return node;
}

static float rope_yarn_corr_dim(int n_dims, int n_ctx_orig, float n_rot, float base) {
    return n_dims * logf(n_ctx_orig / (n_rot * 2 * (float) M_PI)) / (2 * logf(base));
}

extern "C" void ggml_rope_yarn_corr_dims(int n_dims, int n_ctx_orig, float freq_base, float beta_fast, float beta_slow, float dims[2]) {
    const float start = floorf(rope_yarn_corr_dim(n_dims, n_ctx_orig, beta_fast, freq_base));
    const float end = ceilf(rope_yarn_corr_dim(n_dims, n_ctx_orig, beta_slow, freq_base));
    dims[0] = start > 0.0f ? start : 0.0f;
    dims[1] = end < (float)(n_dims - 1) ? end : (float)(n_dims - 1);
}

// ---------------------------------------------------------------------------------------------
// Clamp

extern "C" struct ggml_tensor * ggml_clamp(struct ggml_context * ctx, struct ggml_tensor * a, float min, float max) {
    struct ggml_tensor * result = ggml_view_tensor(ctx, a);
    const float params[] = {min, max};
    set_op_params(result, params, sizeof(params));
    result->op = GGML_OP_CLAMP;
    result->src[0] = a;
    return result;
}

// ---------------------------------------------------------------------------------------------
// Convolutions

static int64_t conv_output_size(int64_t ins, int64_t ks, int s, int p, int d) {
    return (ins + 2 * p - d * (ks - 1) - 1) / s + 1;
}

extern "C" struct ggml_tensor * ggml_im2col(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
        int s0, int s1, int p0, int p1, int d0, int d1, bool is_2D, enum ggml_type dst_type) {
    if (is_2D) {
        GGML_ASSERT(a->ne[2] == b->ne[2]);
    } else {
        GGML_ASSERT(b->ne[1] == a->ne[1]);
        GGML_ASSERT(b->ne[3] == 1);
    }
    const int64_t OH = is_2D ? conv_output_size(b->ne[1], a->ne[1], s1, p1, d1) : 0;
    const int64_t OW = conv_output_size(b->ne[0], a->ne[0], s0, p0, d0);
    GGML_ASSERT((!is_2D || OH > 0) && "b too small compared to a");
    GGML_ASSERT((OW > 0) && "b too small compared to a");
    const int64_t ne[4] = {
        is_2D ? (a->ne[2] * a->ne[1] * a->ne[0]) : a->ne[1] * a->ne[0],
        OW,
        is_2D ? OH : b->ne[2],
        is_2D ? b->ne[3] : 1,
    };
    struct ggml_tensor * result = ggml_new_tensor(ctx, dst_type, 4, ne);
    const int32_t params[] = {s0, s1, p0, p1, d0, d1, is_2D ? 1 : 0};
    set_op_params(result, params, sizeof(params));
    result->op = GGML_OP_IM2COL;
    result->src[0] = a;
    result->src[1] = b;
    return result;
}

extern "C" struct ggml_tensor * ggml_im2col_back(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b, int64_t * ne,
        int s0, int s1, int p0, int p1, int d0, int d1, bool is_2D) {
    struct ggml_tensor * result = ggml_new_tensor(ctx, GGML_TYPE_F32, 4, ne);
    const int32_t params[] = {s0, s1, p0, p1, d0, d1, is_2D ? 1 : 0};
    set_op_params(result, params, sizeof(params));
    result->op = GGML_OP_IM2COL_BACK;
    result->src[0] = a;
    result->src[1] = b;
    return result;
}

extern "C" struct ggml_tensor * ggml_conv_1d(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b, int s0, int p0, int d0) {
    struct ggml_tensor * im2col = ggml_im2col(ctx, a, b, s0, 0, p0, 0, d0, 0, false, a->type == GGML_TYPE_BF16 ? GGML_TYPE_F32 : GGML_TYPE_F16);
    struct ggml_tensor * result = ggml_mul_mat(ctx,
        ggml_reshape_2d(ctx, im2col, im2col->ne[0], im2col->ne[2] * im2col->ne[1]),
        ggml_reshape_2d(ctx, a, a->ne[0] * a->ne[1], a->ne[2]));
    ggml_mul_mat_set_item_rows(result, im2col->ne[1]);
    return ggml_reshape_3d(ctx, result, im2col->ne[1], a->ne[2], im2col->ne[2]);
}

extern "C" struct ggml_tensor * ggml_conv_1d_ph(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b, int s, int d) {
    return ggml_conv_1d(ctx, a, b, s, (int)(a->ne[0] / 2), d);
}

extern "C" struct ggml_tensor * ggml_conv_1d_dw(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b, int s0, int p0, int d0) {
    struct ggml_tensor * new_b = ggml_reshape_4d(ctx, b, b->ne[0], 1, b->ne[1], b->ne[2]);
    struct ggml_tensor * im2col = ggml_im2col(ctx, a, new_b, s0, 0, p0, 0, d0, 0, false, GGML_TYPE_F16);
    struct ggml_tensor * result = ggml_mul_mat(ctx, im2col, a);
    return ggml_reshape_3d(ctx, result, result->ne[0], result->ne[2], 1);
}

extern "C" struct ggml_tensor * ggml_conv_1d_dw_ph(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b, int s0, int d0) {
    return ggml_conv_1d_dw(ctx, a, b, s0, (int)(a->ne[0] / 2), d0);
}

extern "C" struct ggml_tensor * ggml_conv_transpose_1d(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b, int s0, int p0, int d0) {
    GGML_ASSERT(ggml_is_matrix(b));
    GGML_ASSERT(a->ne[2] == b->ne[1]);
    GGML_ASSERT(a->ne[3] == 1);
    GGML_ASSERT(p0 == 0);
    GGML_ASSERT(d0 == 1);
    const int64_t ne[4] = {(b->ne[0] - 1) * s0 + a->ne[0], a->ne[1], b->ne[2], 1};
    struct ggml_tensor * result = ggml_new_tensor(ctx, GGML_TYPE_F32, 4, ne);
    const int32_t params[] = {s0, p0, d0};
    set_op_params(result, params, sizeof(params));
    result->op = GGML_OP_CONV_TRANSPOSE_1D;
    result->src[0] = a;
    result->src[1] = b;
    return result;
}

extern "C" struct ggml_tensor * ggml_col2im_1d(struct ggml_context * ctx, struct ggml_tensor * a, int s0, int oc, int p0) {
    GGML_ASSERT(a->ne[0] % oc == 0);
    const int64_t K = a->ne[0] / oc;
    const int64_t T = a->ne[1];
    const int64_t ne[4] = {(T - 1) * s0 + K - 2 * p0, oc, 1, 1};
    struct ggml_tensor * result = ggml_new_tensor(ctx, GGML_TYPE_F32, 4, ne);
    const int32_t params[] = {s0, oc, p0};
    set_op_params(result, params, sizeof(params));
    result->op = GGML_OP_COL2IM_1D;
    result->src[0] = a;
    return result;
}

extern "C" struct ggml_tensor * ggml_conv_2d(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
        int s0, int s1, int p0, int p1, int d0, int d1) {
    struct ggml_tensor * im2col = ggml_im2col(ctx, a, b, s0, s1, p0, p1, d0, d1, true,
                                              a->type == GGML_TYPE_BF16 ? GGML_TYPE_F32 : GGML_TYPE_F16); // [N, OH, OW, IC*KH*KW]
    struct ggml_tensor * result = ggml_mul_mat(ctx,
        ggml_reshape_2d(ctx, im2col, im2col->ne[0], im2col->ne[3] * im2col->ne[2] * im2col->ne[1]),
        ggml_reshape_2d(ctx, a, a->ne[0] * a->ne[1] * a->ne[2], a->ne[3]));
    ggml_mul_mat_set_item_rows(result, im2col->ne[1] * im2col->ne[2]);
    result = ggml_reshape_4d(ctx, result, im2col->ne[1], im2col->ne[2], im2col->ne[3], a->ne[3]); // [OC, N, OH, OW]
    result = ggml_cont(ctx, ggml_permute(ctx, result, 0, 1, 3, 2)); // [N, OC, OH, OW]
    return result;
}

extern "C" struct ggml_tensor * ggml_conv_2d_sk_p0(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b) {
    return ggml_conv_2d(ctx, a, b, (int) a->ne[0], (int) a->ne[1], 0, 0, 1, 1);
}

extern "C" struct ggml_tensor * ggml_conv_2d_s1_ph(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b) {
    return ggml_conv_2d(ctx, a, b, 1, 1, (int)(a->ne[0] / 2), (int)(a->ne[1] / 2), 1, 1);
}

extern "C" struct ggml_tensor * ggml_conv_2d_dw(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
        int s0, int s1, int p0, int p1, int d0, int d1) {
    struct ggml_tensor * new_a = ggml_reshape_4d(ctx, a, a->ne[0], a->ne[1], 1, a->ne[2] * a->ne[3]);
    struct ggml_tensor * im2col = ggml_im2col(ctx, new_a, ggml_reshape_4d(ctx, b, b->ne[0], b->ne[1], 1, b->ne[2] * b->ne[3]),
                                              s0, s1, p0, p1, d0, d1, true, GGML_TYPE_F16); // [N * IC, OH, OW, KH * KW]
    struct ggml_tensor * new_b = ggml_reshape_4d(ctx, im2col, im2col->ne[0], im2col->ne[2] * im2col->ne[1], b->ne[2], b->ne[3]);
    new_a = ggml_reshape_4d(ctx, new_a, new_a->ne[0] * new_a->ne[1], new_a->ne[2], new_a->ne[3], 1);
    struct ggml_tensor * result = ggml_mul_mat(ctx, new_a, new_b);
    return ggml_reshape_4d(ctx, result, im2col->ne[1], im2col->ne[2], b->ne[2], b->ne[3]);
}

extern "C" struct ggml_tensor * ggml_conv_2d_dw_direct(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
        int stride0, int stride1, int pad0, int pad1, int dilation0, int dilation1) {
    GGML_ASSERT(a->ne[2] == 1);
    GGML_ASSERT(a->ne[3] == b->ne[2]);
    int64_t ne[4];
    ne[0] = conv_output_size(b->ne[0], a->ne[0], stride0, pad0, dilation0);
    ne[1] = conv_output_size(b->ne[1], a->ne[1], stride1, pad1, dilation1);
    ne[2] = b->ne[2];
    ne[3] = b->ne[3];
    struct ggml_tensor * result = ggml_new_tensor(ctx, b->type, 4, ne);
    if (ggml_is_contiguous_channels(b)) {
        // keep the input's channel-fastest memory order
        const size_t ts = ggml_type_size(result->type);
        result->nb[0] = (size_t) result->ne[2] * ts;
        result->nb[1] = (size_t) result->ne[0] * result->nb[0];
        result->nb[2] = ts;
    }
    const int32_t params[] = {stride0, stride1, pad0, pad1, dilation0, dilation1};
    set_op_params(result, params, sizeof(params));
    result->op = GGML_OP_CONV_2D_DW;
    result->src[0] = a;
    result->src[1] = b;
    return result;
}

extern "C" struct ggml_tensor * ggml_conv_2d_direct(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
        int s0, int s1, int p0, int p1, int d0, int d1) {
    GGML_ASSERT(a->ne[2] == b->ne[2]);
    int64_t ne[4];
    ne[0] = conv_output_size(b->ne[0], a->ne[0], s0, p0, d0);
    ne[1] = conv_output_size(b->ne[1], a->ne[1], s1, p1, d1);
    ne[2] = a->ne[3];
    ne[3] = b->ne[3];
    struct ggml_tensor * result = ggml_new_tensor(ctx, b->type, 4, ne);
    const int32_t params[] = {s0, s1, p0, p1, d0, d1};
    set_op_params(result, params, sizeof(params));
    result->op = GGML_OP_CONV_2D;
    result->src[0] = a;
    result->src[1] = b;
    return result;
}

extern "C" void ggml_conv_2d_set_winograd(struct ggml_tensor * conv, bool allowed) {
    GGML_ASSERT(conv->op == GGML_OP_CONV_2D);
    conv->op_params[6] = allowed ? 1 : 0;
}

extern "C" void ggml_conv_3d_set_winograd(struct ggml_tensor * conv, bool allowed) {
    GGML_ASSERT(conv->op == GGML_OP_CONV_3D);
    conv->op_params[12] = allowed ? 1 : 0;
}

extern "C" void ggml_conv_set_winograd_tile(struct ggml_tensor * conv, int tile) {
    GGML_ASSERT(conv->op == GGML_OP_CONV_2D || conv->op == GGML_OP_CONV_3D);
    GGML_ASSERT(tile == 0 || tile == 2 || tile == 4);
    conv->op_params[conv->op == GGML_OP_CONV_3D ? 12 : 6] = tile == 4 ? 4 : (tile == 2 ? 1 : 0);
}

extern "C" struct ggml_tensor * ggml_im2col_3d(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b, int64_t IC,
        int s0, int s1, int s2, int p0, int p1, int p2, int d0, int d1, int d2, enum ggml_type dst_type) {
    GGML_ASSERT(IC > 0 && b->ne[3] % IC == 0 && a->ne[3] % IC == 0);
    const int64_t N = b->ne[3] / IC;
    const int64_t ID = b->ne[2], IH = b->ne[1], IW = b->ne[0];
    const int64_t KD = a->ne[2], KH = a->ne[1], KW = a->ne[0];
    const int64_t OD = conv_output_size(ID, KD, s2, p2, d2);
    const int64_t OH = conv_output_size(IH, KH, s1, p1, d1);
    const int64_t OW = conv_output_size(IW, KW, s0, p0, d0);
    GGML_ASSERT((OD > 0) && "b too small compared to a");
    GGML_ASSERT((OH > 0) && "b too small compared to a");
    GGML_ASSERT((OW > 0) && "b too small compared to a");
    const int64_t ne[4] = {KW * KH * KD * IC, OW, OH, OD * N};
    struct ggml_tensor * result = ggml_new_tensor(ctx, dst_type, 4, ne);
    const int32_t params[] = {s0, s1, s2, p0, p1, p2, d0, d1, d2, (int32_t) IC};
    set_op_params(result, params, sizeof(params));
    result->op = GGML_OP_IM2COL_3D;
    result->src[0] = a;
    result->src[1] = b;
    return result;
}

extern "C" struct ggml_tensor * ggml_conv_3d(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b, int64_t IC,
        int s0, int s1, int s2, int p0, int p1, int p2, int d0, int d1, int d2) {
    struct ggml_tensor * im2col = ggml_im2col_3d(ctx, a, b, IC, s0, s1, s2, p0, p1, p2, d0, d1, d2,
                                                 a->type == GGML_TYPE_BF16 ? GGML_TYPE_F32 : GGML_TYPE_F16); // [N*OD, OH, OW, IC*KD*KH*KW]
    const int64_t OC = a->ne[3] / IC;
    const int64_t N = b->ne[3] / IC;
    struct ggml_tensor * result = ggml_mul_mat(ctx,
        ggml_reshape_2d(ctx, im2col, im2col->ne[0], im2col->ne[3] * im2col->ne[2] * im2col->ne[1]),
        ggml_reshape_2d(ctx, a, a->ne[0] * a->ne[1] * a->ne[2] * IC, OC)); // [OC, N*OD*OH*OW]
    const int64_t OD = im2col->ne[3] / N;
    result = ggml_reshape_4d(ctx, result, im2col->ne[1] * im2col->ne[2], OD, N, OC);
    result = ggml_cont(ctx, ggml_permute(ctx, result, 0, 1, 3, 2)); // [OW*OH, OD, OC, N]
    return ggml_reshape_4d(ctx, result, im2col->ne[1], im2col->ne[2], OD, OC * N);
}

extern "C" struct ggml_tensor * ggml_conv_3d_direct(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
        int s0, int s1, int s2, int p0, int p1, int p2, int d0, int d1, int d2, int c, int n, int oc) {
    GGML_ASSERT(a->ne[3] == (int64_t) c * oc);
    GGML_ASSERT(b->ne[3] == (int64_t) c * n);
    int64_t ne[4];
    ne[0] = conv_output_size(b->ne[0], a->ne[0], s0, p0, d0);
    ne[1] = conv_output_size(b->ne[1], a->ne[1], s1, p1, d1);
    ne[2] = conv_output_size(b->ne[2], a->ne[2], s2, p2, d2);
    ne[3] = (int64_t) oc * n;
    struct ggml_tensor * result = ggml_new_tensor(ctx, GGML_TYPE_F32, 4, ne);
    const int32_t params[] = {s0, s1, s2, p0, p1, p2, d0, d1, d2, c, n, oc};
    set_op_params(result, params, sizeof(params));
    result->op = GGML_OP_CONV_3D;
    result->src[0] = a;
    result->src[1] = b;
    return result;
}

extern "C" struct ggml_tensor * ggml_conv_3d_direct_after(struct ggml_context * ctx, struct ggml_tensor * a,
        struct ggml_tensor * front, struct ggml_tensor * b, int s0, int s1, int s2, int p0, int p1, int p2, int d0, int d1,
        int d2, int c, int oc) {
    GGML_ASSERT(front->type == b->type && front->ne[0] == b->ne[0] && front->ne[1] == b->ne[1] && front->ne[3] == b->ne[3]);
    GGML_ASSERT(front->nb[0] == b->nb[0] && front->nb[1] == b->nb[1] && front->nb[2] == b->nb[2]);
    GGML_ASSERT(a->ne[3] == (int64_t) c * oc && b->ne[3] == (int64_t) c);
    int64_t ne[4];
    ne[0] = conv_output_size(b->ne[0], a->ne[0], s0, p0, d0);
    ne[1] = conv_output_size(b->ne[1], a->ne[1], s1, p1, d1);
    ne[2] = (p2 + front->ne[2] + b->ne[2] - d2 * (a->ne[2] - 1) - 1) / s2 + 1; // zeros in front only
    GGML_ASSERT(p2 >= 0 && ne[2] > 0);
    ne[3] = oc;
    struct ggml_tensor * result = ggml_new_tensor(ctx, GGML_TYPE_F32, 4, ne);
    const int32_t params[] = {s0, s1, s2, p0, p1, p2, d0, d1, d2, c, 1, oc};
    set_op_params(result, params, sizeof(params));
    result->op = GGML_OP_CONV_3D;
    result->src[0] = a;
    result->src[1] = b;
    result->src[2] = front;
    return result;
}

extern "C" struct ggml_tensor * ggml_conv_transpose_2d_p0(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b, int stride) {
    GGML_ASSERT(a->ne[3] == b->ne[2]);
    const int64_t ne[4] = {(b->ne[0] - 1) * stride + a->ne[0], (b->ne[1] - 1) * stride + a->ne[1], a->ne[2], b->ne[3]};
    struct ggml_tensor * result = ggml_new_tensor(ctx, GGML_TYPE_F32, 4, ne);
    ggml_set_op_params_i32(result, 0, stride);
    result->op = GGML_OP_CONV_TRANSPOSE_2D;
    result->src[0] = a;
    result->src[1] = b;
    return result;
}

// ---------------------------------------------------------------------------------------------
// Pooling

extern "C" struct ggml_tensor * ggml_pool_1d(struct ggml_context * ctx, struct ggml_tensor * a, enum ggml_op_pool op, int k0, int s0, int p0) {
    const int64_t ne[4] = {(a->ne[0] + 2 * p0 - k0) / s0 + 1, a->ne[1], a->ne[2], a->ne[3]};
    struct ggml_tensor * result = ggml_new_tensor(ctx, GGML_TYPE_F32, 4, ne);
    const int32_t params[] = {(int32_t) op, k0, s0, p0};
    set_op_params(result, params, sizeof(params));
    result->op = GGML_OP_POOL_1D;
    result->src[0] = a;
    return result;
}

extern "C" struct ggml_tensor * ggml_pool_2d(struct ggml_context * ctx, struct ggml_tensor * a, enum ggml_op_pool op,
        int k0, int k1, int s0, int s1, float p0, float p1) {
    const int64_t ne[4] = {
        (int64_t)((a->ne[0] + 2 * p0 - k0) / s0 + 1),
        (int64_t)((a->ne[1] + 2 * p1 - k1) / s1 + 1),
        a->ne[2], a->ne[3],
    };
    struct ggml_tensor * result = ggml_new_tensor(ctx, GGML_TYPE_F32, 4, ne);
    const int32_t params[] = {(int32_t) op, k0, k1, s0, s1, (int32_t) p0, (int32_t) p1};
    set_op_params(result, params, sizeof(params));
    result->op = GGML_OP_POOL_2D;
    result->src[0] = a;
    return result;
}

extern "C" struct ggml_tensor * ggml_pool_2d_back(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * af, enum ggml_op_pool op,
        int k0, int k1, int s0, int s1, float p0, float p1) {
    struct ggml_tensor * result = ggml_new_tensor(ctx, GGML_TYPE_F32, 4, af->ne);
    const int32_t params[] = {(int32_t) op, k0, k1, s0, s1, (int32_t) p0, (int32_t) p1};
    set_op_params(result, params, sizeof(params));
    result->op = GGML_OP_POOL_2D_BACK;
    result->src[0] = a;
    result->src[1] = af;
    return result;
}

// ---------------------------------------------------------------------------------------------
// Resampling, padding, ranges

extern "C" struct ggml_tensor * ggml_interpolate(struct ggml_context * ctx, struct ggml_tensor * a, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3, uint32_t mode) {
    GGML_ASSERT((mode & 0xFF) < GGML_SCALE_MODE_COUNT);
    GGML_ASSERT(!(mode & GGML_SCALE_FLAG_ANTIALIAS) || (mode & 0xFF) == GGML_SCALE_MODE_BILINEAR);
    struct ggml_tensor * result = ggml_new_tensor_4d(ctx, a->type, ne0, ne1, ne2, ne3);
    ggml_set_op_params_i32(result, 0, (int32_t) mode);
    result->op = GGML_OP_UPSCALE;
    result->src[0] = a;
    return result;
}

extern "C" struct ggml_tensor * ggml_upscale(struct ggml_context * ctx, struct ggml_tensor * a, int scale_factor, enum ggml_scale_mode mode) {
    GGML_ASSERT(scale_factor > 1);
    return ggml_interpolate(ctx, a, a->ne[0] * scale_factor, a->ne[1] * scale_factor, a->ne[2], a->ne[3], (uint32_t) mode);
}

extern "C" struct ggml_tensor * ggml_upscale_ext(struct ggml_context * ctx, struct ggml_tensor * a, int ne0, int ne1, int ne2, int ne3, enum ggml_scale_mode mode) {
    return ggml_interpolate(ctx, a, ne0, ne1, ne2, ne3, (uint32_t) mode);
}

static struct ggml_tensor * pad_impl(struct ggml_context * ctx, struct ggml_tensor * a, int lp0, int rp0, int lp1, int rp1,
                                     int lp2, int rp2, int lp3, int rp3, bool circular) {
    GGML_ASSERT(lp0 >= 0 && rp0 >= 0 && lp1 >= 0 && rp1 >= 0 && lp2 >= 0 && rp2 >= 0 && lp3 >= 0 && rp3 >= 0);
    struct ggml_tensor * result = ggml_new_tensor_4d(ctx, a->type,
        a->ne[0] + lp0 + rp0, a->ne[1] + lp1 + rp1, a->ne[2] + lp2 + rp2, a->ne[3] + lp3 + rp3);
    const int32_t params[] = {lp0, rp0, lp1, rp1, lp2, rp2, lp3, rp3, circular ? 1 : 0};
    set_op_params(result, params, sizeof(params));
    result->op = GGML_OP_PAD;
    result->src[0] = a;
    return result;
}

extern "C" struct ggml_tensor * ggml_pad(struct ggml_context * ctx, struct ggml_tensor * a, int p0, int p1, int p2, int p3) {
    return pad_impl(ctx, a, 0, p0, 0, p1, 0, p2, 0, p3, false);
}
extern "C" struct ggml_tensor * ggml_pad_circular(struct ggml_context * ctx, struct ggml_tensor * a, int p0, int p1, int p2, int p3) {
    return pad_impl(ctx, a, 0, p0, 0, p1, 0, p2, 0, p3, true);
}
extern "C" struct ggml_tensor * ggml_pad_ext(struct ggml_context * ctx, struct ggml_tensor * a,
        int lp0, int rp0, int lp1, int rp1, int lp2, int rp2, int lp3, int rp3) {
    return pad_impl(ctx, a, lp0, rp0, lp1, rp1, lp2, rp2, lp3, rp3, false);
}
extern "C" struct ggml_tensor * ggml_pad_ext_circular(struct ggml_context * ctx, struct ggml_tensor * a,
        int lp0, int rp0, int lp1, int rp1, int lp2, int rp2, int lp3, int rp3) {
    return pad_impl(ctx, a, lp0, rp0, lp1, rp1, lp2, rp2, lp3, rp3, true);
}

extern "C" struct ggml_tensor * ggml_pad_reflect_1d(struct ggml_context * ctx, struct ggml_tensor * a, int p0, int p1) {
    GGML_ASSERT(p0 >= 0 && p1 >= 0);
    GGML_ASSERT(p0 < a->ne[0] && p1 < a->ne[0]);
    GGML_ASSERT(ggml_is_contiguous(a));
    GGML_ASSERT(a->type == GGML_TYPE_F32);
    struct ggml_tensor * result = ggml_new_tensor_4d(ctx, a->type, a->ne[0] + p0 + p1, a->ne[1], a->ne[2], a->ne[3]);
    const int32_t params[] = {p0, p1};
    set_op_params(result, params, sizeof(params));
    result->op = GGML_OP_PAD_REFLECT_1D;
    result->src[0] = a;
    return result;
}

extern "C" struct ggml_tensor * ggml_roll(struct ggml_context * ctx, struct ggml_tensor * a, int shift0, int shift1, int shift2, int shift3) {
    GGML_ASSERT(a->nb[0] == ggml_type_size(a->type));
    GGML_ASSERT(std::abs(shift0) < a->ne[0] || a->ne[0] == 0);
    GGML_ASSERT(std::abs(shift1) < a->ne[1] || a->ne[1] == 0);
    GGML_ASSERT(std::abs(shift2) < a->ne[2] || a->ne[2] == 0);
    GGML_ASSERT(std::abs(shift3) < a->ne[3] || a->ne[3] == 0);
    struct ggml_tensor * result = ggml_dup_tensor(ctx, a);
    const int32_t params[] = {shift0, shift1, shift2, shift3};
    set_op_params(result, params, sizeof(params));
    result->op = GGML_OP_ROLL;
    result->src[0] = a;
    return result;
}

extern "C" struct ggml_tensor * ggml_tri(struct ggml_context * ctx, struct ggml_tensor * a, enum ggml_tri_type type) {
    GGML_ASSERT(a->type == GGML_TYPE_F32);
    GGML_ASSERT(ggml_is_contiguous(a));
    GGML_ASSERT(a->ne[0] == a->ne[1]);
    struct ggml_tensor * result = ggml_dup_tensor(ctx, a);
    ggml_set_op_params_i32(result, 0, (int32_t) type);
    result->op = GGML_OP_TRI;
    result->src[0] = a;
    return result;
}

static struct ggml_tensor * fill_impl(struct ggml_context * ctx, struct ggml_tensor * a, float c, bool inplace) {
    GGML_ASSERT(a->type == GGML_TYPE_F32 || a->type == GGML_TYPE_F16);
    GGML_ASSERT(ggml_is_contiguous(a));
    struct ggml_tensor * result = inplace ? ggml_view_tensor(ctx, a) : ggml_dup_tensor(ctx, a);
    ggml_set_op_params_f32(result, 0, c);
    result->op = GGML_OP_FILL;
    result->src[0] = a;
    return result;
}

extern "C" struct ggml_tensor * ggml_fill(struct ggml_context * ctx, struct ggml_tensor * a, float c) { return fill_impl(ctx, a, c, false); }
extern "C" struct ggml_tensor * ggml_fill_inplace(struct ggml_context * ctx, struct ggml_tensor * a, float c) { return fill_impl(ctx, a, c, true); }

extern "C" struct ggml_tensor * ggml_arange(struct ggml_context * ctx, float start, float stop, float step) {
    GGML_ASSERT(stop > start);
    const int64_t steps = (int64_t) ceilf((stop - start) / step);
    struct ggml_tensor * result = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, steps);
    ggml_set_op_params_f32(result, 0, start);
    ggml_set_op_params_f32(result, 1, stop);
    ggml_set_op_params_f32(result, 2, step);
    result->op = GGML_OP_ARANGE;
    return result;
}

extern "C" struct ggml_tensor * ggml_timestep_embedding(struct ggml_context * ctx, struct ggml_tensor * timesteps, int dim, int max_period) {
    struct ggml_tensor * result = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, dim, timesteps->ne[0]);
    ggml_set_op_params_i32(result, 0, dim);
    ggml_set_op_params_i32(result, 1, max_period);
    result->op = GGML_OP_TIMESTEP_EMBEDDING;
    result->src[0] = timesteps;
    return result;
}

// ---------------------------------------------------------------------------------------------
// Sorting

extern "C" struct ggml_tensor * ggml_argsort(struct ggml_context * ctx, struct ggml_tensor * a, enum ggml_sort_order order) {
    GGML_ASSERT(a->ne[0] <= INT32_MAX);
    struct ggml_tensor * result = ggml_new_tensor(ctx, GGML_TYPE_I32, GGML_MAX_DIMS, a->ne);
    ggml_set_op_params_i32(result, 0, (int32_t) order);
    result->op = GGML_OP_ARGSORT;
    result->src[0] = a;
    return result;
}

extern "C" struct ggml_tensor * ggml_argsort_top_k(struct ggml_context * ctx, struct ggml_tensor * a, int k) {
    GGML_ASSERT(a->ne[0] >= k);
    struct ggml_tensor * result = ggml_argsort(ctx, a, GGML_SORT_ORDER_DESC);
    return ggml_view_4d(ctx, result, k, result->ne[1], result->ne[2], result->ne[3], result->nb[1], result->nb[2], result->nb[3], 0);
}

extern "C" struct ggml_tensor * ggml_top_k(struct ggml_context * ctx, struct ggml_tensor * a, int k) {
    GGML_ASSERT(a->ne[0] >= k);
    struct ggml_tensor * result = ggml_new_tensor_4d(ctx, GGML_TYPE_I32, k, a->ne[1], a->ne[2], a->ne[3]);
    result->op = GGML_OP_TOP_K;
    result->src[0] = a;
    return result;
}

// ---------------------------------------------------------------------------------------------
// Attention

extern "C" struct ggml_tensor * ggml_flash_attn_ext(struct ggml_context * ctx, struct ggml_tensor * q, struct ggml_tensor * k,
        struct ggml_tensor * v, struct ggml_tensor * mask, float scale, float max_bias, float logit_softcap) {
    GGML_ASSERT(ggml_can_mul_mat(k, q));
    GGML_ASSERT(q->ne[3] == k->ne[3]);
    GGML_ASSERT(q->ne[3] == v->ne[3]);
    GGML_ASSERT(k->ne[2] == v->ne[2]);
    GGML_ASSERT(k->ne[1] == v->ne[1]);
    GGML_ASSERT(q->ne[2] % k->ne[2] == 0);
    if (mask) {
        GGML_ASSERT(ggml_is_contiguous(mask));
        GGML_ASSERT(mask->ne[0] == k->ne[1]);
        GGML_ASSERT(mask->ne[1] >= q->ne[1]);
        GGML_ASSERT(q->ne[2] % mask->ne[2] == 0);
        GGML_ASSERT(q->ne[3] % mask->ne[3] == 0);
    }
    if (max_bias > 0.0f) {
        GGML_ASSERT(mask);
    }
    const int64_t ne[4] = {v->ne[0], q->ne[2], q->ne[1], q->ne[3]};
    struct ggml_tensor * result = ggml_new_tensor(ctx, GGML_TYPE_F32, 4, ne);
    const float params[] = {scale, max_bias, logit_softcap};
    set_op_params(result, params, sizeof(params));
    ggml_set_op_params_i32(result, 3, GGML_PREC_DEFAULT);
    result->op = GGML_OP_FLASH_ATTN_EXT;
    result->src[0] = q;
    result->src[1] = k;
    result->src[2] = v;
    result->src[3] = mask;
    return result;
}

extern "C" void ggml_flash_attn_ext_set_prec(struct ggml_tensor * a, enum ggml_prec prec) {
    GGML_ASSERT(a->op == GGML_OP_FLASH_ATTN_EXT);
    ggml_set_op_params_i32(a, 3, (int32_t) prec);
}

extern "C" enum ggml_prec ggml_flash_attn_ext_get_prec(const struct ggml_tensor * a) {
    GGML_ASSERT(a->op == GGML_OP_FLASH_ATTN_EXT);
    return (enum ggml_prec) ggml_get_op_params_i32(a, 3);
}

extern "C" void ggml_flash_attn_ext_add_sinks(struct ggml_tensor * a, struct ggml_tensor * sinks) {
    if (!sinks) {
        a->src[4] = nullptr;
        return;
    }
    GGML_ASSERT(a->op == GGML_OP_FLASH_ATTN_EXT);
    GGML_ASSERT(a->src[4] == nullptr);
    GGML_ASSERT(a->src[0]->ne[2] == sinks->ne[0]);
    GGML_ASSERT(sinks->type == GGML_TYPE_F32);
    a->src[4] = sinks;
}

extern "C" struct ggml_tensor * ggml_flash_attn_back(struct ggml_context * ctx, struct ggml_tensor * q, struct ggml_tensor * k,
        struct ggml_tensor * v, struct ggml_tensor * d, bool masked) {
    (void) ctx; (void) q; (void) k; (void) v; (void) d; (void) masked;
    GGML_ABORT("TODO: adapt to ggml_flash_attn_ext() changes");
}

// ---------------------------------------------------------------------------------------------
// Builders this library records but does not compute

extern "C" struct ggml_tensor * ggml_ssm_conv(struct ggml_context * ctx, struct ggml_tensor * sx, struct ggml_tensor * c) {
    GGML_ASSERT(ggml_is_3d(sx) && ggml_is_matrix(c));
    const int64_t d_conv = c->ne[0];
    const int64_t d_inner = c->ne[1];
    const int64_t n_t = sx->ne[0] - d_conv + 1;
    const int64_t n_s = sx->ne[2];
    struct ggml_tensor * result = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, d_inner, n_t, n_s);
    result->op = GGML_OP_SSM_CONV;
    result->src[0] = sx;
    result->src[1] = c;
    return result;
}

extern "C" struct ggml_tensor * ggml_ssm_scan(struct ggml_context * ctx, struct ggml_tensor * s, struct ggml_tensor * x, struct ggml_tensor * dt,
        struct ggml_tensor * A, struct ggml_tensor * B, struct ggml_tensor * C, struct ggml_tensor * ids, int64_t K) {
    struct ggml_tensor * result = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, ggml_nelements(x) + s->ne[0] * s->ne[1] * s->ne[2] * ids->ne[0]);
    ggml_set_op_params_i32(result, 0, (int32_t) K);
    result->op = GGML_OP_SSM_SCAN;
    result->src[0] = s;
    result->src[1] = x;
    result->src[2] = dt;
    result->src[3] = A;
    result->src[4] = B;
    result->src[5] = C;
    result->src[6] = ids;
    return result;
}

extern "C" struct ggml_tensor * ggml_win_part(struct ggml_context * ctx, struct ggml_tensor * a, int w) {
    GGML_ASSERT(a->ne[3] == 1);
    GGML_ASSERT(a->type == GGML_TYPE_F32);
    const int px = (int)((w - a->ne[1] % w) % w);
    const int py = (int)((w - a->ne[2] % w) % w);
    const int npx = (int)((px + a->ne[1]) / w);
    const int npy = (int)((py + a->ne[2]) / w);
    const int np = npx * npy;
    struct ggml_tensor * result = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, a->ne[0], w, w, np);
    const int32_t params[] = {npx, npy, w};
    set_op_params(result, params, sizeof(params));
    result->op = GGML_OP_WIN_PART;
    result->src[0] = a;
    return result;
}

extern "C" struct ggml_tensor * ggml_win_unpart(struct ggml_context * ctx, struct ggml_tensor * a, int w0, int h0, int w) {
    GGML_ASSERT(a->type == GGML_TYPE_F32);
    struct ggml_tensor * result = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, a->ne[0], w0, h0);
    ggml_set_op_params_i32(result, 0, w);
    result->op = GGML_OP_WIN_UNPART;
    result->src[0] = a;
    return result;
}

extern "C" struct ggml_tensor * ggml_get_rel_pos(struct ggml_context * ctx, struct ggml_tensor * a, int qh, int kh) {
    GGML_ASSERT(qh == kh);
    GGML_ASSERT(2 * kh - 1 == a->ne[1]);
    struct ggml_tensor * result = ggml_new_tensor_3d(ctx, GGML_TYPE_F16, a->ne[0], kh, qh);
    result->op = GGML_OP_GET_REL_POS;
    result->src[0] = a;
    return result;
}

static struct ggml_tensor * add_rel_pos_impl(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * pw, struct ggml_tensor * ph, bool inplace) {
    GGML_ASSERT(ggml_are_same_shape(pw, ph));
    GGML_ASSERT(ggml_is_contiguous(a) && ggml_is_contiguous(pw) && ggml_is_contiguous(ph));
    GGML_ASSERT(ph->type == GGML_TYPE_F32 && pw->type == GGML_TYPE_F32);
    struct ggml_tensor * result = inplace ? ggml_view_tensor(ctx, a) : ggml_dup_tensor(ctx, a);
    ggml_set_op_params_i32(result, 0, inplace ? 1 : 0);
    result->op = GGML_OP_ADD_REL_POS;
    result->src[0] = a;
    result->src[1] = pw;
    result->src[2] = ph;
    return result;
}

extern "C" struct ggml_tensor * ggml_add_rel_pos(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * pw, struct ggml_tensor * ph) {
    return add_rel_pos_impl(ctx, a, pw, ph, false);
}
extern "C" struct ggml_tensor * ggml_add_rel_pos_inplace(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * pw, struct ggml_tensor * ph) {
    return add_rel_pos_impl(ctx, a, pw, ph, true);
}

// ---------------------------------------------------------------------------------------------
// Custom operators: op_params = {function pointer, n_tasks, userdata}

struct custom_op_params {
    void * fun;
    int n_tasks;
    void * userdata;
};

static struct ggml_tensor * map_custom_impl(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b, struct ggml_tensor * c,
                                            void * fun, int n_tasks, void * userdata, bool inplace, enum ggml_op op) {
    GGML_ASSERT(n_tasks == GGML_N_TASKS_MAX || n_tasks > 0);
    struct ggml_tensor * result = inplace ? ggml_view_tensor(ctx, a) : ggml_dup_tensor(ctx, a);
    struct custom_op_params params = {fun, n_tasks, userdata};
    set_op_params(result, &params, sizeof(params));
    result->op = op;
    result->src[0] = a;
    result->src[1] = b;
    result->src[2] = c;
    return result;
}

extern "C" struct ggml_tensor * ggml_map_custom1(struct ggml_context * ctx, struct ggml_tensor * a, ggml_custom1_op_t fun, int n_tasks, void * userdata) {
    return map_custom_impl(ctx, a, nullptr, nullptr, (void *) fun, n_tasks, userdata, false, GGML_OP_MAP_CUSTOM1);
}
extern "C" struct ggml_tensor * ggml_map_custom1_inplace(struct ggml_context * ctx, struct ggml_tensor * a, ggml_custom1_op_t fun, int n_tasks, void * userdata) {
    return map_custom_impl(ctx, a, nullptr, nullptr, (void *) fun, n_tasks, userdata, true, GGML_OP_MAP_CUSTOM1);
}
extern "C" struct ggml_tensor * ggml_map_custom2(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b, ggml_custom2_op_t fun, int n_tasks, void * userdata) {
    return map_custom_impl(ctx, a, b, nullptr, (void *) fun, n_tasks, userdata, false, GGML_OP_MAP_CUSTOM2);
}
extern "C" struct ggml_tensor * ggml_map_custom2_inplace(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b, ggml_custom2_op_t fun, int n_tasks, void * userdata) {
    return map_custom_impl(ctx, a, b, nullptr, (void *) fun, n_tasks, userdata, true, GGML_OP_MAP_CUSTOM2);
}
extern "C" struct ggml_tensor * ggml_map_custom3(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b, struct ggml_tensor * c, ggml_custom3_op_t fun, int n_tasks, void * userdata) {
    return map_custom_impl(ctx, a, b, c, (void *) fun, n_tasks, userdata, false, GGML_OP_MAP_CUSTOM3);
}
extern "C" struct ggml_tensor * ggml_map_custom3_inplace(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b, struct ggml_tensor * c, ggml_custom3_op_t fun, int n_tasks, void * userdata) {
    return map_custom_impl(ctx, a, b, c, (void *) fun, n_tasks, userdata, true, GGML_OP_MAP_CUSTOM3);
}

extern "C" struct ggml_tensor * ggml_custom_4d(struct ggml_context * ctx, enum ggml_type type, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3,
        struct ggml_tensor ** args, int n_args, ggml_custom_op_t fun, int n_tasks, void * userdata) {
    GGML_ASSERT(n_args < GGML_MAX_SRC);
    GGML_ASSERT(n_tasks == GGML_N_TASKS_MAX || n_tasks > 0);
    struct ggml_tensor * result = ggml_new_tensor_4d(ctx, type, ne0, ne1, ne2, ne3);
    struct custom_op_params params = {(void *) fun, n_tasks, userdata};
    set_op_params(result, &params, sizeof(params));
    result->op = GGML_OP_CUSTOM;
    for (int i = 0; i < n_args; i++) result->src[i] = args[i];
    return result;
}

extern "C" struct ggml_tensor * ggml_custom_inplace(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor ** args, int n_args,
        ggml_custom_op_t fun, int n_tasks, void * userdata) {
    GGML_ASSERT(n_args < GGML_MAX_SRC - 1);
    GGML_ASSERT(n_tasks == GGML_N_TASKS_MAX || n_tasks > 0);
    struct ggml_tensor * result = ggml_view_tensor(ctx, a);
    struct custom_op_params params = {(void *) fun, n_tasks, userdata};
    set_op_params(result, &params, sizeof(params));
    result->op = GGML_OP_CUSTOM;
    result->src[0] = a;
    for (int i = 0; i < n_args; i++) result->src[i + 1] = args[i];
    return result;
}
