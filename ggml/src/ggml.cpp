// Core of the tensor library: errors, logging, clocks, scalar conversions, contexts, tensors,
// layout predicates, views and graphs. Graph builders live in ggml-ops.cpp.

#include "ggml.h"
#include "ggml-impl.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

// ---------------------------------------------------------------------------------------------
// Errors and logging

static ggml_abort_callback_t g_abort_callback = nullptr;

extern "C" ggml_abort_callback_t ggml_set_abort_callback(ggml_abort_callback_t callback) {
    ggml_abort_callback_t old = g_abort_callback;
    g_abort_callback = callback;
    return old;
}

extern "C" void ggml_abort(const char * file, int line, const char * fmt, ...) {
    fflush(stdout);
    char message[2048];
    int n = snprintf(message, sizeof(message), "%s:%d: ", file, line);
    if (n < 0 || n >= (int) sizeof(message)) {
        n = 0;
    }
    va_list args;
    va_start(args, fmt);
    vsnprintf(message + n, sizeof(message) - n, fmt, args);
    va_end(args);
    if (g_abort_callback) {
        g_abort_callback(message);
    } else {
        fprintf(stderr, "%s\n", message);
        fflush(stderr);
    }
    abort();
}

static void ggml_log_default(enum ggml_log_level level, const char * text, void * user_data) {
    (void) level;
    (void) user_data;
    fputs(text, stderr);
    fflush(stderr);
}

static ggml_log_callback g_log_callback = ggml_log_default;
static void * g_log_user_data = nullptr;

extern "C" void ggml_log_set(ggml_log_callback log_callback, void * user_data) {
    g_log_callback = log_callback ? log_callback : ggml_log_default;
    g_log_user_data = user_data;
}

extern "C" void ggml_log_get(ggml_log_callback * log_callback, void ** user_data) {
    if (log_callback) *log_callback = g_log_callback;
    if (user_data) *user_data = g_log_user_data;
}

extern "C" void ggml_log_internal(enum ggml_log_level level, const char * format, ...) {
    char buffer[1024];
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    int len = vsnprintf(buffer, sizeof(buffer), format, args);
    if (len >= 0 && len < (int) sizeof(buffer)) {
        g_log_callback(level, buffer, g_log_user_data);
    } else if (len >= 0) {
        char * big = (char *) malloc((size_t) len + 1);
        if (big) {
            vsnprintf(big, (size_t) len + 1, format, copy);
            g_log_callback(level, big, g_log_user_data);
            free(big);
        }
    }
    va_end(copy);
    va_end(args);
}

extern "C" const char * ggml_status_to_string(enum ggml_status status) {
    switch (status) {
        case GGML_STATUS_ALLOC_FAILED: return "GGML status: error (failed to allocate memory)";
        case GGML_STATUS_FAILED:       return "GGML status: error (operation failed)";
        case GGML_STATUS_SUCCESS:      return "GGML status: success";
        case GGML_STATUS_ABORTED:      return "GGML status: warning (operation aborted)";
    }
    return "GGML status: unknown";
}

// ---------------------------------------------------------------------------------------------
// Clocks and miscellany

static const auto g_time_start = std::chrono::steady_clock::now();

extern "C" void ggml_time_init(void) {}

extern "C" int64_t ggml_time_ms(void) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - g_time_start).count();
}

extern "C" int64_t ggml_time_us(void) {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - g_time_start).count();
}

extern "C" int64_t ggml_cycles(void) { return (int64_t) clock(); }
extern "C" int64_t ggml_cycles_per_ms(void) { return CLOCKS_PER_SEC / 1000; }
extern "C" const char * ggml_version(void) { return "0.21.0"; }
extern "C" const char * ggml_commit(void) { return "local"; }
extern "C" FILE * ggml_fopen(const char * fname, const char * mode) { return fopen(fname, mode); }

extern "C" bool ggml_guid_matches(ggml_guid_t guid_a, ggml_guid_t guid_b) {
    return memcmp(guid_a, guid_b, sizeof(ggml_guid)) == 0;
}

// ---------------------------------------------------------------------------------------------
// Half, bfloat16 and 8-bit floats

static inline uint32_t f32_bits(float f) { uint32_t u; memcpy(&u, &f, 4); return u; }
static inline float bits_f32(uint32_t u) { float f; memcpy(&f, &u, 4); return f; }

extern "C" float ggml_fp16_to_fp32(ggml_fp16_t h) {
    const uint32_t sign = (uint32_t)(h & 0x8000) << 16;
    const uint32_t exp = (h >> 10) & 0x1f;
    const uint32_t mant = h & 0x3ff;
    if (exp == 0) {
        // zero or subnormal: mant * 2^-24
        float v = (float) mant * 5.9604644775390625e-8f;
        return sign ? -v : v;
    }
    if (exp == 31) {
        return bits_f32(sign | 0x7f800000u | (mant << 13));
    }
    return bits_f32(sign | ((exp + 112) << 23) | (mant << 13));
}

extern "C" ggml_fp16_t ggml_fp32_to_fp16(float f) {
    const uint32_t u = f32_bits(f);
    const uint32_t sign = (u >> 16) & 0x8000;
    const uint32_t a = u & 0x7fffffffu;
    if (a > 0x7f800000u) {
        return (ggml_fp16_t)(sign | 0x7e00);
    }
    if (a >= 0x47800000u) {
        return (ggml_fp16_t)(sign | 0x7c00);
    }
    if (a >= 0x38800000u) {
        const uint32_t mant = a & 0x7fffff;
        const uint32_t exp = (a >> 23) - 112;
        uint32_t h = (exp << 10) | (mant >> 13);
        const uint32_t rem = mant & 0x1fff;
        if (rem > 0x1000 || (rem == 0x1000 && (h & 1))) {
            h++;
        }
        return (ggml_fp16_t)(sign | h);
    }
    const int e = (int)(a >> 23);
    const int shift = 126 - e;
    if (shift > 24) {
        return (ggml_fp16_t) sign;
    }
    const uint32_t mant = (a & 0x7fffff) | 0x800000;
    uint32_t q = mant >> shift;
    const uint32_t rem = mant & ((1u << shift) - 1);
    const uint32_t half = 1u << (shift - 1);
    if (rem > half || (rem == half && (q & 1))) {
        q++;
    }
    return (ggml_fp16_t)(sign | q);
}

extern "C" void ggml_fp16_to_fp32_row(const ggml_fp16_t * x, float * y, int64_t n) {
    for (int64_t i = 0; i < n; i++) y[i] = ggml_fp16_to_fp32(x[i]);
}

extern "C" void ggml_fp32_to_fp16_row(const float * x, ggml_fp16_t * y, int64_t n) {
    for (int64_t i = 0; i < n; i++) y[i] = ggml_fp32_to_fp16(x[i]);
}

extern "C" ggml_bf16_t ggml_fp32_to_bf16(float f) {
    const uint32_t u = f32_bits(f);
    ggml_bf16_t h;
    if ((u & 0x7fffffffu) > 0x7f800000u) {
        h.bits = (uint16_t)((u >> 16) | 64);
        return h;
    }
    h.bits = (uint16_t)((u + (0x7fffu + ((u >> 16) & 1))) >> 16);
    return h;
}

extern "C" float ggml_bf16_to_fp32(ggml_bf16_t h) {
    return bits_f32((uint32_t) h.bits << 16);
}

extern "C" void ggml_bf16_to_fp32_row(const ggml_bf16_t * x, float * y, int64_t n) {
    for (int64_t i = 0; i < n; i++) y[i] = ggml_bf16_to_fp32(x[i]);
}

extern "C" void ggml_fp32_to_bf16_row_ref(const float * x, ggml_bf16_t * y, int64_t n) {
    for (int64_t i = 0; i < n; i++) y[i] = ggml_fp32_to_bf16(x[i]);
}

extern "C" void ggml_fp32_to_bf16_row(const float * x, ggml_bf16_t * y, int64_t n) {
    ggml_fp32_to_bf16_row_ref(x, y, n);
}

// ---------------------------------------------------------------------------------------------
// Names of operations

static const char * const GGML_OP_NAME[GGML_OP_COUNT] = {
    "NONE", "DUP", "ADD", "ADD_ID", "ADD1", "ACC", "SUB", "MUL", "DIV", "SQR",
    "SQRT", "LOG", "SIN", "COS", "SUM", "SUM_ROWS", "CUMSUM", "MEAN", "ARGMAX", "COUNT_EQUAL",
    "REPEAT", "REPEAT_BACK", "CONCAT", "SILU_BACK", "NORM", "RMS_NORM", "RMS_NORM_BACK", "GROUP_NORM", "L2_NORM", "MUL_MAT",
    "MUL_MAT_ID", "OUT_PROD", "SCALE", "SET", "CPY", "CONT", "RESHAPE", "VIEW", "PERMUTE", "TRANSPOSE",
    "GET_ROWS", "GET_ROWS_BACK", "SET_ROWS", "DIAG", "DIAG_MASK_INF", "DIAG_MASK_ZERO", "SOFT_MAX", "SOFT_MAX_BACK", "ROPE", "ROPE_BACK",
    "CLAMP", "CONV_TRANSPOSE_1D", "IM2COL", "IM2COL_BACK", "IM2COL_3D", "COL2IM_1D", "CONV_2D", "CONV_3D", "CONV_2D_DW", "CONV_TRANSPOSE_2D",
    "POOL_1D", "POOL_2D", "POOL_2D_BACK", "UPSCALE", "PAD", "PAD_REFLECT_1D", "ROLL", "ARANGE", "TIMESTEP_EMBEDDING", "ARGSORT",
    "TOP_K", "LEAKY_RELU", "TRI", "FILL", "FLASH_ATTN_EXT", "FLASH_ATTN_BACK", "SSM_CONV", "SSM_SCAN", "WIN_PART", "WIN_UNPART",
    "GET_REL_POS", "ADD_REL_POS", "RWKV_WKV6", "GATED_LINEAR_ATTN", "RWKV_WKV7", "SOLVE_TRI", "GATED_DELTA_NET", "LIGHTNING_INDEXER", "DSV4_HC_COMB", "DSV4_HC_PRE",
    "DSV4_HC_POST", "UNARY", "MAP_CUSTOM1", "MAP_CUSTOM2", "MAP_CUSTOM3", "CUSTOM", "CROSS_ENTROPY_LOSS", "CROSS_ENTROPY_LOSS_BACK", "OPT_STEP_ADAMW", "OPT_STEP_SGD",
    "GLU", "QUANTIZE_I8_CONVROT", "SAGE_ATTN", "SOL_ATTN",
};

static const char * const GGML_OP_SYMBOL[GGML_OP_COUNT] = {
    "none", "x", "x+y", "x[i]+y", "x+y", "view(x,nb,offset)+=y->x", "x-y", "x*y", "x/y", "x^2",
    "√x", "log(x)", "sin(x)", "cos(x)", "Σx", "Σx_k", "cumsum(x)", "Σx/n", "argmax(x)", "count_equal(x)",
    "repeat(x)", "repeat_back(x)", "concat(x, y)", "silu_back(x)", "norm(x)", "rms_norm(x)", "rms_norm_back(x)", "group_norm(x)", "l2_norm(x)", "X*Y",
    "X[i]*Y", "X×Y", "x*v", "y-\\>view(x)", "x-\\>y", "cont(x)", "reshape(x)", "view(x)", "permute(x)", "transpose(x)",
    "get_rows(x)", "get_rows_back(x)", "set_rows(x)", "diag(x)", "diag_mask_inf(x)", "diag_mask_zero(x)", "soft_max(x)", "soft_max_back(x)", "rope(x)", "rope_back(x)",
    "clamp(x)", "conv_transpose_1d(x)", "im2col(x)", "im2col_back(x)", "im2col_3d(x)", "col2im_1d(x)", "conv_2d(x)", "conv_3d(x)", "conv_2d_dw(x)", "conv_transpose_2d(x)",
    "pool_1d(x)", "pool_2d(x)", "pool_2d_back(x)", "upscale(x)", "pad(x)", "pad_reflect_1d(x)", "roll(x)", "arange(start, stop, step)", "timestep_embedding(timesteps, dim, max_period)", "argsort(x)",
    "top_k(x)", "leaky_relu(x)", "tri(x)", "fill(x, c)", "flash_attn_ext(x)", "flash_attn_back(x)", "ssm_conv(x)", "ssm_scan(x)", "win_part(x)", "win_unpart(x)",
    "get_rel_pos(x)", "add_rel_pos(x)", "rwkv_wkv6(k, v, r, tf, td, s)", "gated_linear_attn(k, v, q, gate, s)", "rwkv_wkv7(r, w, k, v, a, b, s)", "A X = B, A triangular, solve X", "gated_delta_net(x)", "lightning_indexer(x)", "dsv4_hc_comb(x)", "dsv4_hc_pre(x)",
    "dsv4_hc_post(x)", "unary(x)", "map_custom(x)", "map_custom(x,y)", "map_custom(x,y,z)", "custom(x)", "cross_entropy_loss(x,y)", "cross_entropy_loss_back(x,y)", "adamw(x)", "sgd(x)",
    "glu(x)", "quantize_i8_convrot(x)", "sage_attn(x,y,z)", "sol_attn(x,y,z)",
};

static const char * const GGML_UNARY_OP_NAME[GGML_UNARY_OP_COUNT] = {
    "ABS", "SGN", "NEG", "STEP", "TANH", "ELU", "RELU", "SIGMOID", "GELU", "GELU_QUICK", "SILU",
    "HARDSWISH", "HARDSIGMOID", "EXP", "EXPM1", "SOFTPLUS", "GELU_ERF", "XIELU", "FLOOR", "CEIL", "ROUND", "TRUNC",
};

static const char * const GGML_GLU_OP_NAME[GGML_GLU_OP_COUNT] = {
    "REGLU", "GEGLU", "SWIGLU", "SWIGLU_OAI", "GEGLU_ERF", "GEGLU_QUICK",
};

extern "C" const char * ggml_op_name(enum ggml_op op) {
    return (op >= 0 && op < GGML_OP_COUNT) ? GGML_OP_NAME[op] : "UNKNOWN";
}

extern "C" const char * ggml_op_symbol(enum ggml_op op) {
    return (op >= 0 && op < GGML_OP_COUNT) ? GGML_OP_SYMBOL[op] : "?";
}

extern "C" const char * ggml_unary_op_name(enum ggml_unary_op op) {
    return (op >= 0 && op < GGML_UNARY_OP_COUNT) ? GGML_UNARY_OP_NAME[op] : "UNKNOWN";
}

extern "C" const char * ggml_glu_op_name(enum ggml_glu_op op) {
    return (op >= 0 && op < GGML_GLU_OP_COUNT) ? GGML_GLU_OP_NAME[op] : "UNKNOWN";
}

extern "C" const char * ggml_op_desc(const struct ggml_tensor * t) {
    if (t->op == GGML_OP_UNARY) {
        return ggml_unary_op_name(ggml_get_unary_op(t));
    }
    if (t->op == GGML_OP_GLU) {
        return ggml_glu_op_name(ggml_get_glu_op(t));
    }
    return ggml_op_name(t->op);
}

// ---------------------------------------------------------------------------------------------
// Sizes and layout predicates

extern "C" int64_t ggml_nelements(const struct ggml_tensor * t) {
    return t->ne[0] * t->ne[1] * t->ne[2] * t->ne[3];
}

extern "C" int64_t ggml_nrows(const struct ggml_tensor * t) {
    return t->ne[1] * t->ne[2] * t->ne[3];
}

extern "C" size_t ggml_nbytes(const struct ggml_tensor * t) {
    for (int i = 0; i < GGML_MAX_DIMS; i++) {
        if (t->ne[i] <= 0) {
            return 0;
        }
    }
    const int64_t blck = ggml_blck_size(t->type);
    size_t nbytes;
    if (blck == 1) {
        nbytes = ggml_type_size(t->type);
        for (int i = 0; i < GGML_MAX_DIMS; i++) {
            nbytes += (size_t)(t->ne[i] - 1) * t->nb[i];
        }
    } else {
        nbytes = (size_t) t->ne[0] * t->nb[0] / (size_t) blck;
        for (int i = 1; i < GGML_MAX_DIMS; i++) {
            nbytes += (size_t)(t->ne[i] - 1) * t->nb[i];
        }
    }
    return nbytes;
}

extern "C" size_t ggml_nbytes_pad(const struct ggml_tensor * t) {
    return GGML_PAD(ggml_nbytes(t), GGML_MEM_ALIGN);
}

extern "C" size_t ggml_row_size(enum ggml_type type, int64_t ne) {
    GGML_ASSERT(ne % ggml_blck_size(type) == 0);
    return ggml_type_size(type) * (size_t) ne / (size_t) ggml_blck_size(type);
}

extern "C" double ggml_type_sizef(enum ggml_type type) {
    return (double) ggml_type_size(type) / (double) ggml_blck_size(type);
}

extern "C" size_t ggml_element_size(const struct ggml_tensor * t) {
    return ggml_type_size(t->type);
}

extern "C" enum ggml_type ggml_ftype_to_ggml_type(enum ggml_ftype ftype) {
    switch (ftype) {
        case GGML_FTYPE_ALL_F32:        return GGML_TYPE_F32;
        case GGML_FTYPE_MOSTLY_F16:     return GGML_TYPE_F16;
        case GGML_FTYPE_MOSTLY_BF16:    return GGML_TYPE_BF16;
        case GGML_FTYPE_MOSTLY_Q4_0:    return GGML_TYPE_Q4_0;
        case GGML_FTYPE_MOSTLY_Q4_1:    return GGML_TYPE_Q4_1;
        case GGML_FTYPE_MOSTLY_Q5_0:    return GGML_TYPE_Q5_0;
        case GGML_FTYPE_MOSTLY_Q5_1:    return GGML_TYPE_Q5_1;
        case GGML_FTYPE_MOSTLY_Q8_0:    return GGML_TYPE_Q8_0;
        case GGML_FTYPE_MOSTLY_Q2_K:    return GGML_TYPE_Q2_K;
        case GGML_FTYPE_MOSTLY_Q3_K:    return GGML_TYPE_Q3_K;
        case GGML_FTYPE_MOSTLY_Q4_K:    return GGML_TYPE_Q4_K;
        case GGML_FTYPE_MOSTLY_Q5_K:    return GGML_TYPE_Q5_K;
        case GGML_FTYPE_MOSTLY_Q6_K:    return GGML_TYPE_Q6_K;
        case GGML_FTYPE_MOSTLY_IQ2_XXS: return GGML_TYPE_IQ2_XXS;
        case GGML_FTYPE_MOSTLY_IQ2_XS:  return GGML_TYPE_IQ2_XS;
        case GGML_FTYPE_MOSTLY_IQ3_XXS: return GGML_TYPE_IQ3_XXS;
        case GGML_FTYPE_MOSTLY_IQ1_S:   return GGML_TYPE_IQ1_S;
        case GGML_FTYPE_MOSTLY_IQ1_M:   return GGML_TYPE_IQ1_M;
        case GGML_FTYPE_MOSTLY_IQ4_NL:  return GGML_TYPE_IQ4_NL;
        case GGML_FTYPE_MOSTLY_IQ4_XS:  return GGML_TYPE_IQ4_XS;
        case GGML_FTYPE_MOSTLY_IQ3_S:   return GGML_TYPE_IQ3_S;
        case GGML_FTYPE_MOSTLY_IQ2_S:   return GGML_TYPE_IQ2_S;
        case GGML_FTYPE_MOSTLY_MXFP4:   return GGML_TYPE_MXFP4;
        case GGML_FTYPE_MOSTLY_NVFP4:   return GGML_TYPE_NVFP4;
        case GGML_FTYPE_MOSTLY_Q1_0:    return GGML_TYPE_Q1_0;
        case GGML_FTYPE_MOSTLY_Q2_0:    return GGML_TYPE_Q2_0;
        case GGML_FTYPE_UNKNOWN:
        case GGML_FTYPE_MOSTLY_Q4_1_SOME_F16:
            break;
    }
    GGML_ABORT("invalid file type %d", (int) ftype);
}

extern "C" bool ggml_is_transposed(const struct ggml_tensor * t) { return t->nb[0] > t->nb[1]; }
extern "C" bool ggml_is_permuted(const struct ggml_tensor * t) {
    return t->nb[0] > t->nb[1] || t->nb[1] > t->nb[2] || t->nb[2] > t->nb[3];
}
extern "C" bool ggml_is_empty(const struct ggml_tensor * t) {
    for (int i = 0; i < GGML_MAX_DIMS; i++) if (t->ne[i] == 0) return true;
    return false;
}
extern "C" bool ggml_is_view(const struct ggml_tensor * t) { return t->view_src != nullptr; }
extern "C" bool ggml_is_scalar(const struct ggml_tensor * t) {
    return t->ne[0] == 1 && t->ne[1] == 1 && t->ne[2] == 1 && t->ne[3] == 1;
}
extern "C" bool ggml_is_vector(const struct ggml_tensor * t) { return t->ne[1] == 1 && t->ne[2] == 1 && t->ne[3] == 1; }
extern "C" bool ggml_is_matrix(const struct ggml_tensor * t) { return t->ne[2] == 1 && t->ne[3] == 1; }
extern "C" bool ggml_is_3d(const struct ggml_tensor * t) { return t->ne[3] == 1; }
extern "C" int ggml_n_dims(const struct ggml_tensor * t) {
    for (int i = GGML_MAX_DIMS - 1; i >= 1; --i) {
        if (t->ne[i] > 1) return i + 1;
    }
    return 1;
}

// Every dim is packed on top of the one below it, except that dim n (n >= 1) may have any
// stride; extents of 1 are ignored.
static bool ggml_is_contiguous_n(const struct ggml_tensor * t, int n) {
    size_t next_nb = ggml_type_size(t->type);
    if (t->ne[0] != ggml_blck_size(t->type) && t->nb[0] != next_nb) {
        return false;
    }
    next_nb *= (size_t)(t->ne[0] / ggml_blck_size(t->type));
    for (int i = 1; i < GGML_MAX_DIMS; i++) {
        if (t->ne[i] != 1) {
            if (i != n) {
                if (t->nb[i] != next_nb) return false;
                next_nb *= (size_t) t->ne[i];
            } else {
                // this dimension does not need to be contiguous
                next_nb = (size_t) t->ne[i] * t->nb[i];
            }
        }
    }
    return true;
}

extern "C" bool ggml_is_contiguous(const struct ggml_tensor * t) { return ggml_is_contiguous_n(t, 0); }
extern "C" bool ggml_is_contiguous_0(const struct ggml_tensor * t) { return ggml_is_contiguous_n(t, 0); }
extern "C" bool ggml_is_contiguous_1(const struct ggml_tensor * t) { return ggml_is_contiguous_n(t, 1); }
extern "C" bool ggml_is_contiguous_2(const struct ggml_tensor * t) { return ggml_is_contiguous_n(t, 2); }

// Only dims < n packed.
static bool ggml_is_contiguous_to(const struct ggml_tensor * t, int n) {
    size_t next_nb = ggml_type_size(t->type);
    if (t->ne[0] != ggml_blck_size(t->type) && t->nb[0] != next_nb) {
        return false;
    }
    next_nb *= (size_t)(t->ne[0] / ggml_blck_size(t->type));
    for (int i = 1; i < n && i < GGML_MAX_DIMS; i++) {
        if (t->ne[i] != 1) {
            if (t->nb[i] != next_nb) return false;
            next_nb *= (size_t) t->ne[i];
        }
    }
    return true;
}

extern "C" bool ggml_is_contiguous_to_1(const struct ggml_tensor * t) { return ggml_is_contiguous_to(t, 1); }
extern "C" bool ggml_is_contiguous_to_2(const struct ggml_tensor * t) { return ggml_is_contiguous_to(t, 2); }
extern "C" bool ggml_is_contiguous_to_3(const struct ggml_tensor * t) { return ggml_is_contiguous_to(t, 3); }

extern "C" bool ggml_is_contiguously_allocated(const struct ggml_tensor * t) {
    return ggml_nbytes(t) == (size_t) ggml_nelements(t) * ggml_type_size(t->type) / (size_t) ggml_blck_size(t->type);
}

extern "C" bool ggml_is_contiguous_channels(const struct ggml_tensor * t) {
    return t->nb[0] > t->nb[2] && t->nb[1] > t->nb[0] && t->nb[2] == ggml_type_size(t->type);
}

extern "C" bool ggml_is_contiguous_rows(const struct ggml_tensor * t) {
    return t->ne[0] == ggml_blck_size(t->type) || t->nb[0] == ggml_type_size(t->type);
}

extern "C" bool ggml_are_same_shape(const struct ggml_tensor * t0, const struct ggml_tensor * t1) {
    return t0->ne[0] == t1->ne[0] && t0->ne[1] == t1->ne[1] && t0->ne[2] == t1->ne[2] && t0->ne[3] == t1->ne[3];
}

extern "C" bool ggml_are_same_stride(const struct ggml_tensor * t0, const struct ggml_tensor * t1) {
    return t0->nb[0] == t1->nb[0] && t0->nb[1] == t1->nb[1] && t0->nb[2] == t1->nb[2] && t0->nb[3] == t1->nb[3];
}

extern "C" bool ggml_can_repeat(const struct ggml_tensor * t0, const struct ggml_tensor * t1) {
    if (ggml_is_empty(t0)) {
        return ggml_is_empty(t1);
    }
    return t1->ne[0] % t0->ne[0] == 0 && t1->ne[1] % t0->ne[1] == 0 &&
           t1->ne[2] % t0->ne[2] == 0 && t1->ne[3] % t0->ne[3] == 0;
}

extern "C" bool ggml_can_mul_mat(const struct ggml_tensor * t0, const struct ggml_tensor * t1) {
    return t0->ne[0] == t1->ne[0] && t1->ne[2] % t0->ne[2] == 0 && t1->ne[3] % t0->ne[3] == 0;
}

// ---------------------------------------------------------------------------------------------
// Contexts

struct ggml_object {
    size_t offs;
    size_t size;
    struct ggml_object * next;
    enum ggml_object_type type;
    char padding[4];
};

static const size_t GGML_OBJECT_SIZE = sizeof(struct ggml_object);

struct ggml_context {
    size_t mem_size;
    void * mem_buffer;
    bool   mem_buffer_owned;
    bool   no_alloc;
    int    n_objects;
    struct ggml_object * objects_begin;
    struct ggml_object * objects_end;
};

extern "C" size_t ggml_tensor_overhead(void) {
    return GGML_OBJECT_SIZE + GGML_TENSOR_SIZE;
}

extern "C" struct ggml_context * ggml_try_init(struct ggml_init_params params) {
    if (params.mem_size == 0) {
        params.mem_size = GGML_MEM_ALIGN;
    }
    const size_t mem_size = params.mem_buffer ? params.mem_size : GGML_PAD(params.mem_size, GGML_MEM_ALIGN);
    struct ggml_context * ctx = (struct ggml_context *) malloc(sizeof(struct ggml_context));
    if (ctx == nullptr) return nullptr;
    ctx->mem_size = mem_size;
    ctx->mem_buffer_owned = params.mem_buffer == nullptr;
    ctx->mem_buffer = params.mem_buffer ? params.mem_buffer : aligned_alloc(64, GGML_PAD(mem_size, 64));
    if (ctx->mem_buffer == nullptr) {
        GGML_LOG_ERROR("%s: memory ran out: a context of %zu bytes could not be allocated\n", __func__, mem_size);
        free(ctx);
        return nullptr;
    }
    GGML_ASSERT(((uintptr_t) ctx->mem_buffer) % GGML_MEM_ALIGN == 0);
    ctx->no_alloc = params.no_alloc;
    ctx->n_objects = 0;
    ctx->objects_begin = nullptr;
    ctx->objects_end = nullptr;
    return ctx;
}

extern "C" struct ggml_context * ggml_init(struct ggml_init_params params) {
    struct ggml_context * ctx = ggml_try_init(params);
    if (ctx == nullptr) GGML_ABORT("context allocation failed");
    return ctx;
}

extern "C" void ggml_reset(struct ggml_context * ctx) {
    if (ctx == nullptr) return;
    ctx->n_objects = 0;
    ctx->objects_begin = nullptr;
    ctx->objects_end = nullptr;
}

extern "C" void ggml_free(struct ggml_context * ctx) {
    if (ctx == nullptr) return;
    if (ctx->mem_buffer_owned) {
        free(ctx->mem_buffer);
    }
    free(ctx);
}

extern "C" size_t ggml_used_mem(const struct ggml_context * ctx) {
    return ctx->objects_end == nullptr ? 0 : ctx->objects_end->offs + ctx->objects_end->size;
}

extern "C" bool ggml_get_no_alloc(struct ggml_context * ctx) { return ctx->no_alloc; }
extern "C" void ggml_set_no_alloc(struct ggml_context * ctx, bool no_alloc) { ctx->no_alloc = no_alloc; }
extern "C" void * ggml_get_mem_buffer(const struct ggml_context * ctx) { return ctx->mem_buffer; }
extern "C" size_t ggml_get_mem_size(const struct ggml_context * ctx) { return ctx->mem_size; }

static struct ggml_object * ggml_new_object(struct ggml_context * ctx, enum ggml_object_type type, size_t size) {
    struct ggml_object * obj_cur = ctx->objects_end;
    const size_t cur_offs = obj_cur == nullptr ? 0 : obj_cur->offs;
    const size_t cur_size = obj_cur == nullptr ? 0 : obj_cur->size;
    const size_t cur_end = cur_offs + cur_size;
    const size_t size_needed = GGML_PAD(size, GGML_MEM_ALIGN);
    if (size_needed < size || cur_end + GGML_OBJECT_SIZE + size_needed < cur_end ||
        cur_end + GGML_OBJECT_SIZE + size_needed > ctx->mem_size) {
        GGML_LOG_WARN("%s: not enough space in the context's memory pool (needed %zu, available %zu)\n",
                      __func__, cur_end + size_needed + GGML_OBJECT_SIZE, ctx->mem_size);
        return nullptr;
    }
    char * const mem = (char *) ctx->mem_buffer;
    struct ggml_object * obj_new = (struct ggml_object *)(mem + cur_end);
    obj_new->offs = cur_end + GGML_OBJECT_SIZE;
    obj_new->size = size_needed;
    obj_new->next = nullptr;
    obj_new->type = type;
    if (obj_cur != nullptr) {
        obj_cur->next = obj_new;
    } else {
        ctx->objects_begin = obj_new;
    }
    ctx->objects_end = obj_new;
    ctx->n_objects++;
    return obj_new;
}

extern "C" void ggml_print_object(const struct ggml_context * ctx) {
    GGML_LOG_INFO("context: %d objects, %zu of %zu bytes used\n", ctx->n_objects, ggml_used_mem(ctx), ctx->mem_size);
}

extern "C" void ggml_print_objects(const struct ggml_context * ctx) {
    for (struct ggml_object * obj = ctx->objects_begin; obj; obj = obj->next) {
        GGML_LOG_INFO(" - object: type %d, offset %zu, size %zu\n", (int) obj->type, obj->offs, obj->size);
    }
}

// ---------------------------------------------------------------------------------------------
// Tensors

struct ggml_tensor * ggml_new_tensor_impl(struct ggml_context * ctx, enum ggml_type type, int n_dims,
                                          const int64_t * ne, struct ggml_tensor * view_src, size_t view_offs) {
    GGML_ASSERT(type >= 0 && type < GGML_TYPE_COUNT);
    GGML_ASSERT(ggml_blck_size(type) > 0);
    GGML_ASSERT(n_dims >= 1 && n_dims <= GGML_MAX_DIMS);

    if (view_src != nullptr && view_src->view_src != nullptr) {
        view_offs += view_src->view_offs;
        view_src = view_src->view_src;
    }

    size_t data_size = ggml_row_size(type, ne[0]);
    for (int i = 1; i < n_dims; i++) {
        data_size *= (size_t) ne[i];
    }
    GGML_ASSERT(view_src == nullptr || data_size == 0 || data_size + view_offs <= ggml_nbytes(view_src));

    void * data = view_src != nullptr && view_src->data != nullptr ? (char *) view_src->data + view_offs : nullptr;
    size_t obj_alloc_size = 0;
    if (view_src == nullptr && !ctx->no_alloc) {
        obj_alloc_size = data_size;
    }

    struct ggml_object * const obj_new = ggml_new_object(ctx, GGML_OBJECT_TYPE_TENSOR, GGML_TENSOR_SIZE + obj_alloc_size);
    GGML_ASSERT(obj_new);

    struct ggml_tensor * const result = (struct ggml_tensor *)((char *) ctx->mem_buffer + obj_new->offs);
    memset(result, 0, sizeof(*result));
    result->type = type;
    result->buffer = nullptr;
    result->op = GGML_OP_NONE;
    result->view_src = view_src;
    result->view_offs = view_offs;
    result->data = obj_alloc_size > 0 ? (void *)(result + 1) : data;
    if (view_src == nullptr && !ctx->no_alloc && data_size == 0) {
        result->data = (void *)(result + 1);
    }
    if (view_src != nullptr) {
        result->buffer = view_src->buffer;
    }

    for (int i = 0; i < n_dims; i++) {
        result->ne[i] = ne[i];
    }
    for (int i = n_dims; i < GGML_MAX_DIMS; i++) {
        result->ne[i] = 1;
    }
    result->nb[0] = ggml_type_size(type);
    result->nb[1] = result->nb[0] * (size_t)(result->ne[0] / ggml_blck_size(type));
    for (int i = 2; i < GGML_MAX_DIMS; i++) {
        result->nb[i] = result->nb[i - 1] * (size_t) result->ne[i - 1];
    }
    return result;
}

extern "C" struct ggml_tensor * ggml_new_tensor(struct ggml_context * ctx, enum ggml_type type, int n_dims, const int64_t * ne) {
    return ggml_new_tensor_impl(ctx, type, n_dims, ne, nullptr, 0);
}

extern "C" struct ggml_tensor * ggml_new_tensor_1d(struct ggml_context * ctx, enum ggml_type type, int64_t ne0) {
    return ggml_new_tensor(ctx, type, 1, &ne0);
}

extern "C" struct ggml_tensor * ggml_new_tensor_2d(struct ggml_context * ctx, enum ggml_type type, int64_t ne0, int64_t ne1) {
    const int64_t ne[2] = {ne0, ne1};
    return ggml_new_tensor(ctx, type, 2, ne);
}

extern "C" struct ggml_tensor * ggml_new_tensor_3d(struct ggml_context * ctx, enum ggml_type type, int64_t ne0, int64_t ne1, int64_t ne2) {
    const int64_t ne[3] = {ne0, ne1, ne2};
    return ggml_new_tensor(ctx, type, 3, ne);
}

extern "C" struct ggml_tensor * ggml_new_tensor_4d(struct ggml_context * ctx, enum ggml_type type, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3) {
    const int64_t ne[4] = {ne0, ne1, ne2, ne3};
    return ggml_new_tensor(ctx, type, 4, ne);
}

extern "C" void * ggml_new_buffer(struct ggml_context * ctx, size_t nbytes) {
    struct ggml_object * obj = ggml_new_object(ctx, GGML_OBJECT_TYPE_WORK_BUFFER, nbytes);
    GGML_ASSERT(obj);
    return (char *) ctx->mem_buffer + obj->offs;
}

extern "C" struct ggml_tensor * ggml_dup_tensor(struct ggml_context * ctx, const struct ggml_tensor * src) {
    return ggml_new_tensor(ctx, src->type, GGML_MAX_DIMS, src->ne);
}

extern "C" struct ggml_tensor * ggml_view_tensor(struct ggml_context * ctx, struct ggml_tensor * src) {
    struct ggml_tensor * result = ggml_new_tensor_impl(ctx, src->type, GGML_MAX_DIMS, src->ne, src, 0);
    ggml_format_name(result, "%s (view)", src->name);
    for (int i = 0; i < GGML_MAX_DIMS; i++) {
        result->nb[i] = src->nb[i];
    }
    return result;
}

extern "C" struct ggml_tensor * ggml_get_first_tensor(const struct ggml_context * ctx) {
    for (struct ggml_object * obj = ctx->objects_begin; obj; obj = obj->next) {
        if (obj->type == GGML_OBJECT_TYPE_TENSOR) {
            return (struct ggml_tensor *)((char *) ctx->mem_buffer + obj->offs);
        }
    }
    return nullptr;
}

extern "C" struct ggml_tensor * ggml_get_next_tensor(const struct ggml_context * ctx, struct ggml_tensor * tensor) {
    struct ggml_object * obj = (struct ggml_object *)((char *) tensor - GGML_OBJECT_SIZE);
    for (obj = obj->next; obj; obj = obj->next) {
        if (obj->type == GGML_OBJECT_TYPE_TENSOR) {
            return (struct ggml_tensor *)((char *) ctx->mem_buffer + obj->offs);
        }
    }
    return nullptr;
}

extern "C" struct ggml_tensor * ggml_get_tensor(struct ggml_context * ctx, const char * name) {
    for (struct ggml_object * obj = ctx->objects_begin; obj; obj = obj->next) {
        if (obj->type == GGML_OBJECT_TYPE_TENSOR) {
            struct ggml_tensor * cur = (struct ggml_tensor *)((char *) ctx->mem_buffer + obj->offs);
            if (strcmp(cur->name, name) == 0) {
                return cur;
            }
        }
    }
    return nullptr;
}

extern "C" size_t ggml_get_max_tensor_size(const struct ggml_context * ctx) {
    size_t max_size = 0;
    for (struct ggml_tensor * t = ggml_get_first_tensor(ctx); t; t = ggml_get_next_tensor(ctx, t)) {
        const size_t n = ggml_nbytes(t);
        if (n > max_size) max_size = n;
    }
    return max_size;
}

extern "C" void ggml_unravel_index(const struct ggml_tensor * t, int64_t i, int64_t * i0, int64_t * i1, int64_t * i2, int64_t * i3) {
    const int64_t ne2 = t->ne[2];
    const int64_t ne1 = t->ne[1];
    const int64_t ne0 = t->ne[0];
    const int64_t i3_ = i / (ne2 * ne1 * ne0);
    const int64_t i2_ = (i - i3_ * ne2 * ne1 * ne0) / (ne1 * ne0);
    const int64_t i1_ = (i - i3_ * ne2 * ne1 * ne0 - i2_ * ne1 * ne0) / ne0;
    const int64_t i0_ = i - i3_ * ne2 * ne1 * ne0 - i2_ * ne1 * ne0 - i1_ * ne0;
    if (i0) *i0 = i0_;
    if (i1) *i1 = i1_;
    if (i2) *i2 = i2_;
    if (i3) *i3 = i3_;
}

extern "C" enum ggml_unary_op ggml_get_unary_op(const struct ggml_tensor * t) {
    GGML_ASSERT(t->op == GGML_OP_UNARY);
    return (enum ggml_unary_op) t->op_params[0];
}

extern "C" enum ggml_glu_op ggml_get_glu_op(const struct ggml_tensor * t) {
    GGML_ASSERT(t->op == GGML_OP_GLU);
    return (enum ggml_glu_op) t->op_params[0];
}

extern "C" void * ggml_get_data(const struct ggml_tensor * t) { return t->data; }

extern "C" float * ggml_get_data_f32(const struct ggml_tensor * t) {
    GGML_ASSERT(t->type == GGML_TYPE_F32);
    return (float *) t->data;
}

extern "C" const char * ggml_get_name(const struct ggml_tensor * t) { return t->name; }

extern "C" struct ggml_tensor * ggml_set_name(struct ggml_tensor * t, const char * name) {
    size_t i;
    for (i = 0; i < sizeof(t->name) - 1 && name[i] != '\0'; i++) {
        t->name[i] = name[i];
    }
    t->name[i] = '\0';
    return t;
}

extern "C" struct ggml_tensor * ggml_format_name(struct ggml_tensor * t, const char * fmt, ...) {
    char buf[GGML_MAX_NAME];
    va_list args;
    va_start(args, fmt);
    vsnprintf(buf, sizeof(buf), fmt, args);
    va_end(args);
    memcpy(t->name, buf, sizeof(buf));
    return t;
}

extern "C" void ggml_set_input(struct ggml_tensor * t) { t->flags |= GGML_TENSOR_FLAG_INPUT; }

extern "C" void ggml_set_output(struct ggml_tensor * t) {
    t->flags |= GGML_TENSOR_FLAG_OUTPUT;
    for (struct ggml_tensor * v = t->view_src; v; v = v->view_src) {
        v->flags |= GGML_TENSOR_FLAG_OUTPUT;
    }
}

extern "C" void ggml_set_param(struct ggml_tensor * t) {
    GGML_ASSERT(t->op == GGML_OP_NONE);
    t->flags |= GGML_TENSOR_FLAG_PARAM;
}

extern "C" void ggml_set_loss(struct ggml_tensor * t) {
    GGML_ASSERT(ggml_is_scalar(t));
    GGML_ASSERT(t->type == GGML_TYPE_F32);
    t->flags |= GGML_TENSOR_FLAG_LOSS;
}

// ---------------------------------------------------------------------------------------------
// Hash sets

static const size_t GGML_HASH_PRIMES[] = {
    2, 3, 5, 11, 17, 37, 67, 131, 257, 521, 1031, 2053, 4099, 8209, 16411, 32771, 65537, 131101,
    262147, 524309, 1048583, 2097169, 4194319, 8388617, 16777259, 33554467, 67108879, 134217757,
    268435459, 536870923, 1073741827, 2147483659ull,
};

extern "C" size_t ggml_hash_size(size_t min_sz) {
    for (size_t p : GGML_HASH_PRIMES) {
        if (p >= min_sz) return p;
    }
    return min_sz | 1;
}

static size_t ggml_bitset_size(size_t n) { return (n + 31) >> 5; }

extern "C" struct ggml_hash_set ggml_hash_set_new(size_t size) {
    size = ggml_hash_size(size);
    struct ggml_hash_set result;
    result.size = size;
    result.keys = (struct ggml_tensor **) malloc(sizeof(struct ggml_tensor *) * size);
    result.used = (uint32_t *) calloc(ggml_bitset_size(size), sizeof(uint32_t));
    GGML_ASSERT(result.keys && result.used);
    return result;
}

extern "C" void ggml_hash_set_free(struct ggml_hash_set * hs) {
    free(hs->used);
    free(hs->keys);
    hs->used = nullptr;
    hs->keys = nullptr;
}

extern "C" void ggml_hash_set_reset(struct ggml_hash_set * hs) {
    if (hs->used) memset(hs->used, 0, sizeof(uint32_t) * ggml_bitset_size(hs->size));
}

// ---------------------------------------------------------------------------------------------
// Graphs

static size_t ggml_graph_nbytes(size_t size, bool grads) {
    const size_t hash_size = ggml_hash_size(size * 2);
    size_t nbytes = sizeof(struct ggml_cgraph);
    nbytes += size * sizeof(struct ggml_tensor *) * 2;  // nodes + leafs
    nbytes += hash_size * sizeof(int32_t);              // use counts
    nbytes += hash_size * sizeof(struct ggml_tensor *); // hash keys
    if (grads) {
        nbytes += hash_size * sizeof(struct ggml_tensor *) * 2; // grads + grad accumulators
    }
    nbytes += ggml_bitset_size(hash_size) * sizeof(uint32_t);
    return nbytes;
}

extern "C" size_t ggml_graph_overhead_custom(size_t size, bool grads) {
    return GGML_OBJECT_SIZE + GGML_PAD(ggml_graph_nbytes(size, grads), GGML_MEM_ALIGN);
}

extern "C" size_t ggml_graph_overhead(void) {
    return ggml_graph_overhead_custom(GGML_DEFAULT_GRAPH_SIZE, false);
}

extern "C" struct ggml_cgraph * ggml_new_graph_custom(struct ggml_context * ctx, size_t size, bool grads) {
    const size_t obj_size = ggml_graph_nbytes(size, grads);
    struct ggml_object * obj = ggml_new_object(ctx, GGML_OBJECT_TYPE_GRAPH, obj_size);
    GGML_ASSERT(obj);
    struct ggml_cgraph * cgraph = (struct ggml_cgraph *)((char *) ctx->mem_buffer + obj->offs);

    const size_t hash_size = ggml_hash_size(size * 2);
    // pointer arrays first (8-byte aligned), then the 4-byte arrays
    struct ggml_tensor ** p = (struct ggml_tensor **)(cgraph + 1);
    struct ggml_tensor ** nodes = p; p += size;
    struct ggml_tensor ** leafs = p; p += size;
    struct ggml_tensor ** keys = p; p += hash_size;
    struct ggml_tensor ** grads_ptr = nullptr;
    struct ggml_tensor ** grad_accs = nullptr;
    if (grads) {
        grads_ptr = p; p += hash_size;
        grad_accs = p; p += hash_size;
    }
    int32_t * use_counts = (int32_t *) p;
    uint32_t * used = (uint32_t *)(use_counts + hash_size);

    cgraph->size = (int) size;
    cgraph->n_nodes = 0;
    cgraph->n_leafs = 0;
    cgraph->nodes = nodes;
    cgraph->grads = grads_ptr;
    cgraph->grad_accs = grad_accs;
    cgraph->leafs = leafs;
    cgraph->use_counts = use_counts;
    cgraph->visited_hash_set.size = hash_size;
    cgraph->visited_hash_set.used = used;
    cgraph->visited_hash_set.keys = keys;
    cgraph->order = GGML_CGRAPH_EVAL_ORDER_LEFT_TO_RIGHT;

    memset(used, 0, ggml_bitset_size(hash_size) * sizeof(uint32_t));
    if (grads) {
        memset(grads_ptr, 0, hash_size * sizeof(struct ggml_tensor *));
        memset(grad_accs, 0, hash_size * sizeof(struct ggml_tensor *));
    }
    return cgraph;
}

extern "C" struct ggml_cgraph * ggml_new_graph(struct ggml_context * ctx) {
    return ggml_new_graph_custom(ctx, GGML_DEFAULT_GRAPH_SIZE, false);
}

extern "C" struct ggml_cgraph ggml_graph_view(struct ggml_cgraph * cgraph0, int i0, int i1) {
    GGML_ASSERT(0 <= i0 && i0 <= i1 && i1 <= cgraph0->n_nodes);
    struct ggml_cgraph cgraph;
    cgraph.size = 0;
    cgraph.n_nodes = i1 - i0;
    cgraph.n_leafs = 0;
    cgraph.nodes = cgraph0->nodes + i0;
    cgraph.grads = nullptr;
    cgraph.grad_accs = nullptr;
    cgraph.leafs = nullptr;
    cgraph.use_counts = cgraph0->use_counts;
    cgraph.visited_hash_set = cgraph0->visited_hash_set;
    cgraph.order = cgraph0->order;
    return cgraph;
}

extern "C" void ggml_graph_cpy(struct ggml_cgraph * src, struct ggml_cgraph * dst) {
    GGML_ASSERT(dst->size >= src->n_leafs);
    GGML_ASSERT(dst->size >= src->n_nodes);
    GGML_ASSERT(dst->visited_hash_set.size >= src->visited_hash_set.size);
    dst->n_leafs = src->n_leafs;
    dst->n_nodes = src->n_nodes;
    dst->order = src->order;
    for (int i = 0; i < src->n_leafs; ++i) dst->leafs[i] = src->leafs[i];
    for (int i = 0; i < src->n_nodes; ++i) dst->nodes[i] = src->nodes[i];
    ggml_hash_set_reset(&dst->visited_hash_set);
    for (size_t i = 0; i < src->visited_hash_set.size; ++i) {
        if (ggml_bitset_get(src->visited_hash_set.used, i)) {
            struct ggml_tensor * key = src->visited_hash_set.keys[i];
            size_t slot = ggml_hash_insert(&dst->visited_hash_set, key);
            dst->use_counts[slot] = src->use_counts[i];
            if (src->grads && dst->grads) {
                dst->grads[slot] = src->grads[i];
                dst->grad_accs[slot] = src->grad_accs[i];
            }
        }
    }
}

extern "C" struct ggml_cgraph * ggml_graph_dup(struct ggml_context * ctx, struct ggml_cgraph * cgraph, bool force_grads) {
    struct ggml_cgraph * result = ggml_new_graph_custom(ctx, cgraph->size, cgraph->grads != nullptr || force_grads);
    ggml_graph_cpy(cgraph, result);
    return result;
}

extern "C" void ggml_graph_reset(struct ggml_cgraph * cgraph) {
    if (cgraph->grads == nullptr) return;
    for (size_t i = 0; i < cgraph->visited_hash_set.size; i++) {
        cgraph->grads[i] = nullptr;
    }
}

extern "C" void ggml_graph_clear(struct ggml_cgraph * cgraph) {
    cgraph->n_leafs = 0;
    cgraph->n_nodes = 0;
    ggml_hash_set_reset(&cgraph->visited_hash_set);
}

// Depth-first post-order walk with an explicit stack (graphs may be hundreds of thousands deep).
// compute: 1 sets the COMPUTE flag on new nodes, 0 leaves it, -1 clears it
static void ggml_visit_parents(struct ggml_cgraph * cgraph, struct ggml_tensor * root, int compute) {
    struct frame { struct ggml_tensor * node; int next_src; };
    struct frame * stack = nullptr;
    size_t n = 0, cap = 0;

    auto push = [&](struct ggml_tensor * t) -> bool {
        size_t slot = ggml_hash_find(&cgraph->visited_hash_set, t);
        GGML_ASSERT(slot != SIZE_MAX);
        if (ggml_bitset_get(cgraph->visited_hash_set.used, slot)) {
            return false;
        }
        ggml_bitset_set(cgraph->visited_hash_set.used, slot);
        cgraph->visited_hash_set.keys[slot] = t;
        cgraph->use_counts[slot] = 0;
        if (n == cap) {
            cap = cap ? cap * 2 : 64;
            stack = (struct frame *) realloc(stack, cap * sizeof(struct frame));
            GGML_ASSERT(stack);
        }
        stack[n++] = {t, 0};
        return true;
    };

    push(root);
    while (n > 0) {
        struct frame & f = stack[n - 1];
        struct ggml_tensor * node = f.node;
        if (f.next_src < GGML_MAX_SRC) {
            const int k = cgraph->order == GGML_CGRAPH_EVAL_ORDER_LEFT_TO_RIGHT ? f.next_src : (GGML_MAX_SRC - 1 - f.next_src);
            f.next_src++;
            struct ggml_tensor * src = node->src[k];
            if (src) {
                size_t slot = ggml_hash_find(&cgraph->visited_hash_set, src);
                const bool seen = slot != SIZE_MAX && ggml_bitset_get(cgraph->visited_hash_set.used, slot);
                if (!seen) {
                    push(src);
                    slot = ggml_hash_find(&cgraph->visited_hash_set, src);
                }
                cgraph->use_counts[slot]++;
            }
            continue;
        }
        n--;
        if (node->op == GGML_OP_NONE && !(node->flags & GGML_TENSOR_FLAG_PARAM)) {
            GGML_ASSERT(cgraph->n_leafs < cgraph->size);
            if (node->name[0] == '\0') {
                ggml_format_name(node, "leaf_%d", cgraph->n_leafs);
            }
            cgraph->leafs[cgraph->n_leafs++] = node;
        } else {
            GGML_ASSERT(cgraph->n_nodes < cgraph->size);
            if (node->name[0] == '\0') {
                ggml_format_name(node, "node_%d", cgraph->n_nodes);
            }
            if (compute > 0) {
                node->flags |= GGML_TENSOR_FLAG_COMPUTE;
            } else if (compute < 0) {
                node->flags &= ~GGML_TENSOR_FLAG_COMPUTE;
            }
            cgraph->nodes[cgraph->n_nodes++] = node;
        }
    }
    free(stack);
}

static void ggml_build_forward_impl(struct ggml_cgraph * cgraph, struct ggml_tensor * tensor, int compute) {
    ggml_visit_parents(cgraph, tensor, compute);
}

extern "C" void ggml_build_forward_expand(struct ggml_cgraph * cgraph, struct ggml_tensor * tensor) {
    ggml_build_forward_impl(cgraph, tensor, 1);
}

extern "C" void ggml_build_forward_order(struct ggml_cgraph * cgraph, struct ggml_tensor * tensor) {
    ggml_build_forward_impl(cgraph, tensor, 0);
}

extern "C" struct ggml_tensor * ggml_build_forward_select(struct ggml_cgraph * cgraph, struct ggml_tensor ** tensors, int n_tensors, int idx) {
    GGML_ASSERT(idx >= 0 && idx < n_tensors);
    // the chosen branch first, so that parts it shares with the others are computed
    ggml_build_forward_impl(cgraph, tensors[idx], 1);
    for (int i = 0; i < n_tensors; i++) {
        if (i != idx) ggml_build_forward_impl(cgraph, tensors[i], -1);
    }
    return tensors[idx];
}

extern "C" void ggml_build_backward_expand(struct ggml_context * ctx, struct ggml_cgraph * cgraph, struct ggml_tensor ** grad_accs) {
    (void) ctx; (void) cgraph; (void) grad_accs;
    GGML_ABORT("backward graphs are not supported");
}

extern "C" int ggml_graph_size(struct ggml_cgraph * cgraph) { return cgraph->size; }

extern "C" struct ggml_tensor * ggml_graph_node(struct ggml_cgraph * cgraph, int i) {
    if (i < 0) {
        GGML_ASSERT(cgraph->n_nodes + i >= 0);
        return cgraph->nodes[cgraph->n_nodes + i];
    }
    GGML_ASSERT(i < cgraph->n_nodes);
    return cgraph->nodes[i];
}

extern "C" struct ggml_tensor ** ggml_graph_nodes(struct ggml_cgraph * cgraph) { return cgraph->nodes; }
extern "C" int ggml_graph_n_nodes(struct ggml_cgraph * cgraph) { return cgraph->n_nodes; }

extern "C" void ggml_graph_add_node(struct ggml_cgraph * cgraph, struct ggml_tensor * tensor) {
    GGML_ASSERT(cgraph->size > cgraph->n_nodes);
    cgraph->nodes[cgraph->n_nodes++] = tensor;
}

extern "C" struct ggml_tensor * ggml_graph_get_tensor(const struct ggml_cgraph * cgraph, const char * name) {
    for (int i = 0; i < cgraph->n_leafs; i++) {
        if (strcmp(cgraph->leafs[i]->name, name) == 0) return cgraph->leafs[i];
    }
    for (int i = 0; i < cgraph->n_nodes; i++) {
        if (strcmp(cgraph->nodes[i]->name, name) == 0) return cgraph->nodes[i];
    }
    return nullptr;
}

extern "C" struct ggml_tensor * ggml_graph_get_grad(const struct ggml_cgraph * cgraph, const struct ggml_tensor * node) {
    if (cgraph->grads == nullptr) return nullptr;
    size_t i = ggml_hash_find(&cgraph->visited_hash_set, node);
    return i != SIZE_MAX && ggml_bitset_get(cgraph->visited_hash_set.used, i) ? cgraph->grads[i] : nullptr;
}

extern "C" struct ggml_tensor * ggml_graph_get_grad_acc(const struct ggml_cgraph * cgraph, const struct ggml_tensor * node) {
    if (cgraph->grad_accs == nullptr) return nullptr;
    size_t i = ggml_hash_find(&cgraph->visited_hash_set, node);
    return i != SIZE_MAX && ggml_bitset_get(cgraph->visited_hash_set.used, i) ? cgraph->grad_accs[i] : nullptr;
}

extern "C" void ggml_graph_print(const struct ggml_cgraph * cgraph) {
    GGML_LOG_INFO("=== GRAPH ===\n");
    GGML_LOG_INFO("n_nodes = %d\n", cgraph->n_nodes);
    for (int i = 0; i < cgraph->n_nodes; i++) {
        const struct ggml_tensor * node = cgraph->nodes[i];
        GGML_LOG_INFO(" - %3d: [ %5lld, %5lld, %5lld] %16s %s\n", i, (long long) node->ne[0], (long long) node->ne[1],
                      (long long) node->ne[2], ggml_op_name(node->op), node->name);
    }
    GGML_LOG_INFO("n_leafs = %d\n", cgraph->n_leafs);
    for (int i = 0; i < cgraph->n_leafs; i++) {
        const struct ggml_tensor * node = cgraph->leafs[i];
        GGML_LOG_INFO(" - %3d: [ %5lld, %5lld] %8s %16s\n", i, (long long) node->ne[0], (long long) node->ne[1],
                      ggml_op_name(node->op), node->name);
    }
    GGML_LOG_INFO("========================================\n");
}

extern "C" void ggml_graph_dump_dot(const struct ggml_cgraph * gb, const struct ggml_cgraph * gf, const char * filename) {
    (void) gf;
    FILE * fp = fopen(filename, "w");
    if (!fp) {
        GGML_LOG_ERROR("%s: cannot open %s\n", __func__, filename);
        return;
    }
    fprintf(fp, "digraph G {\n  newrank = true;\n  rankdir = TB;\n");
    for (int i = 0; i < gb->n_nodes; i++) {
        struct ggml_tensor * node = gb->nodes[i];
        fprintf(fp, "  \"%p\" [label=\"%d [%lld, %lld] | %s | %s\"];\n", (void *) node, i, (long long) node->ne[0],
                (long long) node->ne[1], ggml_op_symbol(node->op), node->name);
        for (int j = 0; j < GGML_MAX_SRC; j++) {
            if (node->src[j]) fprintf(fp, "  \"%p\" -> \"%p\";\n", (void *) node->src[j], (void *) node);
        }
    }
    for (int i = 0; i < gb->n_leafs; i++) {
        struct ggml_tensor * node = gb->leafs[i];
        fprintf(fp, "  \"%p\" [shape=box, label=\"%s\"];\n", (void *) node, node->name);
    }
    fprintf(fp, "}\n");
    fclose(fp);
}

// ---------------------------------------------------------------------------------------------
// Thread-pool parameters

extern "C" void ggml_threadpool_params_init(struct ggml_threadpool_params * p, int n_threads) {
    memset(p, 0, sizeof(*p));
    p->n_threads = n_threads;
    p->prio = GGML_SCHED_PRIO_NORMAL;
    p->poll = 50;
    p->strict_cpu = false;
    p->paused = false;
}

extern "C" struct ggml_threadpool_params ggml_threadpool_params_default(int n_threads) {
    struct ggml_threadpool_params p;
    ggml_threadpool_params_init(&p, n_threads);
    return p;
}

extern "C" bool ggml_threadpool_params_match(const struct ggml_threadpool_params * p0, const struct ggml_threadpool_params * p1) {
    if (p0->n_threads != p1->n_threads) return false;
    if (p0->prio != p1->prio) return false;
    if (p0->poll != p1->poll) return false;
    if (p0->strict_cpu != p1->strict_cpu) return false;
    return memcmp(p0->cpumask, p1->cpumask, GGML_MAX_N_THREADS) == 0;
}
