/*
 * Provides the shape arithmetic, error exits and random filling behind the tensor template. Shape
 * checks end in tensor_error, which the header's templates reach through small helpers that only
 * build the message. Offsets count dimension 0 fastest, so shape_index undoes unravel_index for
 * any offset below the element count.
 */
#include "core/tensor/tensor.h"

#include <cstdio>
#include <stdexcept>

namespace sd {

void tensor_error(const std::string& message) {
    // The line is written before the throw, so the message is still seen where a caller catches
    // the exception and drops it.
    std::fprintf(stderr, "sd::Tensor error: %s\n", message.c_str());
    std::fflush(stderr);
    throw std::invalid_argument(message);
}

std::string shape_to_string(const std::vector<int64_t>& shape) {
    std::string out = "[";
    for (size_t i = 0; i < shape.size(); ++i) {
        if (i > 0) out += ", ";
        out += std::to_string(shape[i]);
    }
    out += "]";
    return out;
}

int64_t numel(const std::vector<int64_t>& shape) {
    // An empty shape means no elements rather than one scalar, in step with a default-constructed
    // tensor whose data is empty.
    if (shape.empty()) return 0;
    int64_t count = 1;
    // Overflow is only noted here, because a later extent can still decide the outcome: {2^40,
    // 2^40, 0} must give 0, and a negative extent further on must be reported as negative.
    bool overflow = false;
    for (int64_t d : shape) {
        if (d < 0) tensor_error("Tensor shape must be non-negative, got shape=" + shape_to_string(shape));
        if (!overflow && __builtin_mul_overflow(count, d, &count)) overflow = true;
    }
    // A product past the 64-bit range can only come from a forged shape; a zero extent still gives 0.
    for (int64_t d : shape) {
        if (d == 0) return 0;
    }
    if (overflow) tensor_error("Tensor shape element count overflows: shape=" + shape_to_string(shape));
    return count;
}

std::vector<int64_t> unravel_index(int64_t offset, const std::vector<int64_t>& shape) {
    std::vector<int64_t> coord(shape.size());
    for (size_t i = 0; i < shape.size(); ++i) {
        // A zero extent would divide by zero below. With shape {3, 4}, offset 7 gives 7 % 3 = 1,
        // then 7 / 3 = 2, so the coordinate is {1, 2}.
        if (shape[i] <= 0) tensor_error("Tensor unravel_index requires positive shape: shape=" + shape_to_string(shape));
        coord[i] = offset % shape[i];
        offset /= shape[i];
    }
    return coord;
}

uint64_t shape_index(const std::vector<int64_t>& shape, const std::vector<int64_t>& coord) {
    if (coord.size() != shape.size()) {
        tensor_error("Tensor index rank mismatch: coord_rank=" + std::to_string(coord.size()) +
                     ", shape=" + shape_to_string(shape));
    }
    uint64_t offset = 0;
    uint64_t stride = 1;
    for (size_t i = 0; i < shape.size(); ++i) {
        // Each coordinate is tested by itself, since a bad one can still land inside the data: {3,
        // 0} in shape {3, 4} would give 3, the offset of {0, 1}.
        if (coord[i] < 0 || coord[i] >= shape[i]) tensor_error("Tensor index out of range: shape=" + shape_to_string(shape));
        offset += static_cast<uint64_t>(coord[i]) * stride;
        stride *= static_cast<uint64_t>(shape[i]);
    }
    return offset;
}

void tensor_data_size_error(size_t data_size, const std::vector<int64_t>& shape, int64_t count) {
    tensor_error("Tensor data size does not match shape: data.size()=" + std::to_string(data_size) +
                 ", shape=" + shape_to_string(shape) + ", numel=" + std::to_string(count));
}

void reshape_count_error(const std::vector<int64_t>& from, size_t count, const std::vector<int64_t>& to, int64_t to_count) {
    tensor_error("Tensor reshape changes element count: from shape=" + shape_to_string(from) +
                 " (numel=" + std::to_string(count) + ") to shape=" + shape_to_string(to) +
                 " (numel=" + std::to_string(to_count) + ")");
}

void unsqueeze_error(size_t dim, const std::vector<int64_t>& shape) {
    tensor_error("Tensor unsqueeze dimension out of range: dim=" + std::to_string(dim) + ", shape=" + shape_to_string(shape));
}

// The flag tells which of squeeze_'s two tests failed; the range test comes first there because
// the extent can be read only if it exists.
void squeeze_error(size_t dim, const std::vector<int64_t>& shape, bool out_of_range) {
    tensor_error(std::string(out_of_range ? "Tensor squeeze dimension out of range: dim="
                                          : "Tensor squeeze requires dimension size 1: dim=") +
                 std::to_string(dim) + ", shape=" + shape_to_string(shape));
}

Tensor<float> randn(std::vector<int64_t> shape, const std::shared_ptr<RNG>& rng) {
    if (!rng) tensor_error("Tensor randn requires a valid RNG");
    // Counting first makes a bad shape throw before the generator has advanced.
    const int64_t count = numel(shape);
    std::vector<float> values = rng->randn(static_cast<uint32_t>(count));
    return Tensor<float>(std::move(shape), std::move(values));
}

Tensor<float> randn_like(const Tensor<float>& like, const std::shared_ptr<RNG>& rng) { return randn(like.shape(), rng); }

// Appending at the end leaves element offsets as they are: {64, 64} with rank 4 becomes {64, 64,
// 1, 1}. A value that already has the rank, or more, keeps its shape.
Tensor<float> restore_output_rank(std::optional<Tensor<float>> result, size_t rank) {
    if (!result) return Tensor<float>();
    Tensor<float> t = std::move(*result);
    if (t.empty()) return t;
    while (static_cast<size_t>(t.dim()) < rank) t.unsqueeze_(static_cast<size_t>(t.dim()));
    return t;
}

}  // namespace sd
