// Layout operations: GET_ROWS, SET_ROWS, REPEAT, REPEAT_BACK, CONCAT, PAD (zeros or circular),
// PAD_REFLECT_1D and ROLL. Rows are split over the node's tasks; each task writes its own rows.

#include "ops.h"
#include "ops-elem.h"

#include <cstring>
#include <vector>

using namespace ggml_cpu_elem;

namespace {

// Maps any index into 0..n-1 for n > 0. The % operator keeps the sign of the dividend, so -1 with
// n = 5 gives -1 and is lifted to 4.
inline int64_t wrap(int64_t i, int64_t n) {
    int64_t r = i % n;
    return r < 0 ? r + n : r;
}

} // namespace

// Output row (i10, i11, i12) is the src0 row named by the index at that position, taken from
// src0's slice (i11, i12). Work is split over the indices, so each task fills its own output rows.
void ggml_compute_forward_get_rows(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const struct ggml_tensor * src0 = dst->src[0];
    const struct ggml_tensor * src1 = dst->src[1];
    const int64_t nc = src0->ne[0];
    const int64_t nr = ggml_nelements(src1);
    int64_t r0, r1;
    ggml_cpu_split_rows(nr, params->ith, params->nth, &r0, &r1);
    std::vector<float> tmp((size_t) nc);
    for (int64_t i = r0; i < r1; i++) {
        // Unfolds the flat index number into coordinates of src1. With src1 of 4 x 3 x 2 and i =
        // 17, i12 = 17 / 12 = 1, i11 = 5 / 4 = 1 and i10 = 1.
        const int64_t i12 = i / (src1->ne[0] * src1->ne[1]);
        const int64_t i11 = (i - i12 * src1->ne[0] * src1->ne[1]) / src1->ne[0];
        const int64_t i10 = i - i12 * src1->ne[0] * src1->ne[1] - i11 * src1->ne[0];
        const int32_t idx = *(const int32_t *)((const char *) src1->data + i10 * src1->nb[0] + i11 * src1->nb[1] + i12 * src1->nb[2]);
        GGML_ASSERT(idx >= 0 && idx < src0->ne[1]);
        char * out = row_ptr(dst, i10, i11, i12);
        // Integers are copied as they are, since a trip through float would lose exactness above
        // 2^24.
        if (dst->type == GGML_TYPE_I32) {
            for (int64_t c = 0; c < nc; c++) {
                *(int32_t *)(out + c * dst->nb[0]) = *(const int32_t *) elem(src0, c, idx, i11, i12);
            }
            continue;
        }
        // Other source types pass through a float row, which also decodes quantised rows, and are
        // stored as float.
        read_row_f32(src0, idx, i11, i12, tmp.data());
        for (int64_t c = 0; c < nc; c++) *(float *)(out + c * dst->nb[0]) = tmp[c];
    }
}

// Scatters the rows of src0 into the dst rows named by the indices; dst rows that no index names
// are not written. The split is over source rows, so keeping each task to its own dst rows relies
// on the indices within a slice being distinct.
void ggml_compute_forward_set_rows(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const struct ggml_tensor * src0 = dst->src[0]; // rows
    const struct ggml_tensor * src1 = dst->src[1]; // indices
    const int64_t nc = src0->ne[0];
    const int64_t nr = ggml_nrows(src0);
    int64_t r0, r1;
    ggml_cpu_split_rows(nr, params->ith, params->nth, &r0, &r1);
    std::vector<float> tmp((size_t) nc);
    const ggml_from_float_t from_float = ggml_get_type_traits(dst->type)->from_float_ref;
    for (int64_t r = r0; r < r1; r++) {
        int64_t i01, i02, i03;
        row_coords(src0, r, i01, i02, i03);
        // The index tensor repeats over the slices of src0: with one index slice and i02 = 5, i11
        // is 0 and the same indices serve again.
        const int64_t i12 = i03 % src1->ne[2];
        const int64_t i11 = i02 % src1->ne[1];
        const char * ip = (const char *) src1->data + i01 * src1->nb[0] + i11 * src1->nb[1] + i12 * src1->nb[2];
        const int64_t idx = src1->type == GGML_TYPE_I64 ? *(const int64_t *) ip : *(const int32_t *) ip;
        GGML_ASSERT(idx >= 0 && idx < dst->ne[1]);
        read_row_f32(src0, i01, i02, i03, tmp.data());
        char * out = row_ptr(dst, idx, i02, i03);
        // Plain types are stored one element at a time and honour dst's stride; other types are
        // encoded as a whole row.
        if (plain_type(dst->type)) {
            for (int64_t c = 0; c < nc; c++) storef(dst->type, out + c * dst->nb[0], tmp[c]);
        } else {
            GGML_ASSERT(from_float);
            from_float(tmp.data(), out, nc);
        }
    }
}

void ggml_compute_forward_repeat(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const struct ggml_tensor * src = dst->src[0];
    const size_t es = ggml_type_size(src->type);
    const int64_t nr = ggml_nrows(dst);
    int64_t r0, r1;
    ggml_cpu_split_rows(nr, params->ith, params->nth, &r0, &r1);
    // Whole runs can be copied only when the elements of both tensors lie side by side in
    // dimension 0.
    const bool packed = src->nb[0] == es && dst->nb[0] == es;
    for (int64_t r = r0; r < r1; r++) {
        int64_t i1, i2, i3;
        row_coords(dst, r, i1, i2, i3);
        if (packed) {
            // the source row tiled along dim 0
            const char * in = row_ptr(src, i1 % src->ne[1], i2 % src->ne[2], i3 % src->ne[3]);
            char * out = row_ptr(dst, i1, i2, i3);
            const size_t rs = es * (size_t) src->ne[0];
            // Relies on dst's width being a multiple of src's: 3 into 12 gives 4 copies.
            for (int64_t k = 0; k < dst->ne[0] / src->ne[0]; k++) memcpy(out + k * rs, in, rs);
            continue;
        }
        // With strided elements each coordinate is wrapped by itself, giving the same tiling one
        // element at a time.
        for (int64_t i0 = 0; i0 < dst->ne[0]; i0++) {
            memcpy(elem(dst, i0, i1, i2, i3),
                   elem(src, i0 % src->ne[0], i1 % src->ne[1], i2 % src->ne[2], i3 % src->ne[3]), es);
        }
    }
}

void ggml_compute_forward_repeat_back(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    // Many source elements add into one dst element, so splitting the source rows would let tasks
    // update the same sum. Task 0 does all the work.
    if (params->ith != 0) return;
    const struct ggml_tensor * src = dst->src[0];
    GGML_ASSERT(dst->type == GGML_TYPE_F32 && src->type == GGML_TYPE_F32);
    // dst must start at zero because the loops below only add to it.
    for (int64_t i3 = 0; i3 < dst->ne[3]; i3++)
        for (int64_t i2 = 0; i2 < dst->ne[2]; i2++)
            for (int64_t i1 = 0; i1 < dst->ne[1]; i1++)
                for (int64_t i0 = 0; i0 < dst->ne[0]; i0++) *(float *) elem(dst, i0, i1, i2, i3) = 0.0f;
    // Sums all tiles onto one: with 6 source elements and a dst of 2, dst[0] receives elements 0,
    // 2 and 4.
    for (int64_t i3 = 0; i3 < src->ne[3]; i3++)
        for (int64_t i2 = 0; i2 < src->ne[2]; i2++)
            for (int64_t i1 = 0; i1 < src->ne[1]; i1++)
                for (int64_t i0 = 0; i0 < src->ne[0]; i0++)
                    *(float *) elem(dst, i0 % dst->ne[0], i1 % dst->ne[1], i2 % dst->ne[2], i3 % dst->ne[3]) +=
                        *(const float *) elem(src, i0, i1, i2, i3);
}

// Walks the dst rows and picks the source by the coordinate along dim: below a's extent it reads
// a, otherwise b with that extent subtracted. If a has 3 entries along dim, index 4 reads b at 1.
void ggml_compute_forward_concat(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const struct ggml_tensor * a = dst->src[0];
    const struct ggml_tensor * b = dst->src[1];
    const int dim = dst->op_params[0];
    const int64_t nr = ggml_nrows(dst);
    int64_t r0, r1;
    ggml_cpu_split_rows(nr, params->ith, params->nth, &r0, &r1);
    if (!plain_type(dst->type)) {
        // Non-plain rows are copied whole as encoded bytes, so the join may not fall inside a row.
        GGML_ASSERT(dim != 0);
        const size_t rs = ggml_row_size(dst->type, dst->ne[0]);
        for (int64_t r = r0; r < r1; r++) {
            int64_t i[4] = {0, 0, 0, 0};
            row_coords(dst, r, i[1], i[2], i[3]);
            const struct ggml_tensor * s = i[dim] < a->ne[dim] ? a : b;
            if (s == b) i[dim] -= a->ne[dim];
            int64_t d1, d2, d3;
            // The coordinates in i may have been shifted into b, so the dst position is worked out
            // afresh.
            row_coords(dst, r, d1, d2, d3);
            memcpy(row_ptr(dst, d1, d2, d3), row_ptr(s, i[1], i[2], i[3]), rs);
        }
        return;
    }
    const size_t es = ggml_type_size(dst->type);
    // When the join is not along dimension 0, each dst row comes entirely from one input and a
    // single memcpy does it. A join along dimension 0, or strided elements, needs the per-element
    // loop at the end.
    if (dim != 0 && a->nb[0] == es && b->nb[0] == es && dst->nb[0] == es) {
        const size_t rs = es * (size_t) dst->ne[0];
        for (int64_t r = r0; r < r1; r++) {
            int64_t i[4] = {0, 0, 0, 0};
            row_coords(dst, r, i[1], i[2], i[3]);
            char * out = row_ptr(dst, i[1], i[2], i[3]);
            const struct ggml_tensor * s = a;
            if (i[dim] >= a->ne[dim]) {
                s = b;
                i[dim] -= a->ne[dim];
            }
            memcpy(out, row_ptr(s, i[1], i[2], i[3]), rs);
        }
        return;
    }
    for (int64_t r = r0; r < r1; r++) {
        int64_t d1, d2, d3;
        row_coords(dst, r, d1, d2, d3);
        for (int64_t i0 = 0; i0 < dst->ne[0]; i0++) {
            int64_t i[4] = {i0, d1, d2, d3};
            const struct ggml_tensor * s = a;
            if (i[dim] >= a->ne[dim]) {
                s = b;
                i[dim] -= a->ne[dim];
            }
            memcpy(elem(dst, i0, d1, d2, d3), elem(s, i[0], i[1], i[2], i[3]), es);
        }
    }
}

void ggml_compute_forward_pad(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const struct ggml_tensor * src = dst->src[0];
    const int32_t * p = dst->op_params;
    // Only the leading amounts are read; the trailing padding follows from dst's size.
    const int64_t lp[4] = {p[0], p[2], p[4], p[6]};
    const bool circular = p[8] != 0;
    const size_t es = ggml_type_size(dst->type);
    const int64_t nr = ggml_nrows(dst);
    int64_t r0, r1;
    ggml_cpu_split_rows(nr, params->ith, params->nth, &r0, &r1);
    // Circular padding is kept off the row path, because its borders take values from the source
    // instead of zeros.
    const bool packed = !circular && src->nb[0] == es && dst->nb[0] == es;
    for (int64_t r = r0; r < r1; r++) {
        int64_t d[4];
        row_coords(dst, r, d[1], d[2], d[3]);
        if (packed) {
            char * out = row_ptr(dst, d[1], d[2], d[3]);
            const int64_t s1 = d[1] - lp[1], s2 = d[2] - lp[2], s3 = d[3] - lp[3];
            // A row outside the source in any higher dimension is all padding and has no source
            // row to copy.
            if (s1 < 0 || s1 >= src->ne[1] || s2 < 0 || s2 >= src->ne[2] || s3 < 0 || s3 >= src->ne[3]) {
                memset(out, 0, es * (size_t) dst->ne[0]);
                continue;
            }
            memset(out, 0, es * (size_t) lp[0]);
            memcpy(out + es * (size_t) lp[0], row_ptr(src, s1, s2, s3), es * (size_t) src->ne[0]);
            // Zeros, source row and zeros together fill the dst row: with a lead of 2, a source of
            // 5 and a dst of 10, the lengths are 2, 5 and 3.
            memset(out + es * (size_t)(lp[0] + src->ne[0]), 0, es * (size_t)(dst->ne[0] - lp[0] - src->ne[0]));
            continue;
        }
        for (d[0] = 0; d[0] < dst->ne[0]; d[0]++) {
            int64_t s[4];
            bool inside = true;
            for (int k = 0; k < 4; k++) {
                s[k] = d[k] - lp[k];
                if (circular) {
                    // Takes the value from the opposite edge: with a source of 5 and a lead of 2,
                    // position 0 gives -2 and reads 3. No coordinate is then outside, so the zero
                    // branch is not reached.
                    s[k] = wrap(s[k], src->ne[k]);
                } else if (s[k] < 0 || s[k] >= src->ne[k]) {
                    inside = false;
                }
            }
            char * out = elem(dst, d[0], d[1], d[2], d[3]);
            if (inside) {
                memcpy(out, elem(src, s[0], s[1], s[2], s[3]), es);
            } else {
                memset(out, 0, es);
            }
        }
    }
}

// Mirrors the row about its end elements without repeating them. For the source a b c d with a
// left padding of 2, the output starts c b a b c d, and position 6 gives s = 4, which folds to 2 *
// 3 - 4 = 2 and reads c.
void ggml_compute_forward_pad_reflect_1d(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const struct ggml_tensor * src = dst->src[0];
    const int p0 = dst->op_params[0];
    const int64_t n = src->ne[0];
    const int64_t nr = ggml_nrows(dst);
    int64_t r0, r1;
    ggml_cpu_split_rows(nr, params->ith, params->nth, &r0, &r1);
    for (int64_t r = r0; r < r1; r++) {
        int64_t i1, i2, i3;
        row_coords(dst, r, i1, i2, i3);
        for (int64_t i0 = 0; i0 < dst->ne[0]; i0++) {
            int64_t s = i0 - p0;
            // A single fold on each side is enough only while each padding is at most n - 1; a
            // larger one would leave s outside the row.
            if (s < 0) s = -s;
            if (s >= n) s = 2 * (n - 1) - s;
            *(float *) elem(dst, i0, i1, i2, i3) = *(const float *) elem(src, s, i1, i2, i3);
        }
    }
}

// Each output element reads the source at its own index minus the shift, wrapped, so a shift of 1
// turns a b c d into d a b c. Negative shifts and shifts beyond the size wrap as well.
void ggml_compute_forward_roll(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const struct ggml_tensor * src = dst->src[0];
    const int32_t * sh = dst->op_params;
    const size_t es = ggml_type_size(dst->type);
    const int64_t nr = ggml_nrows(dst);
    int64_t r0, r1;
    ggml_cpu_split_rows(nr, params->ith, params->nth, &r0, &r1);
    for (int64_t r = r0; r < r1; r++) {
        int64_t i1, i2, i3;
        row_coords(dst, r, i1, i2, i3);
        // The coordinates of the higher dimensions are constant along a row, so they are wrapped
        // once here and only dimension 0 is wrapped per element.
        const int64_t s1 = wrap(i1 - sh[1], src->ne[1]), s2 = wrap(i2 - sh[2], src->ne[2]), s3 = wrap(i3 - sh[3], src->ne[3]);
        for (int64_t i0 = 0; i0 < dst->ne[0]; i0++) {
            memcpy(elem(dst, i0, i1, i2, i3), elem(src, wrap(i0 - sh[0], src->ne[0]), s1, s2, s3), es);
        }
    }
}
