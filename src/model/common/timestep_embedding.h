// Qwen::TimestepEmbedding: the two-layer perceptron that turns a sinusoidal timestep embedding
// into a conditioning vector, linear_2(SiLU(linear_1(sample))), with an optional bias-free
// projection ("cond_proj") of an extra condition added to the sample first. Only graph nodes are
// added; a condition given to a block built without cond_proj is a caller error (the child lookup
// throws std::out_of_range). The tensors belong to the contexts passed in.
// LTXV::TimestepEmbedder: the same perceptron with 32-bit weights over the sinusoidal embedding it
// makes itself (maximum period 10000, timesteps unscaled, cosines first); the LTX autoencoder's
// timestep conditioning and the LTX audio-video network both build it.
#pragma once

#include <cstdint>

#include "ggml.h"
#include "model/common/block.h"

namespace Qwen {

class TimestepEmbedding : public GGMLBlock {
public:
    // out_dim below 1 means time_embed_dim; cond_proj exists only when cond_proj_dim > 0.
    // force_f32 keeps both layers' weights in 32-bit floats whatever the stored type.
    TimestepEmbedding(int64_t in_channels, int64_t time_embed_dim, int64_t out_dim = 0, int64_t cond_proj_dim = 0,
                      bool bias = true, bool force_f32 = false);
    // sample [in_channels, ...], condition [cond_proj_dim, ...] or null -> [out_dim, ...].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* sample, ggml_tensor* condition = nullptr);
};

}  // namespace Qwen

namespace LTXV {

class TimestepEmbedder : public Qwen::TimestepEmbedding {
public:
    // "linear_1" in_channels -> time_embed_dim, "linear_2" time_embed_dim -> time_embed_dim.
    TimestepEmbedder(int64_t time_embed_dim, int in_channels = 256);
    // timesteps [N] -> [time_embed_dim, N].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* timesteps);

    int in_channels;
};

}  // namespace LTXV
