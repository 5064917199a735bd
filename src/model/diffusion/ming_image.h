// The Ming-Image diffusion network: a single-stream transformer of the Z-Image layout (refiner
// stacks for the text and the picture, then joint layers with scale-and-gate modulation) driven by
// two text conditions: the query condition passes the caption embedder, the direct condition is
// already in the model width and is appended to it unchanged. There are no pad tokens; the picture
// tokens take the axis-0 index of the condition length rounded up to 32, plus one. The attention
// projections are fused ("qkv", "out") or separate ("to_q", "to_k", "to_v", "to_out.0") as the
// file has them. MingImageRunner detects its sizes from the catalogue (debug line "z_image: ...").
// Failures: an empty result (logged) for reference latents, a missing condition, conditions of
// other widths than the network's or a failed run; a family record of another kind or an x of
// several pictures stop the process through the tensor library's assertion.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "model/common/block.h"
#include "model/common/rope.h"
#include "model/diffusion/model.h"

namespace MingImage {

struct MingImageConfig {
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
    bool separate_qkv          = true;

    // Width of the timestep embedding every modulation reads.
    int64_t adaln_dim() const { return hidden_size < 256 ? hidden_size : 256; }
};

// Sizes from the tensors under prefix (plain text prefix, no dot); never fails.
MingImageConfig detect_ming_image_config(const String2TensorStorage& tensor_storage_map, const std::string& prefix);

// Position ids of the joined sequence: tokens 1 .. Lg of the conditions on axis 0, then the
// h·w picture tokens [Lc + 1, row, column] with Lc = Lg rounded up to 32. The picture grid is a
// circular region of `positions`.
Rope::Ids ming_image_position_ids(int64_t width, int64_t height, int patch, int64_t condition_length,
                                  Rope::CircularPositions* positions = nullptr);

// Attention with per-head RMS-normed queries and keys and adjacent-pair rotation.
class JointAttention : public GGMLBlock {
public:
    JointAttention(int64_t hidden, int64_t head_dim, int64_t num_heads, int64_t num_kv_heads, bool qk_norm,
                   bool separate_qkv, float qk_norm_eps);
    // x [hidden, L, N], pe [2, 2, head_dim/2, L] -> [hidden, L, N].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe);

    int64_t head_dim, num_heads, num_kv_heads;
    bool qk_norm, separate_qkv;
};

// w2(silu(w1(x)) · w3(x)), the inner width rounded up to multiple_of.
class GatedFeedForward : public GGMLBlock {
public:
    GatedFeedForward(int64_t dim, int64_t hidden_dim, int64_t multiple_of, float ffn_dim_multiplier);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);

    static int64_t inner_width(int64_t hidden_dim, int64_t multiple_of, float ffn_dim_multiplier);
};

class JointTransformerBlock : public GGMLBlock {
public:
    JointTransformerBlock(const MingImageConfig& config, bool modulation);
    // x [dim, L, N]; adaln [min(dim, 256), N] exactly when built with modulation.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe, ggml_tensor* adaln);

    bool modulation;
};

class FinalLayer : public GGMLBlock {
public:
    FinalLayer(int64_t hidden, int patch_size, int64_t out_channels);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* cond);
};

class MingImageModel : public GGMLBlock {
public:
    explicit MingImageModel(const MingImageConfig& config);
    // x [W, H, in_channels, 1], timesteps [1], query [cap_feat_dim, Lq, 1], direct [hidden, Ld, 1],
    // pe the table of the Lq + Ld condition tokens and the picture tokens -> [W, H, out_channels, 1].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps, ggml_tensor* query,
                         ggml_tensor* direct, ggml_tensor* pe);

    MingImageConfig config;
};

class MingImageRunner : public DiffusionModelRunner {
public:
    MingImageRunner(ggml_backend_t backend, const String2TensorStorage& tensor_storage_map, const std::string& prefix,
                    const std::shared_ptr<DeviceResidencyManager>& manager);
    ~MingImageRunner() override = default;

    std::string describe() const override { return "ming_image"; }
    sd::Tensor<float> compute(int n_threads, const DiffusionParams& diffusion_params) override;
    void collect_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& prefix) override;
    ggml_cgraph* build_graph(const sd::Tensor<float>& x, const sd::Tensor<float>& timesteps,
                             const sd::Tensor<float>& query, const sd::Tensor<float>& direct);

    using GGMLRunner::compute;

    MingImageConfig config;
    MingImageModel model;
    std::vector<float> pe_vec;
};

}  // namespace MingImage
