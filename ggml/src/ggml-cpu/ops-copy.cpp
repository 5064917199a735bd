// DUP, CONT and CPY: same-type row and element copies (any layout), conversions through float into
// a plain destination, and whole rows quantised into a block-type destination. Every task copies
// its own rows or elements, so the result does not depend on the thread count.

#include "ops.h"
#include "ops-elem.h"

#include <cmath>
#include <cstring>
#include <vector>

using namespace ggml_cpu_elem;

namespace {

// Same-shape copy of a source whose dimension k (1..3), not 0, is packed in memory (a transposed or
// permuted view) into a destination packed along dimension 0: tiles of T x T elements, read along k
// and written along 0, so both sides walk whole cache lines. Units are (outer indices, tile row of
// k); each task writes its own destination rows.
template <typename E>
void copy_tiled_transpose(const struct ggml_tensor * src, struct ggml_tensor * dst, int k, int ith, int nth) {
    constexpr int64_t T = 32;
    int o[2], no = 0;
    for (int d = 1; d < 4; d++) {
        if (d != k) o[no++] = d;
    }
    const int64_t ne0 = src->ne[0], nek = src->ne[k];
    const int64_t nkb = (nek + T - 1) / T;
    const int64_t units = src->ne[o[0]] * src->ne[o[1]] * nkb;
    int64_t u0, u1;
    ggml_cpu_split_rows(units, ith, nth, &u0, &u1);
    const size_t sb0 = src->nb[0], sbk = src->nb[k], dbk = dst->nb[k];
    for (int64_t u = u0; u < u1; u++) {
        const int64_t kb = u % nkb, rest = u / nkb;
        const int64_t j0 = rest % src->ne[o[0]], j1 = rest / src->ne[o[0]];
        const char * sbase = (const char *) src->data + j0 * src->nb[o[0]] + j1 * src->nb[o[1]];
        char * dbase = (char *) dst->data + j0 * dst->nb[o[0]] + j1 * dst->nb[o[1]];
        const int64_t k0 = kb * T, k1 = k0 + T < nek ? k0 + T : nek;
        for (int64_t i0 = 0; i0 < ne0; i0 += T) {
            const int64_t i1 = i0 + T < ne0 ? i0 + T : ne0;
            for (int64_t kk = k0; kk < k1; kk++) {
                const char * ps = sbase + kk * sbk;
                E * pd = (E *) (dbase + kk * dbk);
                for (int64_t i = i0; i < i1; i++) {
                    E v;
                    memcpy(&v, ps + i * sb0, sizeof(E));
                    pd[i] = v;
                }
            }
        }
    }
}

// The dimension k >= 1 along which src is packed when dimension 0 is not (0: none; the tiled copy
// applies when dst is packed along 0).
int transposed_dim(const struct ggml_tensor * src, const struct ggml_tensor * dst, size_t es) {
    if (src->nb[0] == es || dst->nb[0] != es || src->ne[0] < 2) return 0;
    if (es != 1 && es != 2 && es != 4 && es != 8) return 0;
    for (int d = 1; d < 4; d++) {
        if (src->nb[d] == es && src->ne[d] > 1) return d;
    }
    return 0;
}

} // namespace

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
        if (const int k = transposed_dim(src, dst, es)) {
            switch (es) {
                case 1: copy_tiled_transpose<uint8_t>(src, dst, k, ith, nth); return;
                case 2: copy_tiled_transpose<uint16_t>(src, dst, k, ith, nth); return;
                case 4: copy_tiled_transpose<uint32_t>(src, dst, k, ith, nth); return;
                default: copy_tiled_transpose<uint64_t>(src, dst, k, ith, nth); return;
            }
        }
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
