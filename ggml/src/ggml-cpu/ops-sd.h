#pragma once

// The library's own CPU additions: the int8 tensorwise product with group rotation and its
// activation quantiser. The CPU back end's dispatch, planner and supports_op call these.

#include "ggml-cpu-impl.h"

#ifdef __cplusplus
extern "C" {
#endif

// Operation QUANTIZE_I8_CONVROT: F32 rows -> int8 rows, padding rows, one float scale per row.
void ggml_compute_forward_quantize_i8_convrot(const struct ggml_compute_params * params, struct ggml_tensor * dst);
// MUL_MAT with an I8 weight: F32 input (quantised into the work buffer) or a quantised activation.
void ggml_compute_forward_mul_mat_i8(const struct ggml_compute_params * params, struct ggml_tensor * dst);

bool ggml_cpu_supports_quantize_i8_convrot(const struct ggml_tensor * op);
bool ggml_cpu_supports_mul_mat_i8(const struct ggml_tensor * op);

// Building blocks, exposed for tests and benchmarks.

// In-place rotation of g consecutive floats (g a power of 4).
void ggml_i8_convrot_transform(float * v, int g);
// Quantises k floats (each group of g rotated first when g > 0, g <= 256) into q; returns the scale.
float ggml_i8_quantize_row(const float * x, int64_t k, int g, int8_t * q);

// Signed 8-bit dot product kernels. The activation operand must not hold -128.
enum ggml_i8_dot_path {
    GGML_I8_DOT_AUTO     = 0, // best available, chosen at first use
    GGML_I8_DOT_PORTABLE = 1,
    GGML_I8_DOT_AVX2     = 2,
    GGML_I8_DOT_AVXVNNI  = 3,
    GGML_I8_DOT_AVX512VNNI = 4,
};
// Selects the dot kernel (AUTO: the best the processor has); false when the processor lacks it.
bool ggml_i8_dot_set_path(enum ggml_i8_dot_path path);
enum ggml_i8_dot_path ggml_i8_dot_get_path(void);
const char * ggml_i8_dot_path_name(enum ggml_i8_dot_path path);
bool ggml_i8_dot_path_available(enum ggml_i8_dot_path path);
int32_t ggml_i8_dot(const int8_t * w, const int8_t * x, int64_t k);

#ifdef __cplusplus
}
#endif
