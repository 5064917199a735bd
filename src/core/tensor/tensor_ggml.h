// The bridges between value tensors and the graph tensors (ggml_tensor) of a model runner.
#pragma once

#include "core/tensor/tensor.h"

struct ggml_tensor;
class GGMLRunner;

// A graph input holding the value: an F32 tensor of the runner's compute context with the value's
// extents (a fifth dimension is folded into the fourth: [W, H, T, C, N] becomes [W, H, T, C * N]),
// whose data the runner uploads from the value's storage when the graph runs, so the value must
// stay alive and unchanged until then. An empty value gives null; rank 1 to 5.
ggml_tensor* make_input_tensor_f32(GGMLRunner* runner, const sd::Tensor<float>& tensor);

namespace sd {

// An F32 graph tensor as a value tensor: the shape is ne[0 .. ggml_n_dims - 1] (trailing extents
// of 1 dropped; restore_output_rank puts them back), elements in logical order also for
// non-contiguous views, read through the back end when the tensor lives in a back-end buffer.
// Null gives an empty value; another type stops the process.
Tensor<float> tensor_from_ggml(const ggml_tensor* tensor);

}  // namespace sd
