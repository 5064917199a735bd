// The blocks of the Z-Image family's single-stream transformer (used as they are by LLaDA-Image,
// with its own switches): attention with per-head query/key RMS norms and a three-axis rotary
// table, the SwiGLU feed-forward, the transformer block with (1 + scale) and tanh-gate
// modulation and RMS norms before and after each branch, and the adaptive final layer. A
// modulation input has one row per batch item (broadcast over the tokens) or one row per token.
#pragma once

#include <cstdint>
#include <string>

#include "model/common/block.h"

namespace ZImage {

class JointAttention : public GGMLBlock {
public:
    JointAttention(int64_t hidden_size, int64_t head_dim, int64_t num_heads, int64_t num_kv_heads, bool qk_norm,
                   bool norm_weight, bool separate_qkv, float qk_norm_eps);
    // x [hidden, L, N], pe [2, 2, head_dim/2, L] -> [hidden, L, N].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe, ggml_tensor* mask = nullptr);

    int64_t head_dim, num_heads, num_kv_heads;
    bool qk_norm, separate_qkv;
};

class FeedForward : public GGMLBlock {
public:
    FeedForward(int64_t dim, int64_t hidden_dim, int64_t multiple_of, float ffn_dim_multiplier);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);

    // The inner width: hidden_dim times the multiplier (single precision, truncated), rounded up
    // to a multiple of multiple_of.
    static int64_t inner_width(int64_t hidden_dim, int64_t multiple_of, float ffn_dim_multiplier);
};

class JointTransformerBlock : public GGMLBlock {
public:
    JointTransformerBlock(int layer_id, int64_t dim, int64_t head_dim, int64_t num_heads, int64_t num_kv_heads,
                          int64_t multiple_of, bool qk_norm, float ffn_dim_multiplier, float norm_eps,
                          float qk_norm_eps, bool modulation, bool norm_weight, bool separate_qkv);
    // adaln_input [min(dim, 256), M], M the batch size or the token count; given exactly when the
    // block is modulated.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe, ggml_tensor* mask,
                         ggml_tensor* adaln_input);

    bool modulation;
};

class FinalLayer : public GGMLBlock {
public:
    FinalLayer(int64_t hidden_size, int patch_size, int64_t out_channels);
    // x [hidden, L, N], cond [min(hidden, 256), M] -> [patch²·out_channels, L, N].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* cond);
};

}  // namespace ZImage
