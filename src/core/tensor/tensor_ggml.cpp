/*
 * Moves float data between value tensors and ggml graph tensors. On the way in only the shape and
 * a pointer to the values are handed to the runner; on the way out the elements are copied at
 * once, so the result does not depend on the graph's memory. Both sides store dimension 0 fastest,
 * so contiguous data needs no reordering.
 */
#include "core/tensor/tensor_ggml.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/graph/ggml_runner.h"
#include "ggml-backend.h"
#include "ggml.h"

ggml_tensor* make_input_tensor_f32(GGMLRunner* runner, const sd::Tensor<float>& tensor) {
    if (tensor.empty()) {
        return nullptr;
    }
    GGML_ASSERT(tensor.dim() > 0 && tensor.dim() <= 5);
    int64_t ne[4]    = {1, 1, 1, 1};
    const int n_dims = static_cast<int>(std::min<int64_t>(tensor.dim(), 4));
    for (int i = 0; i < n_dims; ++i) {
        ne[i] = tensor.shape()[i];
    }
    // Folding leaves the order of elements alone: [8, 8, 4, 16, 2] becomes [8, 8, 4, 32].
    if (tensor.dim() == 5) {
        ne[3] *= tensor.shape()[4];
    }
    ggml_tensor* input = ggml_new_tensor(runner->compute_ctx, GGML_TYPE_F32, n_dims, ne);
    runner->set_backend_tensor_data(input, tensor.data());
    return input;
}

namespace sd {

Tensor<float> tensor_from_ggml(const ggml_tensor* tensor) {
    if (tensor == nullptr) {
        return {};
    }
    if (tensor->type != GGML_TYPE_F32) {
        GGML_ABORT("ggml tensor type does not match sd::Tensor type");
    }
    const int n_dims = ggml_n_dims(tensor);
    std::vector<int64_t> shape(tensor->ne, tensor->ne + n_dims);
    Tensor<float> value(std::move(shape));
    if (value.empty()) {
        return value;
    }

    // A view's memory belongs to its source, so the source decides how to read; the read itself
    // still starts at the view's own data.
    const ggml_tensor* owner = tensor->view_src != nullptr ? tensor->view_src : tensor;
    const size_t nbytes      = ggml_nbytes(tensor);
    auto fetch               = [&](void* dst) {
        if (owner->buffer != nullptr) {
            ggml_backend_tensor_get(tensor, dst, 0, nbytes);
        } else {
            std::memcpy(dst, tensor->data, nbytes);
        }
    };

    if (ggml_is_contiguous(tensor)) {
        fetch(value.data());
        return value;
    }
    // For a strided view ggml_nbytes spans first to last element, gaps included, so one fetch
    // brings everything the loop picks from.
    std::vector<char> buffer(nbytes);
    fetch(buffer.data());
    const int64_t* ne = tensor->ne;
    const size_t* nb  = tensor->nb;
    float* out        = value.data();
    const int64_t n   = value.numel();
    // Splits i into coordinates and applies the byte strides. For a transposed view with ne {3, 4}
    // and nb {16, 4}, i = 7 is (1, 2), at byte 1 * 16 + 2 * 4 = 24.
    for (int64_t i = 0; i < n; ++i) {
        int64_t r        = i;
        const int64_t i0 = r % ne[0];
        r /= ne[0];
        const int64_t i1 = r % ne[1];
        r /= ne[1];
        const int64_t i2 = r % ne[2];
        r /= ne[2];
        const int64_t i3 = r % ne[3];
        std::memcpy(&out[i], buffer.data() + i0 * nb[0] + i1 * nb[1] + i2 * nb[2] + i3 * nb[3], sizeof(float));
    }
    return value;
}

}  // namespace sd
