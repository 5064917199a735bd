// Element access of the plain types and float rows of any readable type.

#include "ops-elem.h"

#include <cstring>

using namespace ggml_cpu_elem;

// Converts tensor elements to and from float, either one at a time by type or as a whole row. Rows
// take the cheapest route that fits: a bulk copy or conversion for packed floats, a strided
// element loop for other plain types, and the type's own row conversion for block types.
// Unsupported types abort.
void ggml_cpu_elem::read_row_f32(const struct ggml_tensor * t, int64_t i1, int64_t i2, int64_t i3, float * out) {
    const char * p = row_ptr(t, i1, i2, i3);
    const size_t es = ggml_type_size(t->type);
    if (t->nb[0] == es) {
        switch (t->type) {
            case GGML_TYPE_F32: memcpy(out, p, (size_t) t->ne[0] * sizeof(float)); return;
            case GGML_TYPE_F16: ggml_fp16_to_fp32_row((const ggml_fp16_t *) p, out, t->ne[0]); return;
            case GGML_TYPE_BF16: ggml_bf16_to_fp32_row((const ggml_bf16_t *) p, out, t->ne[0]); return;
            default: break;
        }
    }
    // Also reached by packed integers, F64 and the 8-bit floats, which the switch above leaves
    // alone.
    if (plain_type(t->type)) {
        for (int64_t i0 = 0; i0 < t->ne[0]; i0++) out[i0] = loadf(t->type, p + i0 * t->nb[0]);
        return;
    }
    // Block types have no single-element address, so the row is decoded in one call and ne[0] must
    // be a whole number of blocks.
    ggml_to_float_t to_float = ggml_get_type_traits(t->type)->to_float;
    GGML_ASSERT(to_float != nullptr);
    to_float(p, out, t->ne[0]);
}

// The memcpy loads work at unaligned addresses. Wide integers are rounded to float: 16777217 reads
// as 16777216.
float ggml_cpu_load_f32(enum ggml_type type, const void * p) {
    switch (type) {
        case GGML_TYPE_F32: { float v; memcpy(&v, p, 4); return v; }
        case GGML_TYPE_F16: { ggml_fp16_t h; memcpy(&h, p, 2); return ggml_fp16_to_fp32(h); }
        case GGML_TYPE_BF16: { ggml_bf16_t h; memcpy(&h, p, 2); return ggml_bf16_to_fp32(h); }
        case GGML_TYPE_I8: return (float) *(const int8_t *) p;
        case GGML_TYPE_I16: { int16_t v; memcpy(&v, p, 2); return (float) v; }
        case GGML_TYPE_I32: { int32_t v; memcpy(&v, p, 4); return (float) v; }
        case GGML_TYPE_I64: { int64_t v; memcpy(&v, p, 8); return (float) v; }
        case GGML_TYPE_F64: { double v; memcpy(&v, p, 8); return (float) v; }
        case GGML_TYPE_F8_E4M3: return ggml_fp8_e4m3_to_fp32(*(const uint8_t *) p);
        case GGML_TYPE_F8_E5M2: return ggml_fp8_e5m2_to_fp32(*(const uint8_t *) p);
        default: GGML_ABORT("cannot read element of type %s", ggml_type_name(type));
    }
}

// Integer targets truncate toward zero, so 2.9 becomes 2 and -2.9 becomes -2; v must fit the
// target's range.
void ggml_cpu_store_f32(enum ggml_type type, void * p, float v) {
    switch (type) {
        case GGML_TYPE_F32: memcpy(p, &v, 4); return;
        case GGML_TYPE_F16: { ggml_fp16_t h = ggml_fp32_to_fp16(v); memcpy(p, &h, 2); return; }
        case GGML_TYPE_BF16: { ggml_bf16_t h = ggml_fp32_to_bf16(v); memcpy(p, &h, 2); return; }
        case GGML_TYPE_I8: *(int8_t *) p = (int8_t) v; return;
        case GGML_TYPE_I16: { int16_t x = (int16_t) v; memcpy(p, &x, 2); return; }
        case GGML_TYPE_I32: { int32_t x = (int32_t) v; memcpy(p, &x, 4); return; }
        case GGML_TYPE_I64: { int64_t x = (int64_t) v; memcpy(p, &x, 8); return; }
        case GGML_TYPE_F64: { double x = v; memcpy(p, &x, 8); return; }
        default: GGML_ABORT("cannot write element of type %s", ggml_type_name(type));
    }
}

