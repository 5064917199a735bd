// Light CPU kernels. Every kernel splits its rows over the node's tasks (ith of nth) and
// touches only its own rows, so results do not depend on the thread count.

#include "ops-light.h"
#include "../ggml-impl.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <vector>

namespace {

// Runs the simpler tensor operations on the CPU, one graph node per call, for whichever of the nth
// tasks is calling. ggml_cpu_light_supports_op decides which type combinations are accepted, and
// its conditions mirror the asserts and aborts in the kernels, so the two must change together.
// ggml_compute_forward_light then picks the kernel by op; most kernels take a row range, turn row
// numbers into coordinates and move values through float with the load and store helpers.
// Reductions to one value, and a few small kernels, run wholly on task 0. Scratch buffers are
// local to a call, and tasks meet at a barrier just in the ACC/SET kernel.
bool plain_type(enum ggml_type t) {
    switch (t) {
        case GGML_TYPE_F32: case GGML_TYPE_F16: case GGML_TYPE_BF16: case GGML_TYPE_I8: case GGML_TYPE_I16:
        case GGML_TYPE_I32: case GGML_TYPE_I64: case GGML_TYPE_F64: case GGML_TYPE_F8_E4M3: case GGML_TYPE_F8_E5M2:
            return true;
        default:
            return false;
    }
}

// Gate for the arithmetic kernels. It is narrower than plain_type: integers, F64 and the 8-bit
// floats can be read one by one but are refused here.
bool float_type(enum ggml_type t) { return t == GGML_TYPE_F32 || t == GGML_TYPE_F16 || t == GGML_TYPE_BF16; }

// plain types that single values can be written to (the 8-bit floats are read-only)
bool storable_type(enum ggml_type t) { return plain_type(t) && t != GGML_TYPE_F8_E4M3 && t != GGML_TYPE_F8_E5M2; }

// The nb strides are in bytes, so this also works on permuted or strided views. It addresses
// single elements, which makes it unsuitable for block-quantised types, where one stride step
// along dim 0 covers a whole block.
inline char * elem(const struct ggml_tensor * t, int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
    return (char *) t->data + i0 * t->nb[0] + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3];
}

// Start of a row. Unlike elem this also holds for block-quantised tensors, because the start of a
// row is the start of a block.
inline char * row_ptr(const struct ggml_tensor * t, int64_t i1, int64_t i2, int64_t i3) {
    return (char *) t->data + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3];
}

// row index r of a tensor -> (i1, i2, i3)
inline void row_coords(const struct ggml_tensor * t, int64_t r, int64_t & i1, int64_t & i2, int64_t & i3) {
    // Undoes r = i3 * ne2 * ne1 + i2 * ne1 + i1. With ne1 = 4 and ne2 = 3, row 18 gives i3 = 18 /
    // 12 = 1, i2 = (18 - 12) / 4 = 1 and i1 = 18 - 12 - 4 = 2. ne1 and ne2 must not be zero.
    i3 = r / (t->ne[2] * t->ne[1]);
    i2 = (r - i3 * t->ne[2] * t->ne[1]) / t->ne[1];
    i1 = r - i3 * t->ne[2] * t->ne[1] - i2 * t->ne[1];
}

// Short names for the exported single-value conversions below. Both switch on the type for each
// value, which is why the hot paths test for packed F32 first.
inline float loadf(enum ggml_type type, const void * p) { return ggml_cpu_load_f32(type, p); }
inline void storef(enum ggml_type type, void * p, float v) { ggml_cpu_store_f32(type, p, v); }

// Reads row (i1, i2, i3) of any type with a to-float conversion into out[ne0].
void read_row_f32(const struct ggml_tensor * t, int64_t i1, int64_t i2, int64_t i3, float * out) {
    // The caller must provide room for ne0 floats in out, including for quantised rows, which
    // expand to one float per element.
    const char * p = row_ptr(t, i1, i2, i3);
    const size_t es = ggml_type_size(t->type);
    // The bulk converters assume neighbouring elements are adjacent in memory, so they may be used
    // only when the dim 0 stride equals the element size.
    if (t->nb[0] == es) {
        switch (t->type) {
            case GGML_TYPE_F32: memcpy(out, p, (size_t) t->ne[0] * sizeof(float)); return;
            case GGML_TYPE_F16: ggml_fp16_to_fp32_row((const ggml_fp16_t *) p, out, t->ne[0]); return;
            case GGML_TYPE_BF16: ggml_bf16_to_fp32_row((const ggml_bf16_t *) p, out, t->ne[0]); return;
            default: break;
        }
    }
    // Strided rows, and packed rows of the remaining plain types, are read one value at a time.
    // This must come before the to_float lookup, since a plain type need not have a converter
    // there.
    if (plain_type(t->type)) {
        for (int64_t i0 = 0; i0 < t->ne[0]; i0++) out[i0] = loadf(t->type, p + i0 * t->nb[0]);
        return;
    }
    // What is left is block-quantised data, decoded a whole row at a time. The converter gets no
    // stride, so the blocks of the row must lie next to each other.
    ggml_to_float_t to_float = ggml_get_type_traits(t->type)->to_float;
    GGML_ASSERT(to_float != nullptr);
    to_float(p, out, t->ne[0]);
}

// ---------------------------------------------------------------------------------------------
// Copies

void forward_dup(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const struct ggml_tensor * src = dst->src[0];
    // Just the element count has to match; shapes may differ. Flat element e of the source then
    // lands on flat element e of the destination. The branches below run from cheap and specific
    // to general, and the later ones rely on the earlier ones having returned.
    GGML_ASSERT(ggml_nelements(dst) == ggml_nelements(src));
    const int ith = params->ith, nth = params->nth;

    // Checked before the same-type copies, so an 8-bit float source is refused even when the
    // destination has the same type. ggml_cpu_light_supports_op applies the same test first.
    if (src->type == GGML_TYPE_F8_E4M3 || src->type == GGML_TYPE_F8_E5M2) {
        if (!float_type(dst->type)) {
            GGML_ABORT("unsupported FP8 %s conversion", src->type == GGML_TYPE_F8_E4M3 ? "E4M3" : "E5M2");
        }
    }

    const int64_t nr_src = ggml_nrows(src);

    // same type, same row length: raw row copies (covers quantised to quantised)
    if (src->type == dst->type && src->ne[0] == dst->ne[0] && ggml_is_contiguous_rows(src) && ggml_is_contiguous_rows(dst)) {
        // Size in bytes of one row, counted in blocks for quantised types, so the row is copied
        // without being decoded.
        const size_t rs = ggml_row_size(src->type, src->ne[0]);
        int64_t r0, r1;
        ggml_cpu_split_rows(nr_src, ith, nth, &r0, &r1);
        for (int64_t r = r0; r < r1; r++) {
            // The two tensors can arrange the same number of rows differently, for example 2 x 3
            // against 6 x 1, so row r is resolved separately for each.
            int64_t s1, s2, s3, d1, d2, d3;
            row_coords(src, r, s1, s2, s3);
            row_coords(dst, r, d1, d2, d3);
            memcpy(row_ptr(dst, d1, d2, d3), row_ptr(src, s1, s2, s3), rs);
        }
        return;
    }

    // same plain type and shape (e.g. making a permuted view contiguous): strided row copies
    if (src->type == dst->type && plain_type(src->type) && ggml_are_same_shape(src, dst)) {
        // The shapes are equal here, so one set of coordinates serves both sides and only the
        // strides differ.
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
            // The constant sizes let the compiler turn memcpy into a plain load and store; the
            // default case gives the same result with a size known at run time.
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
        // The range splitter is used on elements instead of rows. Tasks may write into the same
        // destination row, but to different elements of it.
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
        // Quantised data can be moved without decoding as long as blocks stay whole, hence the
        // demand that both row lengths are multiples of the block size.
        const int64_t blck = ggml_blck_size(src->type);
        const size_t ts = ggml_type_size(src->type);
        GGML_ASSERT(src->ne[0] % blck == 0 && dst->ne[0] % blck == 0);
        const int64_t sn0 = src->ne[0] / blck, dn0 = dst->ne[0] / blck;
        int64_t e0, e1;
        ggml_cpu_split_rows(ggml_nelements(src) / blck, ith, nth, &e0, &e1);
        for (int64_t e = e0; e < e1; e++) {
            // Block e is located separately in each tensor. With 2 blocks per source row and 4 per
            // destination row, block 5 is read from source row 2, block 1, and written to
            // destination row 1, block 1.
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
        // One source row of scratch, private to this task.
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
            // With equal row lengths, row r of the source is row r of the destination in flat
            // order, so whole rows can be converted at once when the destination is packed.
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
                // Row lengths differ, so each value finds its place through its flat index. With 6
                // values per source row and 4 per destination row, value 2 of source row 1 is flat
                // index 8, which is the start of destination row 2.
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
    // Types without a quantiser cannot be a destination. The support check tests the same pointer,
    // and the contiguity below, so that a graph is turned down before it gets here.
    GGML_ASSERT(from_float != nullptr);
    GGML_ASSERT(ggml_is_contiguous_rows(dst));
    // The work is split over destination rows, unlike the branches above. The quantiser needs a
    // whole destination row in one call, and two tasks must not share one.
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
            // Gathering across source rows picks out single elements, which a quantised source
            // does not allow. A quantised source is therefore accepted only when the row lengths
            // match.
            GGML_ASSERT(plain_type(src->type));
            // Flat index of the first element in this destination row: with rows of 64 elements,
            // row 2 starts at 128.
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

// ---------------------------------------------------------------------------------------------
// Rows, repeat, concat, padding

void forward_get_rows(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const struct ggml_tensor * src0 = dst->src[0];
    const struct ggml_tensor * src1 = dst->src[1];
    const int64_t nc = src0->ne[0];
    const int64_t nr = ggml_nelements(src1);
    int64_t r0, r1;
    // The work is divided by the number of indices, since each index yields one output row.
    ggml_cpu_split_rows(nr, params->ith, params->nth, &r0, &r1);
    std::vector<float> tmp((size_t) nc);
    for (int64_t i = r0; i < r1; i++) {
        // Splits the flat position into the coordinates of the index tensor. For an index tensor
        // of 3 x 2, position 4 gives i12 = 0, i11 = 1 and i10 = 1.
        const int64_t i12 = i / (src1->ne[0] * src1->ne[1]);
        const int64_t i11 = (i - i12 * src1->ne[0] * src1->ne[1]) / src1->ne[0];
        const int64_t i10 = i - i12 * src1->ne[0] * src1->ne[1] - i11 * src1->ne[0];
        const int32_t idx = *(const int32_t *)((const char *) src1->data + i10 * src1->nb[0] + i11 * src1->nb[1] + i12 * src1->nb[2]);
        // The index comes from tensor data and is used directly in address arithmetic, so an index
        // outside the rows of src0 aborts instead of reading stray memory.
        GGML_ASSERT(idx >= 0 && idx < src0->ne[1]);
        char * out = row_ptr(dst, i10, i11, i12);
        // Integers are copied as they are. Passing them through float would round magnitudes above
        // 2^24.
        if (dst->type == GGML_TYPE_I32) {
            for (int64_t c = 0; c < nc; c++) {
                *(int32_t *)(out + c * dst->nb[0]) = *(const int32_t *) elem(src0, c, idx, i11, i12);
            }
            continue;
        }
        // Dims 1 and 2 of the index tensor select the matching dims 2 and 3 of src0, so each batch
        // looks up rows in its own matrix. The result is written as F32 whatever type src0 has.
        read_row_f32(src0, idx, i11, i12, tmp.data());
        for (int64_t c = 0; c < nc; c++) *(float *)(out + c * dst->nb[0]) = tmp[c];
    }
}

void forward_set_rows(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const struct ggml_tensor * src0 = dst->src[0]; // rows
    const struct ggml_tensor * src1 = dst->src[1]; // indices
    const int64_t nc = src0->ne[0];
    // Rows are counted in the source: each one is read here and scattered to the destination row
    // its index names. Destination rows that no index names keep their contents.
    const int64_t nr = ggml_nrows(src0);
    int64_t r0, r1;
    ggml_cpu_split_rows(nr, params->ith, params->nth, &r0, &r1);
    std::vector<float> tmp((size_t) nc);
    const ggml_from_float_t from_float = ggml_get_type_traits(dst->type)->from_float_ref;
    for (int64_t r = r0; r < r1; r++) {
        int64_t i01, i02, i03;
        row_coords(src0, r, i01, i02, i03);
        // The modulo lets a smaller index tensor serve several batches. If it has size 1 in dim 2,
        // the same indices are reused for each i03.
        const int64_t i12 = i03 % src1->ne[2];
        const int64_t i11 = i02 % src1->ne[1];
        const char * ip = (const char *) src1->data + i01 * src1->nb[0] + i11 * src1->nb[1] + i12 * src1->nb[2];
        // Any index type other than I64 is read as 32-bit.
        const int64_t idx = src1->type == GGML_TYPE_I64 ? *(const int64_t *) ip : *(const int32_t *) ip;
        GGML_ASSERT(idx >= 0 && idx < dst->ne[1]);
        read_row_f32(src0, i01, i02, i03, tmp.data());
        char * out = row_ptr(dst, idx, i02, i03);
        if (plain_type(dst->type)) {
            for (int64_t c = 0; c < nc; c++) storef(dst->type, out + c * dst->nb[0], tmp[c]);
        } else {
            // The quantiser is fetched once before the loop but needed only for block types, so it
            // is tested here; a plain destination may have none.
            GGML_ASSERT(from_float);
            from_float(tmp.data(), out, nc);
        }
    }
}

void forward_repeat(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const struct ggml_tensor * src = dst->src[0];
    const size_t es = ggml_type_size(src->type);
    const int64_t nr = ggml_nrows(dst);
    int64_t r0, r1;
    ggml_cpu_split_rows(nr, params->ith, params->nth, &r0, &r1);
    // Whole source rows can be tiled only if elements are adjacent on both sides; otherwise the
    // element loop below follows the strides.
    const bool packed = src->nb[0] == es && dst->nb[0] == es;
    for (int64_t r = r0; r < r1; r++) {
        int64_t i1, i2, i3;
        row_coords(dst, r, i1, i2, i3);
        if (packed) {
            // the source row tiled along dim 0
            const char * in = row_ptr(src, i1 % src->ne[1], i2 % src->ne[2], i3 % src->ne[3]);
            char * out = row_ptr(dst, i1, i2, i3);
            // Bytes of one source row. A source row of 3 elements fills a destination row of 12
            // with 4 copies. The destination length has to be a multiple of the source length, or
            // the tail would stay unwritten.
            const size_t rs = es * (size_t) src->ne[0];
            for (int64_t k = 0; k < dst->ne[0] / src->ne[0]; k++) memcpy(out + k * rs, in, rs);
            continue;
        }
        // Same tiling without the packing requirement: the modulo in each dim maps a destination
        // coordinate back into the source.
        for (int64_t i0 = 0; i0 < dst->ne[0]; i0++) {
            memcpy(elem(dst, i0, i1, i2, i3),
                   elem(src, i0 % src->ne[0], i1 % src->ne[1], i2 % src->ne[2], i3 % src->ne[3]), es);
        }
    }
}

void forward_repeat_back(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    // Many source elements add into the same destination element, so splitting the source over
    // tasks would make them collide. Task 0 does the work alone.
    if (params->ith != 0) return;
    const struct ggml_tensor * src = dst->src[0];
    GGML_ASSERT(dst->type == GGML_TYPE_F32 && src->type == GGML_TYPE_F32);
    // The sums below accumulate in place, so the destination has to start at zero.
    for (int64_t i3 = 0; i3 < dst->ne[3]; i3++)
        for (int64_t i2 = 0; i2 < dst->ne[2]; i2++)
            for (int64_t i1 = 0; i1 < dst->ne[1]; i1++)
                for (int64_t i0 = 0; i0 < dst->ne[0]; i0++) *(float *) elem(dst, i0, i1, i2, i3) = 0.0f;
    // The reverse of repeat: copies are folded back by summing. With 6 source elements and 2
    // destination elements along dim 0, destination 0 receives source 0, 2 and 4.
    for (int64_t i3 = 0; i3 < src->ne[3]; i3++)
        for (int64_t i2 = 0; i2 < src->ne[2]; i2++)
            for (int64_t i1 = 0; i1 < src->ne[1]; i1++)
                for (int64_t i0 = 0; i0 < src->ne[0]; i0++)
                    *(float *) elem(dst, i0 % dst->ne[0], i1 % dst->ne[1], i2 % dst->ne[2], i3 % dst->ne[3]) +=
                        *(const float *) elem(src, i0, i1, i2, i3);
}

void forward_concat(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const struct ggml_tensor * a = dst->src[0];
    const struct ggml_tensor * b = dst->src[1];
    const int dim = dst->op_params[0];
    const int64_t nr = ggml_nrows(dst);
    int64_t r0, r1;
    ggml_cpu_split_rows(nr, params->ith, params->nth, &r0, &r1);
    if (!plain_type(dst->type)) {
        // Block types are copied in whole destination rows, and joining along dim 0 would build
        // one row from two sources.
        GGML_ASSERT(dim != 0);
        const size_t rs = ggml_row_size(dst->type, dst->ne[0]);
        for (int64_t r = r0; r < r1; r++) {
            int64_t i[4] = {0, 0, 0, 0};
            row_coords(dst, r, i[1], i[2], i[3]);
            const struct ggml_tensor * s = i[dim] < a->ne[dim] ? a : b;
            if (s == b) i[dim] -= a->ne[dim];
            int64_t d1, d2, d3;
            row_coords(dst, r, d1, d2, d3);
            memcpy(row_ptr(dst, d1, d2, d3), row_ptr(s, i[1], i[2], i[3]), rs);
        }
        return;
    }
    const size_t es = ggml_type_size(dst->type);
    // When the join is not along dim 0, a destination row comes entirely from one source and has
    // the same length there, so a packed row can be copied in one piece.
    if (dim != 0 && a->nb[0] == es && b->nb[0] == es && dst->nb[0] == es) {
        const size_t rs = es * (size_t) dst->ne[0];
        for (int64_t r = r0; r < r1; r++) {
            int64_t i[4] = {0, 0, 0, 0};
            row_coords(dst, r, i[1], i[2], i[3]);
            char * out = row_ptr(dst, i[1], i[2], i[3]);
            const struct ggml_tensor * s = a;
            // Past the end of a along the joined dim, the coordinate is shifted to count from the
            // start of b. If a has 3 entries there, destination index 4 reads entry 1 of b.
            if (i[dim] >= a->ne[dim]) {
                s = b;
                i[dim] -= a->ne[dim];
            }
            memcpy(out, row_ptr(s, i[1], i[2], i[3]), rs);
        }
        return;
    }
    // General path, needed for joins along dim 0 and for strided tensors. The source is chosen per
    // element, because along dim 0 it changes in the middle of a row.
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

// Modulo with a result in 0..n-1 for a positive n. The C++ remainder takes the sign of the
// dividend, so -1 % 4 is -1, and adding n gives 3.
inline int64_t wrap(int64_t i, int64_t n) {
    int64_t r = i % n;
    return r < 0 ? r + n : r;
}

void forward_pad(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const struct ggml_tensor * src = dst->src[0];
    const int32_t * p = dst->op_params;
    // Leading padding for dims 0 to 3, taken from the even slots. The trailing padding is not read
    // here: it follows from the size of the destination.
    const int64_t lp[4] = {p[0], p[2], p[4], p[6]};
    const bool circular = p[8] != 0;
    const size_t es = ggml_type_size(dst->type);
    const int64_t nr = ggml_nrows(dst);
    int64_t r0, r1;
    ggml_cpu_split_rows(nr, params->ith, params->nth, &r0, &r1);
    // Circular padding has to pick source elements one by one, so it cannot use the row path.
    const bool packed = !circular && src->nb[0] == es && dst->nb[0] == es;
    for (int64_t r = r0; r < r1; r++) {
        int64_t d[4];
        row_coords(dst, r, d[1], d[2], d[3]);
        if (packed) {
            char * out = row_ptr(dst, d[1], d[2], d[3]);
            // Position of this row in source coordinates. Outside the source in any outer dim, the
            // whole row is padding and is zeroed.
            const int64_t s1 = d[1] - lp[1], s2 = d[2] - lp[2], s3 = d[3] - lp[3];
            if (s1 < 0 || s1 >= src->ne[1] || s2 < 0 || s2 >= src->ne[2] || s3 < 0 || s3 >= src->ne[3]) {
                memset(out, 0, es * (size_t) dst->ne[0]);
                continue;
            }
            // A row is leading zeros, the source row, then trailing zeros. With 3 source elements,
            // 2 in front and a destination of 6, that is 2 zeros, 3 values and 1 zero. The leading
            // padding must not be negative, as it is used as a size.
            memset(out, 0, es * (size_t) lp[0]);
            memcpy(out + es * (size_t) lp[0], row_ptr(src, s1, s2, s3), es * (size_t) src->ne[0]);
            memset(out + es * (size_t)(lp[0] + src->ne[0]), 0, es * (size_t)(dst->ne[0] - lp[0] - src->ne[0]));
            continue;
        }
        for (d[0] = 0; d[0] < dst->ne[0]; d[0]++) {
            int64_t s[4];
            bool inside = true;
            // In circular mode each coordinate is wrapped and the element stays inside. With 4
            // source elements and 2 in front, destination 0, 1 and 2 read source 2, 3 and 0.
            // Otherwise one coordinate out of range is enough to make the element padding.
            for (int k = 0; k < 4; k++) {
                s[k] = d[k] - lp[k];
                if (circular) {
                    s[k] = wrap(s[k], src->ne[k]);
                } else if (s[k] < 0 || s[k] >= src->ne[k]) {
                    inside = false;
                }
            }
            char * out = elem(dst, d[0], d[1], d[2], d[3]);
            if (inside) {
                memcpy(out, elem(src, s[0], s[1], s[2], s[3]), es);
            } else {
                // All-zero bytes represent zero in the plain types, so no typed store is needed.
                memset(out, 0, es);
            }
        }
    }
}

void forward_pad_reflect_1d(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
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
            // Mirrors around the first element without repeating it. With p0 = 2, destination 0
            // gives s = -2 and reads element 2, and destination 1 reads element 1.
            if (s < 0) s = -s;
            // Mirrors around the last element: with n = 4, s = 4 becomes 2 * 3 - 4 = 2. There is
            // one reflection per side, so the padding on either side must be smaller than n.
            if (s >= n) s = 2 * (n - 1) - s;
            *(float *) elem(dst, i0, i1, i2, i3) = *(const float *) elem(src, s, i1, i2, i3);
        }
    }
}

void forward_roll(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const struct ggml_tensor * src = dst->src[0];
    const int32_t * sh = dst->op_params;
    const size_t es = ggml_type_size(dst->type);
    const int64_t nr = ggml_nrows(dst);
    int64_t r0, r1;
    ggml_cpu_split_rows(nr, params->ith, params->nth, &r0, &r1);
    for (int64_t r = r0; r < r1; r++) {
        int64_t i1, i2, i3;
        row_coords(dst, r, i1, i2, i3);
        // Each destination position looks up where its value came from, so the shift is
        // subtracted. With 4 entries and a shift of 1, destination 0 reads source 3. Negative
        // shifts and shifts beyond the size work too, thanks to wrap.
        const int64_t s1 = wrap(i1 - sh[1], src->ne[1]), s2 = wrap(i2 - sh[2], src->ne[2]), s3 = wrap(i3 - sh[3], src->ne[3]);
        for (int64_t i0 = 0; i0 < dst->ne[0]; i0++) {
            memcpy(elem(dst, i0, i1, i2, i3), elem(src, wrap(i0 - sh[0], src->ne[0]), s1, s2, s3), es);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Element-wise arithmetic

template <typename F>
void binary_op(const struct ggml_compute_params * params, struct ggml_tensor * dst, F f) {
    const struct ggml_tensor * a = dst->src[0];
    const struct ggml_tensor * b = dst->src[1];
    // The rows of a set the loop, and dst is addressed with the same coordinates, so dst must have
    // the shape of a. b may be smaller and is repeated through the modulos below.
    const int64_t nr = ggml_nrows(a);
    int64_t r0, r1;
    ggml_cpu_split_rows(nr, params->ith, params->nth, &r0, &r1);
    const bool all_f32 = a->type == GGML_TYPE_F32 && b->type == GGML_TYPE_F32 && dst->type == GGML_TYPE_F32 &&
                         a->nb[0] == 4 && b->nb[0] == 4 && dst->nb[0] == 4;
    // Block types cannot be combined in place, so this path goes a row at a time through float
    // buffers. It is also taken when just one of a and dst is quantised.
    if (ggml_is_quantized(a->type) || ggml_is_quantized(dst->type)) {
        // quantised rows: dequantise, combine with b, requantise into the destination type
        std::vector<float> x((size_t) a->ne[0]), y((size_t) b->ne[0]);
        // May be null for a plain destination, which does not use it; the assert sits at the point
        // of use.
        const ggml_from_float_t from_float = ggml_get_type_traits(dst->type)->from_float_ref;
        for (int64_t r = r0; r < r1; r++) {
            int64_t i1, i2, i3;
            row_coords(a, r, i1, i2, i3);
            read_row_f32(a, i1, i2, i3, x.data());
            read_row_f32(b, i1 % b->ne[1], i2 % b->ne[2], i3 % b->ne[3], y.data());
            // The result overwrites x, which is then both the operand and the row to be stored.
            for (int64_t i0 = 0; i0 < a->ne[0]; i0++) x[i0] = f(x[i0], y[i0 % b->ne[0]]);
            char * out = row_ptr(dst, i1, i2, i3);
            if (plain_type(dst->type)) {
                for (int64_t i0 = 0; i0 < a->ne[0]; i0++) storef(dst->type, out + i0 * dst->nb[0], x[i0]);
            } else {
                GGML_ASSERT(from_float);
                from_float(x.data(), out, a->ne[0]);
            }
        }
        return;
    }
    for (int64_t r = r0; r < r1; r++) {
        int64_t i1, i2, i3;
        row_coords(a, r, i1, i2, i3);
        const char * pa = row_ptr(a, i1, i2, i3);
        const char * pb = row_ptr(b, i1 % b->ne[1], i2 % b->ne[2], i3 % b->ne[3]);
        char * pd = row_ptr(dst, i1, i2, i3);
        const int64_t ne0 = a->ne[0], nb0 = b->ne[0];
        if (all_f32) {
            const float * xa = (const float *) pa;
            const float * xb = (const float *) pb;
            float * xd = (float *) pd;
            // Separate loops for equal length, single value and general repetition keep the modulo
            // out of the two common cases. All three give what the last one alone would give.
            if (nb0 == ne0) {
                for (int64_t i0 = 0; i0 < ne0; i0++) xd[i0] = f(xa[i0], xb[i0]);
            } else if (nb0 == 1) {
                const float v = xb[0];
                for (int64_t i0 = 0; i0 < ne0; i0++) xd[i0] = f(xa[i0], v);
            } else {
                for (int64_t i0 = 0; i0 < ne0; i0++) xd[i0] = f(xa[i0], xb[i0 % nb0]);
            }
            continue;
        }
        // Mixed or strided float types: operands are widened to F32, combined, then narrowed to
        // the destination type, so rounding happens once, on the result.
        for (int64_t i0 = 0; i0 < ne0; i0++) {
            const float va = loadf(a->type, pa + i0 * a->nb[0]);
            const float vb = loadf(b->type, pb + (i0 % nb0) * b->nb[0]);
            storef(dst->type, pd + i0 * dst->nb[0], f(va, vb));
        }
    }
}

void forward_add1(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const struct ggml_tensor * a = dst->src[0];
    // The second operand is a single value, read once from the start of its data and added to each
    // element of a.
    const float v = loadf(dst->src[1]->type, dst->src[1]->data);
    const int64_t nr = ggml_nrows(a);
    int64_t r0, r1;
    ggml_cpu_split_rows(nr, params->ith, params->nth, &r0, &r1);
    for (int64_t r = r0; r < r1; r++) {
        int64_t i1, i2, i3;
        row_coords(a, r, i1, i2, i3);
        for (int64_t i0 = 0; i0 < a->ne[0]; i0++) {
            storef(dst->type, elem(dst, i0, i1, i2, i3), loadf(a->type, elem(a, i0, i1, i2, i3)) + v);
        }
    }
}

// ACC / SET: copy a (unless in place), then combine b into the strided window.
void forward_acc_set(const struct ggml_compute_params * params, struct ggml_tensor * dst, bool acc) {
    const struct ggml_tensor * a = dst->src[0];
    const struct ggml_tensor * b = dst->src[1];
    // Byte strides and byte offset of the window inside dst. They come from the node and not from
    // dst itself, so the window can have a different layout from the tensor it lies in.
    const size_t nb1 = (size_t) dst->op_params[0], nb2 = (size_t) dst->op_params[1], nb3 = (size_t) dst->op_params[2];
    const size_t offset = (size_t) dst->op_params[3];
    // In place means the data of dst already holds a, so neither the copy nor the barrier is
    // needed.
    const bool inplace = dst->op_params[4] != 0;
    const size_t es = ggml_type_size(dst->type);
    if (!inplace) {
        // dst = a (a may be strided; dst is a fresh packed tensor of a's type)
        int64_t c0, c1;
        ggml_cpu_split_rows(ggml_nrows(a), params->ith, params->nth, &c0, &c1);
        for (int64_t r = c0; r < c1; r++) {
            int64_t i1, i2, i3;
            row_coords(a, r, i1, i2, i3);
            for (int64_t i0 = 0; i0 < a->ne[0]; i0++) memcpy(elem(dst, i0, i1, i2, i3), elem(a, i0, i1, i2, i3), es);
        }
        // The copy is split over the rows of a and the update over the rows of b, so one task's
        // window rows may have been copied by another. Without waiting here, a late copy could
        // overwrite an update, or ACC could add to a value not yet written.
        ggml_barrier(params->threadpool);
    }
    const int64_t nr = ggml_nrows(b);
    int64_t r0, r1;
    ggml_cpu_split_rows(nr, params->ith, params->nth, &r0, &r1);
    for (int64_t r = r0; r < r1; r++) {
        int64_t i1, i2, i3;
        row_coords(b, r, i1, i2, i3);
        for (int64_t i0 = 0; i0 < b->ne[0]; i0++) {
            // Elements are packed along dim 0 of the window; just the outer three strides are
            // free.
            char * out = (char *) dst->data + offset + i0 * es + i1 * nb1 + i2 * nb2 + i3 * nb3;
            const float vb = loadf(b->type, elem(b, i0, i1, i2, i3));
            // ACC adds to what is already there, while SET ignores it.
            storef(dst->type, out, acc ? loadf(dst->type, out) + vb : vb);
        }
    }
}

template <typename F>
void unary_map(const struct ggml_compute_params * params, struct ggml_tensor * dst, F f) {
    const struct ggml_tensor * a = dst->src[0];
    const int64_t nr = ggml_nrows(a);
    int64_t r0, r1;
    ggml_cpu_split_rows(nr, params->ith, params->nth, &r0, &r1);
    for (int64_t r = r0; r < r1; r++) {
        int64_t i1, i2, i3;
        row_coords(a, r, i1, i2, i3);
        const char * pa = row_ptr(a, i1, i2, i3);
        char * pd = row_ptr(dst, i1, i2, i3);
        // For packed F32 on both sides the function is applied straight to float arrays, without a
        // type switch per value. The function is a template parameter, so it can be inlined in the
        // loop.
        if (a->type == GGML_TYPE_F32 && dst->type == GGML_TYPE_F32 && a->nb[0] == 4 && dst->nb[0] == 4) {
            const float * x = (const float *) pa;
            float * y = (float *) pd;
            for (int64_t i0 = 0; i0 < a->ne[0]; i0++) y[i0] = f(x[i0]);
            continue;
        }
        for (int64_t i0 = 0; i0 < a->ne[0]; i0++) {
            storef(dst->type, pd + i0 * dst->nb[0], f(loadf(a->type, pa + i0 * a->nb[0])));
        }
    }
}

// GELU in its tanh approximation. The three GELU forms here give slightly different values and are
// not interchangeable.
inline float gelu_tanh(float x) {
    const float c = 0.79788456080286535588f;
    return 0.5f * x * (1.0f + tanhf(c * x * (1.0f + 0.044715f * x * x)));
}
// Cheaper GELU approximation: x weighted by a sigmoid of a scaled x.
inline float gelu_quick(float x) { return x * (1.0f / (1.0f + expf(-1.702f * x))); }
// GELU through the error function, with no approximation beyond that of erff itself.
inline float gelu_erf(float x) { return 0.5f * x * (1.0f + erff(x * 0.70710678118654752440f)); }
// Equal to x * sigmoid(x), written as one division.
inline float silu(float x) { return x / (1.0f + expf(-x)); }
inline float sigmoid(float x) { return 1.0f / (1.0f + expf(-x)); }

void forward_unary(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const enum ggml_unary_op op = ggml_get_unary_op(dst);
    // The op is resolved once per call, and each case passes its own function to unary_map, so no
    // branch on the op remains inside the element loop.
    switch (op) {
        case GGML_UNARY_OP_ABS: unary_map(params, dst, [](float x) { return fabsf(x); }); break;
        case GGML_UNARY_OP_SGN: unary_map(params, dst, [](float x) { return x > 0 ? 1.0f : (x < 0 ? -1.0f : 0.0f); }); break;
        case GGML_UNARY_OP_NEG: unary_map(params, dst, [](float x) { return -x; }); break;
        case GGML_UNARY_OP_STEP: unary_map(params, dst, [](float x) { return x > 0 ? 1.0f : 0.0f; }); break;
        case GGML_UNARY_OP_TANH: unary_map(params, dst, [](float x) { return tanhf(x); }); break;
        // expm1f keeps precision for x near zero, where computing exp(x) and then subtracting 1
        // would cancel most digits.
        case GGML_UNARY_OP_ELU: unary_map(params, dst, [](float x) { return x > 0 ? x : expm1f(x); }); break;
        case GGML_UNARY_OP_RELU: unary_map(params, dst, [](float x) { return x > 0 ? x : 0.0f; }); break;
        case GGML_UNARY_OP_SIGMOID: unary_map(params, dst, sigmoid); break;
        case GGML_UNARY_OP_GELU: unary_map(params, dst, gelu_tanh); break;
        case GGML_UNARY_OP_GELU_QUICK: unary_map(params, dst, gelu_quick); break;
        case GGML_UNARY_OP_SILU: unary_map(params, dst, silu); break;
        // The factor rises linearly from 0 at x = -3 to 1 at x = 3. So x = 0 gives 0 * 0.5 = 0,
        // and x = 3 passes through unchanged.
        case GGML_UNARY_OP_HARDSWISH: unary_map(params, dst, [](float x) { return x * fminf(1.0f, fmaxf(0.0f, (x + 3.0f) / 6.0f)); }); break;
        case GGML_UNARY_OP_HARDSIGMOID: unary_map(params, dst, [](float x) { return fminf(1.0f, fmaxf(0.0f, (x + 3.0f) / 6.0f)); }); break;
        case GGML_UNARY_OP_EXP: unary_map(params, dst, [](float x) { return expf(x); }); break;
        case GGML_UNARY_OP_EXPM1: unary_map(params, dst, [](float x) { return expm1f(x); }); break;
        // For large x, expf would overflow to infinity. Above 20 the difference between log(1 +
        // exp(x)) and x is about 2e-9 or less, well below float resolution there, so returning x
        // loses nothing.
        case GGML_UNARY_OP_SOFTPLUS: unary_map(params, dst, [](float x) { return x > 20.0f ? x : log1pf(expf(x)); }); break;
        case GGML_UNARY_OP_GELU_ERF: unary_map(params, dst, gelu_erf); break;
        case GGML_UNARY_OP_FLOOR: unary_map(params, dst, [](float x) { return floorf(x); }); break;
        case GGML_UNARY_OP_CEIL: unary_map(params, dst, [](float x) { return ceilf(x); }); break;
        case GGML_UNARY_OP_ROUND: unary_map(params, dst, [](float x) { return roundf(x); }); break;
        case GGML_UNARY_OP_TRUNC: unary_map(params, dst, [](float x) { return truncf(x); }); break;
        case GGML_UNARY_OP_XIELU: {
            // Parameters are read once and captured by value. Positive inputs follow a quadratic
            // plus a linear term; the others use an exponential term whose argument is capped at
            // eps, plus the same linear term.
            const float alpha_n = ggml_get_op_params_f32(dst, 1), alpha_p = ggml_get_op_params_f32(dst, 2);
            const float beta = ggml_get_op_params_f32(dst, 3), eps = ggml_get_op_params_f32(dst, 4);
            unary_map(params, dst, [=](float x) {
                return x > 0 ? alpha_p * x * x + beta * x : (expm1f(fminf(x, eps)) - x) * alpha_n + beta * x;
            });
            break;
        }
        default: GGML_ABORT("unsupported unary op %d", (int) op);
    }
}

void forward_glu(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const struct ggml_tensor * a = dst->src[0];
    const struct ggml_tensor * b = dst->src[1];
    const enum ggml_glu_op op = ggml_get_glu_op(dst);
    // Tells which half of a holds the gate. It has an effect only when there is no separate b.
    const bool swapped = dst->op_params[1] != 0;
    const float alpha = ggml_get_op_params_f32(dst, 2), limit = ggml_get_op_params_f32(dst, 3);
    const int64_t nc = dst->ne[0];
    const int64_t nr = ggml_nrows(dst);
    int64_t r0, r1;
    ggml_cpu_split_rows(nr, params->ith, params->nth, &r0, &r1);
    for (int64_t r = r0; r < r1; r++) {
        int64_t i1, i2, i3;
        row_coords(dst, r, i1, i2, i3);
        const char * px;
        const char * pg;
        // x is the half that goes through the activation and g is the factor it is multiplied
        // with. They come from two tensors, or from the two halves of a row of a.
        if (b) {
            px = row_ptr(a, i1, i2, i3);
            pg = row_ptr(b, i1, i2, i3);
        } else {
            const char * base = row_ptr(a, i1, i2, i3);
            // dst is half as wide as a here, so nc is where the second half begins. With rows of 8
            // in a, nc is 4: x starts at 0 and g at 4, or the other way round when swapped.
            px = base + (swapped ? nc : 0) * a->nb[0];
            pg = base + (swapped ? 0 : nc) * a->nb[0];
        }
        const size_t es = ggml_type_size(a->type);
        char * pd = row_ptr(dst, i1, i2, i3);
        for (int64_t i = 0; i < nc; i++) {
            float x = loadf(a->type, px + i * es);
            // The gate is decoded with the type of a, so a separate b must have that same type.
            float g = loadf(a->type, pg + i * es);
            float y;
            switch (op) {
                case GGML_GLU_OP_REGLU: y = (x > 0 ? x : 0.0f) * g; break;
                case GGML_GLU_OP_GEGLU: y = gelu_tanh(x) * g; break;
                case GGML_GLU_OP_SWIGLU: y = silu(x) * g; break;
                case GGML_GLU_OP_GEGLU_ERF: y = gelu_erf(x) * g; break;
                case GGML_GLU_OP_GEGLU_QUICK: y = gelu_quick(x) * g; break;
                case GGML_GLU_OP_SWIGLU_OAI: {
                    // This variant limits its inputs first: x just from above, g on both sides.
                    // One is added to the gate, so g = 0 lets the activated value through
                    // unchanged.
                    x = fminf(x, limit);
                    g = fmaxf(fminf(g, limit), -limit);
                    y = x * sigmoid(alpha * x) * (g + 1.0f);
                    break;
                }
                default: GGML_ABORT("unsupported glu op %d", (int) op);
            }
            storef(dst->type, pd + i * dst->nb[0], y);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Reductions and sorting

void forward_sum(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    // One task adds everything, so the order of the additions, and with it the rounding, does not
    // depend on the number of tasks.
    if (params->ith != 0) return;
    const struct ggml_tensor * a = dst->src[0];
    // Summing in double keeps small terms from vanishing once the total has grown; the result is
    // narrowed at the end.
    double sum = 0;
    std::vector<float> row((size_t) a->ne[0]);
    for (int64_t r = 0; r < ggml_nrows(a); r++) {
        int64_t i1, i2, i3;
        row_coords(a, r, i1, i2, i3);
        read_row_f32(a, i1, i2, i3, row.data());
        for (float v : row) sum += v;
    }
    storef(dst->type, dst->data, (float) sum);
}

void forward_sum_rows(const struct ggml_compute_params * params, struct ggml_tensor * dst, bool mean) {
    const struct ggml_tensor * a = dst->src[0];
    const int64_t nr = ggml_nrows(a);
    int64_t r0, r1;
    ggml_cpu_split_rows(nr, params->ith, params->nth, &r0, &r1);
    std::vector<float> row((size_t) a->ne[0]);
    for (int64_t r = r0; r < r1; r++) {
        int64_t i1, i2, i3;
        row_coords(a, r, i1, i2, i3);
        read_row_f32(a, i1, i2, i3, row.data());
        // The total restarts for each row. It is kept in double, and for the mean it is divided
        // before being narrowed to float.
        double sum = 0;
        for (float v : row) sum += v;
        if (mean) sum /= (double) a->ne[0];
        // Each row shrinks to one value, written at the start of the row of dst with the same
        // outer coordinates.
        storef(dst->type, row_ptr(dst, i1, i2, i3), (float) sum);
    }
}

void forward_cumsum(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const struct ggml_tensor * a = dst->src[0];
    const int64_t nr = ggml_nrows(a);
    int64_t r0, r1;
    ggml_cpu_split_rows(nr, params->ith, params->nth, &r0, &r1);
    for (int64_t r = r0; r < r1; r++) {
        int64_t i1, i2, i3;
        row_coords(a, r, i1, i2, i3);
        // Running total of one row, restarted at each row. It depends on the values before it, so
        // a row is not divided between tasks. For {1, 2, 3} the output is {1, 3, 6}.
        float acc = 0;
        for (int64_t i0 = 0; i0 < a->ne[0]; i0++) {
            acc += *(const float *) elem(a, i0, i1, i2, i3);
            *(float *) elem(dst, i0, i1, i2, i3) = acc;
        }
    }
}

void forward_argmax(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const struct ggml_tensor * a = dst->src[0];
    int64_t r0, r1;
    // Works on a matrix: rows along dim 1 are scanned, with dims 2 and 3 fixed at 0. The results
    // form a packed I32 vector with one entry per row.
    ggml_cpu_split_rows(a->ne[1], params->ith, params->nth, &r0, &r1);
    std::vector<float> row((size_t) a->ne[0]);
    for (int64_t r = r0; r < r1; r++) {
        read_row_f32(a, r, 0, 0, row.data());
        int32_t best = 0;
        // A row consisting of -INFINITY still matches through the >= below. A NaN fails that
        // comparison and is skipped, and a row of nothing but NaN yields index 0.
        float best_v = -INFINITY;
        for (int64_t i = 0; i < a->ne[0]; i++) {
            if (row[i] >= best_v) { // the last of equal maxima wins
                best_v = row[i];
                best = (int32_t) i;
            }
        }
        ((int32_t *) dst->data)[r] = best;
    }
}

void forward_count_equal(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    // The matches go into one shared counter, so a single task does the counting.
    if (params->ith != 0) return;
    const struct ggml_tensor * a = dst->src[0];
    const struct ggml_tensor * b = dst->src[1];
    int64_t count = 0;
    for (int64_t e = 0; e < ggml_nelements(a); e++) {
        int64_t i0, i1, i2, i3;
        // The coordinates come from a and are used for b too, so b must cover the shape of a; its
        // strides and type may differ.
        ggml_unravel_index(a, e, &i0, &i1, &i2, &i3);
        if (loadf(a->type, elem(a, i0, i1, i2, i3)) == loadf(b->type, elem(b, i0, i1, i2, i3))) count++;
    }
    *(int64_t *) dst->data = count;
}

void forward_argsort(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const struct ggml_tensor * a = dst->src[0];
    const enum ggml_sort_order order = (enum ggml_sort_order) dst->op_params[0];
    const int64_t nr = ggml_nrows(a);
    int64_t r0, r1;
    ggml_cpu_split_rows(nr, params->ith, params->nth, &r0, &r1);
    std::vector<float> row((size_t) a->ne[0]);
    std::vector<int32_t> idx((size_t) a->ne[0]);
    for (int64_t r = r0; r < r1; r++) {
        int64_t i1, i2, i3;
        row_coords(a, r, i1, i2, i3);
        read_row_f32(a, i1, i2, i3, row.data());
        // Indices are sorted and the values stay in place. They must be reset for each row,
        // because the buffer still holds the previous order.
        std::iota(idx.begin(), idx.end(), 0);
        if (order == GGML_SORT_ORDER_ASC) {
            // A stable sort leaves equal values in index order in both directions: {3, 1, 3}
            // sorted descending gives 0, 2, 1.
            std::stable_sort(idx.begin(), idx.end(), [&](int32_t x, int32_t y) { return row[x] < row[y]; });
        } else {
            std::stable_sort(idx.begin(), idx.end(), [&](int32_t x, int32_t y) { return row[x] > row[y]; });
        }
        for (int64_t i0 = 0; i0 < a->ne[0]; i0++) *(int32_t *) elem(dst, i0, i1, i2, i3) = idx[i0];
    }
}

void forward_top_k(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const struct ggml_tensor * a = dst->src[0];
    // k comes from the width of dst and must not exceed the row length of a, since it marks a
    // position inside idx.
    const int64_t k = dst->ne[0];
    const int64_t nr = ggml_nrows(a);
    int64_t r0, r1;
    ggml_cpu_split_rows(nr, params->ith, params->nth, &r0, &r1);
    std::vector<float> row((size_t) a->ne[0]);
    std::vector<int32_t> idx((size_t) a->ne[0]);
    for (int64_t r = r0; r < r1; r++) {
        int64_t i1, i2, i3;
        row_coords(a, r, i1, i2, i3);
        read_row_f32(a, i1, i2, i3, row.data());
        std::iota(idx.begin(), idx.end(), 0);
        // Puts just the k largest in front, in descending order: {5, 9, 7} with k = 2 gives 1, 2.
        // Unlike the argsort above, the order among equal values is not fixed.
        std::partial_sort(idx.begin(), idx.begin() + k, idx.end(), [&](int32_t x, int32_t y) { return row[x] > row[y]; });
        for (int64_t i0 = 0; i0 < k; i0++) *(int32_t *) elem(dst, i0, i1, i2, i3) = idx[i0];
    }
}

// ---------------------------------------------------------------------------------------------
// Misc

void forward_scale(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    // Computes x * s + b, so a node without an offset needs b = 0 in slot 1.
    const float s = ggml_get_op_params_f32(dst, 0), b = ggml_get_op_params_f32(dst, 1);
    unary_map(params, dst, [=](float x) { return x * s + b; });
}

void forward_clamp(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const float mn = ggml_get_op_params_f32(dst, 0), mx = ggml_get_op_params_f32(dst, 1);
    // The lower bound is applied last, so it wins if the two bounds cross.
    unary_map(params, dst, [=](float x) { return fmaxf(fminf(x, mx), mn); });
}

void forward_leaky_relu(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const float slope = ggml_get_op_params_f32(dst, 0);
    // One of the two terms is zero for any finite x: with slope 0.1, x = -2 gives 0 + 0.1 * -2 =
    // -0.2, and x = 3 gives 3.
    unary_map(params, dst, [=](float x) { return fmaxf(x, 0.0f) + slope * fminf(x, 0.0f); });
}

void forward_fill(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const float c = ggml_get_op_params_f32(dst, 0);
    // The input value is ignored, but unary_map still takes the shape from src[0] and may read
    // from it, so src[0] must be a valid tensor of a float type.
    unary_map(params, dst, [=](float) { return c; });
}

void forward_timestep_embedding(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const struct ggml_tensor * t = dst->src[0];
    const int dim = dst->op_params[0];
    const int max_period = dst->op_params[1];
    // Half the outputs are cosines and half are sines; an odd dim leaves one slot over.
    const int half = dim / 2;
    int64_t r0, r1;
    ggml_cpu_split_rows(t->ne[0], params->ith, params->nth, &r0, &r1);
    for (int64_t n = r0; n < r1; n++) {
        const float tv = loadf(t->type, (const char *) t->data + n * t->nb[0]);
        float * out = (float *)((char *) dst->data + n * dst->nb[1]);
        for (int j = 0; j < half; j++) {
            // Equals max_period to the power -j / half, so frequencies fall geometrically from 1.
            // With dim = 4 and max_period = 10000 they are 1 and 0.01, and the row is cos(t),
            // cos(0.01t), sin(t), sin(0.01t).
            const float freq = expf(-logf((float) max_period) * (float) j / (float) half);
            const float arg = tv * freq;
            out[j] = cosf(arg);
            out[j + half] = sinf(arg);
        }
        // The slot left over by an odd dim must be written too, or it would hold stale memory. For
        // dim = 5 it is index 4.
        if (dim % 2 != 0) out[2 * half] = 0.0f;
    }
}

void forward_arange(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    // Slot 1 is not used here: the number of values follows from the length of dst.
    const float start = ggml_get_op_params_f32(dst, 0), step = ggml_get_op_params_f32(dst, 2);
    int64_t r0, r1;
    ggml_cpu_split_rows(dst->ne[0], params->ith, params->nth, &r0, &r1);
    // Each value is computed from its index and not by repeated addition, so rounding errors do
    // not build up and tasks can start anywhere. Start 1 and step 0.5 give 2.5 at index 3. dst
    // must be packed F32.
    for (int64_t i = r0; i < r1; i++) ((float *) dst->data)[i] = start + step * (float) i;
}

void forward_tri(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const struct ggml_tensor * a = dst->src[0];
    const int type = dst->op_params[0];
    const int64_t nr = ggml_nrows(a);
    int64_t r0, r1;
    ggml_cpu_split_rows(nr, params->ith, params->nth, &r0, &r1);
    for (int64_t r = r0; r < r1; r++) {
        int64_t i1, i2, i3;
        row_coords(a, r, i1, i2, i3);
        for (int64_t i0 = 0; i0 < a->ne[0]; i0++) {
            bool keep;
            // i0 is the column and i1 the row. In row 1, LOWER keeps column 0 and LOWER_DIAG keeps
            // columns 0 and 1. The default case keeps the diagonal and everything right of it.
            switch (type) {
                case GGML_TRI_TYPE_LOWER: keep = i0 < i1; break;
                case GGML_TRI_TYPE_LOWER_DIAG: keep = i0 <= i1; break;
                case GGML_TRI_TYPE_UPPER: keep = i0 > i1; break;
                default: keep = i0 >= i1; break;
            }
            *(float *) elem(dst, i0, i1, i2, i3) = keep ? *(const float *) elem(a, i0, i1, i2, i3) : 0.0f;
        }
    }
}

void forward_diag(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    if (params->ith != 0) return;
    const struct ggml_tensor * a = dst->src[0];
    const size_t es = ggml_type_size(dst->type);
    for (int64_t i3 = 0; i3 < dst->ne[3]; i3++)
        for (int64_t i2 = 0; i2 < dst->ne[2]; i2++)
            for (int64_t i1 = 0; i1 < dst->ne[1]; i1++)
                for (int64_t i0 = 0; i0 < dst->ne[0]; i0++) {
                    char * out = elem(dst, i0, i1, i2, i3);
                    // Row 0 of a supplies the diagonal and the rest is zeroed, with dims 2 and 3
                    // matched one to one. dst must have the element type of a, as raw bytes are
                    // copied.
                    if (i0 == i1) memcpy(out, elem(a, i0, 0, i2, i3), es);
                    else memset(out, 0, es);
                }
}

void forward_diag_mask(const struct ggml_compute_params * params, struct ggml_tensor * dst, float value) {
    const struct ggml_tensor * a = dst->src[0];
    // Columns up to n_past + i1 are kept and later ones get the given value. With n_past = 2, row
    // 1 keeps columns 0 to 3 and masks from column 4 on.
    const int n_past = dst->op_params[0];
    const int64_t nr = ggml_nrows(a);
    int64_t r0, r1;
    ggml_cpu_split_rows(nr, params->ith, params->nth, &r0, &r1);
    for (int64_t r = r0; r < r1; r++) {
        int64_t i1, i2, i3;
        row_coords(a, r, i1, i2, i3);
        for (int64_t i0 = 0; i0 < a->ne[0]; i0++) {
            const float v = *(const float *) elem(a, i0, i1, i2, i3);
            *(float *) elem(dst, i0, i1, i2, i3) = i0 > n_past + i1 ? value : v;
        }
    }
}

// Layout of the op_params bytes of custom nodes. forward_custom copies them raw, so field order
// and types must match the code that fills them.
struct custom_op_params {
    // Untyped because the callback signature depends on the op; forward_custom casts it to the
    // matching type.
    void * fun;
    int n_tasks;
    void * userdata;
};

void forward_custom(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    custom_op_params p;
    // memcpy avoids reading pointers through the integer array that op_params is, which would
    // break aliasing and possibly alignment rules.
    memcpy(&p, dst->op_params, sizeof(p));
    // The callback runs in each task and has to divide the work itself by ith and nth. The casts
    // must agree with the op, since calling through the wrong signature is undefined.
    switch (dst->op) {
        case GGML_OP_MAP_CUSTOM1:
            ((ggml_custom1_op_t) p.fun)(dst, dst->src[0], params->ith, params->nth, p.userdata);
            break;
        case GGML_OP_MAP_CUSTOM2:
            ((ggml_custom2_op_t) p.fun)(dst, dst->src[0], dst->src[1], params->ith, params->nth, p.userdata);
            break;
        case GGML_OP_MAP_CUSTOM3:
            ((ggml_custom3_op_t) p.fun)(dst, dst->src[0], dst->src[1], dst->src[2], params->ith, params->nth, p.userdata);
            break;
        // The general form receives no sources as arguments; the callback can reach them through
        // dst->src.
        default:
            ((ggml_custom_op_t) p.fun)(dst, params->ith, params->nth, p.userdata);
            break;
    }
}

// True for whatever read_row_f32 can decode. Plain types are tested first because they are read
// value by value and need no converter of their own.
bool has_to_float(enum ggml_type t) {
    return plain_type(t) || ggml_get_type_traits(t)->to_float != nullptr;
}

} // namespace

// Reads one value of a plain type as float. memcpy is used for the multi-byte types, so p need not
// be aligned. Block-quantised types have no single elements and abort.
extern "C" float ggml_cpu_load_f32(enum ggml_type type, const void * p) {
    switch (type) {
        case GGML_TYPE_F32: { float v; memcpy(&v, p, 4); return v; }
        case GGML_TYPE_F16: { ggml_fp16_t h; memcpy(&h, p, 2); return ggml_fp16_to_fp32(h); }
        case GGML_TYPE_BF16: { ggml_bf16_t h; memcpy(&h, p, 2); return ggml_bf16_to_fp32(h); }
        case GGML_TYPE_I8: return (float) *(const int8_t *) p;
        case GGML_TYPE_I16: { int16_t v; memcpy(&v, p, 2); return (float) v; }
        // Float has 24 bits of precision, so larger integers are rounded: 16777217 becomes
        // 16777216. The same applies to I64 and F64 below.
        case GGML_TYPE_I32: { int32_t v; memcpy(&v, p, 4); return (float) v; }
        case GGML_TYPE_I64: { int64_t v; memcpy(&v, p, 8); return (float) v; }
        case GGML_TYPE_F64: { double v; memcpy(&v, p, 8); return (float) v; }
        case GGML_TYPE_F8_E4M3: return ggml_fp8_e4m3_to_fp32(*(const uint8_t *) p);
        case GGML_TYPE_F8_E5M2: return ggml_fp8_e5m2_to_fp32(*(const uint8_t *) p);
        default: GGML_ABORT("cannot read element of type %s", ggml_type_name(type));
    }
}

// Counterpart of ggml_cpu_load_f32, but with fewer types: the 8-bit floats can be read and not
// written, so they end in the abort along with the quantised types.
extern "C" void ggml_cpu_store_f32(enum ggml_type type, void * p, float v) {
    switch (type) {
        case GGML_TYPE_F32: memcpy(p, &v, 4); return;
        case GGML_TYPE_F16: { ggml_fp16_t h = ggml_fp32_to_fp16(v); memcpy(p, &h, 2); return; }
        case GGML_TYPE_BF16: { ggml_bf16_t h = ggml_fp32_to_bf16(v); memcpy(p, &h, 2); return; }
        // Integer casts drop the fraction toward zero, so 2.9 becomes 2 and -2.9 becomes -2. The
        // value must fit the integer type, since the conversion is undefined outside its range.
        case GGML_TYPE_I8: *(int8_t *) p = (int8_t) v; return;
        case GGML_TYPE_I16: { int16_t x = (int16_t) v; memcpy(p, &x, 2); return; }
        case GGML_TYPE_I32: { int32_t x = (int32_t) v; memcpy(p, &x, 4); return; }
        case GGML_TYPE_I64: { int64_t x = (int64_t) v; memcpy(p, &x, 8); return; }
        case GGML_TYPE_F64: { double x = v; memcpy(p, &x, 8); return; }
        default: GGML_ABORT("cannot write element of type %s", ggml_type_name(type));
    }
}

// Runs this task's share of the node. Each of the nth tasks has to make this call: the row-split
// kernels leave gaps otherwise, and the barrier in forward_acc_set would wait for a missing task.
// Kernels abort on unsupported types instead of returning false.
extern "C" bool ggml_compute_forward_light(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    switch (dst->op) {
        case GGML_OP_DUP:
        case GGML_OP_CONT:
        case GGML_OP_CPY: forward_dup(params, dst); return true;
        case GGML_OP_GET_ROWS: forward_get_rows(params, dst); return true;
        case GGML_OP_SET_ROWS: forward_set_rows(params, dst); return true;
        case GGML_OP_REPEAT: forward_repeat(params, dst); return true;
        case GGML_OP_REPEAT_BACK: forward_repeat_back(params, dst); return true;
        case GGML_OP_CONCAT: forward_concat(params, dst); return true;
        case GGML_OP_PAD: forward_pad(params, dst); return true;
        case GGML_OP_PAD_REFLECT_1D: forward_pad_reflect_1d(params, dst); return true;
        case GGML_OP_ROLL: forward_roll(params, dst); return true;
        case GGML_OP_ADD: binary_op(params, dst, [](float x, float y) { return x + y; }); return true;
        case GGML_OP_SUB: binary_op(params, dst, [](float x, float y) { return x - y; }); return true;
        case GGML_OP_MUL: binary_op(params, dst, [](float x, float y) { return x * y; }); return true;
        case GGML_OP_DIV: binary_op(params, dst, [](float x, float y) { return x / y; }); return true;
        case GGML_OP_ADD1: forward_add1(params, dst); return true;
        case GGML_OP_ACC: forward_acc_set(params, dst, true); return true;
        case GGML_OP_SET: forward_acc_set(params, dst, false); return true;
        case GGML_OP_SQR: unary_map(params, dst, [](float x) { return x * x; }); return true;
        case GGML_OP_SQRT: unary_map(params, dst, [](float x) { return sqrtf(x); }); return true;
        case GGML_OP_LOG: unary_map(params, dst, [](float x) { return logf(x); }); return true;
        case GGML_OP_SIN: unary_map(params, dst, [](float x) { return sinf(x); }); return true;
        case GGML_OP_COS: unary_map(params, dst, [](float x) { return cosf(x); }); return true;
        case GGML_OP_SUM: forward_sum(params, dst); return true;
        case GGML_OP_SUM_ROWS: forward_sum_rows(params, dst, false); return true;
        case GGML_OP_MEAN: forward_sum_rows(params, dst, true); return true;
        case GGML_OP_CUMSUM: forward_cumsum(params, dst); return true;
        case GGML_OP_ARGMAX: forward_argmax(params, dst); return true;
        case GGML_OP_COUNT_EQUAL: forward_count_equal(params, dst); return true;
        case GGML_OP_ARGSORT: forward_argsort(params, dst); return true;
        case GGML_OP_TOP_K: forward_top_k(params, dst); return true;
        case GGML_OP_SCALE: forward_scale(params, dst); return true;
        case GGML_OP_CLAMP: forward_clamp(params, dst); return true;
        case GGML_OP_LEAKY_RELU: forward_leaky_relu(params, dst); return true;
        case GGML_OP_FILL: forward_fill(params, dst); return true;
        case GGML_OP_UNARY: forward_unary(params, dst); return true;
        case GGML_OP_GLU: forward_glu(params, dst); return true;
        case GGML_OP_TIMESTEP_EMBEDDING: forward_timestep_embedding(params, dst); return true;
        case GGML_OP_ARANGE: forward_arange(params, dst); return true;
        case GGML_OP_TRI: forward_tri(params, dst); return true;
        case GGML_OP_DIAG: forward_diag(params, dst); return true;
        case GGML_OP_DIAG_MASK_INF: forward_diag_mask(params, dst, -INFINITY); return true;
        case GGML_OP_DIAG_MASK_ZERO: forward_diag_mask(params, dst, 0.0f); return true;
        case GGML_OP_MAP_CUSTOM1:
        case GGML_OP_MAP_CUSTOM2:
        case GGML_OP_MAP_CUSTOM3:
        case GGML_OP_CUSTOM: forward_custom(params, dst); return true;
        // No kernel matched and dst was left untouched, so the caller must handle the node in
        // another way.
        default: return false;
    }
}

// Answers from types, shapes and parameters alone, without touching tensor data, so it can be
// asked before buffers are filled. The sources an op needs must already be set, since they are
// dereferenced without a null check.
extern "C" bool ggml_cpu_light_supports_op(const struct ggml_tensor * op) {
    const struct ggml_tensor * s0 = op->src[0];
    const struct ggml_tensor * s1 = op->src[1];
    switch (op->op) {
        // These nodes merely describe data that exists elsewhere, so there is nothing to compute.
        // The dispatcher above has no case for them and returns false.
        case GGML_OP_NONE:
        case GGML_OP_RESHAPE:
        case GGML_OP_VIEW:
        case GGML_OP_PERMUTE:
        case GGML_OP_TRANSPOSE:
            return true;
        case GGML_OP_DUP:
        case GGML_OP_CONT:
        case GGML_OP_CPY: {
            // Has to come before the same-type test below, which would otherwise accept a copy
            // from one 8-bit float tensor to another that forward_dup aborts on.
            if (s0->type == GGML_TYPE_F8_E4M3 || s0->type == GGML_TYPE_F8_E5M2) return float_type(op->type);
            if (s0->type == op->type) return true;
            // Beyond this point the types differ, so values travel through float and the source
            // must be decodable.
            if (!has_to_float(s0->type)) return false;
            // Matches the asserts in the last part of forward_dup: a quantiser, contiguous
            // destination rows, and either equal row lengths or a source whose elements can be
            // read singly.
            if (ggml_is_quantized(op->type)) {
                // rows are quantised whole into the destination
                return ggml_get_type_traits(op->type)->from_float_ref != nullptr && ggml_is_contiguous_rows(op) &&
                       (s0->ne[0] == op->ne[0] || plain_type(s0->type));
            }
            // Plain destinations are written with ggml_cpu_store_f32, which has no case for the
            // 8-bit floats.
            return plain_type(op->type) && op->type != GGML_TYPE_F8_E4M3 && op->type != GGML_TYPE_F8_E5M2;
        }
        case GGML_OP_GET_ROWS:
            // Indices are read as 32-bit integers. I32 rows are copied directly, and other types
            // have to be decodable to float.
            return s1->type == GGML_TYPE_I32 && (s0->type == GGML_TYPE_I32 || has_to_float(s0->type));
        case GGML_OP_SET_ROWS:
            // Follows the two ways forward_set_rows writes a row: value by value for plain types,
            // or through the quantiser.
            return plain_type(op->type) ? op->type != GGML_TYPE_F8_E4M3 && op->type != GGML_TYPE_F8_E5M2
                                        : ggml_get_type_traits(op->type)->from_float_ref != nullptr;
        case GGML_OP_REPEAT:
        case GGML_OP_PAD:
        case GGML_OP_ROLL:
            // These kernels move raw elements, so the value type does not matter as long as
            // elements can be addressed one at a time.
            return plain_type(op->type);
        case GGML_OP_CONCAT:
            // Quantised tensors can be joined along dims 1 to 3, where whole rows are copied;
            // forward_concat asserts this for dim 0.
            return plain_type(op->type) || op->op_params[0] != 0;
        case GGML_OP_ADD:
        case GGML_OP_SUB:
        case GGML_OP_MUL:
        case GGML_OP_DIV: {
            // The float combination is open to all four operations and to a repeated b. The
            // quantised case after it is limited to ADD.
            const bool fl = float_type(s0->type) && float_type(s1->type) && float_type(op->type);
            if (fl) return true;
            // quantised a (or result) with an F32 b of the same shape
            return op->op == GGML_OP_ADD && s1->type == GGML_TYPE_F32 && ggml_are_same_shape(s0, s1) &&
                   has_to_float(s0->type) &&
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
            // Values are loaded and stored one by one as float, and integer types are turned down
            // on both sides.
            return float_type(s0->type) && float_type(op->type);
        // Rows are decoded whole by read_row_f32, so quantised inputs are accepted too. The two
        // sums have an extra condition on the type they store into.
        case GGML_OP_SUM:
        case GGML_OP_SUM_ROWS:
        case GGML_OP_MEAN:
        case GGML_OP_ARGMAX:
        case GGML_OP_ARGSORT:
        case GGML_OP_TOP_K:
            // the sums are stored in a's type
            return has_to_float(s0->type) && (op->op != GGML_OP_SUM && op->op != GGML_OP_SUM_ROWS ? true : storable_type(op->type));
        case GGML_OP_CUMSUM:
        case GGML_OP_TRI:
        case GGML_OP_DIAG_MASK_INF:
        case GGML_OP_DIAG_MASK_ZERO:
        case GGML_OP_PAD_REFLECT_1D:
        case GGML_OP_REPEAT_BACK:
            // These kernels access the data through float pointers without a conversion step, so
            // any other type would be misread.
            return s0->type == GGML_TYPE_F32 && op->type == GGML_TYPE_F32;
        case GGML_OP_COUNT_EQUAL: // compared element by element
            return plain_type(s0->type) && plain_type(s1->type);
        case GGML_OP_DIAG:
            // Elements are copied as raw bytes, hence any plain type will do.
            return plain_type(s0->type);
        case GGML_OP_TIMESTEP_EMBEDDING:
            return plain_type(s0->type);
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

// The kernels allocate their row buffers themselves, so no shared scratch memory has to be
// reserved, whatever the op or the number of tasks.
extern "C" size_t ggml_cpu_light_work_size(const struct ggml_tensor * op, int n_tasks) {
    (void) op;
    (void) n_tasks;
    return 0;
}
