// sd::Tensor: the engine's value tensor on the processor side.
//
// A contiguous element vector and a shape of signed 64-bit extents, dimension 0 varying fastest
// (a picture batch is [width, height, channels, batch]). A tensor owns its elements: no views, no
// shared storage; copies copy, moves leave the source empty. A tensor whose data is empty is
// "empty" (default-constructed, or any shape with a zero extent). Instantiated for float, int and
// unsigned char. Every misuse goes through sd::tensor_error, which writes one
// "sd::Tensor error: <message>" line to standard error and throws std::invalid_argument.
//
// Arithmetic, shape operations and resampling are declared in core/tensor_ops.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/rng.h"

namespace sd {

// Writes "sd::Tensor error: <message>" to standard error, flushes it and throws
// std::invalid_argument carrying the message.
[[noreturn]] void tensor_error(const std::string& message);

// "[d0, d1, ...]"; "[]" for an empty shape.
std::string shape_to_string(const std::vector<int64_t>& shape);

// Product of the extents; 0 for an empty shape. A negative extent is an error.
int64_t numel(const std::vector<int64_t>& shape);

// Coordinate of an offset, dimension 0 fastest; an offset past the end wraps.
std::vector<int64_t> unravel_index(int64_t offset, const std::vector<int64_t>& shape);

// Offset of a coordinate in a shape; wrong rank or an out-of-range coordinate is an error.
uint64_t shape_index(const std::vector<int64_t>& shape, const std::vector<int64_t>& coord);

[[noreturn]] void tensor_data_size_error(size_t data_size, const std::vector<int64_t>& shape, int64_t count);

template <typename T>
class Tensor {
public:
    using value_type = T;

    Tensor() = default;
    // Zero-filled tensor of the shape: Tensor<float>({width, height, 3, 1}).
    explicit Tensor(std::initializer_list<int64_t> shape) : Tensor(std::vector<int64_t>(shape)) {}
    explicit Tensor(std::vector<int64_t> shape) : shape_(std::move(shape)) {
        data_.resize(static_cast<size_t>(sd::numel(shape_)));
    }
    // Takes both vectors over; data must hold exactly numel(shape) elements.
    Tensor(std::vector<int64_t> shape, std::vector<T> data) {
        const int64_t count = sd::numel(shape);
        if (data.size() != static_cast<size_t>(count)) tensor_data_size_error(data.size(), shape, count);
        data_  = std::move(data);
        shape_ = std::move(shape);
    }
    // Rank-1 tensor taking the vector over.
    explicit Tensor(std::vector<T> data) : data_(std::move(data)), shape_{static_cast<int64_t>(data_.size())} {}

    static Tensor full(std::vector<int64_t> shape, T value) {
        Tensor t(std::move(shape));
        t.fill_(value);
        return t;
    }

    const std::vector<int64_t>& shape() const { return shape_; }
    int64_t dim() const { return static_cast<int64_t>(shape_.size()); }
    int64_t numel() const { return static_cast<int64_t>(data_.size()); }
    bool empty() const { return data_.empty(); }

    std::vector<T>& values() { return data_; }
    const std::vector<T>& values() const { return data_; }
    T* data() { return data_.data(); }
    const T* data() const { return data_.data(); }

    T& operator[](size_t offset) { return data_[offset]; }
    const T& operator[](size_t offset) const { return data_[offset]; }
    // Range-tested access; std::out_of_range past the end.
    T& at(size_t offset) { return data_.at(offset); }
    const T& at(size_t offset) const { return data_.at(offset); }

    // Offset of a coordinate (dimension 0 fastest).
    uint64_t index(const std::vector<int64_t>& coord) const { return shape_index(shape_, coord); }

    // Shape operations in place; they touch only the shape and leave the tensor unchanged on error.
    Tensor& reshape_(std::vector<int64_t> shape);
    Tensor& unsqueeze_(size_t dim);
    Tensor& squeeze_(size_t dim);

    // Element-wise in place (parallel element loops).
    Tensor& fill_(T value);
    // Sets value where the mask, broadcast onto this tensor's shape, is non-zero. Nothing on an empty tensor.
    Tensor& masked_fill_(const Tensor<unsigned char>& mask, T value);

private:
    std::vector<T> data_;
    std::vector<int64_t> shape_;
};

[[noreturn]] void reshape_count_error(const std::vector<int64_t>& from, size_t count, const std::vector<int64_t>& to,
                                      int64_t to_count);
[[noreturn]] void unsqueeze_error(size_t dim, const std::vector<int64_t>& shape);
[[noreturn]] void squeeze_error(size_t dim, const std::vector<int64_t>& shape, bool out_of_range);

template <typename T>
Tensor<T>& Tensor<T>::reshape_(std::vector<int64_t> shape) {
    const int64_t count = sd::numel(shape);
    if (static_cast<size_t>(count) != data_.size()) reshape_count_error(shape_, data_.size(), shape, count);
    shape_ = std::move(shape);
    return *this;
}

template <typename T>
Tensor<T>& Tensor<T>::unsqueeze_(size_t dim) {
    if (dim > shape_.size()) unsqueeze_error(dim, shape_);
    shape_.insert(shape_.begin() + static_cast<std::ptrdiff_t>(dim), 1);
    return *this;
}

template <typename T>
Tensor<T>& Tensor<T>::squeeze_(size_t dim) {
    if (dim >= shape_.size()) squeeze_error(dim, shape_, true);
    if (shape_[dim] != 1) squeeze_error(dim, shape_, false);
    shape_.erase(shape_.begin() + static_cast<std::ptrdiff_t>(dim));
    return *this;
}

// Standard-normal tensor drawn from the generator in element order (one randn call for all elements).
Tensor<float> randn(std::vector<int64_t> shape, const std::shared_ptr<RNG>& rng);
Tensor<float> randn_like(const Tensor<float>& like, const std::shared_ptr<RNG>& rng);

// A runner's optional result with trailing extents of 1 appended until it has `rank` dimensions;
// an empty tensor when there is no result; an empty result is returned as it is.
Tensor<float> restore_output_rank(std::optional<Tensor<float>> result, size_t rank);

}  // namespace sd
