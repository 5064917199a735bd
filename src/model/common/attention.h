// Multi-head self-attention: q, k and v projections (separate, or one fused projection of three
// times the width split into q, k, v), attention over the route the runner context allows (sage,
// flash, plain) and the output projection, with child names chosen by the network so that they
// match its tensor names. Only graph nodes are added; shape errors are stopped by the attention
// helper's and the tensor library's checks. The tensors belong to the contexts passed in.
#pragma once

#include <cstdint>
#include <string>

#include "ggml.h"
#include "model/common/block.h"

class MultiheadAttention : public GGMLBlock {
public:
    MultiheadAttention(int64_t embed_dim, int64_t num_heads, bool qkv_bias = true, bool out_bias = true,
                       bool fused_qkv = false, std::string q_name = "q_proj", std::string k_name = "k_proj",
                       std::string v_name = "v_proj", std::string in_proj_name = "in_proj",
                       std::string out_proj_name = "out_proj");
    // x [embed_dim, L, N] -> [embed_dim, L, N].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* mask = nullptr);

    int64_t embed_dim;
    int64_t num_heads;
    bool fused_qkv;
    std::string q_name;
    std::string k_name;
    std::string v_name;
    std::string in_proj_name;
    std::string out_proj_name;
};
