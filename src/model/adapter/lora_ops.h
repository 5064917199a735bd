// Graph operations of the LoRA adapters: the full delta of a factor pair (with an optional Tucker
// core) and the Kronecker-factored forward of a LoKr layer that never forms the full weight.
// Both only add nodes to the caller's context, which owns them; neither reads tensor data.
// Factor extents that do not fit together are reported by a null answer, never by stopping.
#pragma once

#include "core/graph/weight_adapter.h"
#include "ggml-backend.h"
#include "ggml.h"

// down: input-side factor (rank × in or rank × in × kh × kw as stored), up: output-side factor
// (out × rank, out × rank × 1 × 1), mid: optional Tucker core (rank_up × rank_down × kh × kw).
// The answer has numel(W) elements, ne0 fastest as the model weight stores them (in, then out
// for a linear weight; kw, kh, in, out once the caller reshapes a kernel). Null when the
// factors' ranks differ.
ggml_tensor* ggml_ext_merge_lora(ggml_context* ctx, ggml_tensor* down, ggml_tensor* up, ggml_tensor* mid = nullptr);

// The output of a layer whose weight is kron(W1, W2), W1 = w1 or w1_a·w1_b, W2 = w2 or
// w2_a·w2_b (a kernel for a convolution), times scale. x is [q, T...] for linear and
// [W, H, q, N] for convolution. Null when the factor extents do not split the input.
ggml_tensor* ggml_ext_lokr_forward(ggml_context* ctx, ggml_backend_t backend, ggml_tensor* x, ggml_tensor* w1,
                                   ggml_tensor* w1_a, ggml_tensor* w1_b, ggml_tensor* w2, ggml_tensor* w2_a,
                                   ggml_tensor* w2_b, bool is_conv,
                                   const WeightAdapter::ForwardParams::conv2d_params_t& conv, float scale);
