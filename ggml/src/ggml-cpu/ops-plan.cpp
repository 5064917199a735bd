// Planner hooks: which nodes the CPU back end runs (with their types and layouts) and how many
// work-buffer bytes each needs. The kinds with their own rules answer through the hooks declared
// in ops.h beside their forwards.

#include "ops.h"
#include "ops-elem.h"
#include "../ggml-backend-impl.h"

using namespace ggml_cpu_elem;

bool ggml_cpu_supports_op(const struct ggml_tensor * op) {
    if (op->op == GGML_OP_SAGE_ATTN || op->op == GGML_OP_SOL_ATTN) {
        return false;
    }
    if (op->op == GGML_OP_QUANTIZE_I8_CONVROT) {
        return ggml_cpu_supports_quantize_i8_convrot(op);
    }
    if (op->op > GGML_OP_GLU) {
        return false;
    }
    if (op->op == GGML_OP_MUL_MAT && op->src[0]) {
        const enum ggml_type t = op->src[0]->type;
        if (t == GGML_TYPE_I8) {
            return ggml_cpu_supports_mul_mat_i8(op);
        }
        if (t == GGML_TYPE_F8_E4M3 || t == GGML_TYPE_F8_E5M2) {
            return false; // storage only: no product kernel reads FP8
        }
    }
    const struct ggml_tensor * a = op->src[0];
    const struct ggml_tensor * b = op->src[1];
    switch (op->op) {
        case GGML_OP_MUL_MAT:
        case GGML_OP_MUL_MAT_ID:
        case GGML_OP_ADD_ID:
        case GGML_OP_OUT_PROD:
            return ggml_cpu_matmul_supports(op);
        case GGML_OP_NORM:
        case GGML_OP_RMS_NORM:
        case GGML_OP_L2_NORM:
        case GGML_OP_GROUP_NORM:
            return a->type == GGML_TYPE_F32 && op->type == GGML_TYPE_F32 && a->nb[0] == sizeof(float);
        case GGML_OP_SOFT_MAX:
            return a->type == GGML_TYPE_F32 && a->nb[0] == sizeof(float) &&
                   (!b || b->type == GGML_TYPE_F32 || b->type == GGML_TYPE_F16) &&
                   (!op->src[2] || op->src[2]->type == GGML_TYPE_F32);
        case GGML_OP_FLASH_ATTN_EXT:
            return ggml_cpu_flash_attn_supported(op);
        case GGML_OP_ROPE:
            return (a->type == GGML_TYPE_F32 || a->type == GGML_TYPE_F16) && b->type == GGML_TYPE_I32 &&
                   (op->op_params[2] & 1) == 0;
        case GGML_OP_IM2COL:
        case GGML_OP_IM2COL_3D:
            return float_type(b->type) && float_type(op->type);
        case GGML_OP_CONV_2D:
        case GGML_OP_CONV_3D:
            return float_type(a->type) && ggml_is_contiguous(a) && float_type(b->type) && op->type == GGML_TYPE_F32;
        case GGML_OP_CONV_2D_DW:
        case GGML_OP_CONV_TRANSPOSE_1D:
        case GGML_OP_CONV_TRANSPOSE_2D:
            return float_type(a->type) && float_type(b->type) && op->type == GGML_TYPE_F32;
        case GGML_OP_POOL_1D:
        case GGML_OP_POOL_2D:
            return float_type(a->type) && op->type == GGML_TYPE_F32;
        case GGML_OP_UPSCALE: {
            const uint32_t mode = (uint32_t)op->op_params[0];
            return float_type(a->type) && op->type == GGML_TYPE_F32 && (mode & 0xFF) < (uint32_t)GGML_SCALE_MODE_COUNT &&
                   !(mode & (uint32_t)GGML_SCALE_FLAG_ANTIALIAS);
        }
        case GGML_OP_NONE:
        case GGML_OP_RESHAPE:
        case GGML_OP_VIEW:
        case GGML_OP_PERMUTE:
        case GGML_OP_TRANSPOSE:
            return true;
        case GGML_OP_DUP:
        case GGML_OP_CONT:
        case GGML_OP_CPY: {
            if (a->type == GGML_TYPE_F8_E4M3 || a->type == GGML_TYPE_F8_E5M2) return float_type(op->type);
            if (a->type == op->type) return true;
            if (!has_to_float(a->type)) return false;
            if (ggml_is_quantized(op->type)) {
                // rows are quantised whole into the destination
                return ggml_get_type_traits(op->type)->from_float_ref != nullptr && ggml_is_contiguous_rows(op) &&
                       (a->ne[0] == op->ne[0] || plain_type(a->type));
            }
            return plain_type(op->type) && op->type != GGML_TYPE_F8_E4M3 && op->type != GGML_TYPE_F8_E5M2;
        }
        case GGML_OP_GET_ROWS:
            return b->type == GGML_TYPE_I32 && (a->type == GGML_TYPE_I32 || has_to_float(a->type));
        case GGML_OP_SET_ROWS:
            return plain_type(op->type) ? op->type != GGML_TYPE_F8_E4M3 && op->type != GGML_TYPE_F8_E5M2
                                        : ggml_get_type_traits(op->type)->from_float_ref != nullptr;
        case GGML_OP_REPEAT:
        case GGML_OP_PAD:
        case GGML_OP_ROLL:
            return plain_type(op->type);
        case GGML_OP_CONCAT:
            return plain_type(op->type) || op->op_params[0] != 0;
        case GGML_OP_ADD:
        case GGML_OP_SUB:
        case GGML_OP_MUL:
        case GGML_OP_DIV: {
            const bool fl = float_type(a->type) && float_type(b->type) && float_type(op->type);
            if (fl) return true;
            // quantised a (or result) with an F32 b of the same shape
            return op->op == GGML_OP_ADD && b->type == GGML_TYPE_F32 && ggml_are_same_shape(a, b) &&
                   has_to_float(a->type) &&
                   (float_type(op->type) || ggml_get_type_traits(op->type)->from_float_ref != nullptr);
        }
        case GGML_OP_ADD1:
        case GGML_OP_ACC:
        case GGML_OP_SET:
        case GGML_OP_SQR:
        case GGML_OP_SQRT:
        case GGML_OP_LOG:
        case GGML_OP_SIN:
        case GGML_OP_COS:
        case GGML_OP_SCALE:
        case GGML_OP_CLAMP:
        case GGML_OP_LEAKY_RELU:
        case GGML_OP_FILL:
        case GGML_OP_UNARY:
        case GGML_OP_GLU:
            return float_type(a->type) && float_type(op->type);
        case GGML_OP_SUM:
        case GGML_OP_SUM_ROWS:
        case GGML_OP_MEAN:
        case GGML_OP_ARGMAX:
        case GGML_OP_ARGSORT:
        case GGML_OP_TOP_K:
            // the sums are stored in a's type
            return has_to_float(a->type) && (op->op != GGML_OP_SUM && op->op != GGML_OP_SUM_ROWS ? true : storable_type(op->type));
        case GGML_OP_CUMSUM:
        case GGML_OP_TRI:
        case GGML_OP_DIAG_MASK_INF:
        case GGML_OP_DIAG_MASK_ZERO:
        case GGML_OP_PAD_REFLECT_1D:
        case GGML_OP_REPEAT_BACK:
            return a->type == GGML_TYPE_F32 && op->type == GGML_TYPE_F32;
        case GGML_OP_COUNT_EQUAL: // compared element by element
            return plain_type(a->type) && plain_type(b->type);
        case GGML_OP_DIAG:
            return plain_type(a->type);
        case GGML_OP_TIMESTEP_EMBEDDING:
            return plain_type(a->type);
        case GGML_OP_ARANGE:
            return true;
        case GGML_OP_MAP_CUSTOM1:
        case GGML_OP_MAP_CUSTOM2:
        case GGML_OP_MAP_CUSTOM3:
        case GGML_OP_CUSTOM:
            return true;
        default:
            return false;
    }
}

size_t ggml_cpu_op_work_size(const struct ggml_tensor * op, int n_threads) {
    if (ggml_cpu_is_int8_product(op)) {
        return ggml_cpu_mul_mat_i8_work_size(op);
    }
    switch (op->op) {
        case GGML_OP_MUL_MAT:
        case GGML_OP_MUL_MAT_ID:
        case GGML_OP_OUT_PROD:
            return ggml_cpu_matmul_work_size(op, n_threads);
        case GGML_OP_FLASH_ATTN_EXT:
            return ggml_cpu_flash_attn_work_size(op, n_threads);
        case GGML_OP_ROPE:
            return ggml_cpu_rope_work_size(op, n_threads);
        case GGML_OP_IM2COL:
        case GGML_OP_IM2COL_3D:
        case GGML_OP_CONV_2D:
        case GGML_OP_CONV_3D:
        case GGML_OP_CONV_2D_DW:
        case GGML_OP_CONV_TRANSPOSE_1D:
        case GGML_OP_CONV_TRANSPOSE_2D:
            return ggml_cpu_conv_work_size(op, n_threads);
        default:
            return 0;
    }
}
