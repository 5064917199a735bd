// MMDiTRunner: the multimodal diffusion transformer of the SD3.x kind behind the diffusion-runner
// interface. Text and image tokens keep separate weights and meet in one joint attention per
// block; the MMDiT-X layout runs a second self-attention over the image tokens in its first
// blocks, and queries and keys may be normalised (RMS or layer norm). The layout and sizes are
// read off the tensor names and shapes at construction (detect_mmdit_config, which logs
// "mmdit: ..."). compute builds a new graph per call and returns [W, H, out_channels, N], or an
// empty tensor after a logged error when the call cannot run (no text context, a patch grid
// larger than the position table, a position table that is not a square grid) or the graph run
// failed. Missing x or timesteps or another family record stop the process through the tensor
// library's assertion.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "model/common/block.h"
#include "model/diffusion/model.h"

struct MMDiTConfig {
    int32_t patch_size          = 2;
    int64_t in_channels         = 16;
    int64_t out_channels        = 16;
    int64_t num_layers          = 24;  // also the head count
    int64_t num_mmdit_x_layers  = 0;   // blocks below this carry the second self-attention
    float mlp_ratio             = 4.0f;
    int64_t adm_in_channels     = 2048;  // -1: no pooled-vector input
    int64_t pos_embed_max_size  = 192;
    int64_t pos_embed_len       = 36864;
    int64_t context_size        = 4096;
    int64_t context_embed_dim   = 1536;
    int64_t hidden_size         = 1536;
    std::string qk_norm;  // "rms", "ln" or empty
};

// Defaults, then the rules on the stored tensors under prefix (catalogue order); logs the result.
MMDiTConfig detect_mmdit_config(const String2TensorStorage& tensor_storage_map, const std::string& prefix);

class MMDiTSelfAttention : public GGMLBlock {
public:
    MMDiTSelfAttention(int64_t dim, int64_t num_heads, const std::string& qk_norm, bool qkv_bias, bool pre_only);
    // x [dim, L, N] -> {q, k, v} each [dim, L, N], q and k normalised per head when configured.
    std::vector<ggml_tensor*> pre_attention(GGMLRunnerContext* ctx, ggml_tensor* x);
    ggml_tensor* post_attention(GGMLRunnerContext* ctx, ggml_tensor* x);

    int64_t num_heads;
    bool pre_only;
    std::string qk_norm;
};

class DismantledBlock : public GGMLBlock {
public:
    DismantledBlock(int64_t hidden_size, int64_t num_heads, float mlp_ratio, const std::string& qk_norm,
                    bool qkv_bias, bool pre_only, bool self_attn);

    struct Prepared {
        std::vector<ggml_tensor*> qkv;
        std::vector<ggml_tensor*> qkv2;            // second self-attention only
        std::vector<ggml_tensor*> saved;           // x, gate_msa, shift_mlp, scale_mlp, gate_mlp[, gate_msa2]
    };
    Prepared pre_attention(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* c);
    // One attention output (and the second self-attention's when the block has it).
    ggml_tensor* post_attention(GGMLRunnerContext* ctx, ggml_tensor* attn, ggml_tensor* attn2, const Prepared& p);

    int64_t num_heads;
    bool pre_only;
    bool self_attn;
};

class JointBlock : public GGMLBlock {
public:
    JointBlock(int64_t hidden_size, int64_t num_heads, float mlp_ratio, const std::string& qk_norm, bool qkv_bias,
               bool pre_only, bool self_attn);
    // context [h, L_text, N], x [h, L, N], c [h, N] -> {new context or null (last block), new x}.
    std::pair<ggml_tensor*, ggml_tensor*> forward(GGMLRunnerContext* ctx, ggml_tensor* context, ggml_tensor* x,
                                                  ggml_tensor* c);

    int64_t num_heads;
};

class MMDiTFinalLayer : public GGMLBlock {
public:
    MMDiTFinalLayer(int64_t hidden_size, int patch_size, int64_t out_channels);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* c);
};

class MMDiT : public GGMLBlock {
public:
    explicit MMDiT(const MMDiTConfig& config);
    void init_params(ggml_context* ctx, const String2TensorStorage& tensor_storage_map, std::string prefix) override;

    // The position table's centre crop for a latent of H rows and W columns: [hidden, w·h, 1].
    ggml_tensor* cropped_pos_embed(GGMLRunnerContext* ctx, int64_t H, int64_t W);
    // x [W, H, in, N], t [N], y [adm, N] or null, context [context_size, L_text, N].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* t, ggml_tensor* y,
                         ggml_tensor* context, const std::vector<int32_t>& skip_layers);

    MMDiTConfig config;
};

class MMDiTRunner : public DiffusionModelRunner {
public:
    MMDiTRunner(ggml_backend_t backend, const String2TensorStorage& tensor_storage_map, const std::string& prefix,
                const std::shared_ptr<DeviceResidencyManager>& manager);
    ~MMDiTRunner() override = default;

    std::string describe() const override { return "mmdit"; }
    sd::Tensor<float> compute(int n_threads, const DiffusionParams& diffusion_params) override;
    void collect_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& prefix) override;

    sd::Tensor<float> compute(int n_threads, const sd::Tensor<float>& x, const sd::Tensor<float>& timesteps,
                              const sd::Tensor<float>& context, const sd::Tensor<float>& y,
                              std::vector<int32_t> skip_layers);
    ggml_cgraph* build_graph(const sd::Tensor<float>& x, const sd::Tensor<float>& timesteps,
                             const sd::Tensor<float>& context, const sd::Tensor<float>& y,
                             const std::vector<int32_t>& skip_layers);

    using GGMLRunner::compute;

    MMDiTConfig config;
    MMDiT mmdit;
};
