// The Qwen Image 2.1 network: a single-stream transformer over one sequence of the prompt's text
// tokens, the latent tokens of the reference pictures (placed where the prompt's vision
// placeholders for them stand) and, last, the target's latent tokens. Everything before the target
// (the prefix) is modulated with the embedding of timestep 0 and never attends to the target, so
// its keys and values are the same at every step; the runner keeps them in its cached-tensor store
// ("qwen_image_2_1.prefix.<id>.circular.<xy>.<block>.k|v") and later steps run the blocks on the
// target alone. Widths come from the model file (debug line "qwen_image_2_1: ..."); the model
// arguments "qwen_image_2_1_prefix_cache" (bool) and "qwen_image_2_1_prefix_cache_type" ("auto" or
// a weight-type name) switch and type the cache.
// Failures: compute logs and answers an empty tensor for a bad latent, context, timestep count,
// reference shape or placeholder layout; an allocation failure while caching is retried without
// the cache, a missing flash attention under automatic F16 storage is retried with F32 storage.
// The constructor throws std::invalid_argument for widths below one or heads other than 128 (the
// rotary axes need them).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "model/common/block.h"
#include "model/common/norm.h"
#include "model/common/rope.h"
#include "model/diffusion/model.h"
#include "model/diffusion/qwen_image.h"

namespace Qwen {

struct QwenImage21Config {
    int64_t in_channels  = 64;
    int64_t out_channels = 64;
    int64_t hidden_size  = 4096;
    int64_t context_dim  = 4096;
    int64_t head_dim     = 128;
    int64_t mlp_hidden   = 12288;
    int32_t num_layers   = 32;
    bool gated_mlp       = false;
    std::vector<int32_t> axes_dim = {16, 56, 56};

    int64_t num_heads() const { return head_dim > 0 ? hidden_size / head_dim : 0; }
};

// Widths from the catalogue under prefix (defaults where a tensor is missing); logs the debug
// line when blocks are found.
QwenImage21Config detect_qwen_image_2_1_config(const String2TensorStorage& tensor_storage_map,
                                               const std::string& prefix);

// One run of the sequence: a text run (slot -1) or a picture (slot r: reference r, or the number
// of references for the target). text_index is where its context run starts.
struct QwenImage21Segment {
    int64_t start      = 0;
    int64_t end        = 0;
    int64_t text_index = 0;
    int32_t slot       = -1;
};

struct QwenImage21TokenLayout {
    std::vector<QwenImage21Segment> segments;
    std::vector<std::array<float, 3>> positions;  // (t, h, w) per token
    int64_t prefix_count = 0;
    Rope::CircularPositions circular;
};

// The layout of n context tokens with vision slots (empty, or one per context token: 0 text, k
// a placeholder of reference k) and picture grids (H, W): the references, then the target.
// Throws std::runtime_error with the message to log when slots and pictures do not match.
QwenImage21TokenLayout build_qwen_image_2_1_layout(int64_t n_context, const std::vector<int32_t>& slots,
                                                   const std::vector<std::pair<int64_t, int64_t>>& grids);
// One mask per segment, [end, end - start] row-major (empty for pictures): a text token sees
// every earlier token and its run up to itself.
std::vector<std::vector<float>> qwen_image_2_1_masks(const QwenImage21TokenLayout& layout);

enum class QwenImage21CacheMode : int32_t { NO_CACHE = 0, BUILD = 1, REUSE = 2 };

// The prefix-cache decision of one call; the copy handed to block i has ".<i>" after the key and
// its segment name.
struct QwenImage21PrefixCache {
    QwenImage21CacheMode mode = QwenImage21CacheMode::NO_CACHE;
    std::string key;
    std::string segment_name;
    int64_t token_count = 0;
    ggml_type storage_type = GGML_TYPE_F32;
    bool* check            = nullptr;  // cleared by an attention that did not run flash attention

    QwenImage21PrefixCache for_block(int i) const;
};

// RMS norm scaled by (1 + weight): the stored weight is the offset from one.
class QwenImage21ZeroCenterRMSNorm : public RMSNorm {
public:
    explicit QwenImage21ZeroCenterRMSNorm(int64_t hidden_size, float eps = 1e-6f) : RMSNorm(hidden_size, eps) {}
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

// "txt_in": out_layer(GELU(in_layer(text_norm(context)))).
class QwenImage21TextProjection : public GGMLBlock {
public:
    QwenImage21TextProjection(int64_t context_dim, int64_t hidden_size);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* context);
};

// The image-stream half of the Qwen Image joint attention, bias-free, over the layout's segments.
class QwenImage21Attention : public QwenImageAttention {
public:
    QwenImage21Attention(int64_t hidden_size, int64_t head_dim);
    // x [hidden, L, 1], pe [2, 2, head_dim/2, L]; masks one per segment (null for pictures).
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe, const QwenImage21TokenLayout& layout,
                         const std::vector<ggml_tensor*>& masks, const QwenImage21PrefixCache& cache);
};

// The four shared modulation vectors, each as (1 + m) and tanh(m) for the step's time (column 0)
// and for time zero (column 1), all [hidden, 1].
struct QwenImage21Modulation {
    std::array<std::array<ggml_tensor*, 2>, 4> scale{};
    std::array<std::array<ggml_tensor*, 2>, 4> gate{};
};

class QwenImage21TransformerBlock : public GGMLBlock {
public:
    QwenImage21TransformerBlock(const QwenImage21Config& config);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* h, const QwenImage21Modulation& mod, ggml_tensor* pe,
                         const QwenImage21TokenLayout& layout, const std::vector<ggml_tensor*>& masks,
                         const QwenImage21PrefixCache& cache);

    bool gated_mlp;
};

class QwenImage21Model : public GGMLBlock {
public:
    explicit QwenImage21Model(const QwenImage21Config& config);
    // x [W, H, in_channels, 1]; timesteps [2] (the step's time, then 0); context [context_dim, n, 1]
    // (null in reuse mode); refs the reference latents (none in reuse mode) -> [W, H, out_channels, 1].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps, ggml_tensor* context,
                         const std::vector<ggml_tensor*>& refs, ggml_tensor* pe, const QwenImage21TokenLayout& layout,
                         const std::vector<ggml_tensor*>& masks, const QwenImage21PrefixCache& cache);

    QwenImage21Config config;
};

class QwenImage21Runner : public DiffusionModelRunner {
public:
    QwenImage21Runner(ggml_backend_t backend, const String2TensorStorage& tensor_storage_map,
                      const std::string& prefix, const std::shared_ptr<DeviceResidencyManager>& manager,
                      const char* model_args = nullptr);
    ~QwenImage21Runner() override = default;

    std::string describe() const override { return "qwen_image_2_1"; }
    sd::Tensor<float> compute(int n_threads, const DiffusionParams& diffusion_params) override;
    void collect_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& prefix) override;

    // Whether the cached-tensor store holds every block's prefix keys and values for the record.
    bool prefix_cache_complete(const QwenImage21PrefixCache& cache) const;
    // A storage type the cache can use: F32, or one with F32 conversions on the CPU device.
    static bool cache_type_convertible(ggml_type type);

    using GGMLRunner::compute;

    QwenImage21Config config;
    QwenImage21Model model;
    std::vector<float> pe_vec;
    std::vector<std::vector<float>> mask_vecs;
    std::vector<float> timestep_vec;

    bool prefix_cache_enabled = true;
    bool prefix_cache_auto    = true;
    ggml_type prefix_cache_type = GGML_TYPE_F32;
    bool cache_disabled_for_run = false;
    bool f32_forced_for_run     = false;

    // What the last graph run did (for diagnostics and tests).
    QwenImage21CacheMode last_cache_mode = QwenImage21CacheMode::NO_CACHE;
    int last_graph_nodes                 = 0;

protected:
    // One graph run for a prefix-cache record; an empty tensor when it failed.
    virtual sd::Tensor<float> run(int n_threads, const sd::Tensor<float>& x, float timestep,
                                  const sd::Tensor<float>& context, const TensorFList& refs,
                                  const QwenImage21TokenLayout& layout,
                                  const QwenImage21PrefixCache& cache);

    // Cleared during a graph build by an attention that did not run flash attention while the
    // cache stores automatic F16 entries; the build then yields no graph.
    bool attention_check_ = true;

private:
    void parse_model_args(const char* model_args);
};

}  // namespace Qwen
