// LingBotVideo::LingBotVideoRunner: the LingBot Video diffusion transformer. The patchified latent
// video and the embedded text states form one sequence (video tokens first) that every block runs
// through rotary self-attention (three axes, adjacent pairs) and a feed-forward layer, each under a
// per-token adaptive modulation from the timestep with tanh gates and post-norms. The feed-forward
// layer is a gated MLP, or, in the sparse blocks (those whose file holds ffn.experts.w1), a mixture
// of experts: a sigmoid router that first keeps each token's best expert groups, then its top-k
// experts, whose gated MLPs are weighted and summed, plus a shared expert. Sparse blocks always take
// the published routing constants (128 experts, 8 per token, 4 groups of which 2 are kept, scale
// 2.5, expert width 768, one shared expert), whatever the file holds.
// Missing x, timesteps or context, a latent of other channels, a batch above 1 and sides that are
// not whole patches stop the process through the tensor library's assertion.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "model/common/block.h"
#include "model/common/rope.h"
#include "model/diffusion/model.h"

namespace LingBotVideo {

struct LingBotVideoConfig {
    int32_t patch_t               = 1;
    int32_t patch_h               = 2;
    int32_t patch_w               = 2;
    int64_t in_channels           = 16;
    int64_t out_channels          = 16;
    int64_t hidden_size           = 2048;
    int64_t num_heads             = 16;
    int64_t depth                 = 0;
    int64_t ffn_dim               = 6144;
    int64_t text_dim              = 2560;
    int64_t freq_dim              = 256;
    float eps                     = 1e-6f;
    int32_t rope_theta            = 256;
    std::vector<int32_t> axes_dim = {32, 48, 48};
    int32_t axes_dim_sum          = 128;
    bool qkv_bias                 = false;
    bool out_bias                 = true;
    bool patch_bias               = true;
    bool time_bias                = true;
    int64_t num_experts           = 0;
    int64_t num_experts_per_tok   = 8;
    int64_t moe_intermediate_size = 512;
    int64_t n_shared_experts      = 0;
    bool norm_topk_prob           = true;
    float route_scale             = 1.0f;
    int64_t n_group               = 0;
    int64_t topk_group            = 0;
    std::set<int64_t> sparse_layers;

    int64_t patch_volume() const { return static_cast<int64_t>(patch_t) * patch_h * patch_w; }
};

// Widths, depth and sparse blocks from the catalogue's names under prefix (defaults where nothing
// matches, depth 24 when no block is named); logged at debug level. Never fails.
LingBotVideoConfig detect_lingbot_video_config(const String2TensorStorage& tensor_storage_map,
                                               const std::string& prefix);

// down_proj(SiLU(gate_proj(x)) · up_proj(x)), no biases.
class LingBotVideoMLP : public UnaryBlock {
public:
    LingBotVideoMLP(int64_t dim, int64_t hidden_dim);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

class LingBotVideoSparseMoeBlock : public UnaryBlock {
public:
    explicit LingBotVideoSparseMoeBlock(const LingBotVideoConfig& config);
    void init_params(ggml_context* ctx, const String2TensorStorage& tensor_storage_map, std::string prefix) override;
    // x [D, L, N] -> [D, L, N].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
    // choice [E, T] -> the chosen experts [k, T] (I32), best first; ties go to the lower index.
    ggml_tensor* route(GGMLRunnerContext* ctx, ggml_tensor* choice);

    int64_t hidden_size;
    int64_t intermediate_size;
    int64_t num_experts;
    int64_t num_experts_per_tok;
    bool has_shared_experts;
    bool norm_topk_prob;
    float route_scale;
    int64_t n_group;
    int64_t topk_group;
    std::vector<float> group_expert_mask_vec;  // [E, G]: row g is 1 for the experts of group g
    bool has_correction_bias = false;
};

class LingBotVideoAttention : public GGMLBlock {
public:
    LingBotVideoAttention(int64_t dim, int64_t num_heads, bool qkv_bias, bool out_bias, float eps);
    // x [D, L, 1], pe [2, 2, Dh / 2, L] -> [D, L, 1].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe, ggml_tensor* mask = nullptr);

    int64_t num_heads;
    int64_t head_dim;
};

// linear_2(SiLU(linear_1(norm(context)))).
class LingBotVideoTextEmbedder : public GGMLBlock {
public:
    LingBotVideoTextEmbedder(int64_t text_dim, int64_t dim, float eps);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* context);
};

class LingBotVideoBlock : public GGMLBlock {
public:
    LingBotVideoBlock(const LingBotVideoConfig& config, bool sparse);
    void init_params(ggml_context* ctx, const String2TensorStorage& tensor_storage_map, std::string prefix) override;
    // x [D, L, 1], mod [6D, L, 1] -> [D, L, 1].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* mod, ggml_tensor* pe,
                         ggml_tensor* mask = nullptr);

    int64_t hidden_size;
    bool sparse;
};

class LingBotVideoModel : public GGMLBlock {
public:
    explicit LingBotVideoModel(const LingBotVideoConfig& config);
    // x [W, H, T, in_channels], timesteps [1], context [text_dim, L_txt, 1], pe over the video tokens
    // then the text tokens -> [W, H, T, out_channels].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps, ggml_tensor* context,
                         ggml_tensor* pe);

    LingBotVideoConfig config;
};

// Position ids of one call: the video patch grid (frame from text_len + 1, row, column), then the
// text tokens (1 … text_len, 0, 0).
Rope::Ids lingbot_video_position_ids(const LingBotVideoConfig& config, int64_t frames, int64_t height, int64_t width,
                                     int64_t text_len);

class LingBotVideoRunner : public DiffusionModelRunner {
public:
    LingBotVideoRunner(ggml_backend_t backend, const String2TensorStorage& tensor_storage_map,
                       const std::string& prefix, const std::shared_ptr<DeviceResidencyManager>& manager,
                       const std::string& model_args = "");

    std::string describe() const override { return "lingbot_video"; }
    sd::Tensor<float> compute(int n_threads, const DiffusionParams& diffusion_params) override;
    void collect_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& prefix) override;

    sd::Tensor<float> compute(int n_threads, const sd::Tensor<float>& x, const sd::Tensor<float>& timesteps,
                              const sd::Tensor<float>& context);
    ggml_cgraph* build_graph(const sd::Tensor<float>& x, const sd::Tensor<float>& timesteps,
                             const sd::Tensor<float>& context);

    using GGMLRunner::compute;

    LingBotVideoConfig config;
    LingBotVideoModel model;
    std::vector<float> pe_vec;
};

}  // namespace LingBotVideo
