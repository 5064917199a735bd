// PixArt::PixArtRunner: the PixArt diffusion transformer behind the diffusion-runner interface.
// Latent patches attend to themselves and, through cross-attention, to the T5 text features
// (optionally masked by an additive per-token mask carried in the pooled slot); one projection of
// the timestep embedding, offset in every block by a learned table, modulates the blocks. Sizes
// come from the stored tensors; the position table's base size and interpolation scale from the
// model arguments ("pixart_pos_embed_base_size", "pixart_interpolation_scale"). The network
// drops an incomplete last patch row and column, and returns only as many channels as it
// receives. compute returns an empty tensor after a logged error when the call cannot run (no
// text context, a batch above one) or the graph run failed; missing x or timesteps stop the
// process through the tensor library's assertion.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "model/common/block.h"
#include "model/diffusion/model.h"

namespace PixArt {

struct PixArtConfig {
    int64_t in_channels       = 4;
    int64_t out_channels      = 8;
    int64_t hidden_size       = 1152;
    int64_t context_dim       = 1152;  // text width after the caption projection
    int64_t caption_channels  = 4096;
    int64_t num_heads         = 16;
    int64_t patch_size        = 2;
    int64_t mlp_hidden        = 4608;
    int64_t pos_embed_base_size = 64;
    float interpolation_scale = 2.0f;
    int32_t layers            = 28;
};

// Sizes from the stored tensors under prefix (logs "pixart: ..."), then the model arguments.
PixArtConfig detect_pixart_config(const String2TensorStorage& tensor_storage_map, const std::string& prefix);
void apply_pixart_model_args(PixArtConfig& config, const std::string& model_args);

// The 2-D sine-cosine position table of a gw × gh patch grid: gw·gh rows of hidden_size floats.
std::vector<float> pixart_pos_embed(const PixArtConfig& config, int64_t gw, int64_t gh);

class PixArtTimestepEmbedding : public GGMLBlock {
public:
    explicit PixArtTimestepEmbedding(int64_t hidden_size);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* t_freq);
};

class PixArtAttention : public GGMLBlock {
public:
    PixArtAttention(int64_t dim, int64_t num_heads, bool self_attention, int64_t kv_dim);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* kv, ggml_tensor* mask);

    int64_t num_heads;
    bool self_attention;
};

class PixArtBlock : public GGMLBlock {
public:
    PixArtBlock(int64_t hidden_size, int64_t num_heads, int64_t context_dim, int64_t mlp_hidden);
    void init_params(ggml_context* ctx, const String2TensorStorage& tensor_storage_map, std::string prefix) override;
    // x [h, L, 1], t0 [6h, 1], y [context_dim, L_text, 1], mask [L_text, 1, 1, 1] or null.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* t0, ggml_tensor* y, ggml_tensor* mask);

    int64_t hidden_size;
};

class PixArtModel : public GGMLBlock {
public:
    explicit PixArtModel(const PixArtConfig& config);
    void init_params(ggml_context* ctx, const String2TensorStorage& tensor_storage_map, std::string prefix) override;
    // x [W, H, in, 1], t [1], context [caption, L_text, 1], pos [h, gw·gh, 1] -> [gw·p, gh·p, out, 1].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* t, ggml_tensor* context,
                         ggml_tensor* pos, ggml_tensor* mask);

    PixArtConfig config;
};

class PixArtRunner : public DiffusionModelRunner {
public:
    PixArtRunner(ggml_backend_t backend, const String2TensorStorage& tensor_storage_map, const std::string& prefix,
                 const std::string& model_args, const std::shared_ptr<DeviceResidencyManager>& manager);
    ~PixArtRunner() override = default;

    std::string describe() const override { return "pixart"; }
    sd::Tensor<float> compute(int n_threads, const DiffusionParams& diffusion_params) override;
    void collect_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& prefix) override;

    sd::Tensor<float> compute(int n_threads, const sd::Tensor<float>& x, const sd::Tensor<float>& timesteps,
                              const sd::Tensor<float>& context, const sd::Tensor<float>& mask);
    ggml_cgraph* build_graph(const sd::Tensor<float>& x, const sd::Tensor<float>& timesteps,
                             const sd::Tensor<float>& context, const sd::Tensor<float>& mask);

    using GGMLRunner::compute;

    PixArtConfig config;
    PixArtModel model;
    std::vector<float> pos_buffer;  // the last uploaded position table
};

}  // namespace PixArt
