// The LLM text encoder: decoder-only language models (Qwen2 / 2.5-VL / 3 / 3-VL, Mistral Small 3.2 and
// Ministral, Gemma 2 / 3 / 4, GPT-OSS, the LLaDA2 and Bailing mixtures of experts) run forward only to
// read the hidden states of a prompt. One record, LLMConfig, carries every size and switch: the
// architecture's preset corrected by a scan of the stored tensor names and extents (detect_llm_config).
// The block tree follows the published checkpoint names below the runner prefix ("model.", "visual.").
// LLMRunner builds the graph of one prompt (token ids, picture embeddings spliced over placeholder
// tokens, deepstack additions) and returns the hidden states of the chosen layers. Detection never
// fails; a vision tower that cannot be used is switched off with a log line. Broken invariants of the
// inputs stop the process through the tensor library's assertions; compute returns an empty tensor
// when the graph run fails.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/graph/ggml_runner.h"
#include "core/tensor/tensor.h"
#include "ggml.h"
#include "model/common/block.h"

namespace LLM {

enum class LLMArch : int32_t {
    QWEN2_5_VL        = 0,
    QWEN3             = 1,
    QWEN3_VL          = 2,
    MISTRAL_SMALL_3_2 = 3,
    MINISTRAL_3_3B    = 4,
    GEMMA3_12B        = 5,
    GEMMA2_2B         = 6,
    GEMMA4_12B        = 7,
    GPT_OSS_20B       = 8,
    LLADA2_MOE        = 9,
    BAILING_MOE       = 10,
    QWEN2             = 11,
};

// "qwen2.5vl", "qwen3", ... ; "unknown" for a value outside the enumeration.
const char* arch_name(LLMArch arch);

struct LLMVisionConfig {
    uint32_t kind                       = 0;  // 0: Qwen2.5-VL tower, 1: Qwen3-VL tower
    int32_t depth                       = 32;
    int64_t hidden_size                 = 1280;
    int64_t intermediate_size           = 3420;
    int32_t num_heads                   = 16;
    int64_t in_channels                 = 3;
    int64_t out_hidden_size             = 3584;
    int32_t temporal_patch_size         = 2;
    int32_t patch_size                  = 14;
    int32_t spatial_merge_size          = 2;
    int32_t window_size                 = 112;
    int32_t num_position_embeddings     = 0;
    std::set<int32_t> fullatt_block_indexes = {7, 15, 23, 31};
    std::vector<int32_t> deepstack_visual_indexes;
    bool split_patch_embed = false;
};

struct LLMConfig {
    LLMArch arch                      = LLMArch::QWEN2_5_VL;
    int64_t num_layers                = 28;
    int64_t hidden_size               = 3584;
    int64_t intermediate_size         = 18944;
    int32_t num_heads                 = 28;
    int32_t num_kv_heads              = 4;
    int32_t head_dim                  = 128;
    bool qkv_bias                     = true;
    bool o_proj_bias                  = false;
    bool qk_norm                      = false;
    bool final_norm                   = true;
    bool norm_plus_one                = false;
    bool scale_embeddings             = false;
    int64_t vocab_size                = 152064;
    int64_t max_position_embeddings   = 128000;
    float rms_norm_eps                = 1e-6f;
    int32_t gelu_mlp                  = 0;
    std::vector<float> rope_thetas    = {1000000.0f};
    std::vector<float> rope_scales    = {1.0f};
    std::vector<int32_t> sliding_window_pattern;
    int64_t num_experts               = 0;
    int64_t num_experts_per_tok       = 0;
    bool fused_qkv                    = false;
    bool bidirectional                = false;
    float partial_rotary_factor       = 1.0f;
    int64_t moe_intermediate_size     = 0;
    int64_t num_shared_experts        = 0;
    int64_t first_k_dense_replace     = 0;
    int64_t n_group                   = 0;
    int64_t topk_group                = 0;
    float routed_scaling_factor       = 1.0f;
    LLMVisionConfig vision;
    bool has_vision_weights           = false;
    bool split_vision_qkv             = false;
    int32_t global_head_dim           = 0;
    int32_t global_num_kv_heads       = 0;
    float global_partial_rotary_factor = 1.0f;
    bool k_eq_v                       = false;
    bool v_norm                       = false;
    bool layer_scalar                 = false;
    bool query_scale                  = false;
};

// The preset of one architecture over the defaults (num_layers left at the default).
LLMConfig preset_config(LLMArch arch);

// Preset corrected by the tensors whose names begin with prefix (plain text prefix). want_vision is
// cleared when the tower cannot be used (no vision tensors, or a merger of another output width).
// Throws std::runtime_error naming a tensor when a layer or block number reaches its bound or one
// below the highest has no tensor.
LLMConfig detect_llm_config(const String2TensorStorage& tensor_storage_map, const std::string& prefix, LLMArch arch,
                            bool& want_vision);

// Window of layer i (0 = full attention).
int32_t layer_window(const LLMConfig& config, int64_t layer);

// One picture's vision tokens in a prompt: first token, token count, patch rows and columns before merging.
struct ImageGrid {
    int32_t index = 0;
    int32_t size  = 0;
    int32_t h     = 0;
    int32_t w     = 0;
};

using ImageEmbeds    = std::vector<std::pair<int, sd::Tensor<float>>>;
using DeepstackEmbeds = std::vector<ImageEmbeds>;
// Graph-side forms: (token index, [hidden, n] tensor).
using GraphEmbeds         = std::vector<std::pair<int, ggml_tensor*>>;
using GraphDeepstackEmbeds = std::vector<GraphEmbeds>;

// Position ids of T tokens for the architecture: one row, or four rows for the multi-section kinds
// (qwen2.5vl and qwen3vl place their pictures by the grids).
std::vector<int32_t> position_ids(const LLMConfig& config, int64_t n_tokens, const std::vector<ImageGrid>& grids);
// Default additive mask T x T (key index fastest): causal, or zeros when bidirectional.
std::vector<float> default_attention_mask(const LLMConfig& config, int64_t n_tokens);
// Sliding mask from a base T x T mask: keys at or beyond the window before the query hidden.
std::vector<float> sliding_attention_mask(std::vector<float> base, int64_t n_tokens, int32_t window);

// x [hidden, T, 1] with the token rows from each embedding's index on replaced by it (add = false)
// or increased by it (add = true); embeddings in increasing index order, each within the sequence.
ggml_tensor* splice_tokens(ggml_context* ctx, ggml_tensor* x, const GraphEmbeds& embeds, bool add);

class LLMRMSNorm : public UnaryBlock {
public:
    LLMRMSNorm(int64_t width, float eps, bool plus_one) : width(width), eps(eps), plus_one(plus_one) {}
    void init_params(ggml_context* ctx, const String2TensorStorage& tensor_storage_map, std::string prefix) override;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;

    int64_t width;
    float eps;
    bool plus_one;
    std::string prefix;
};

class MLP : public GGMLBlock {
public:
    MLP(int64_t in_width, int64_t inner_width, bool bias = false, int32_t gelu = 0);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);

    int32_t gelu;
};

// Mixture of experts of GPT-OSS: soft-max routing over the top-k router logits, experts with biases
// and the clamped SwiGLU.
class GPTOSSMLP : public GGMLBlock {
public:
    explicit GPTOSSMLP(const LLMConfig& config);
    void init_params(ggml_context* ctx, const String2TensorStorage& tensor_storage_map, std::string prefix) override;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);

    int64_t hidden;
    int64_t expert_width;
    int64_t num_experts;
    int64_t num_experts_per_tok;
    bool fused_gate_up = false;
};

// Mixture of experts of LLaDA2 / Bailing: sigmoid scores with a selection bias, group-limited top-k,
// normalised and scaled weights, a shared expert MLP and (Bailing) a second router for picture tokens.
class LLaDA2MoEMLP : public GGMLBlock {
public:
    LLaDA2MoEMLP(const LLMConfig& config, bool image_router);
    void init_params(ggml_context* ctx, const String2TensorStorage& tensor_storage_map, std::string prefix) override;
    // image_mask: one value per token (1 picture, 0 text); required with the picture router.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* image_mask);
    // Additive [E, N] mask: 0 for experts of the topk_group best groups (by top-2 sums), -1e30 else.
    ggml_tensor* group_limit_mask(GGMLRunnerContext* ctx, ggml_tensor* scores, int64_t rows);

    int64_t hidden;
    int64_t expert_width;
    int64_t num_experts;
    int64_t num_experts_per_tok;
    int64_t n_group;
    int64_t topk_group;
    float routed_scaling_factor;
    bool image_router;
    bool fused_gate_up = false;
};

class Attention : public GGMLBlock {
public:
    Attention(const LLMConfig& config, bool full_attention);
    void init_params(ggml_context* ctx, const String2TensorStorage& tensor_storage_map, std::string prefix) override;
    // x [hidden, T, B] -> [hidden, T, B].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* positions, ggml_tensor* mask,
                         bool sliding, ggml_tensor* rope_cos = nullptr, ggml_tensor* rope_sin = nullptr);

    LLMArch arch;
    int32_t num_heads;
    int32_t num_kv_heads;
    int32_t head_dim;
    int32_t rotary_half;
    bool k_eq_v;
    bool qk_norm;
    bool v_norm;
    bool query_scale;
    bool fused_qkv;
    float rms_norm_eps;
    int64_t max_position_embeddings;
    std::vector<float> rope_thetas;
    std::vector<float> rope_scales;
    std::vector<float> freq_factors;  // gemma4 partial rotation; filled at init
};

class TransformerBlock : public GGMLBlock {
public:
    TransformerBlock(const LLMConfig& config, int64_t layer);
    void init_params(ggml_context* ctx, const String2TensorStorage& tensor_storage_map, std::string prefix) override;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* positions, ggml_tensor* mask,
                         ggml_tensor* sliding_mask, ggml_tensor* image_mask, ggml_tensor* rope_cos = nullptr,
                         ggml_tensor* rope_sin = nullptr);

    LLMArch arch;
    int32_t window;
    bool layer_scalar;
    std::string pre_ff_norm, post_attn_norm, post_ff_norm;
    enum class MlpKind { Dense, GptOss, LLaDA2 } mlp_kind = MlpKind::Dense;
};

class TextModel : public GGMLBlock {
public:
    TextModel(const LLMConfig& config, std::string cut_prefix);
    // x [hidden, T, B]; out_layers are 1-based layer numbers (num_layers + 1 = the normed output).
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* positions, ggml_tensor* mask,
                         const std::set<int>& out_layers, const GraphDeepstackEmbeds& deepstack_embeds,
                         ggml_tensor* sliding_mask, bool return_all_hidden_states, ggml_tensor* image_mask = nullptr,
                         ggml_tensor* rope_cos = nullptr, ggml_tensor* rope_sin = nullptr);
    ggml_tensor* embed(GGMLRunnerContext* ctx, ggml_tensor* ids);

    LLMConfig config;
    std::string cut_prefix;
};


// ---- vision tower ---------------------------------------------------------------------------------

// Picture [W, H, ch, 1] repeated over the temporal patch (two identical frames) as patch columns
// [ch x T x p x p, (H/p) x (W/p)]: channel, frame, patch row, patch column (fastest); columns in
// merge-block order (merged rows, merged columns, then the m x m patches row by row).
sd::Tensor<float> patchify_picture(const sd::Tensor<float>& picture, const LLMVisionConfig& v);
// Frames [W, H, T, ch, 1] as patch columns of the same layout.
sd::Tensor<float> patchify_video_frames(const sd::Tensor<float>& frames, const LLMVisionConfig& v);

// Window order of the merged positions (kind 0): index (row-major position of each window-order
// entry), reverse index, and the additive [P, P] patch mask in window order.
struct VisionWindows {
    std::vector<int32_t> index;
    std::vector<int32_t> reverse;
    std::vector<float> mask;
};
VisionWindows vision_windows(int grid_h, int grid_w, const LLMVisionConfig& v);
// (row, column) of every patch, placed by index (merged position -> place), as a rotation table
// [2, 2, head/2, grid_h x grid_w].
std::vector<float> vision_rope_table(int grid_h, int grid_w, int merge, const std::vector<int32_t>& index,
                                     int head_dim);
// Bilinear lookups of the learned s x s position table for every patch in merge-block order:
// four row indexes and four weights per patch.
struct VisionPosLookups {
    std::vector<int32_t> idx[4];
    std::vector<float> weight[4];
};
VisionPosLookups vision_pos_lookups(int grid_h, int grid_w, int merge, int side);

class VisionPatchEmbed : public GGMLBlock {
public:
    VisionPatchEmbed(const LLMVisionConfig& v);
    void init_params(ggml_context* ctx, const String2TensorStorage& tensor_storage_map, std::string prefix) override;
    // Patch columns [ch x T x p x p, count] -> [hidden, count].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);

    bool split;
    uint32_t kind;
    int64_t p, t, c, h;
};

class VisionAttention : public GGMLBlock {
public:
    VisionAttention(bool split_qkv, int64_t hidden, int64_t heads);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe, ggml_tensor* mask);

    bool split_qkv;
    int64_t heads, head_dim;
};

class VisionMLP : public GGMLBlock {
public:
    VisionMLP(uint32_t kind, int64_t hidden, int64_t inner);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
    uint32_t kind;
};

class VisionBlock : public GGMLBlock {
public:
    VisionBlock(bool split_qkv, uint32_t kind, int64_t hidden, int64_t inner, int64_t heads, float eps);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe, ggml_tensor* mask);
    uint32_t kind;
};

class VisionPatchMerger : public GGMLBlock {
public:
    VisionPatchMerger(uint32_t kind, int64_t out, int64_t hidden, int64_t merge);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
    uint32_t kind;
    int64_t width;  // hidden x merge^2
};

class Qwen3VLDeepStackMerger : public GGMLBlock {
public:
    Qwen3VLDeepStackMerger(int64_t out, int64_t hidden, int64_t merge);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
    int64_t width;
};

class VisionModel : public GGMLBlock {
public:
    VisionModel(bool split_qkv, const LLMVisionConfig& v, float eps = 1e-6f);
    // x: patch columns; returns [main output, deepstack outputs...], each [out_hidden, N].
    std::vector<ggml_tensor*> forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe, ggml_tensor* window_index,
                                      ggml_tensor* reverse_index, ggml_tensor* window_mask, ggml_tensor* pos_embed);

    LLMVisionConfig v;
    int pos_side = 0;
};

// Host data behind the index and table inputs of one vision graph; must outlive the graph run.
struct VisionHostBuffers {
    VisionWindows windows;
    std::vector<float> rope;
    VisionPosLookups pos_lookups;
};

// The tower's graph on patch columns (patchify_picture) of a grid_h x grid_w patch grid, built in
// runner's compute context: the main output [out_hidden, merged tokens]; outputs, when given,
// receives the main output followed by the deepstack outputs.
ggml_tensor* build_vision_graph(GGMLRunner* runner, GGMLRunnerContext* ctx, VisionModel& tower,
                                const sd::Tensor<float>& columns, int grid_h, int grid_w, VisionHostBuffers& buffers,
                                std::vector<ggml_tensor*>* outputs = nullptr);

class LLM : public GGMLBlock {
public:
    LLM(const LLMConfig& config, bool vision, bool split_vision_qkv);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* ids, ggml_tensor* positions, ggml_tensor* mask,
                         ggml_tensor* sliding_mask, const GraphEmbeds& image_embeds,
                         const GraphDeepstackEmbeds& deepstack_embeds, const std::set<int>& out_layers,
                         bool return_all_hidden_states);

    bool vision;
};

// Construction throws std::runtime_error when the tensor names give more layers or vision blocks
// than the runner can hold (a damaged or hostile file).
class LLMRunner : public GGMLRunner {
public:
    LLMRunner(LLMArch arch, ggml_backend_t backend, const String2TensorStorage& tensor_storage_map,
              const std::string& prefix, bool enable_vision, const std::shared_ptr<DeviceResidencyManager>& manager);

    std::string describe() const override { return arch_name(config.arch); }
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& prefix = "");

    ggml_cgraph* build_graph(const sd::Tensor<int>& input_ids, const sd::Tensor<float>& attention_mask,
                             const ImageEmbeds& image_embeds, const std::set<int>& out_layers,
                             bool return_all_hidden_states, const DeepstackEmbeds& deepstack_embeds,
                             const std::vector<ImageGrid>& grids);
    // ids [T] or [T, B]; attention_mask empty or T x T additive values (key fastest). Returns
    // [F, T] / [F, T, B] with F = hidden_size x the number of hidden states returned; empty on a
    // failed run, on an id outside the vocabulary or a mask of another size (logged).
    sd::Tensor<float> compute(int n_threads, const sd::Tensor<int>& input_ids, const sd::Tensor<float>& attention_mask,
                              const ImageEmbeds& image_embeds, std::set<int> out_layers,
                              bool return_all_hidden_states = false, bool free_after_compute = false,
                              const DeepstackEmbeds& deepstack_embeds = {},
                              const std::vector<ImageGrid>& grids = {});
    // The raw token embeddings [hidden, ids...] (no scaling, no splicing).
    sd::Tensor<float> compute_input_embeds(int n_threads, const sd::Tensor<int>& input_ids);

    // Vision tokens [hidden, N] of a picture [W, H, ch, 1] (sides multiples of patch x merge,
    // already resized and normalised); empty when the run fails.
    sd::Tensor<float> encode_image(int n_threads, const sd::Tensor<float>& picture, bool release = false);
    // The main output followed by the deepstack outputs.
    std::vector<sd::Tensor<float>> encode_image_outputs(int n_threads, const sd::Tensor<float>& picture,
                                                        bool release = false);
    // The same for a block of frames [W, H, T, ch, 1] (Qwen3-VL towers).
    std::vector<sd::Tensor<float>> encode_video_block_outputs(int n_threads, const sd::Tensor<float>& frames,
                                                              bool release = false);
    ggml_tensor* build_vision(GGMLRunnerContext* ctx, const sd::Tensor<float>& columns, int grid_h, int grid_w,
                              std::vector<ggml_tensor*>* outputs);

    LLMConfig config;
    bool enable_vision;
    std::string prefix;
    std::unique_ptr<LLM> model;
    std::vector<int32_t> position_buffer;
    std::vector<float> mask_buffer;
    std::vector<float> sliding_mask_buffer;
    sd::Tensor<float> vision_columns;
    VisionHostBuffers vision_buffers;
};

}  // namespace LLM
