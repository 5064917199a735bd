// Operations on sd::Tensor: element-wise arithmetic with broadcasting and the loops that run it on
// the worker pool, shape operations (slices, concatenation, chunks, permutation), and resampling
// (sd::ops::interpolate, sd::ops::max_pool_2d).
//
// Broadcasting aligns shapes at dimension 0; a missing or size-1 dimension stretches. Element loops
// use the pool installed in sd::parallel_detail::executor (grain 65536 elements, 4096 for exp,
// 16384 for broadcast loops); small ranges, nested loops and threads without a pool run inline.
// Every check reports through sd::tensor_error. Implemented for float (everything), int (arithmetic
// except division, comparison, clamp/round/exp, shape operations) and unsigned char (shape
// operations, fill_, masked_fill_).
#pragma once

#include <algorithm>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/base/parallel_executor.h"
#include "core/tensor/tensor.h"

namespace sd {

inline constexpr int64_t kElementGrain   = 65536;
inline constexpr int64_t kExpGrain       = 4096;
inline constexpr int64_t kBroadcastGrain = 16384;

// ---- Shapes and broadcasting ------------------------------------------------------------------

// 1 for dimension 0, the product of all lower extents for each higher one.
std::vector<int64_t> contiguous_strides(const std::vector<int64_t>& shape);
// Output shape of two operands, ranks aligned at dimension 0.
std::vector<int64_t> broadcast_shape(const std::vector<int64_t>& lhs, const std::vector<int64_t>& rhs);
// One stride per output dimension: the operand's own stride, or 0 where it is broadcast.
std::vector<int64_t> broadcast_strides(const std::vector<int64_t>& output_shape, int64_t output_numel,
                                       const std::vector<int64_t>& shape, const std::vector<int64_t>& strides);
void require_same_shape(const std::vector<int64_t>& lhs, const std::vector<int64_t>& rhs);
template <typename T, typename U>
void require_same_shape(const Tensor<T>& lhs, const Tensor<U>& rhs) {
    require_same_shape(lhs.shape(), rhs.shape());
}

// ---- Loops ------------------------------------------------------------------------------------

// f(i) for every i in [0, n), ascending within each chunk.
template <typename F>
void tensor_for_each(int64_t n, F&& f, int64_t grain = kElementGrain) {
    parallel_for(0, n, grain, [&f](int64_t b, int64_t e) {
        for (int64_t i = b; i < e; ++i) f(i);
    });
}

// f(output index, lhs offset, rhs offset) for every element of the output shape.
template <typename F>
void tensor_for_each_broadcast_offset(const std::vector<int64_t>& output_shape, const std::vector<int64_t>& lhs_shape,
                                      const std::vector<int64_t>& lhs_strides, const std::vector<int64_t>& rhs_shape,
                                      const std::vector<int64_t>& rhs_strides, F&& f) {
    const int64_t count            = numel(output_shape);
    const std::vector<int64_t> ls  = broadcast_strides(output_shape, count, lhs_shape, lhs_strides);
    const std::vector<int64_t> rs  = broadcast_strides(output_shape, count, rhs_shape, rhs_strides);
    if (count == 0) return;
    const size_t rank = output_shape.size();
    parallel_for(0, count, kBroadcastGrain, [&](int64_t b, int64_t e) {
        std::vector<int64_t> coord = unravel_index(b, output_shape);
        int64_t lo = 0, ro = 0;
        for (size_t d = 0; d < rank; ++d) {
            lo += coord[d] * ls[d];
            ro += coord[d] * rs[d];
        }
        // Runs along dimension 0 call f with plain additions; the odometer carries between runs.
        const int64_t extent0 = output_shape[0], l0 = ls[0], r0 = rs[0];
        for (int64_t i = b; i < e;) {
            const int64_t n = std::min(extent0 - coord[0], e - i);
            for (int64_t k = 0; k < n; ++k) f(i + k, lo + k * l0, ro + k * r0);
            i += n;
            lo += n * l0;
            ro += n * r0;
            coord[0] += n;
            for (size_t d = 0; d < rank && coord[d] == output_shape[d]; ++d) {
                coord[d] = 0;
                lo -= output_shape[d] * ls[d];
                ro -= output_shape[d] * rs[d];
                if (d + 1 == rank) break;
                ++coord[d + 1];
                lo += ls[d + 1];
                ro += rs[d + 1];
            }
        }
    });
}

// ---- Arithmetic -------------------------------------------------------------------------------

// Between tensors, with broadcasting. With identical shapes the result reuses lhs's storage.
template <typename T> Tensor<T> operator+(Tensor<T> lhs, const Tensor<T>& rhs);
template <typename T> Tensor<T> operator-(Tensor<T> lhs, const Tensor<T>& rhs);
template <typename T> Tensor<T> operator*(Tensor<T> lhs, const Tensor<T>& rhs);
template <typename T> Tensor<T> operator/(Tensor<T> lhs, const Tensor<T>& rhs);

// In place; rhs must broadcast onto lhs's shape.
template <typename T> Tensor<T>& operator+=(Tensor<T>& lhs, const Tensor<T>& rhs);
template <typename T> Tensor<T>& operator-=(Tensor<T>& lhs, const Tensor<T>& rhs);
template <typename T> Tensor<T>& operator*=(Tensor<T>& lhs, const Tensor<T>& rhs);
template <typename T> Tensor<T>& operator/=(Tensor<T>& lhs, const Tensor<T>& rhs);

// With a scalar, in place.
template <typename T> Tensor<T>& operator+=(Tensor<T>& t, std::type_identity_t<T> s);
template <typename T> Tensor<T>& operator-=(Tensor<T>& t, std::type_identity_t<T> s);
template <typename T> Tensor<T>& operator*=(Tensor<T>& t, std::type_identity_t<T> s);
template <typename T> Tensor<T>& operator/=(Tensor<T>& t, std::type_identity_t<T> s);
// The double is converted to the element type once.
template <typename T, typename D>
    requires std::is_same_v<D, double>
Tensor<T>& operator*=(Tensor<T>& t, D s) {
    return t *= static_cast<T>(s);
}

// With a scalar, on a copy.
template <typename T> Tensor<T> operator+(Tensor<T> t, std::type_identity_t<T> s) { t += s; return t; }
template <typename T> Tensor<T> operator-(Tensor<T> t, std::type_identity_t<T> s) { t -= s; return t; }
template <typename T> Tensor<T> operator*(Tensor<T> t, std::type_identity_t<T> s) { t *= s; return t; }
template <typename T> Tensor<T> operator/(Tensor<T> t, std::type_identity_t<T> s) { t /= s; return t; }
template <typename T> Tensor<T> operator+(std::type_identity_t<T> s, Tensor<T> t) { t += s; return t; }
template <typename T> Tensor<T> operator*(std::type_identity_t<T> s, Tensor<T> t) { t *= s; return t; }
// s - element, on a copy.
template <typename T> Tensor<T> operator-(std::type_identity_t<T> s, Tensor<T> t);

// 1 where element < s, else 0 (NaN gives 0).
template <typename T> Tensor<unsigned char> operator<(const Tensor<T>& t, std::type_identity_t<T> s);

namespace ops {

// min where element < min, max where max < element, else the element (NaN stays NaN).
template <typename T> Tensor<T> clamp(const Tensor<T>& t, std::type_identity_t<T> min_value, std::type_identity_t<T> max_value);
// Nearest integer, halves away from zero.
template <typename T> Tensor<T> round(const Tensor<T>& t);
// Exponential computed in double precision.
template <typename T> Tensor<T> exp(const Tensor<T>& t);

// ---- Shape operations -------------------------------------------------------------------------
// Dimension indices are unsigned (no counting from the end); slice bounds may be negative and then
// count from the end once.

// Resolved [start, end) of dimension dim; an error unless 0 <= start <= end <= extent.
std::pair<int64_t, int64_t> normalize_slice_range(const std::vector<int64_t>& shape, size_t dim, int64_t start, int64_t end);
template <typename T>
std::pair<int64_t, int64_t> normalize_slice_range(const Tensor<T>& t, size_t dim, int64_t start, int64_t end) {
    return normalize_slice_range(t.shape(), dim, start, end);
}

// [start, end) of dimension dim, the other dimensions whole.
template <typename T> Tensor<T> slice(const Tensor<T>& t, size_t dim, int64_t start, int64_t end);
// Writes src into [start, end) of dimension dim of *dst; dst is untouched on error.
template <typename T> void slice_assign(Tensor<T>* dst, size_t dim, int64_t start, int64_t end, const Tensor<T>& src);
// Sets every element of [start, end) of dimension dim of *dst to value (bounds as for slice).
template <typename T> void fill_slice(Tensor<T>* dst, size_t dim, int64_t start, int64_t end, T value);
// lhs then rhs along dim. A default-constructed (rank-0) lhs yields a copy of rhs.
template <typename T> Tensor<T> concat(const Tensor<T>& lhs, const Tensor<T>& rhs, size_t dim);
// `chunks` equal parts along dim, in order; no part at all when the extent is 0.
template <typename T> std::vector<Tensor<T>> chunk(const Tensor<T>& t, int64_t chunks, size_t dim);
// Output dimension i is input dimension dims[i].
template <typename T> Tensor<T> permute(const Tensor<T>& t, const std::vector<int64_t>& dims);

// ---- Resampling and pooling -------------------------------------------------------------------

enum class InterpolateMode : int32_t {
    Nearest      = 0,  // source floor(o * in / out)
    NearestExact = 1,  // source floor((o + 0.5) * in / out)
    Max          = 2,  // window maximum when some dimension shrinks, else Nearest
    Min          = 3,  // window minimum when some dimension shrinks, else Nearest
    Mean         = 4,  // window mean when some dimension shrinks, else Nearest
    Bilinear     = 5,  // separable filters on dimensions 0 and 1 only
    Bicubic      = 6,
    Lanczos      = 7,
};

// Resizes to output_shape (same rank). Corner alignment is never supported; antialias only with the
// filter modes. An identical shape gives a copy. Runs on the calling thread.
Tensor<float> interpolate(const Tensor<float>& input, std::vector<int64_t> output_shape, InterpolateMode mode,
                          bool align_corners = false, bool antialias = false);

// Two-dimensional maximum filter over dimensions 0 and 1; each list holds {dim 0, dim 1}.
Tensor<float> max_pool_2d(const Tensor<float>& input, const std::vector<int64_t>& kernel_size,
                          const std::vector<int64_t>& stride, const std::vector<int64_t>& padding);

// One list of (source index, weight) taps per output index of one axis, ascending source order.
using FilterTaps = std::vector<std::vector<std::pair<int64_t, double>>>;
FilterTaps filter_taps(int64_t in, int64_t out, InterpolateMode mode, bool antialias);
// The filter modes (Bilinear, Bicubic, Lanczos) of interpolate.
Tensor<float> resample_2d_filter(const Tensor<float>& input, const std::vector<int64_t>& output_shape,
                                 InterpolateMode mode, bool antialias);

}  // namespace ops
}  // namespace sd
