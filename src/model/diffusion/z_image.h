// The Z-Image single-stream diffusion transformer. Caption features and picture patches are
// embedded, padded to multiples of 32 tokens with learned pad tokens, refined on their own
// (context refiners without modulation, noise refiners with it), then run jointly through the main
// layers; the modulation only scales and gates (tanh gates, no shift). The blocks (config
// detection, attention with per-head RMS norms and 3-axis adjacent-pair rotary embedding, gated
// feed-forward, final layer) are shared with the Ming-Image and LLaDA-Image networks, which set
// the blocks' switches for themselves.
// ZImage::ZImageRunner serves the kind Z-Image: the network output is negated. Reference latents
// handed to the network are refused (an empty result with the reason logged): the network gives
// their tokens no positions. Missing x or timesteps, an x of several pictures and an empty caption
// stop the process through the tensor library's assertion.
// The runner constructor throws std::runtime_error for a configuration it cannot run: a block index
// beyond 4096 per stack, heads other than 128 wide, a width below 256, query heads that do not
// divide into the key/value heads.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "model/common/block.h"
#include "model/common/rope.h"
#include "model/diffusion/model.h"

namespace ZImage {

// Why a request with reference pictures is refused.
inline constexpr const char* kNoReferencePictures =
    "z_image: this network takes no reference images: the Z-Image model gives their latent tokens no positions; "
    "draw without reference images";

struct ZImageConfig {
    int32_t patch_size         = 2;
    int64_t hidden_size        = 3840;
    int64_t in_channels        = 16;
    int64_t out_channels       = 16;
    int64_t num_layers         = 30;
    int64_t num_refiner_layers = 2;
    int64_t head_dim           = 128;
    int64_t num_heads          = 30;
    int64_t num_kv_heads       = 30;
    int64_t multiple_of        = 256;
    float ffn_dim_multiplier   = 8.0f / 3.0f;
    float norm_eps             = 1e-5f;
    bool qk_norm               = true;
    int64_t cap_feat_dim       = 2560;
    int32_t theta              = 256;
    std::vector<int32_t> axes_dim = {32, 48, 48};
    int64_t axes_dim_sum       = 128;

    // Width of the conditioning vector every modulation layer takes.
    int64_t adaln_dim() const { return hidden_size < 256 ? hidden_size : 256; }
};

// Widths, counts and heads read from the catalogue's names under prefix (defaults where nothing
// matches); logged at debug level. Never fails.
ZImageConfig detect_z_image_config(const String2TensorStorage& tensor_storage_map, const std::string& prefix);

// Throws std::runtime_error for a configuration the blocks cannot run (the graph would break an
// invariant): a block index beyond 4096 per stack, heads other than the rotary width, query heads
// that do not divide into the key/value heads, and, when the time embedding is 256 wide whatever
// the model width (time_width_fixed), a width below 256.
void check_z_image_config(const ZImageConfig& config, bool time_width_fixed);

// The gated feed-forward's inner width.
int64_t feed_forward_width(int64_t hidden_dim, int64_t multiple_of, float ffn_dim_multiplier);

class JointAttention : public GGMLBlock {
public:
    JointAttention(int64_t hidden_size, int64_t head_dim, int64_t num_heads, int64_t num_kv_heads, bool qk_norm,
                   bool norm_weight, bool separate_qkv, float qk_norm_eps);
    // x [hidden, L, N], pe [2, 2, head_dim/2, L], mask additive or null -> [hidden, L, N].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe, ggml_tensor* mask = nullptr);

    int64_t head_dim;
    int64_t num_heads;
    int64_t num_kv_heads;
    bool qk_norm;
    bool separate_qkv;
};

class FeedForward : public GGMLBlock {
public:
    FeedForward(int64_t dim, int64_t hidden_dim, int64_t multiple_of, float ffn_dim_multiplier);
    // w2(silu(w1(x)) * w3(x)).
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

class JointTransformerBlock : public GGMLBlock {
public:
    JointTransformerBlock(int layer_id, int64_t dim, int64_t head_dim, int64_t num_heads, int64_t num_kv_heads,
                          int64_t multiple_of, bool qk_norm, float ffn_dim_multiplier, float norm_eps,
                          float qk_norm_eps, bool modulation, bool norm_weight, bool separate_qkv);
    // x [dim, L, N]; adaln_input [min(dim, 256), M] with M the batch (per item) or L (per token,
    // batch 1); present exactly when the block has modulation.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe, ggml_tensor* mask,
                         ggml_tensor* adaln_input);

    bool modulation;
};

// A block with the config's sizes and weighted norms.
std::shared_ptr<JointTransformerBlock> make_joint_block(const ZImageConfig& config, bool modulation, float qk_norm_eps,
                                                        bool separate_qkv);

class FinalLayer : public GGMLBlock {
public:
    FinalLayer(int64_t hidden_size, int patch_size, int64_t out_channels);
    // x [hidden, L, N], cond [min(hidden, 256), M] -> [patch²·out_channels, L, N].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* cond);
};

class ZImageModel : public GGMLBlock {
public:
    explicit ZImageModel(const ZImageConfig& config);
    void init_params(ggml_context* ctx, const String2TensorStorage& tensor_storage_map, std::string prefix) override;

    // x [W, H, in_channels, 1], timesteps [N], caption [cap_feat_dim, Lt, N], pe covering the padded
    // caption and image -> the negated prediction [W, H, out_channels, 1]. References' tokens are
    // appended after the image's and dropped from the output.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps, ggml_tensor* caption,
                         ggml_tensor* pe, const std::vector<ggml_tensor*>& ref_latents);
    // x [patch²·in_channels, Li, N] -> [patch²·out_channels, Li, N] (no negation).
    ggml_tensor* forward_tokens(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps,
                                ggml_tensor* caption, ggml_tensor* pe);

    ZImageConfig config;
};

// Position ids of one call: the caption padded to a multiple of 32 ([k + 1, 0, 0]), the image grid
// ([Lc + 1, row, column], a circular region) and the image pad tokens ([0, 0, 0]) per batch item,
// with the rotary table of those ids.
Rope::PositionEmbedding build_position_embedding(int64_t height, int64_t width, int patch_size, int batch,
                                                 int64_t caption_length, int theta,
                                                 const std::vector<int32_t>& axes_dim);

class ZImageRunner : public DiffusionModelRunner {
public:
    ZImageRunner(ggml_backend_t backend, const String2TensorStorage& tensor_storage_map, const std::string& prefix,
                 const std::shared_ptr<DeviceResidencyManager>& manager);
    ~ZImageRunner() override = default;

    std::string describe() const override { return "z_image"; }
    sd::Tensor<float> compute(int n_threads, const DiffusionParams& diffusion_params) override;
    void collect_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& prefix) override;

    sd::Tensor<float> compute(int n_threads, const sd::Tensor<float>& x, const sd::Tensor<float>& timesteps,
                              const sd::Tensor<float>& context, const TensorFList& ref_latents,
                              Rope::RefIndexMode ref_index_mode);
    ggml_cgraph* build_graph(const sd::Tensor<float>& x, const sd::Tensor<float>& timesteps,
                             const sd::Tensor<float>& context, const TensorFList& ref_latents);

    using GGMLRunner::compute;

    ZImageConfig config;
    ZImageModel model;
    std::vector<float> pe_vec;
};

}  // namespace ZImage
