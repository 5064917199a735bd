// Anima::AnimaRunner: the Anima denoising network over the 16-channel latents of the Wan image
// autoencoder. The latent, with one zero channel appended, is cut into 2x2 patches; every block
// runs adaptively normed self attention (three-axis rotary positions), cross attention to the
// context and a GELU MLP, all modulated by the timestep. The context is the LLM adapter's output:
// the prompt's T5 target ids embedded and run through six blocks that read the Qwen3 hidden
// states by cross attention (one-axis rotary positions on both sides), weighted per target token
// and padded with zeros to 512 tokens (a longer one kept whole). Widths are fixed; only the block
// count is read from the catalogue (debug line "anima: ..."). Parameters live under prefix + ".net".
// Failures: a latent or context of another width, or an empty context, gives an empty result
// (logged); a failed graph gives an empty result; missing x or timesteps, another family's
// record and a batch above one stop the process through the tensor library's assertion.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "model/common/block.h"
#include "model/diffusion/model.h"

namespace Anima {

struct AnimaConfig {
    int64_t in_channels  = 16;
    int64_t out_channels = 16;
    int64_t hidden_size  = 2048;
    int64_t context_dim  = 1024;
    int64_t num_heads    = 16;
    int64_t head_dim     = 128;
    int32_t patch_size   = 2;
    int64_t num_layers   = 28;
    std::vector<int32_t> axes_dim = {44, 42, 42};
    int32_t theta        = 10000;
};

constexpr int64_t kAdapterVocab   = 32128;
constexpr int64_t kAdapterLayers  = 6;
constexpr int64_t kAdapterHeads   = 16;
constexpr int64_t kContextTokens  = 512;

// The block count from the names under net_prefix + ".blocks." (28 when there are none).
AnimaConfig detect_anima_config(const String2TensorStorage& tensor_storage_map, const std::string& net_prefix);

// Rotary bases of the index, row and column axes (extrapolation ratios 1, 4, 4).
std::vector<float> image_rope_bases(const AnimaConfig& config);
// [2, 2, head_dim/2, tokens] for the latent's padded patch grid, then each reference's grid
// (fixed index mode); circular padding of runner (may be null) applied.
std::vector<float> build_image_pe(const GGMLRunner* runner, const AnimaConfig& config, int64_t width, int64_t height,
                                  const std::vector<sd::Tensor<float>>& ref_latents);
// [2, 2, dim/2, n] for positions 0 .. n-1 of one axis.
std::vector<float> build_sequence_pe(int64_t n, int dim = 64, float theta = 10000.0f);

class XEmbedder : public GGMLBlock {
public:
    XEmbedder(int64_t in_features, int64_t hidden);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* tokens);
};

// "1.linear_2"(SiLU("1.linear_1"(emb))), no biases.
class TimestepEmbedder : public GGMLBlock {
public:
    TimestepEmbedder(int64_t hidden, int64_t out);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* emb);
};

// Parameter-free layer norm modulated by "2"("1"(SiLU(emb))) (+ temb): shift, scale, gate.
class AdaLayerNormZero : public GGMLBlock {
public:
    AdaLayerNormZero(int64_t hidden, int64_t lora_dim);
    // x [hidden, L, N], emb [hidden, N], temb [3·hidden, N] or null -> (modulated x, gate [hidden, 1, N]).
    std::pair<ggml_tensor*, ggml_tensor*> forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* emb,
                                                  ggml_tensor* temb);
    int64_t hidden;
};

// As AdaLayerNormZero with shift and scale only; temb's first 2·hidden features are added.
class AdaLayerNorm : public GGMLBlock {
public:
    AdaLayerNorm(int64_t hidden, int64_t lora_dim);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* emb, ggml_tensor* temb);
    int64_t hidden;
};

// Bias-free projections, RMS-normed query and key heads, optional half-split rotary tables.
class AnimaAttention : public GGMLBlock {
public:
    AnimaAttention(int64_t query_dim, int64_t context_dim, int64_t heads, int64_t head_dim, std::string output_name);
    // x [query_dim, Lq, N], context [context_dim, Lk, N] or null (self attention), tables
    // [2, 2, head_dim/2, positions] or null (a missing one takes the other) -> [query_dim, Lq, N].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* context, ggml_tensor* q_pe,
                         ggml_tensor* k_pe);
    int64_t heads;
    int64_t head_dim;
    std::string output_name;
};

// "layer2"(GELU("layer1"(x))).
class AnimaMLP : public GGMLBlock {
public:
    AnimaMLP(int64_t hidden, int64_t inner);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

class TransformerBlock : public GGMLBlock {
public:
    TransformerBlock(int64_t hidden, int64_t context_dim, int64_t heads, int64_t head_dim, int64_t mlp_ratio,
                     int64_t lora_dim);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* context, ggml_tensor* emb,
                         ggml_tensor* temb, ggml_tensor* image_pe);
};

class FinalLayer : public GGMLBlock {
public:
    FinalLayer(int64_t hidden, int64_t patch, int64_t out_channels);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* emb, ggml_tensor* temb);
};

// "2"(GELU("0"(x))), both with biases.
class AdapterMLP : public GGMLBlock {
public:
    AdapterMLP(int64_t dim, int64_t inner);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

class LLMAdapterBlock : public GGMLBlock {
public:
    LLMAdapterBlock(int64_t model_dim, int64_t context_dim, int64_t heads, int64_t head_dim);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* context, ggml_tensor* target_pe,
                         ggml_tensor* source_pe);
};

class LLMAdapter : public GGMLBlock {
public:
    LLMAdapter(int64_t source_dim, int64_t target_dim, int64_t model_dim, int64_t num_layers, int64_t num_heads);
    // source [source_dim, S, N], ids I32 [n] or [n, N] -> [target_dim, n, N].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* source, ggml_tensor* target_ids,
                         ggml_tensor* target_pe, ggml_tensor* source_pe);
    int64_t num_layers;
};

class AnimaNet : public GGMLBlock {
public:
    // The adapter is LLMAdapter(context_dim, context_dim, context_dim, 6, 16): 1024 wide with the
    // (fixed) published configuration.
    explicit AnimaNet(const AnimaConfig& config);
    // x [W, H, in_channels, 1], timesteps [1], context [context_dim, T, 1] or null, target ids
    // I32 [n] or null, target weights [n] or null -> [W, H, out_channels, 1].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps, ggml_tensor* context,
                         ggml_tensor* image_pe, ggml_tensor* target_ids, ggml_tensor* target_weights,
                         ggml_tensor* target_pe, ggml_tensor* source_pe, const std::vector<ggml_tensor*>& refs);

    AnimaConfig config;
};

class AnimaRunner : public DiffusionModelRunner {
public:
    AnimaRunner(ggml_backend_t backend, const String2TensorStorage& tensor_storage_map, const std::string& prefix,
                const std::shared_ptr<DeviceResidencyManager>& manager);
    // With the widths of `widths` (reduced sizes in tests); the block count still comes from the
    // catalogue. Throws std::runtime_error on more than 1024 blocks.
    AnimaRunner(ggml_backend_t backend, const String2TensorStorage& tensor_storage_map, const std::string& prefix,
                const AnimaConfig& widths, const std::shared_ptr<DeviceResidencyManager>& manager);
    ~AnimaRunner() override = default;

    std::string describe() const override { return "anima"; }
    sd::Tensor<float> compute(int n_threads, const DiffusionParams& diffusion_params) override;
    void collect_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& prefix) override;

    // Target ids as floats holding whole numbers (the conditioning's record).
    sd::Tensor<float> compute(int n_threads, const sd::Tensor<float>& x, const sd::Tensor<float>& timesteps,
                              const sd::Tensor<float>& context, const sd::Tensor<float>& target_ids,
                              const sd::Tensor<float>& target_weights, const std::vector<sd::Tensor<float>>& refs);
    ggml_cgraph* build_graph(const sd::Tensor<float>& x, const sd::Tensor<float>& timesteps,
                             const sd::Tensor<float>& context, const sd::Tensor<float>& target_ids,
                             const sd::Tensor<float>& target_weights, const std::vector<sd::Tensor<float>>& refs);

    using GGMLRunner::compute;

    AnimaConfig config;
    AnimaNet net;
    std::vector<float> image_pe_vec;
    std::vector<float> target_pe_vec;
    std::vector<float> source_pe_vec;
    std::vector<int32_t> target_ids_vec;
};

}  // namespace Anima
