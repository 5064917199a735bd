#pragma once

// Light CPU operations (layout, copies, element-wise math, reductions, sorting, padding, ...).

#include "ggml-cpu-impl.h"

#ifdef __cplusplus
extern "C" {
#endif

// Computes one node's task ith of nth; returns false for an op this file does not handle.
bool ggml_compute_forward_light(const struct ggml_compute_params * params, struct ggml_tensor * dst);
// Whether the light kernels can run this node with its types and layout.
bool ggml_cpu_light_supports_op(const struct ggml_tensor * op);
// Work-buffer bytes of a light node.
size_t ggml_cpu_light_work_size(const struct ggml_tensor * op, int n_tasks);

// Scalar element access for the plain (block size 1) types.
float ggml_cpu_load_f32(enum ggml_type type, const void * p);
void  ggml_cpu_store_f32(enum ggml_type type, void * p, float v);

#ifdef __cplusplus
}
#endif
