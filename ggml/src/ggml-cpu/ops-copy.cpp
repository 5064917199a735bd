// DUP, CONT and CPY: same-type row and element copies (any layout), conversions through float into
// a plain destination, and whole rows quantised into a block-type destination. Every task copies
// its own rows or elements, so the result does not depend on the thread count.

#include "ops.h"
#include "ops-elem.h"

#include <cmath>
#include <cstring>
#include <vector>

using namespace ggml_cpu_elem;

void ggml_compute_forward_dup(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const struct ggml_tensor * src = dst->src[0];
    GGML_ASSERT(ggml_nelements(dst) == ggml_nelements(src));
    const int ith = params->ith, nth = params->nth;

    if (src->type == GGML_TYPE_F8_E4M3 || src->type == GGML_TYPE_F8_E5M2) {
        if (!float_type(dst->type)) {
            GGML_ABORT("unsupported FP8 %s conversion", src->type == GGML_TYPE_F8_E4M3 ? "E4M3" : "E5M2");
        }
    }

    const int64_t nr_src = ggml_nrows(src);

    // same type, same row length: raw row copies (covers quantised to quantised)
    if (src->type == dst->type && src->ne[0] == dst->ne[0] && ggml_is_contiguous_rows(src) && ggml_is_contiguous_rows(dst)) {
        const size_t rs = ggml_row_size(src->type, src->ne[0]);
        int64_t r0, r1;
        ggml_cpu_split_rows(nr_src, ith, nth, &r0, &r1);
        for (int64_t r = r0; r < r1; r++) {
            int64_t s1, s2, s3, d1, d2, d3;
            row_coords(src, r, s1, s2, s3);
            row_coords(dst, r, d1, d2, d3);
            memcpy(row_ptr(dst, d1, d2, d3), row_ptr(src, s1, s2, s3), rs);
        }
        return;
    }

    // same plain type and shape (e.g. making a permuted view contiguous): strided row copies
    if (src->type == dst->type && plain_type(src->type) && ggml_are_same_shape(src, dst)) {
        const size_t es = ggml_type_size(src->type);
        int64_t r0, r1;
        ggml_cpu_split_rows(nr_src, ith, nth, &r0, &r1);
        const int64_t ne0 = src->ne[0];
        const size_t sb = src->nb[0], db = dst->nb[0];
        for (int64_t r = r0; r < r1; r++) {
            int64_t i1, i2, i3;
            row_coords(src, r, i1, i2, i3);
            const char * ps = row_ptr(src, i1, i2, i3);
            char * pd = row_ptr(dst, i1, i2, i3);
            switch (es) {
                case 4:
                    for (int64_t i0 = 0; i0 < ne0; i0++) memcpy(pd + i0 * db, ps + i0 * sb, 4);
                    break;
                case 2:
                    for (int64_t i0 = 0; i0 < ne0; i0++) memcpy(pd + i0 * db, ps + i0 * sb, 2);
                    break;
                default:
                    for (int64_t i0 = 0; i0 < ne0; i0++) memcpy(pd + i0 * db, ps + i0 * sb, es);
                    break;
            }
        }
        return;
    }

    // same plain type, any shapes: element copies in flat order
    if (src->type == dst->type && plain_type(src->type)) {
        const size_t es = ggml_type_size(src->type);
        const int64_t n = ggml_nelements(src);
        int64_t e0, e1;
        ggml_cpu_split_rows(n, ith, nth, &e0, &e1);
        for (int64_t e = e0; e < e1; e++) {
            int64_t a0, a1, a2, a3, b0, b1, b2, b3;
            ggml_unravel_index(src, e, &a0, &a1, &a2, &a3);
            ggml_unravel_index(dst, e, &b0, &b1, &b2, &b3);
            memcpy(elem(dst, b0, b1, b2, b3), elem(src, a0, a1, a2, a3), es);
        }
        return;
    }

    // same block type, other row length (a quantised tensor copied into another shape): whole
    // blocks in flat order
    if (src->type == dst->type) {
        const int64_t blck = ggml_blck_size(src->type);
        const size_t ts = ggml_type_size(src->type);
        GGML_ASSERT(src->ne[0] % blck == 0 && dst->ne[0] % blck == 0);
        const int64_t sn0 = src->ne[0] / blck, dn0 = dst->ne[0] / blck;
        int64_t e0, e1;
        ggml_cpu_split_rows(ggml_nelements(src) / blck, ith, nth, &e0, &e1);
        for (int64_t e = e0; e < e1; e++) {
            int64_t s1, s2, s3, d1, d2, d3;
            row_coords(src, e / sn0, s1, s2, s3);
            row_coords(dst, e / dn0, d1, d2, d3);
            memcpy(row_ptr(dst, d1, d2, d3) + (e % dn0) * dst->nb[0], row_ptr(src, s1, s2, s3) + (e % sn0) * src->nb[0], ts);
        }
        return;
    }

    if (!ggml_is_quantized(dst->type)) {
        // source rows through float into a plain destination
        GGML_ASSERT(plain_type(dst->type));
        std::vector<float> tmp((size_t) src->ne[0]);
        int64_t r0, r1;
        ggml_cpu_split_rows(nr_src, ith, nth, &r0, &r1);
        const bool same_rows = src->ne[0] == dst->ne[0];
        for (int64_t r = r0; r < r1; r++) {
            int64_t s1, s2, s3;
            row_coords(src, r, s1, s2, s3);
            read_row_f32(src, s1, s2, s3, tmp.data());
            if (dst->type == GGML_TYPE_I32 && src->type != GGML_TYPE_I32) {
                // truncation toward zero
                for (auto & v : tmp) v = truncf(v);
            }
            if (same_rows) {
                int64_t d1, d2, d3;
                row_coords(dst, r, d1, d2, d3);
                char * p = row_ptr(dst, d1, d2, d3);
                if (dst->nb[0] == ggml_type_size(dst->type) && dst->type == GGML_TYPE_F32) {
                    memcpy(p, tmp.data(), tmp.size() * sizeof(float));
                } else if (dst->nb[0] == ggml_type_size(dst->type) && dst->type == GGML_TYPE_F16) {
                    ggml_fp32_to_fp16_row(tmp.data(), (ggml_fp16_t *) p, dst->ne[0]);
                } else if (dst->nb[0] == ggml_type_size(dst->type) && dst->type == GGML_TYPE_BF16) {
                    ggml_fp32_to_bf16_row(tmp.data(), (ggml_bf16_t *) p, dst->ne[0]);
                } else {
                    for (int64_t i0 = 0; i0 < dst->ne[0]; i0++) storef(dst->type, p + i0 * dst->nb[0], tmp[i0]);
                }
            } else {
                const int64_t base = r * src->ne[0];
                for (int64_t i0 = 0; i0 < src->ne[0]; i0++) {
                    int64_t b0, b1, b2, b3;
                    ggml_unravel_index(dst, base + i0, &b0, &b1, &b2, &b3);
                    storef(dst->type, elem(dst, b0, b1, b2, b3), tmp[i0]);
                }
            }
        }
        return;
    }

    // quantised destination: gather whole destination rows as floats, then quantise
    const ggml_from_float_t from_float = ggml_get_type_traits(dst->type)->from_float_ref;
    GGML_ASSERT(from_float != nullptr);
    GGML_ASSERT(ggml_is_contiguous_rows(dst));
    const int64_t nr_dst = ggml_nrows(dst);
    std::vector<float> tmp((size_t) dst->ne[0]);
    std::vector<float> srow((size_t) src->ne[0]);
    int64_t r0, r1;
    ggml_cpu_split_rows(nr_dst, ith, nth, &r0, &r1);
    for (int64_t r = r0; r < r1; r++) {
        int64_t d1, d2, d3;
        row_coords(dst, r, d1, d2, d3);
        if (src->ne[0] == dst->ne[0]) {
            int64_t s1, s2, s3;
            row_coords(src, r, s1, s2, s3);
            read_row_f32(src, s1, s2, s3, tmp.data());
        } else {
            GGML_ASSERT(plain_type(src->type));
            const int64_t base = r * dst->ne[0];
            for (int64_t i0 = 0; i0 < dst->ne[0]; i0++) {
                int64_t a0, a1, a2, a3;
                ggml_unravel_index(src, base + i0, &a0, &a1, &a2, &a3);
                tmp[i0] = loadf(src->type, elem(src, a0, a1, a2, a3));
            }
        }
        from_float(tmp.data(), row_ptr(dst, d1, d2, d3), dst->ne[0]);
    }
}
