// Element-wise arithmetic and broadcasting of sd::Tensor.
#include "core/tensor/tensor_ops.h"

#include <cmath>

namespace sd {

// Each stride is the product of the extents before it, counted in elements and not bytes: {4, 3,
// 2} gives {1, 4, 12}.
std::vector<int64_t> contiguous_strides(const std::vector<int64_t>& shape) {
    std::vector<int64_t> strides(shape.size());
    int64_t stride = 1;
    for (size_t i = 0; i < shape.size(); ++i) {
        strides[i] = stride;
        stride *= shape[i];
    }
    return strides;
}

// Shapes are aligned at dimension 0 and the shorter one is padded with 1 at its end, the reverse
// of NumPy's rule. So {4, 3} goes with {4}, {4, 1} with {1, 3} gives {4, 3}, but {4, 3} with {3}
// is an error.
std::vector<int64_t> broadcast_shape(const std::vector<int64_t>& lhs, const std::vector<int64_t>& rhs) {
    const size_t n = std::max(lhs.size(), rhs.size());
    std::vector<int64_t> out(n);
    for (size_t i = 0; i < n; ++i) {
        const int64_t x = i < lhs.size() ? lhs[i] : 1;
        const int64_t y = i < rhs.size() ? rhs[i] : 1;
        if (x != 1 && y != 1 && x != y) {
            tensor_error("Tensor shapes are not broadcastable: lhs_shape=" + shape_to_string(lhs) +
                         ", rhs_shape=" + shape_to_string(rhs));
        }
        // Only an extent of 1 gives way, so 1 against 0 yields 0 and the result has no elements.
        out[i] = x == 1 ? y : x;
    }
    return out;
}

// Strides for walking an input along the output's coordinates. A repeated dimension gets stride 0,
// so moving along it stays on the same element: shape {1, 3} with strides {1, 1} in output {4, 3}
// gives {0, 1}, and coordinate (2, 1) reads element 1.
std::vector<int64_t> broadcast_strides(const std::vector<int64_t>& output_shape, int64_t output_numel,
                                       const std::vector<int64_t>& shape, const std::vector<int64_t>& strides) {
    // When the output has no elements nothing will be read, so empty inputs are accepted; the
    // ranks must still agree because strides is indexed by dimension below.
    if (output_numel > 0) {
        const int64_t count = numel(shape);
        if (shape.empty() || count == 0 || strides.size() != shape.size()) {
            tensor_error("Tensor broadcast requires non-empty inputs and matching strides");
        }
    } else if (strides.size() != shape.size()) {
        tensor_error("Tensor broadcast requires non-empty inputs and matching strides");
    }
    std::vector<int64_t> out(output_shape.size(), 0);
    // Running to the longer rank also tests input dimensions beyond the output, which must be 1:
    // {4, 3, 1} fits output {4, 3}, {4, 3, 2} does not.
    const size_t n = std::max(shape.size(), output_shape.size());
    for (size_t i = 0; i < n; ++i) {
        const int64_t x = i < shape.size() ? shape[i] : 1;
        const int64_t y = i < output_shape.size() ? output_shape[i] : 1;
        if (x != 1 && x != y) {
            tensor_error("Tensor broadcast cannot expand the destination: input_shape=" + shape_to_string(shape) +
                         ", output_shape=" + shape_to_string(output_shape));
        }
        // An x other than 1 proves that i lies inside shape, and so inside strides.
        if (i < output_shape.size() && x != 1) out[i] = strides[i];
    }
    return out;
}

// Exact equality without broadcasting: {4} and {4, 1} are refused although they hold the same
// number of elements.
void require_same_shape(const std::vector<int64_t>& lhs, const std::vector<int64_t>& rhs) {
    if (lhs != rhs) {
        tensor_error("Tensor shapes must match: lhs_shape=" + shape_to_string(lhs) + ", rhs_shape=" + shape_to_string(rhs));
    }
}

namespace {

// The operations are passed as types, so the loops below are compiled separately for each one and
// the call can be inlined. Both operands and the result have type T.
struct Add {
    template <typename T> T operator()(T a, T b) const { return a + b; }
};
struct Sub {
    template <typename T> T operator()(T a, T b) const { return a - b; }
};
struct Mul {
    template <typename T> T operator()(T a, T b) const { return a * b; }
};
struct Div {
    template <typename T> T operator()(T a, T b) const { return a / b; }
};

// Writes the result into lhs, whose shape stays fixed; rhs may be repeated to fit it. With lhs {4,
// 3} and rhs {1, 3}, rhs[1] is applied to lhs offsets 4 to 7.
template <typename T, typename Op>
Tensor<T>& compound(Tensor<T>& lhs, const Tensor<T>& rhs, Op op) {
    // Equal shapes need no strides. Each step touches only offset i, so x += x works too.
    if (lhs.shape() == rhs.shape()) {
        T* l       = lhs.data();
        const T* r = rhs.data();
        tensor_for_each(lhs.numel(), [=](int64_t i) { l[i] = op(l[i], r[i]); });
        return lhs;
    }
    // Called only for its check: clashing shapes throw before an element has been written.
    broadcast_shape(lhs.shape(), rhs.shape());
    T* l       = lhs.data();
    const T* r = rhs.data();
    tensor_for_each_broadcast_offset(lhs.shape(), lhs.shape(), contiguous_strides(lhs.shape()), rhs.shape(),
                                     contiguous_strides(rhs.shape()),
                                     [=](int64_t, int64_t lo, int64_t ro) { l[lo] = op(l[lo], r[ro]); });
    return lhs;
}

// With equal shapes the by-value lhs serves as the result's storage. Otherwise a new tensor is
// needed, since either side may be repeated: {4, 1} times {1, 3} has 12 elements, and o[6], at
// coordinate (2, 1), is l[2] * r[1].
template <typename T, typename Op>
Tensor<T> binary(Tensor<T> lhs, const Tensor<T>& rhs, Op op) {
    if (lhs.shape() == rhs.shape()) {
        compound(lhs, rhs, op);
        return lhs;
    }
    Tensor<T> out(broadcast_shape(lhs.shape(), rhs.shape()));
    T* o       = out.data();
    const T* l = lhs.data();
    const T* r = rhs.data();
    tensor_for_each_broadcast_offset(out.shape(), lhs.shape(), contiguous_strides(lhs.shape()), rhs.shape(),
                                     contiguous_strides(rhs.shape()),
                                     [=](int64_t i, int64_t lo, int64_t ro) { o[i] = op(l[lo], r[ro]); });
    return out;
}

// The scalar arrives by value, so t += t[0] uses the old first element throughout, even after that
// element has been overwritten.
template <typename T, typename Op>
Tensor<T>& compound_scalar(Tensor<T>& t, T s, Op op) {
    T* p = t.data();
    tensor_for_each(t.numel(), [=](int64_t i) { p[i] = op(p[i], s); });
    return t;
}

}  // namespace

// Taking lhs by value lets a chain such as a + b + c move the temporary along and reuse its
// storage while the shapes are equal.
template <typename T> Tensor<T> operator+(Tensor<T> lhs, const Tensor<T>& rhs) { return binary(std::move(lhs), rhs, Add{}); }
template <typename T> Tensor<T> operator-(Tensor<T> lhs, const Tensor<T>& rhs) { return binary(std::move(lhs), rhs, Sub{}); }
template <typename T> Tensor<T> operator*(Tensor<T> lhs, const Tensor<T>& rhs) { return binary(std::move(lhs), rhs, Mul{}); }
template <typename T> Tensor<T> operator/(Tensor<T> lhs, const Tensor<T>& rhs) { return binary(std::move(lhs), rhs, Div{}); }

template <typename T> Tensor<T>& operator+=(Tensor<T>& lhs, const Tensor<T>& rhs) { return compound(lhs, rhs, Add{}); }
template <typename T> Tensor<T>& operator-=(Tensor<T>& lhs, const Tensor<T>& rhs) { return compound(lhs, rhs, Sub{}); }
template <typename T> Tensor<T>& operator*=(Tensor<T>& lhs, const Tensor<T>& rhs) { return compound(lhs, rhs, Mul{}); }
template <typename T> Tensor<T>& operator/=(Tensor<T>& lhs, const Tensor<T>& rhs) { return compound(lhs, rhs, Div{}); }

// type_identity_t keeps the scalar out of template deduction, so T comes from the tensor alone and
// an int literal converts: t *= 2 compiles for a float tensor.
template <typename T> Tensor<T>& operator+=(Tensor<T>& t, std::type_identity_t<T> s) { return compound_scalar(t, s, Add{}); }
template <typename T> Tensor<T>& operator-=(Tensor<T>& t, std::type_identity_t<T> s) { return compound_scalar(t, s, Sub{}); }
template <typename T> Tensor<T>& operator*=(Tensor<T>& t, std::type_identity_t<T> s) { return compound_scalar(t, s, Mul{}); }
template <typename T> Tensor<T>& operator/=(Tensor<T>& t, std::type_identity_t<T> s) { return compound_scalar(t, s, Div{}); }

// Needs its own loop because compound_scalar puts the element on the left: with Sub it would
// compute p - s. Here 1 - t turns 0.25 into 0.75.
template <typename T> Tensor<T> operator-(std::type_identity_t<T> s, Tensor<T> t) {
    T* p = t.data();
    tensor_for_each(t.numel(), [=](int64_t i) { p[i] = s - p[i]; });
    return t;
}

// Gives a mask of 1 and 0 in the form masked_fill_ takes. A NaN element compares false and gives
// 0.
template <typename T> Tensor<unsigned char> operator<(const Tensor<T>& t, std::type_identity_t<T> s) {
    Tensor<unsigned char> out(t.shape());
    unsigned char* o = out.data();
    const T* p       = t.data();
    tensor_for_each(t.numel(), [=](int64_t i) { o[i] = p[i] < s ? 1 : 0; });
    return out;
}

template <typename T> Tensor<T>& Tensor<T>::fill_(T value) {
    T* p = data();
    tensor_for_each(numel(), [=](int64_t i) { p[i] = value; });
    return *this;
}

template <typename T> Tensor<T>& Tensor<T>::masked_fill_(const Tensor<unsigned char>& mask, T value) {
    // This return precedes the shape check, so an empty tensor accepts a mask of any shape.
    if (empty()) return *this;
    broadcast_shape(shape(), mask.shape());
    T* p                   = data();
    const unsigned char* m = mask.data();
    // The tensor's own shape is the output, so a mask can only be repeated over it. On {4, 3, 2} a
    // mask of shape {1, 1, 2} with m[1] set fills offsets 12 to 23.
    tensor_for_each_broadcast_offset(shape(), shape(), contiguous_strides(shape()), mask.shape(),
                                     contiguous_strides(mask.shape()), [=](int64_t, int64_t lo, int64_t ro) {
                                         if (m[ro] != 0) p[lo] = value;
                                     });
    return *this;
}

namespace ops {

template <typename T> Tensor<T> clamp(const Tensor<T>& t, std::type_identity_t<T> min_value, std::type_identity_t<T> max_value) {
    // Equal bounds are allowed and set every ordinary number to that value.
    if (min_value > max_value) tensor_error("Tensor clamp requires min_value <= max_value");
    Tensor<T> out(t.shape());
    T* o       = out.data();
    const T* p = t.data();
    tensor_for_each(t.numel(), [=](int64_t i) {
        const T v = p[i];
        // Both comparisons are false for NaN, which therefore passes through unchanged. With
        // bounds 0 and 1, -0.2 becomes 0 and 1.7 becomes 1.
        o[i]      = v < min_value ? min_value : (max_value < v ? max_value : v);
    });
    return out;
}

// Halves go away from zero, as std::round defines it: 2.5 gives 3 and -2.5 gives -3. Integer
// elements are copied without a detour through floating point.
template <typename T> Tensor<T> round(const Tensor<T>& t) {
    Tensor<T> out(t.shape());
    T* o       = out.data();
    const T* p = t.data();
    if constexpr (std::is_floating_point_v<T>) {
        tensor_for_each(t.numel(), [=](int64_t i) { o[i] = std::round(p[i]); });
    } else {
        tensor_for_each(t.numel(), [=](int64_t i) { o[i] = p[i]; });
    }
    return out;
}

// Computed in double and then converted to T. For int that conversion cuts the fraction: the
// exponential of 1 is 2.718 and is stored as 2.
template <typename T> Tensor<T> exp(const Tensor<T>& t) {
    Tensor<T> out(t.shape());
    T* o       = out.data();
    const T* p = t.data();
    tensor_for_each(
        t.numel(), [=](int64_t i) { o[i] = static_cast<T>(std::exp(static_cast<double>(p[i]))); }, kExpGrain);
    return out;
}

}  // namespace ops

// The template bodies are in this source file, so other sources can link only to the
// instantiations listed here. A new operator or element type needs its own entry, placed after the
// definitions.
#define SD_TENSOR_ARITHMETIC(T)                                                                          \
    template Tensor<T> operator+ <T>(Tensor<T>, const Tensor<T>&);                                       \
    template Tensor<T> operator- <T>(Tensor<T>, const Tensor<T>&);                                       \
    template Tensor<T> operator* <T>(Tensor<T>, const Tensor<T>&);                                       \
    template Tensor<T>& operator+= <T>(Tensor<T>&, const Tensor<T>&);                                    \
    template Tensor<T>& operator-= <T>(Tensor<T>&, const Tensor<T>&);                                    \
    template Tensor<T>& operator*= <T>(Tensor<T>&, const Tensor<T>&);                                    \
    template Tensor<T>& operator+= <T>(Tensor<T>&, T);                                                   \
    template Tensor<T>& operator-= <T>(Tensor<T>&, T);                                                   \
    template Tensor<T>& operator*= <T>(Tensor<T>&, T);                                                   \
    template Tensor<T> operator- <T>(T, Tensor<T>);                                                      \
    template Tensor<unsigned char> operator< <T>(const Tensor<T>&, T);                                   \
    template Tensor<T> ops::clamp<T>(const Tensor<T>&, T, T);                                            \
    template Tensor<T> ops::round<T>(const Tensor<T>&);                                                  \
    template Tensor<T> ops::exp<T>(const Tensor<T>&);

// Division is offered for float only: an integer division by zero has no defined result.
#define SD_TENSOR_DIVISION(T)                                                                            \
    template Tensor<T> operator/ <T>(Tensor<T>, const Tensor<T>&);                                       \
    template Tensor<T>& operator/= <T>(Tensor<T>&, const Tensor<T>&);                                    \
    template Tensor<T>& operator/= <T>(Tensor<T>&, T);

// Float gets both sets and int all but division; unsigned char is absent, so masks have no
// arithmetic, comparison or ops functions.
SD_TENSOR_ARITHMETIC(float)
SD_TENSOR_ARITHMETIC(int)
SD_TENSOR_DIVISION(float)
#undef SD_TENSOR_DIVISION
#undef SD_TENSOR_ARITHMETIC

template class Tensor<float>;
template class Tensor<int>;
// Instantiating the class supplies fill_ and masked_fill_, whose bodies are defined above;
// Tensor::full in the header relies on fill_ for masks too.
template class Tensor<unsigned char>;

}  // namespace sd
