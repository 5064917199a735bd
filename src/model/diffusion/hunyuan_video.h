// Hunyuan::HunyuanVideoRunner: the Hunyuan Video diffusion transformer. The latent video is cut
// into 3-D patches by a convolution; the text states pass a token refiner (two self-attention
// blocks gated by the timestep and the pooled text), glyph-text states of the ByT5 encoder and
// vision states join the text tokens (each with its learned condition-type row when the model has
// them); one conditioning vector from the timestep (plus the second timestep of distilled models,
// the pooled vector and the guidance value) drives the Flux double-stream and single-stream
// blocks over a three-axis rotary table (frame, row, column; text tokens at position 0).
// The configuration is read from the catalogue (the head count from the key norm's width and the
// width of the patch embedding, in whatever order the file lists them); a head width other than
// the rotary width (128) is refused at construction (std::runtime_error), as are block numbers
// beyond the family's range. Inputs of other widths or channel counts than the network takes give an empty result
// (logged); a missing x, timesteps or context stops the process through the tensor library's
// assertion.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "model/common/block.h"
#include "model/diffusion/model.h"

namespace Hunyuan {

struct HunyuanVideoConfig {
    std::array<int, 3> patch_size = {1, 2, 2};  // frames, rows, columns
    int64_t in_channels           = 65;
    int64_t out_channels          = 32;
    int64_t hidden_size           = 2048;
    int64_t vec_in_dim            = 0;  // 0: no vector_in
    int64_t context_in_dim        = 3584;
    int64_t vision_in_dim         = 0;  // 0: no vision_in
    float mlp_ratio               = 4.0f;
    int num_heads                 = 16;
    int depth                     = 0;
    int single_depth              = 0;
    bool qkv_bias                 = true;
    bool guidance_embed           = false;
    bool use_byt5                 = false;
    bool use_cond_type_embedding  = false;
    bool use_time_r               = false;
    float theta                   = 256.0f;
    std::vector<int> axes_dim     = {16, 56, 56};
    int axes_dim_sum              = 128;
};

// The width of the ByT5 glyph-text states.
constexpr int64_t kByT5Dim = 1472;
// What guidance_in embeds when a call gives no guidance scale: 6.0 x 1000 in bfloat16.
constexpr float kHunyuanDefaultGuidance = 6016.0f;
// What guidance_in embeds for a guidance scale: bf16(bf16(scale) x 1000), so 6 gives 6016.
float hunyuan_embedded_guidance(float scale);

// The configuration from the catalogue under prefix. Throws std::runtime_error when the heads do
// not split the width into heads of the rotary width, or on block numbers beyond the family's.
HunyuanVideoConfig detect_hunyuan_video_config(const String2TensorStorage& tensor_storage_map,
                                               const std::string& prefix);

class IndividualTokenRefinerBlock : public GGMLBlock {
public:
    IndividualTokenRefinerBlock(int64_t heads, int64_t head_dim, float mlp_ratio, bool qkv_bias);
    // x [D, L, N], cond [D, N] -> [D, L, N].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* cond, ggml_tensor* mask = nullptr);

    int64_t heads;
};

class IndividualTokenRefiner : public GGMLBlock {
public:
    IndividualTokenRefiner(int64_t heads, int64_t head_dim, int depth, float mlp_ratio, bool qkv_bias);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* cond, ggml_tensor* mask = nullptr);

    int depth;
};

class TokenRefiner : public GGMLBlock {
public:
    TokenRefiner(int64_t in_dim, int64_t heads, int64_t head_dim, int depth, float mlp_ratio, bool qkv_bias);
    // x [C_in, L, N], timesteps [N] -> [D, L, N]; the pooled text is the mean over all L tokens.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps, ggml_tensor* mask = nullptr);
};

class ByT5Mapper : public UnaryBlock {
public:
    ByT5Mapper(int64_t in_dim, int64_t out_dim);
    // x [in_dim, L, N] -> [out_dim, L, N].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

class HunyuanVideoModel : public GGMLBlock {
public:
    explicit HunyuanVideoModel(const HunyuanVideoConfig& config);
    void init_params(ggml_context* ctx, const String2TensorStorage& tensor_storage_map, std::string prefix) override;

    // x [W, H, T, in_channels], timesteps [1], context [context_in_dim, L, 1], pe the rotary table
    // of the text positions then the patch grid; the optional inputs null when absent
    // -> [W, H, T, out_channels].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps, ggml_tensor* context,
                         ggml_tensor* pe, ggml_tensor* guidance = nullptr, ggml_tensor* y = nullptr,
                         ggml_tensor* byt5_context = nullptr, ggml_tensor* vision_context = nullptr,
                         ggml_tensor* timestep_r = nullptr, int N = 1);
    // Tokens of a padded x -> [out_channels·pt·ph·pw, L_img, 1].
    ggml_tensor* forward_core(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* context, ggml_tensor* timesteps,
                              ggml_tensor* pe, ggml_tensor* guidance, ggml_tensor* y, ggml_tensor* byt5_context,
                              ggml_tensor* vision_context, ggml_tensor* timestep_r, int N);
    ggml_tensor* unpatchify(ggml_context* ctx, ggml_tensor* x, int64_t t_len, int64_t h_len, int64_t w_len);
    ggml_tensor* add_cond_type(GGMLRunnerContext* ctx, ggml_tensor* tokens, int64_t row);

    // The text tokens the network assembles from contexts of these token counts (0 when absent).
    int64_t text_positions(int64_t context_tokens, int64_t byt5_tokens, int64_t vision_tokens) const;

    HunyuanVideoConfig config;
};

class HunyuanVideoRunner : public DiffusionModelRunner {
public:
    HunyuanVideoRunner(ggml_backend_t backend, const String2TensorStorage& tensor_storage_map,
                       const std::string& prefix, SDVersion version,
                       const std::shared_ptr<DeviceResidencyManager>& manager);
    ~HunyuanVideoRunner() override = default;

    std::string describe() const override { return "hunyuan_video"; }
    sd::Tensor<float> compute(int n_threads, const DiffusionParams& diffusion_params) override;
    void collect_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& prefix) override;

    sd::Tensor<float> compute(int n_threads, const sd::Tensor<float>& x, const sd::Tensor<float>& timesteps,
                              const sd::Tensor<float>& context, const sd::Tensor<float>& c_concat,
                              const sd::Tensor<float>& y, const sd::Tensor<float>& guidance,
                              const sd::Tensor<float>& byt5_context, const sd::Tensor<float>& vision_context,
                              const sd::Tensor<float>& timestep_r);
    ggml_cgraph* build_graph(const sd::Tensor<float>& x, const sd::Tensor<float>& timesteps,
                             const sd::Tensor<float>& context, const sd::Tensor<float>& c_concat,
                             const sd::Tensor<float>& y, const sd::Tensor<float>& guidance,
                             const sd::Tensor<float>& byt5_context, const sd::Tensor<float>& vision_context,
                             const sd::Tensor<float>& timestep_r);
    // The rotary table of text_len text positions followed by the patch grid of a T x H x W latent.
    std::vector<float> build_pe(int64_t text_len, int T, int H, int W) const;

    using GGMLRunner::compute;

    HunyuanVideoConfig config;
    HunyuanVideoModel model;
    std::vector<float> pe_vec;
};

}  // namespace Hunyuan
