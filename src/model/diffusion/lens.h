// Lens::LensRunner: the Lens denoising network, a two-stream transformer over latent tokens (one
// token per latent cell) and the joined hidden states of several GPT-OSS layers, each normed on
// its own before one projection. Blocks keep per-stream modulation, RMS norms, fused qkv
// projections and gated MLPs, with one joint attention (image first) rotated over three axes.
// The constructor reads the widths and the block count from the tensor catalogue (debug line
// "lens: ..."); the text-layer width stays 2880. Each compute builds a graph with a host-made
// rotary table.
// Failures: an empty result (logged by the runtime) for a graph that cannot run; missing x or
// timesteps, an x of several pictures, an empty context and a context width that the layer count
// does not divide stop the process through the tensor library's assertion.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "model/common/block.h"
#include "model/common/rope.h"
#include "model/diffusion/ideogram4_blocks.h"
#include "model/diffusion/model.h"
#include "model/diffusion/qwen_image.h"

namespace Lens {

struct LensConfig {
    int32_t patch_size           = 2;
    int64_t in_channels          = 128;
    int64_t out_channels         = 32;
    int32_t num_layers           = 48;
    int64_t attention_head_dim   = 64;
    int64_t num_attention_heads  = 24;
    int64_t text_hidden_size     = 2880;
    int32_t selected_layer_count = 4;
    int32_t theta                = 10000;
    std::vector<int32_t> axes_dim = {8, 28, 28};
    int32_t axes_dim_sum         = 64;

    int64_t hidden_size() const { return attention_head_dim * num_attention_heads; }
};

// The configuration of the tensors under `prefix` (defaults where nothing matches), logged at
// debug level.
LensConfig detect_lens_config(const String2TensorStorage& tensor_storage_map, const std::string& prefix);

// Ids of one call: image cells (0, r, c) of the centred grid (Rope::centred_grid_start) in row-major
// order (a wrap-around region), then text token j at start + j on every axis, start = max(H/2, W/2).
Rope::Ids lens_position_ids(int64_t width, int64_t height, int batch, int64_t text_length,
                            Rope::CircularPositions* regions = nullptr);

// The sinusoid (256 wide) of 1000·t through "timestep_embedder".
class LensTimestepProjEmbeddings : public GGMLBlock {
public:
    explicit LensTimestepProjEmbeddings(int64_t hidden);
    // t [N] (0..1) -> [hidden, N].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* t);
};

// "w1", "w3" (dim -> inner) and "w2" (inner -> dim), no bias: w2(SiLU(w1(x)) · w3(x)).
class LensGateMLP : public Ideogram4::Ideogram4MLP {
public:
    using Ideogram4::Ideogram4MLP::Ideogram4MLP;
};

// Joint attention of an image and a text stream with fused projections "img_qkv", "txt_qkv",
// per-head norms and the outputs "to_out.0" (image) and "to_add_out" (text).
class LensJointAttention : public GGMLBlock {
public:
    LensJointAttention(int64_t dim, int64_t head_dim, int64_t num_heads, float eps);
    // img [dim, Ni, N], txt [dim, Nt, N], pe [2, 2, head_dim/2, Ni + Nt] -> (image out, text out).
    std::pair<ggml_tensor*, ggml_tensor*> forward(GGMLRunnerContext* ctx, ggml_tensor* img, ggml_tensor* txt,
                                                  ggml_tensor* pe);

    int64_t head_dim;
    int64_t num_heads;
};

// layer_norm(x)·(1 + scale) + shift with (scale, shift) = "linear"(SiLU(temb)).
class LensAdaLayerNormContinuous : public Qwen::AdaLayerNormContinuous {
public:
    LensAdaLayerNormContinuous(int64_t dim, float eps);
};

class LensTransformerBlock : public GGMLBlock {
public:
    LensTransformerBlock(int64_t dim, int64_t num_heads, int64_t head_dim, float eps);
    // img [dim, Ni, N], txt [dim, Nt, N], temb [dim, N] -> (img, txt).
    std::pair<ggml_tensor*, ggml_tensor*> forward(GGMLRunnerContext* ctx, ggml_tensor* img, ggml_tensor* txt,
                                                  ggml_tensor* temb, ggml_tensor* pe);
};

class LensModel : public GGMLBlock {
public:
    explicit LensModel(const LensConfig& config);
    // x [W, H, C, N], t [N], context [text_hidden_size·selected_layer_count, Nt, N], pe the table
    // of image then text tokens -> [W, H, out_channels·patch_size², N].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* t, ggml_tensor* context,
                         ggml_tensor* pe);

    LensConfig config;
};

class LensRunner : public DiffusionModelRunner {
public:
    LensRunner(ggml_backend_t backend, const String2TensorStorage& tensor_storage_map, const std::string& prefix,
               const std::shared_ptr<DeviceResidencyManager>& manager);
    ~LensRunner() override = default;

    std::string describe() const override { return "lens"; }
    sd::Tensor<float> compute(int n_threads, const DiffusionParams& diffusion_params) override;
    void collect_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& prefix) override;

    sd::Tensor<float> compute(int n_threads, const sd::Tensor<float>& x, const sd::Tensor<float>& timesteps,
                              const sd::Tensor<float>& context);
    ggml_cgraph* build_graph(const sd::Tensor<float>& x, const sd::Tensor<float>& timesteps,
                             const sd::Tensor<float>& context);

    using GGMLRunner::compute;

    LensConfig config;
    LensModel model;
    std::vector<float> pe_vec;
};

}  // namespace Lens
