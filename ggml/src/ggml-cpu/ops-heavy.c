// Planner hooks of the heavy operations: support, task counts and work-buffer sizes.

#include "ops-heavy.h"
#include "ops-common.h"

// Answers the planner's questions about the expensive operations: whether a node can run here, how
// much scratch memory it needs and how many tasks to use. Matrix products and flash attention hand
// the support check to their own functions, while the other operations are judged here by element
// types, strides and parameters. A node should pass the support check before its work size is
// relied on.
bool ggml_cpu_matmul_supports(const struct ggml_tensor * op);
size_t ggml_cpu_matmul_work_size(const struct ggml_tensor * op, int n_threads);
size_t ggml_cpu_conv_work_size(const struct ggml_tensor * op, int n_threads);
size_t ggml_cpu_flash_attn_work_size(const struct ggml_tensor * op, int n_threads);
bool ggml_cpu_flash_attn_supported(const struct ggml_tensor * op);
size_t ggml_cpu_rope_work_size(const struct ggml_tensor * op, int n_threads);

// The same set as float_type in ops-elem.h, which is a C++ header and cannot be included from C.
static bool is_float(enum ggml_type t) { return t == GGML_TYPE_F32 || t == GGML_TYPE_F16 || t == GGML_TYPE_BF16; }

bool ggml_cpu_heavy_supports_op(const struct ggml_tensor * op) {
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
            // Elements within a source row must be adjacent; the higher strides are not
            // restricted.
            return a->type == GGML_TYPE_F32 && op->type == GGML_TYPE_F32 && a->nb[0] == sizeof(float);
        case GGML_OP_SOFT_MAX:
            // The second and third sources are optional, so each is tested for null before its
            // type is read.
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
            return is_float(b->type) && is_float(op->type);
        case GGML_OP_CONV_2D:
        case GGML_OP_CONV_3D:
            // Unlike the depthwise and transposed forms below, these need the kernel tensor a to
            // be contiguous.
            return is_float(a->type) && ggml_is_contiguous(a) && is_float(b->type) && op->type == GGML_TYPE_F32;
        case GGML_OP_CONV_2D_DW:
        case GGML_OP_CONV_TRANSPOSE_1D:
        case GGML_OP_CONV_TRANSPOSE_2D:
            return is_float(a->type) && is_float(b->type) && op->type == GGML_TYPE_F32;
        case GGML_OP_POOL_1D:
        case GGML_OP_POOL_2D:
            return is_float(a->type) && op->type == GGML_TYPE_F32;
        case GGML_OP_UPSCALE: {
            // The low byte selects the interpolation mode and the higher bits carry flags, so the
            // two are checked separately.
            const uint32_t mode = (uint32_t)op->op_params[0];
            return is_float(a->type) && op->type == GGML_TYPE_F32 && (mode & 0xFF) < GGML_SCALE_MODE_COUNT &&
                   !(mode & GGML_SCALE_FLAG_ANTIALIAS);
        }
        default:
            return false;
    }
}

size_t ggml_cpu_heavy_work_size(const struct ggml_tensor * op, int n_threads) {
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
            return ggml_cpu_conv_work_size(op, n_threads);
        // Zero means no scratch memory is requested; the norms, SOFT_MAX, ADD_ID, pooling, UPSCALE
        // and CONV_TRANSPOSE_2D end up here.
        default:
            return 0;
    }
}

// Every operation gets all the threads, whatever its size, so a kernel must cope with tasks that
// receive no rows.
int ggml_cpu_heavy_n_tasks(const struct ggml_tensor * op, int n_threads) {
    GGML_UNUSED(op);
    return n_threads;
}
