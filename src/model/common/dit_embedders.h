// The input embedders of the diffusion transformers: PatchEmbed cuts a latent picture (or a
// latent video) into patches and projects each to one token, TimestepEmbedder turns sampler
// timesteps into conditioning vectors, VectorEmbedder does the same for a pooled text vector.
// They create no parameters of their own: "proj" (a 2-D or 3-D convolution) and "mlp.0"/"mlp.2"
// (linear layers whose weights are always F32) carry them. Only graph nodes are added; shapes
// that do not fit are stopped by the tensor library's checks.
#pragma once

#include <cstdint>

#include "ggml.h"
#include "model/common/block.h"

class PatchEmbed : public GGMLBlock {
public:
    // Square patches of side patch_size (and patch_size frames in the 3-D form).
    PatchEmbed(int patch_size, int64_t in_channels, int64_t embed_dim, bool bias = true, bool flatten = true,
               bool pad_to_patch = true, bool three_d = false);
    // The 3-D form with a patch size per axis.
    PatchEmbed(int patch_t, int patch_h, int patch_w, int64_t in_channels, int64_t embed_dim, bool bias, bool flatten,
               bool pad_to_patch);

    // 2-D: x [W, H, C, N] -> [embed_dim, w·h, N] (width fastest) or the convolution output
    // [w, h, embed_dim, N]. 3-D: x [W, H, T, C·N] -> [embed_dim, w·h·t, N] or [w, h, t, embed_dim·N].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);

    bool three_d;
    bool flatten;
    bool pad_to_patch;
    int patch_t;
    int patch_h;
    int patch_w;
    int64_t embed_dim;
};

class TimestepEmbedder : public GGMLBlock {
public:
    // out_channels below 1 means hidden_size; f32_weights off keeps the catalogue types.
    TimestepEmbedder(int64_t hidden_size, int frequency_embedding_size = 256, int64_t out_channels = 0,
                     bool f32_weights = true);
    // t [N] -> [out, N].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* t);

    int frequency_embedding_size;
};

class VectorEmbedder : public GGMLBlock {
public:
    VectorEmbedder(int64_t input_dim, int64_t hidden_size);
    // x [input_dim, N] -> [hidden_size, N].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};
