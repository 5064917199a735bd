// WAN::WanRunner: the Wan 2.x video diffusion transformer. The latent video is cut into 3-D patches
// by a convolution; every block runs self-attention with a three-axis rotary table (time, height,
// width), cross-attention to the text (and, for image-to-video models, separately to the projected
// CLIP image tokens) and a feed-forward layer, all under a six-way modulation from the timestep
// (one per call, or one per latent frame). VACE models add a shorter stack of blocks reading a
// control latent whose hints are added after every step-th main block.
// The model is named from the tensor catalogue (block count, image and VACE tensors) and the model
// kind; the widths follow from that size class. Speech-to-video models (wan_s2v.h) add an audio
// encoder and injector, a learned token mask and reference-frame tokens at timestep zero. Refused at
// construction (std::runtime_error): block counts other than 30 and 40 and VACE block counts that do
// not divide the main count. Inputs of other widths or sizes than the network takes give an empty
// result (logged); a missing x or timesteps stops the process through the tensor library's assertion.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "model/common/block.h"
#include "model/diffusion/model.h"

namespace WAN {

struct WanParams {
    std::string model_type                 = "t2v";  // "t2v", "i2v" or "s2v"
    std::array<int, 3> patch_size          = {1, 2, 2};  // time, height, width
    int64_t in_dim                         = 16;
    int64_t dim                            = 2048;
    int64_t ffn_dim                        = 8192;
    int64_t freq_dim                       = 256;
    int64_t text_dim                       = 4096;
    int64_t out_dim                        = 16;
    int64_t num_heads                      = 16;
    int32_t num_layers                     = 32;
    int32_t vace_layers                    = 0;
    int64_t vace_in_dim                    = 96;
    std::map<int32_t, int32_t> vace_layers_mapping;  // main block -> VACE block
    int64_t audio_dim                      = 1024;
    int32_t num_audio_token                = 4;
    std::vector<int32_t> audio_inject_layers;
    std::map<int32_t, int32_t> audio_inject_mapping;
    bool qk_norm                           = true;
    bool cross_attn_norm                   = true;
    float eps                              = 1e-6f;
    int64_t flf_pos_embed_token_number     = 0;
    int32_t theta                          = 10000;
    std::vector<int32_t> axes_dim          = {44, 42, 42};
    int32_t axes_dim_sum                   = 128;
};

// The width of the CLIP vision tokens the image projector takes.
constexpr int64_t kClipVisionDim = 1280;

// Model type, counts and size class from the catalogue under prefix and the model kind; the model
// name goes to *description. Throws std::runtime_error on a block count other than 30 or 40.
WanParams detect_wan_params(const String2TensorStorage& tensor_storage_map, const std::string& prefix,
                            SDVersion version, std::string* description);

// x [width, L, B] times (plus) m: per latent frame when m is [width, 1, F] with F > 1 (the tokens of
// a frame together, frame index slowest), else with plain broadcasting.
ggml_tensor* mul_per_frame(ggml_context* ctx, ggml_tensor* x, ggml_tensor* m);
ggml_tensor* add_per_frame(ggml_context* ctx, ggml_tensor* x, ggml_tensor* m);

class Identity : public UnaryBlock {
public:
    ggml_tensor* forward(GGMLRunnerContext*, ggml_tensor* x) override { return x; }
};

class WanSelfAttention : public GGMLBlock {
public:
    WanSelfAttention(int64_t dim, int64_t num_heads, bool qk_norm, float eps);
    // x [dim, L, B], pe [2, 2, head_dim / 2, L] -> [dim, L, B].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe, ggml_tensor* mask = nullptr);

    int64_t num_heads;
    int64_t head_dim;
};

class WanCrossAttention : public WanSelfAttention {
public:
    using WanSelfAttention::WanSelfAttention;
    using WanSelfAttention::forward;
    // x [dim, L, B], context [dim, M, B] (its first context_img_len tokens the image tokens).
    virtual ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* context,
                                 int64_t context_img_len) = 0;
};

class WanT2VCrossAttention : public WanCrossAttention {
public:
    WanT2VCrossAttention(int64_t dim, int64_t num_heads, bool qk_norm, float eps);
    using WanSelfAttention::forward;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* context,
                         int64_t context_img_len) override;
};

class WanI2VCrossAttention : public WanCrossAttention {
public:
    WanI2VCrossAttention(int64_t dim, int64_t num_heads, bool qk_norm, float eps);
    using WanSelfAttention::forward;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* context,
                         int64_t context_img_len) override;
};

class WanAttentionBlock : public GGMLBlock {
public:
    WanAttentionBlock(bool t2v_cross_attn, int64_t dim, int64_t ffn_dim, int64_t num_heads, bool qk_norm,
                      bool cross_attn_norm, float eps);
    void init_params(ggml_context* ctx, const String2TensorStorage& tensor_storage_map, std::string prefix) override;
    // x [dim, L, B], e [dim, 6, F, 1] -> [dim, L, B].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* e, ggml_tensor* pe,
                         ggml_tensor* context, int64_t context_img_len);

    int64_t dim;
};

class VaceWanAttentionBlock : public WanAttentionBlock {
public:
    VaceWanAttentionBlock(bool t2v_cross_attn, int64_t dim, int64_t ffn_dim, int64_t num_heads, bool qk_norm,
                          bool cross_attn_norm, float eps, int32_t block_id);
    using WanAttentionBlock::forward;
    // (hint, u') for the VACE tokens u and the main tokens x0 as they were before the first block.
    std::pair<ggml_tensor*, ggml_tensor*> forward(GGMLRunnerContext* ctx, ggml_tensor* u, ggml_tensor* x0,
                                                  ggml_tensor* e, ggml_tensor* pe, ggml_tensor* context,
                                                  int64_t context_img_len);

    int32_t block_id;
};

class Head : public GGMLBlock {
public:
    Head(int64_t dim, int64_t out_dim, std::array<int, 3> patch_size, float eps);
    void init_params(ggml_context* ctx, const String2TensorStorage& tensor_storage_map, std::string prefix) override;
    // x [dim, L, B], e [dim, F] -> [out_dim·pt·ph·pw, L, B].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* e);

    int64_t dim;
};

class MLPProj : public GGMLBlock {
public:
    MLPProj(int64_t in_dim, int64_t out_dim, int64_t flf_pos_embed_token_number = 0);
    void init_params(ggml_context* ctx, const String2TensorStorage& tensor_storage_map, std::string prefix) override;
    // image_embeds [in_dim, n, B] -> [out_dim, n, B]; with a position table n must equal its rows.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* image_embeds);

    int64_t in_dim;
    int64_t flf_pos_embed_token_number;
};

class Wan : public GGMLBlock {
public:
    explicit Wan(const WanParams& params);
    void init_params(ggml_context* ctx, const String2TensorStorage& tensor_storage_map, std::string prefix) override;
    // x [W, H, T, in_dim], timesteps [1] or [T'], context [text_dim, M, 1], pe the rotary table (of
    // the reference frames too when a reference latent is given); the rest null when absent; for
    // speech-to-video audio_embed [audio_dim, 4·T, 25] and ref_latent [W, H, T_ref, in_dim]
    // -> [W, H, T, out_dim].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps, ggml_tensor* context,
                         ggml_tensor* pe, ggml_tensor* clip_fea = nullptr, ggml_tensor* time_dim_concat = nullptr,
                         ggml_tensor* vace_context = nullptr, float vace_strength = 1.0f, int N = 1,
                         ggml_tensor* audio_embed = nullptr, ggml_tensor* ref_latent = nullptr);
    // Tokens of the padded x (then those of the reference latent) -> [out_dim·pt·ph·pw, L_total, 1].
    ggml_tensor* forward_orig(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps, ggml_tensor* context,
                              ggml_tensor* pe, ggml_tensor* clip_fea, ggml_tensor* vace_context, float vace_strength,
                              ggml_tensor* audio_embed = nullptr, ggml_tensor* ref_latent = nullptr);
    ggml_tensor* unpatchify(ggml_context* ctx, ggml_tensor* x, int64_t t_len, int64_t h_len, int64_t w_len);

    WanParams params;
};

class WanRunner : public DiffusionModelRunner {
public:
    WanRunner(ggml_backend_t backend, const String2TensorStorage& tensor_storage_map, const std::string& prefix,
              SDVersion version, const std::shared_ptr<DeviceResidencyManager>& manager);
    ~WanRunner() override = default;

    std::string describe() const override { return description; }
    sd::Tensor<float> compute(int n_threads, const DiffusionParams& diffusion_params) override;
    void collect_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& prefix) override;

    sd::Tensor<float> compute(int n_threads, const sd::Tensor<float>& x, const sd::Tensor<float>& timesteps,
                              const sd::Tensor<float>& context, const sd::Tensor<float>& clip_fea,
                              const sd::Tensor<float>& c_concat, const sd::Tensor<float>& time_dim_concat,
                              const sd::Tensor<float>& vace_context, float vace_strength,
                              const sd::Tensor<float>& audio_embed = {}, const sd::Tensor<float>& ref_latent = {});
    ggml_cgraph* build_graph(const sd::Tensor<float>& x, const sd::Tensor<float>& timesteps,
                             const sd::Tensor<float>& context, const sd::Tensor<float>& clip_fea,
                             const sd::Tensor<float>& c_concat, const sd::Tensor<float>& time_dim_concat,
                             const sd::Tensor<float>& vace_context, float vace_strength,
                             const sd::Tensor<float>& audio_embed, const sd::Tensor<float>& ref_latent);
    // The rotary table of a T x H x W latent, time positions from t_offset.
    std::vector<float> build_pe(int T, int H, int W, int t_offset) const;

    using GGMLRunner::compute;

    std::string description;
    WanParams params;
    Wan wan;
    std::vector<float> pe_vec;
};

}  // namespace WAN
