// Two optional additions to the Flux network. SeFi-Image conditions on a semantic and a texture
// timestep: SefiDualTimestepEmbeddings embeds each (sinusoidal, unscaled) through its own
// two-layer perceptron and joins the halves, semantic first. PuLID identity conditioning adds,
// after every few blocks, a cross-attention from the image tokens to the identity embedding:
// PuLIDPerceiverAttentionCA (layer-normed queries from the image tokens, keys and values from the
// identity tokens, no mask, never flash attention). Only graph nodes are added; an odd embedding
// width stops the process ("embedding_dim % 2 == 0"). Tensors belong to the contexts passed in.
#pragma once

#include <cstdint>

#include "ggml.h"
#include "model/common/block.h"

namespace SefiImage {

class SefiTimestepEmbedding : public GGMLBlock {
public:
    SefiTimestepEmbedding(int64_t in_channels, int64_t time_embed_dim);
    // x [in_channels, N] -> [time_embed_dim, N].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

class SefiDualTimestepEmbeddings : public GGMLBlock {
public:
    SefiDualTimestepEmbeddings(int64_t in_channels, int64_t embedding_dim);
    // One timestep per sample each -> [embedding_dim, N].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* t_semantic, ggml_tensor* t_texture);

    int64_t in_channels;
};

}  // namespace SefiImage

class PuLIDPerceiverAttentionCA : public GGMLBlock {
public:
    PuLIDPerceiverAttentionCA(int64_t dim, int64_t dim_head, int64_t heads, int64_t kv_dim);
    // x [kv_dim, Lx, N] identity tokens, latents [dim, L, N] image tokens -> [dim, L, N].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* latents);

    int64_t dim;
    int64_t dim_head;
    int64_t heads;
    int64_t kv_dim;
    int64_t inner_dim;
};
