// The transformer blocks of the Flux family: the double-stream block (image and text streams with
// their own weights, one joint attention), the single-stream block (one fused stream, one input
// and one output product), the last layer, and their parts: the "scale"-named RMS norm, the
// query/key norm, the modulation layer and its per-sub-layer record, the fused-qkv attention,
// the GELU, gated-SiLU and Yak perceptrons and the perceptron embedder. Every switch is a
// constructor argument. Under pruned modulation (Chroma) the blocks read their shift, scale and
// gate rows from the approximator's [E, N, R] output (single block i: rows 3i..3i+2; double block
// i: image rows 114+6i.., text rows 228+6i..; last layer: rows ); with shared modulation
// the caller hands them their values. Only graph nodes are added; the blocks check nothing of
// their own (a block without a modulation child must be given its values). Tensors belong to the
// contexts passed in.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ggml.h"
#include "model/common/block.h"

namespace Flux {

// One sub-layer's modulation, each [E, N]; all null in an empty entry.
struct ModulationOut {
    ggml_tensor* shift = nullptr;
    ggml_tensor* scale = nullptr;
    ggml_tensor* gate  = nullptr;
};

// (x + x·scale) + shift with shift and scale [E, N] broadcast over the tokens of x [E, L, N].
ggml_tensor* modulate(ggml_context* ctx, ggml_tensor* x, ggml_tensor* shift, ggml_tensor* scale);
// x [E, L, N] times gate [E, N] broadcast over the tokens.
ggml_tensor* apply_gate(ggml_context* ctx, ggml_tensor* x, ggml_tensor* gate);
// The [E, N] slice at `index` of the last dimension of a [E, N, R] modulation tensor.
ggml_tensor* modulation_row(ggml_context* ctx, ggml_tensor* vec, int64_t index);

class RMSNorm : public UnaryBlock {
public:
    RMSNorm(int64_t hidden_size, float eps);
    void init_params(ggml_context* ctx, const String2TensorStorage& tensor_storage_map, std::string prefix) override;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;

    int64_t hidden_size;
    float eps;
    std::string prefix;
};

class QKNorm : public GGMLBlock {
public:
    explicit QKNorm(int64_t dim);
    ggml_tensor* query_norm(GGMLRunnerContext* ctx, ggml_tensor* x);
    ggml_tensor* key_norm(GGMLRunnerContext* ctx, ggml_tensor* x);
};

class Modulation : public GGMLBlock {
public:
    Modulation(int64_t dim, bool is_double, bool bias);
    // vec [E, N] -> two entries (the second empty unless is_double).
    std::vector<ModulationOut> forward(GGMLRunnerContext* ctx, ggml_tensor* vec);

    bool is_double;
    int32_t multiplier;
};

class MLPEmbedder : public UnaryBlock {
public:
    MLPEmbedder(int64_t in_dim, int64_t hidden_dim, bool bias);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

class MLP : public UnaryBlock {
public:
    MLP(int64_t hidden_size, int64_t mlp_hidden_dim, bool use_mlp_silu_act, bool bias);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;

    bool use_mlp_silu_act;
};

class YakMLP : public UnaryBlock {
public:
    YakMLP(int64_t hidden_size, int64_t mlp_hidden_dim, bool bias);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

class SelfAttention : public GGMLBlock {
public:
    SelfAttention(int64_t dim, int64_t num_heads, bool qkv_bias, bool proj_bias);
    // x [E, L, N] -> q, k, v [D, H, L, N] (q and k normalised).
    std::vector<ggml_tensor*> pre_attention(GGMLRunnerContext* ctx, ggml_tensor* x);
    ggml_tensor* post_attention(GGMLRunnerContext* ctx, ggml_tensor* x);

    int64_t num_heads;
};

// The MLP width: the integer part of E · ratio.
int64_t mlp_hidden_dim(int64_t hidden_size, float mlp_ratio);

class DoubleStreamBlock : public GGMLBlock {
public:
    DoubleStreamBlock(int64_t hidden_size, int64_t num_heads, int32_t idx, bool qkv_bias, bool prune_mod,
                      bool share_modulation, bool bias, float mlp_ratio, bool use_yak_mlp, bool use_mlp_silu_act);
    // img [E, Li, N], txt [E, Lt, N]; pe for the Lt + Li positions, text first.
    std::pair<ggml_tensor*, ggml_tensor*> forward(GGMLRunnerContext* ctx, ggml_tensor* img, ggml_tensor* txt,
                                                  ggml_tensor* vec, ggml_tensor* pe, ggml_tensor* mask,
                                                  std::vector<ModulationOut> img_mods,
                                                  std::vector<ModulationOut> txt_mods);

    bool prune_mod;
    int32_t idx;
    int64_t num_heads;
};

class SingleStreamBlock : public GGMLBlock {
public:
    SingleStreamBlock(int64_t hidden_size, int64_t num_heads, int32_t idx, bool prune_mod, bool share_modulation,
                      bool bias, float mlp_ratio, bool use_yak_mlp, bool use_mlp_silu_act);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* vec, ggml_tensor* pe,
                         ggml_tensor* mask, std::vector<ModulationOut> mods);

    int64_t num_heads;
    int64_t hidden_size;
    int64_t mlp_hidden_dim;
    bool prune_mod;
    int32_t idx;
    bool use_yak_mlp;
    bool use_mlp_silu_act;
    int64_t mlp_mult_factor;
};

class LastLayer : public GGMLBlock {
public:
    LastLayer(int64_t hidden_size, int64_t patch_size, int64_t out_channels, bool prune_mod, bool bias,
              int64_t patch_volume);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* vec);

    bool prune_mod;
};

}  // namespace Flux
