// Toolbox for graph tensors held outside a computation graph (F32 unless stated): element access,
// iteration, comparison, masking, in-place arithmetic, concatenation, uploads of lists, the
// sinusoidal timestep embedding and a debug print. Broken invariants stop the process through
// GGML_ASSERT. Elements of tensors in a back-end buffer are read through the back end; writes go
// to host memory.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/base/rng.h"
#include "core/tensor/tensor.h"

struct ggml_context;
struct ggml_tensor;

// One F32 element, read through the back end when the tensor has a buffer.
float ggml_ext_tensor_get_f32(const ggml_tensor* tensor, int64_t i0, int64_t i1 = 0, int64_t i2 = 0, int64_t i3 = 0);
// One F32 element written to host memory.
void ggml_ext_tensor_set_f32(ggml_tensor* tensor, float value, int64_t i0, int64_t i1 = 0, int64_t i2 = 0,
                             int64_t i3 = 0);

// Standard-normal samples from the generator into every element (any type the element writer takes).
void ggml_ext_im_set_randn_f32(ggml_tensor* tensor, const std::shared_ptr<RNG>& rng);

// f(tensor, i0, i1, i2, i3) for every index, i3 outermost and i0 innermost.
void ggml_ext_tensor_iter(ggml_tensor* tensor,
                          const std::function<void(ggml_tensor*, int64_t, int64_t, int64_t, int64_t)>& f);
// f(tensor, flat index) for every flat index.
void ggml_ext_tensor_iter(ggml_tensor* tensor, const std::function<void(ggml_tensor*, int64_t)>& f);

// Logs (warning) "[i3, i2, i1, i0] a b" for every element pair that differs by more than gap.
void ggml_ext_tensor_diff(const ggml_tensor* a, const ggml_tensor* b, float gap = 0.1f);

// output = picture where the (rounded, nearest-sampled) mask is 0, masked_value where it is 1;
// the mask is binarised in place.
void ggml_ext_tensor_apply_mask(const ggml_tensor* image, ggml_tensor* mask, ggml_tensor* output,
                                float masked_value = 0.5f);

float ggml_ext_tensor_mean(const ggml_tensor* tensor);
void ggml_ext_tensor_add_inplace(ggml_tensor* a, const ggml_tensor* b);
void ggml_ext_tensor_scale_inplace(ggml_tensor* tensor, float factor);
void ggml_ext_tensor_clamp_inplace(ggml_tensor* tensor, float min, float max);

// a then b along dim (every other extent equal), a new tensor of ctx.
ggml_tensor* ggml_ext_tensor_concat(ggml_context* ctx, const ggml_tensor* a, const ggml_tensor* b, int dim);

// New 1-D tensors of ctx (which must allocate data) holding the values.
ggml_tensor* vector_to_ggml_tensor(ggml_context* ctx, const std::vector<float>& values);
ggml_tensor* vector_to_ggml_tensor_i32(ggml_context* ctx, const std::vector<int32_t>& values);

// start, start + step, ... below end (accumulated in single precision).
std::vector<float> arange(float start, float end, float step = 1.0f);

// N x dim values: for timestep t and i < dim / 2, cos and sin of freq[i] * t * time_factor with
// freq[i] = max_period^(-i / (dim / 2)); cosine first or sine first; an odd dim ends each row with 0.
std::vector<float> timestep_embedding(const std::vector<float>& timesteps, int dim, int max_period = 10000,
                                      bool cos_first = true, float time_factor = 1.0f);
// The embedding (cosine first) into a tensor of exactly N x dim F32 values.
void set_timestep_embedding(const std::vector<float>& timesteps, ggml_tensor* embedding, int dim,
                            int max_period = 10000);
// The same into a value tensor, reshaped to [dim, N] when its element count differs.
void set_timestep_embedding(const std::vector<float>& timesteps, sd::Tensor<float>* embedding, int dim,
                            int max_period = 10000);
// A new F32 tensor [dim, N] of ctx holding the embedding.
ggml_tensor* new_timestep_embedding(ggml_context* ctx, const std::vector<float>& timesteps, int dim,
                                    int max_period = 10000);

// Number of tensors in the context.
int64_t ggml_tensor_num(ggml_context* ctx);

// Prints "<mark> (<type>): shape(ne0, ne1, ne2, ne3)" and, unless shape_only, the first and last
// three indices of every dimension (F32, F16 and I32) to the error output.
void print_ggml_tensor(const ggml_tensor* tensor, bool shape_only = false, const char* mark = "");
