#pragma once

// Building blocks of the int8 tensorwise product with group rotation (ops-int8.c): the rotation,
// the row quantiser and the signed 8-bit dot kernels, exposed for tests and benchmarks. The
// forwards and planner hooks of the two int8 operations are declared in ops.h. Nothing here
// allocates; selecting a dot kernel the processor lacks returns false and changes nothing.

#include "ggml-cpu-impl.h"

#ifdef __cplusplus
extern "C" {
#endif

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
