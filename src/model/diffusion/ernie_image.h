// ErnieImage::ErnieImageRunner: the Ernie Image denoising network, a single-stream transformer in
// which the image tokens (one per latent patch) and the projected text tokens form one sequence.
// Every layer is an RMS-normed attention and gated feed-forward block; one six-way modulation,
// computed once per call from the timestep, drives all layers alike. Widths, counts and the patch
// size are read from the tensor catalogue (debug line "ernie_image: ..."); the rotary table (three
// axes 32/48/48, theta 256, cos/sin planes) is built on the host per graph.
// Failures: sizes no graph can be built from (heads narrower than the rotary width, widths below
// one, absurd layer counts) throw std::runtime_error from the constructor; a latent or context
// whose width the network does not take gives an empty result (logged), as does a failed graph;
// missing x or timesteps, a batch other than one, an empty context and a latent size the patch
// does not divide stop the process through the tensor library's assertion.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "model/common/block.h"
#include "model/common/rope.h"
#include "model/diffusion/model.h"

namespace ErnieImage {

struct ErnieImageConfig {
    int64_t hidden_size      = 4096;
    int64_t num_heads        = 32;
    int64_t num_layers       = 36;
    int64_t ffn_hidden_size  = 12288;
    int64_t in_channels      = 128;
    int64_t out_channels     = 128;
    int32_t patch_size       = 1;
    int64_t text_dim         = 3072;
    int32_t rope_theta       = 256;
    std::vector<int32_t> axes_dim = {32, 48, 48};
    int32_t rot_dim          = 128;
    float eps                = 1e-6f;

    int64_t head_dim() const { return hidden_size / num_heads; }
};

// Widths and counts from the catalogue names under prefix (see the .cpp), logged at debug level.
ErnieImageConfig detect_ernie_image_config(const String2TensorStorage& tensor_storage_map, const std::string& prefix);

// x [hd, heads, S, B], pe [rot_dim, 1, S, 2] (plane 0 cos, plane 1 sin, each value twice in a row)
// -> x with its first rot_dim entries per head rotated by halves: x·cos + (-x2, x1)·sin.
ggml_tensor* apply_rotary_emb(ggml_context* ctx, ggml_tensor* x, ggml_tensor* pe);

// Position ids (image tokens (L, row, column) row-major, then text token j (j, 0, 0)); the image
// grid becomes one wrap-around region when positions is given.
Rope::Ids ernie_image_position_ids(int64_t h_len, int64_t w_len, int64_t text_length,
                                   Rope::CircularPositions* positions = nullptr);

class ErnieImageAttention : public GGMLBlock {
public:
    ErnieImageAttention(int64_t dim, int64_t num_heads, int64_t head_dim, float eps);
    // x [D, S, B], pe [rot_dim, 1, S, 2] -> [D, S, B].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe);

    int64_t num_heads;
    int64_t head_dim;
};

// linear_fc2(up_proj(x) · GELU(gate_proj(x))), GELU tanh-approximated.
class ErnieImageFeedForward : public GGMLBlock {
public:
    ErnieImageFeedForward(int64_t dim, int64_t ffn_dim);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

// The six [D, 1, B] modulation chunks shared by all layers.
struct ErnieImageModulation {
    ggml_tensor* attn_shift = nullptr;
    ggml_tensor* attn_scale = nullptr;
    ggml_tensor* attn_gate  = nullptr;
    ggml_tensor* ffn_shift  = nullptr;
    ggml_tensor* ffn_scale  = nullptr;
    ggml_tensor* ffn_gate   = nullptr;
};

class ErnieImageSharedAdaLNBlock : public GGMLBlock {
public:
    ErnieImageSharedAdaLNBlock(int64_t dim, int64_t num_heads, int64_t ffn_dim, float eps);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe, const ErnieImageModulation& mod);
};

// Parameter-free layer norm, then n + n·scale + shift with (scale, shift) = linear(temb).
class ErnieImageAdaLNContinuous : public GGMLBlock {
public:
    ErnieImageAdaLNContinuous(int64_t dim, float eps);
    // x [D, S, B], temb [D, B] -> [D, S, B].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* temb);
};

class ErnieImageModel : public GGMLBlock {
public:
    explicit ErnieImageModel(const ErnieImageConfig& config);
    // x [W, H, in_channels, B], timesteps [B], context [text_dim, L, B], pe [rot_dim, 1, S, 2]
    // -> [W, H, out_channels, B].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps, ggml_tensor* context,
                         ggml_tensor* pe);

    ErnieImageConfig config;
};

class ErnieImageRunner : public DiffusionModelRunner {
public:
    ErnieImageRunner(ggml_backend_t backend, const String2TensorStorage& tensor_storage_map, const std::string& prefix,
                     const std::shared_ptr<DeviceResidencyManager>& manager);
    ~ErnieImageRunner() override = default;

    std::string describe() const override { return "ernie_image"; }
    sd::Tensor<float> compute(int n_threads, const DiffusionParams& diffusion_params) override;
    void collect_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& prefix) override;

    sd::Tensor<float> compute(int n_threads, const sd::Tensor<float>& x, const sd::Tensor<float>& timesteps,
                              const sd::Tensor<float>& context);
    ggml_cgraph* build_graph(const sd::Tensor<float>& x, const sd::Tensor<float>& timesteps,
                             const sd::Tensor<float>& context);

    using GGMLRunner::compute;

    ErnieImageConfig config;
    ErnieImageModel model;
    std::vector<float> pe_vec;
};

}  // namespace ErnieImage
