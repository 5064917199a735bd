// Bridge from graph tensors (ggml_tensor) back to value tensors. The other direction,
// make_input_tensor_f32, belongs to the model runner, which owns the graph's input data.
#pragma once

#include "core/tensor.h"

struct ggml_tensor;

namespace sd {

// An F32 graph tensor as a value tensor: the shape is ne[0 .. ggml_n_dims - 1] (trailing extents
// of 1 dropped; restore_output_rank puts them back), elements in logical order also for
// non-contiguous views, read through the back end when the tensor lives in a back-end buffer.
// Null gives an empty value; another type stops the process.
Tensor<float> tensor_from_ggml(const ggml_tensor* tensor);

}  // namespace sd
