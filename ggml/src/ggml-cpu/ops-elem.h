#pragma once

// Element and row access shared by the plain-type kernels (copies, layout, element-wise maps,
// reductions, masks, sequences) and their support hooks: type classes, addressing of
// (i0, i1, i2, i3) through the byte strides, and whole rows read through float. C++ only. Nothing
// here owns memory; reading a type without a float conversion aborts.

#include "ops-common.h"
#include "../ggml-impl.h"

#include <cstdint>

namespace ggml_cpu_elem {

// Block size 1 types that element access reads.
inline bool plain_type(enum ggml_type t) {
    switch (t) {
        case GGML_TYPE_F32: case GGML_TYPE_F16: case GGML_TYPE_BF16: case GGML_TYPE_I8: case GGML_TYPE_I16:
        case GGML_TYPE_I32: case GGML_TYPE_I64: case GGML_TYPE_F64: case GGML_TYPE_F8_E4M3: case GGML_TYPE_F8_E5M2:
            return true;
        default:
            return false;
    }
}

inline bool float_type(enum ggml_type t) { return t == GGML_TYPE_F32 || t == GGML_TYPE_F16 || t == GGML_TYPE_BF16; }

// plain types that single values can be written to (the 8-bit floats are read-only)
inline bool storable_type(enum ggml_type t) { return plain_type(t) && t != GGML_TYPE_F8_E4M3 && t != GGML_TYPE_F8_E5M2; }

// plain, or a block type with a row conversion to float
inline bool has_to_float(enum ggml_type t) {
    return plain_type(t) || ggml_get_type_traits(t)->to_float != nullptr;
}

inline char * elem(const struct ggml_tensor * t, int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
    return (char *) t->data + i0 * t->nb[0] + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3];
}

inline char * row_ptr(const struct ggml_tensor * t, int64_t i1, int64_t i2, int64_t i3) {
    return (char *) t->data + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3];
}

// row index r of a tensor -> (i1, i2, i3)
inline void row_coords(const struct ggml_tensor * t, int64_t r, int64_t & i1, int64_t & i2, int64_t & i3) {
    i3 = r / (t->ne[2] * t->ne[1]);
    i2 = (r - i3 * t->ne[2] * t->ne[1]) / t->ne[1];
    i1 = r - i3 * t->ne[2] * t->ne[1] - i2 * t->ne[1];
}

inline float loadf(enum ggml_type type, const void * p) { return ggml_cpu_load_f32(type, p); }
inline void storef(enum ggml_type type, void * p, float v) { ggml_cpu_store_f32(type, p, v); }

// Reads row (i1, i2, i3) of any type with a to-float conversion into out[ne0].
void read_row_f32(const struct ggml_tensor * t, int64_t i1, int64_t i2, int64_t i3, float * out);

} // namespace ggml_cpu_elem
