// Qwen::TimestepEmbedding: the two-layer perceptron that turns a sinusoidal timestep embedding
// into a conditioning vector, linear_2(SiLU(linear_1(sample))), with an optional bias-free
// projection ("cond_proj") of an extra condition added to the sample first. Only graph nodes are
// added; a condition given to a block built without cond_proj is a caller error (the child lookup
// throws std::out_of_range). The tensors belong to the contexts passed in.
#pragma once

#include <cstdint>

#include "ggml.h"
#include "model/common/block.h"

namespace Qwen {

class TimestepEmbedding : public GGMLBlock {
public:
    // out_dim below 1 means time_embed_dim; cond_proj exists only when cond_proj_dim > 0.
    TimestepEmbedding(int64_t in_channels, int64_t time_embed_dim, int64_t out_dim = 0, int64_t cond_proj_dim = 0,
                      bool bias = true);
    // sample [in_channels, ...], condition [cond_proj_dim, ...] or null -> [out_dim, ...].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* sample, ggml_tensor* condition = nullptr);
};

}  // namespace Qwen
