// The blocks of the Boogu Image transformer: the combined timestep and caption embedding, the
// RMS-modulated transformer block of the refiners and single-stream layers, the double-stream block
// whose image and instruction streams meet in one joint attention, and the grouped-query attention,
// gated feed-forward, modulation and output norm they are made of. Children are the model file's
// tensor names below each block's path. Token sequences are [features, tokens, N]; a modulation
// vector [features, N] applies to every token. Only graph nodes are added; nothing here fails on its
// own (the attention operator and the common blocks stop on shapes they cannot take).
#pragma once

#include <array>
#include <cstdint>
#include <utility>

#include "model/common/block.h"

namespace Boogu {

// The gated feed-forward width: 4·dim rounded up to a multiple of multiple_of.
int64_t lumina_ffn_width(int64_t inner, int64_t multiple_of);

class LuminaCombinedTimestepCaptionEmbedding : public GGMLBlock {
public:
    LuminaCombinedTimestepCaptionEmbedding(int64_t hidden_size, int64_t cap_feat_dim, int frequency_dim, float eps,
                                           float timestep_scale);
    // timesteps [N], caption [cap_feat_dim, T, N] -> (temb [min(hidden, 1024), N], caption tokens [hidden, T, N]).
    std::pair<ggml_tensor*, ggml_tensor*> forward(GGMLRunnerContext* ctx, ggml_tensor* timesteps, ggml_tensor* caption);

    int frequency_dim;
    float timestep_scale;
};

// (norm(x)·(1 + scale_msa), gate_msa, scale_mlp, gate_mlp) from linear(SiLU(cond)).
class LuminaRMSNormZero : public GGMLBlock {
public:
    LuminaRMSNormZero(int64_t dim, int64_t cond_dim, float eps);
    // x [d, L, N], cond [a, N] -> the modulated norm [d, L, N] and three vectors [d, N].
    std::array<ggml_tensor*, 4> forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* cond);
};

// Self-attention with RMS-normed heads and the interleaved rotary table; num_heads query heads
// over num_kv_heads key/value heads, each of which serves num_heads/num_kv_heads consecutive ones.
class Attention : public GGMLBlock {
public:
    Attention(int64_t query_dim, int64_t head_dim, int64_t num_heads, int64_t num_kv_heads, float eps);
    // x [d, L, N], kv [d, L', N], pe [2, 2, head_dim/2, L] -> [d, L, N].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* kv, ggml_tensor* pe,
                         ggml_tensor* mask = nullptr);

    int64_t head_dim;
    int64_t num_heads;
    int64_t num_kv_heads;
};

// linear_2(SiLU(linear_1(x)) · linear_3(x)), all without bias.
class LuminaFeedForward : public GGMLBlock {
public:
    LuminaFeedForward(int64_t dim, int64_t inner_dim, int64_t multiple_of);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

// The refiner and single-stream block; without modulation (the context refiners) "norm1" is a plain
// RMS norm and the timestep embedding is not read.
class BooguImageTransformerBlock : public GGMLBlock {
public:
    BooguImageTransformerBlock(int64_t dim, int64_t num_heads, int64_t num_kv_heads, int64_t multiple_of,
                               bool modulation, float eps);
    // x [d, L, N], pe for the L tokens, temb [a, N] (may be null without modulation) -> [d, L, N].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe, ggml_tensor* temb,
                         ggml_tensor* mask = nullptr);

    bool modulation;
};

// Joint attention of the image stream and the instruction (text) stream: own projections per
// stream, shared head norms, text tokens first.
class BooguImageJointAttention : public GGMLBlock {
public:
    BooguImageJointAttention(int64_t query_dim, int64_t head_dim, int64_t num_heads, int64_t num_kv_heads);
    // img [d, Li, N], txt [d, Lt, N], pe of text then image -> [d, Lt + Li, N], text first.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* img, ggml_tensor* txt, ggml_tensor* pe,
                         ggml_tensor* mask = nullptr);

    int64_t head_dim;
    int64_t num_heads;
    int64_t num_kv_heads;
};

class BooguImageDoubleStreamBlock : public GGMLBlock {
public:
    BooguImageDoubleStreamBlock(int64_t dim, int64_t num_heads, int64_t num_kv_heads, int64_t multiple_of, float eps);
    // img [d, Li, N], txt [d, Lt, N], pe of text then image, img_pe of the image tokens, temb [a, N]
    // -> (img, txt). The feed-forward branches start from the block inputs, beside the attention.
    std::pair<ggml_tensor*, ggml_tensor*> forward(GGMLRunnerContext* ctx, ggml_tensor* img, ggml_tensor* txt,
                                                  ggml_tensor* pe, ggml_tensor* img_pe, ggml_tensor* temb);
};

// linear_2(norm(x)·(1 + linear_1(SiLU(cond)))) with an unweighted layer norm (eps 1e-6).
class LuminaLayerNormContinuous : public GGMLBlock {
public:
    LuminaLayerNormContinuous(int64_t dim, int64_t cond_dim, int64_t out_dim);
    // x [d, L, N], cond [a, N] -> [out_dim, L, N].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* cond);
};

}  // namespace Boogu
