// Shape operations of sd::Tensor: slices, slice assignment, concatenation, chunks, permutation.
// Every copy moves whole contiguous runs; only permute walks element by element.
#include <algorithm>
#include <cstring>

#include "core/tensor/tensor_ops.h"

namespace sd::ops {

namespace {

// The tensor seen as outer x extent(dim) x inner elements.
struct Split {
    // Product of the extents below dim. Axis 0 varies fastest in memory, so this many elements lie
    // side by side for one index of dim.
    int64_t inner = 1;
    int64_t outer = 1;
};

// For shape {4, 3, 2} and dim 1 this gives inner 4 and outer 2: one step along dim moves 4
// elements and one block spans 3 * 4 = 12. It does not check dim, so callers validate it first.
Split split_at(const std::vector<int64_t>& shape, size_t dim) {
    Split s;
    for (size_t i = 0; i < dim; ++i) s.inner *= shape[i];
    for (size_t i = dim + 1; i < shape.size(); ++i) s.outer *= shape[i];
    return s;
}

template <typename T>
void copy_run(T* dst, const T* src, int64_t count) {
    // A byte copy suits the trivially copyable element types instantiated at the end. A zero count
    // returns early, so memmove never sees the data pointer of an empty side.
    if (count > 0) std::memmove(dst, src, static_cast<size_t>(count) * sizeof(T));
}

}  // namespace

// Negative bounds count back from the end of the axis: with extent 10, -3 and 10 become 7 and 10.
// An end of 0 stays 0, so it cannot mean the far end. Equal bounds give a valid empty range. The
// code after each check relies on tensor_error not returning.
std::pair<int64_t, int64_t> normalize_slice_range(const std::vector<int64_t>& shape, size_t dim, int64_t start, int64_t end) {
    if (dim >= shape.size()) {
        tensor_error("Tensor slice dimension out of range: dim=" + std::to_string(dim) + ", rank=" +
                     std::to_string(shape.size()) + ", input_shape=" + shape_to_string(shape));
    }
    const int64_t d = shape[dim];
    // The extent is added only once, so -11 on an extent of 10 becomes -1 and is rejected below
    // instead of wrapping or being clamped.
    if (start < 0) start += d;
    if (end < 0) end += d;
    if (!(0 <= start && start <= end && end <= d)) {
        tensor_error("Tensor slice bounds out of range: dim=" + std::to_string(dim) + ", start=" + std::to_string(start) +
                     ", end=" + std::to_string(end) + ", input_shape=" + shape_to_string(shape));
    }
    return {start, end};
}

template <typename T>
Tensor<T> slice(const Tensor<T>& t, size_t dim, int64_t start, int64_t end) {
    std::tie(start, end) = normalize_slice_range(t.shape(), dim, start, end);
    std::vector<int64_t> shape = t.shape();
    const int64_t d            = shape[dim];
    shape[dim]                 = end - start;
    Tensor<T> out(std::move(shape));
    if (out.empty()) return out;
    const Split s     = split_at(t.shape(), dim);
    // Each block contributes one run. Slicing {4, 3, 2} along dim 1 from 1 to 3 has run 8 and
    // copies from source offsets 4 and 16 to output offsets 0 and 8.
    const int64_t run = (end - start) * s.inner;
    for (int64_t o = 0; o < s.outer; ++o) copy_run(out.data() + o * run, t.data() + start * s.inner + o * d * s.inner, run);
    return out;
}

template <typename T>
void slice_assign(Tensor<T>* dst, size_t dim, int64_t start, int64_t end, const Tensor<T>& src) {
    if (dst == nullptr) tensor_error("Tensor slice_assign requires non-null dst");
    std::tie(start, end) = normalize_slice_range(dst->shape(), dim, start, end);
    if (dst->dim() != src.dim()) {
        tensor_error("Tensor slice_assign requires matching rank: dst_shape=" + shape_to_string(dst->shape()) +
                     ", src_shape=" + shape_to_string(src.shape()));
    }
    std::vector<int64_t> expected = dst->shape();
    expected[dim]                 = end - start;
    if (src.shape() != expected) {
        tensor_error("Tensor slice_assign requires matching source shape: dst_shape=" + shape_to_string(dst->shape()) +
                     ", src_shape=" + shape_to_string(src.shape()) + ", expected_src_shape=" + shape_to_string(expected));
    }
    // Placed after the shape checks, so a mismatched source is reported even when there would be
    // nothing to copy.
    if (src.empty()) return;
    const int64_t d   = dst->shape()[dim];
    const Split s     = split_at(dst->shape(), dim);
    const int64_t run = (end - start) * s.inner;
    // Inverse of the copy in slice: the offset within a block now applies to the destination, and
    // src is read as packed runs.
    for (int64_t o = 0; o < s.outer; ++o) copy_run(dst->data() + start * s.inner + o * d * s.inner, src.data() + o * run, run);
}

template <typename T>
void fill_slice(Tensor<T>* dst, size_t dim, int64_t start, int64_t end, T value) {
    if (dst == nullptr) tensor_error("Tensor fill_slice requires non-null dst");
    std::tie(start, end) = normalize_slice_range(dst->shape(), dim, start, end);
    if (dst->empty() || end == start) return;
    const int64_t d   = dst->shape()[dim];
    const Split s     = split_at(dst->shape(), dim);
    const int64_t run = (end - start) * s.inner;
    for (int64_t o = 0; o < s.outer; ++o) std::fill_n(dst->data() + start * s.inner + o * d * s.inner, run, value);
}

template <typename T>
Tensor<T> concat(const Tensor<T>& lhs, const Tensor<T>& rhs, size_t dim) {
    // Accumulating loops start from a default-constructed tensor.
    if (lhs.dim() == 0 && lhs.empty()) return rhs;
    // The shortcut above bypasses every check, dim included, and hands back rhs unchanged. From
    // here on both ranks must agree, or the comparison of extents could read past the shorter
    // shape.
    if (lhs.dim() != rhs.dim()) {
        tensor_error("Tensor concat requires same rank: lhs_dim=" + std::to_string(lhs.dim()) +
                     ", rhs_dim=" + std::to_string(rhs.dim()) + ", lhs_shape=" + shape_to_string(lhs.shape()) +
                     ", rhs_shape=" + shape_to_string(rhs.shape()));
    }
    if (dim >= lhs.shape().size()) {
        tensor_error("Tensor concat dimension out of range: dim=" + std::to_string(dim) + ", rank=" +
                     std::to_string(lhs.dim()) + ", lhs_shape=" + shape_to_string(lhs.shape()));
    }
    for (size_t i = 0; i < lhs.shape().size(); ++i) {
        if (i != dim && lhs.shape()[i] != rhs.shape()[i]) {
            tensor_error("Tensor concat requires matching non-concat dimensions: dim=" + std::to_string(dim) +
                         ", lhs_shape=" + shape_to_string(lhs.shape()) + ", rhs_shape=" + shape_to_string(rhs.shape()));
        }
    }
    std::vector<int64_t> shape = lhs.shape();
    shape[dim] += rhs.shape()[dim];
    Tensor<T> out(std::move(shape));
    // Inner and outer leave out the extent of dim, and all other extents match, so the split of
    // lhs serves rhs too.
    const Split s      = split_at(lhs.shape(), dim);
    const int64_t lrun = lhs.shape()[dim] * s.inner;
    const int64_t rrun = rhs.shape()[dim] * s.inner;
    if (out.empty()) return out;
    for (int64_t o = 0; o < s.outer; ++o) {
        // Joining {2, 3} and {1, 3} along dim 0 gives lrun 2, rrun 1 and three blocks starting at
        // 0, 3 and 6. A side with extent 0 along dim has a zero run, which copy_run skips.
        T* block = out.data() + o * (lrun + rrun);
        copy_run(block, lhs.data() + o * lrun, lrun);
        copy_run(block + lrun, rhs.data() + o * rrun, rrun);
    }
    return out;
}

template <typename T>
std::vector<Tensor<T>> chunk(const Tensor<T>& t, int64_t chunks, size_t dim) {
    if (chunks <= 0) {
        tensor_error("Tensor chunk requires chunks > 0: chunks=" + std::to_string(chunks) +
                     ", tensor_shape=" + shape_to_string(t.shape()));
    }
    if (dim >= t.shape().size()) {
        tensor_error("Tensor chunk dimension out of range: dim=" + std::to_string(dim) + ", rank=" +
                     std::to_string(t.dim()) + ", tensor_shape=" + shape_to_string(t.shape()));
    }
    const int64_t d = t.shape()[dim];
    std::vector<Tensor<T>> parts;
    // A zero extent gives no parts at all, rather than as many empty ones as were asked for.
    if (d == 0) return parts;
    // Multiplying back exposes a remainder: 10 in 4 chunks gives size 2, and 8 is not 10. More
    // chunks than indices give size 0 and fail the same test.
    const int64_t size = d / chunks;
    if (size * chunks != d) {
        tensor_error("Tensor chunk requires the dimension size to be divisible by chunks: dim=" + std::to_string(dim) +
                     ", dim_size=" + std::to_string(d) + ", chunks=" + std::to_string(chunks) +
                     ", tensor_shape=" + shape_to_string(t.shape()));
    }
    const Split s = split_at(t.shape(), dim);
    const int64_t run = size * s.inner;
    parts.reserve(static_cast<size_t>(chunks));
    for (int64_t k = 0; k < chunks; ++k) {
        std::vector<int64_t> shape = t.shape();
        shape[dim]                 = size;
        Tensor<T> part(std::move(shape));
        if (s.outer > 0 && run != 0) {
            for (int64_t o = 0; o < s.outer; ++o) copy_run(part.data() + o * run, t.data() + k * run + o * d * s.inner, run);
        }
        parts.push_back(std::move(part));
    }
    return parts;
}

// Output axis i is input axis dims[i]: {2, 3, 4} with dims {2, 0, 1} becomes {4, 2, 3}.
template <typename T>
Tensor<T> permute(const Tensor<T>& t, const std::vector<int64_t>& dims) {
    const size_t rank = t.shape().size();
    if (dims.size() != rank) {
        tensor_error("Tensor permute requires one dimension index per axis: tensor_shape=" + shape_to_string(t.shape()) +
                     ", dims_size=" + std::to_string(dims.size()));
    }
    if (rank == 0) return Tensor<T>();
    std::vector<bool> seen(rank, false);
    for (int64_t d : dims) {
        // The cast turns a negative index into a huge value, so one comparison rejects both ends,
        // and it runs before seen is indexed.
        const uint64_t u = static_cast<uint64_t>(d);
        if (u >= rank || seen[u]) {
            tensor_error("Tensor permute dimensions must be a valid permutation: tensor_shape=" + shape_to_string(t.shape()));
        }
        seen[u] = true;
    }
    std::vector<int64_t> shape(rank);
    for (size_t i = 0; i < rank; ++i) shape[i] = t.shape()[static_cast<size_t>(dims[i])];
    Tensor<T> out(shape);
    if (out.empty()) return out;
    // Walk the output with an odometer; the input offset advances by the permuted strides.
    const std::vector<int64_t> in_strides = contiguous_strides(t.shape());
    std::vector<int64_t> step(rank);
    for (size_t i = 0; i < rank; ++i) step[i] = in_strides[static_cast<size_t>(dims[i])];
    std::vector<int64_t> coord(rank, 0);
    const std::vector<T>& in = t.values();
    std::vector<T>& dst      = out.values();
    int64_t offset           = 0;
    const int64_t count      = out.numel();
    for (int64_t i = 0; i < count; ++i) {
        dst.at(static_cast<size_t>(i)) = in.at(static_cast<size_t>(offset));
        // Axis 0 turns first; a wheel that wraps takes back its whole travel and carries into the
        // next. Input {2, 3} with dims {1, 0} has steps {2, 1} and reads offsets 0, 2, 4, 1, 3, 5.
        // After the last element every wheel has wrapped and offset is back at 0.
        for (size_t d = 0; d < rank; ++d) {
            offset += step[d];
            if (++coord[d] < shape[d]) break;
            coord[d] = 0;
            offset -= shape[d] * step[d];
        }
    }
    return out;
}

#define SD_TENSOR_SHAPE_OPS(T)                                                                  \
    template Tensor<T> slice<T>(const Tensor<T>&, size_t, int64_t, int64_t);                    \
    template void slice_assign<T>(Tensor<T>*, size_t, int64_t, int64_t, const Tensor<T>&);      \
    template void fill_slice<T>(Tensor<T>*, size_t, int64_t, int64_t, T);                       \
    template Tensor<T> concat<T>(const Tensor<T>&, const Tensor<T>&, size_t);                   \
    template std::vector<Tensor<T>> chunk<T>(const Tensor<T>&, int64_t, size_t);                \
    template Tensor<T> permute<T>(const Tensor<T>&, const std::vector<int64_t>&);

SD_TENSOR_SHAPE_OPS(float)
SD_TENSOR_SHAPE_OPS(int)
SD_TENSOR_SHAPE_OPS(unsigned char)
#undef SD_TENSOR_SHAPE_OPS

}  // namespace sd::ops
