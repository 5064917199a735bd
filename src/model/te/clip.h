// The CLIP text encoder: token and position embeddings, a pre-norm transformer with a causal mask,
// the final layer norm and the pooled (optionally projected) vector, as a block tree under the
// model files' tensor names, and its runner CLIPTextModelRunner ("clip"). The encoder blocks
// (CLIPEncoder, CLIPLayer, CLIPMLP) are shared with the vision tower. The runner owns its
// parameter headers; their data is placed by whoever registers them with the residency manager.
// compute returns an empty tensor when the graph run fails (last_status tells why); malformed id
// shapes are broken invariants and stop the process with the condition text.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/graph/ggml_runner.h"
#include "core/tensor/tensor.h"
#include "ggml.h"
#include "model/common/attention.h"
#include "model/common/block.h"

enum CLIPVersion {
    VIT_L_14    = 0,
    VIT_H_14    = 1,
    VIT_BIGG_14 = 2,
};

// The feed-forward activation of a tower: quick GELU x·σ(1.702x), the tanh form of GELU, or the
// exact (erf) GELU.
enum class CLIPActivation { QUICK_GELU, GELU, GELU_ERF };

// Sizes of one text tower. The published ones come from clip_text_config; smaller ones serve tests.
struct CLIPTextConfig {
    int64_t vocab_size        = 49408;
    int64_t n_token           = 77;
    int64_t hidden_size       = 768;
    int64_t intermediate_size = 3072;
    int64_t n_head            = 12;
    int64_t n_layer           = 12;
    int64_t projection_dim    = 1280;
    bool use_gelu             = false;  // GELU, else quick GELU
    bool with_projection      = false;  // the "text_projection" linear weight [hidden, projection]
};

CLIPTextConfig clip_text_config(CLIPVersion version);

// Bound on widths read from a file: the widest published tower is 1664 wide (ViT-bigG/14 vision).
constexpr int64_t kClipMaxWidth = 8192;

// Whether the catalogue stores attention under prefix as one fused "self_attn.in_proj" projection.
bool clip_catalogue_has_fused_attention(const String2TensorStorage& tensor_storage_map, const std::string& prefix);

class CLIPEmbeddings : public GGMLBlock {
public:
    CLIPEmbeddings(int64_t embed_dim, int64_t vocab_size = 49408, int64_t num_positions = 77,
                   bool force_clip_f32 = false);
    void init_params(ggml_context* ctx, const String2TensorStorage& tensor_storage_map, std::string prefix) override;
    ggml_op param_op(const std::string& name) override;
    ggml_tensor* token_embedding_weight() { return params["token_embedding.weight"]; }
    // ids [77, N] gathered from table (the token table when null) plus the positions -> [embed, 77, N].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* input_ids, ggml_tensor* custom_table = nullptr);

    int64_t embed_dim;
    int64_t vocab_size;
    int64_t num_positions;
    bool force_clip_f32;
};

class CLIPMLP : public GGMLBlock {
public:
    CLIPMLP(int64_t d_model, int64_t intermediate_size, CLIPActivation activation);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);

    CLIPActivation activation;
};

class CLIPLayer : public GGMLBlock {
public:
    CLIPLayer(int64_t d_model, int64_t n_head, int64_t intermediate_size, CLIPActivation activation,
              bool fused_qkv = false);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* mask = nullptr);
};

class CLIPEncoder : public GGMLBlock {
public:
    CLIPEncoder(int64_t n_layer, int64_t d_model, int64_t n_head, int64_t intermediate_size,
                CLIPActivation activation, bool fused_qkv = false);
    // Runs n_layer layers for clip_skip <= 0, else n_layer - clip_skip + 1 (all when that is negative);
    // marks a cut after each layer when cut_prefix is not empty.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* mask = nullptr, int clip_skip = -1,
                         const std::string& cut_prefix = "");
    // The number of layers forward runs for clip_skip.
    int layers_run(int clip_skip) const;

    int64_t n_layer;
};

class CLIPTextModel : public GGMLBlock {
public:
    CLIPTextModel() : CLIPTextModel(clip_text_config(VIT_L_14)) {}
    explicit CLIPTextModel(const CLIPTextConfig& config, bool with_final_ln = true, bool force_clip_f32 = false,
                           bool fused_qkv = false);
    void init_params(ggml_context* ctx, const String2TensorStorage& tensor_storage_map, std::string prefix) override;
    ggml_tensor* token_embedding_weight();
    // Hidden states [hidden, 77, N], or with return_pooled the vector at pool_idx of the first sequence.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* input_ids, ggml_tensor* table, ggml_tensor* mask,
                         size_t pool_idx, bool return_pooled, int clip_skip);

    CLIPTextConfig config;
    bool with_final_ln;
    bool fused_qkv;
};

class CLIPTextModelRunner : public GGMLRunner {
public:
    CLIPTextModelRunner(ggml_backend_t backend, const String2TensorStorage& tensor_storage_map,
                        const std::string& prefix, CLIPVersion version = VIT_L_14, bool with_final_ln = true,
                        bool force_clip_f32 = false,
                        const std::shared_ptr<DeviceResidencyManager>& manager = nullptr);
    // The same with explicit sizes (tests use small towers under the published tensor names).
    // Sizes no conditioner can run (no heads, fewer token rows than the vocabulary, more layers
    // than the family has) throw std::runtime_error naming the tensor they come from.
    CLIPTextModelRunner(ggml_backend_t backend, const String2TensorStorage& tensor_storage_map,
                        const std::string& prefix, const CLIPTextConfig& config, bool with_final_ln,
                        bool force_clip_f32, const std::shared_ptr<DeviceResidencyManager>& manager);

    std::string describe() const override { return "clip"; }
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& prefix);

    ggml_cgraph* build_graph(const sd::Tensor<int>& input_ids, int num_custom_embeddings,
                             const void* custom_embeddings_data, size_t max_token_idx, bool return_pooled,
                             int clip_skip);
    // input_ids: 1 to 5 dimensions, tokens first. Custom rows (in the token table's type) follow the
    // table as ids 49408 and up. Empty on a failed run.
    sd::Tensor<float> compute(int n_threads, const sd::Tensor<int>& input_ids, int num_custom_embeddings,
                              const void* custom_embeddings_data, size_t max_token_idx, bool return_pooled,
                              int clip_skip, bool release_after = false);

    CLIPTextModel model;
    std::vector<float> attention_mask_vec;
};
