// Pid::PiDRunner: the PiD pixel-space diffusion network. A patch stream (one token per 16x16 patch)
// runs joint text/patch blocks and takes in gated features of a low-quality latent of the reference
// picture every few blocks; a pixel stream (one small token per pixel) runs blocks modulated pixel
// by pixel from the patch stream, with attention over one compressed token per patch; a per-pixel
// head gives the picture. Depths (floors at their defaults), the patch feed-forward width and the
// low-quality projection's sizes and version-1.5 switches are read from the file (debug line
// "pid: ..."); the other widths are the published ones. The host builds four tables per graph:
// the 2-D rotary tables of both streams, the text rotary table and the pixel positions.
// Failures: a version-1.5 file whose latent projection takes neither 16 nor 32 channels throws
// std::runtime_error ("latent_proj_in_channels == 32") from the constructor; a call without x,
// timesteps, context or a reference latent, or with inputs of other widths than the network's,
// gives an empty result (logged), as does a failed graph.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "model/common/block.h"
#include "model/diffusion/ideogram4_blocks.h"
#include "model/diffusion/model.h"

namespace Pid {

struct PiDConfig {
    int64_t in_channels                 = 3;
    int64_t hidden_size                 = 1536;
    int64_t num_heads                   = 24;
    int64_t patch_mlp_hidden_dim        = 4096;
    int64_t pixel_hidden_dim            = 16;
    int64_t pixel_attn_dim              = 1152;
    int64_t pixel_num_heads             = 16;
    int64_t patch_depth                 = 14;
    int64_t pixel_depth                 = 2;
    int64_t patch_size                  = 16;
    int64_t context_dim                 = 2304;
    int64_t max_text_len                = 300;
    float rope_theta                    = 10000.0f;
    int64_t lq_latent_channels          = 16;
    int64_t lq_hidden_dim               = 512;
    int64_t lq_num_res_blocks           = 4;
    int64_t lq_interval                 = 2;
    int64_t lq_scale_factor             = 4;
    int64_t lq_latent_down_factor       = 8;
    int64_t lq_latent_unpatchify_factor = 1;
    bool lq_replicate_pad               = false;
    bool gate_scalar                    = false;
    bool use_pit_head                   = false;
    int64_t rope_base_h                 = 64;
    int64_t rope_base_w                 = 64;

    // Output heads and gates of the low-quality projection.
    int64_t lq_injections() const { return (patch_depth + lq_interval - 1) / lq_interval; }
};

// base with what the catalogue shows under prefix (see the .cpp); the depths of base are floors.
// Logs the debug line; throws std::runtime_error for a version-1.5 projection of another width.
PiDConfig detect_pid_config(const String2TensorStorage& tensor_storage_map, const std::string& prefix,
                            const PiDConfig& base = {});

// Host tables. Grid: [nr·nc tokens][d/2 entries][cos, -sin, sin, cos], entry 2k the column
// frequency k, 2k + 1 the row frequency k, positions spread over 0..span.
Rope::PositionEmbedding build_grid_rope(int64_t rows, int64_t columns, int64_t d, int64_t base_h, int64_t base_w,
                                        float theta, float span);
std::vector<float> build_text_rope(int64_t tokens, int64_t d, float theta);
// [nr·nc pixels][d]: the sinusoids of the column, then of the row.
std::vector<float> build_pixel_pos_embed(int64_t rows, int64_t columns, int64_t d);

using FeedForward = Ideogram4::Ideogram4MLP;  // w2(SiLU(w1(x)) · w3(x))

class PiDResBlock : public GGMLBlock {
public:
    PiDResBlock(int64_t channels, bool replicate_pad);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);

    bool replicate_pad;
};

class SigmaAwareGate : public GGMLBlock {
public:
    SigmaAwareGate(int64_t hidden, bool scalar);
    void init_params(ggml_context* ctx, const String2TensorStorage& tensor_storage_map, std::string prefix) override;
    // x, f [h, T, N], sigma [N] -> x + f · sigmoid(content_proj([x; f]) - exp(log_alpha) · sigma).
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* f, ggml_tensor* sigma);
};

class LQProjection2D : public GGMLBlock {
public:
    explicit LQProjection2D(const PiDConfig& config);
    // lq [w, h, lq_latent_channels, N] -> the injection features [hidden, Hp·Wp, N], then the pit feature.
    std::vector<ggml_tensor*> forward(GGMLRunnerContext* ctx, ggml_tensor* lq, int64_t hp, int64_t wp);
    ggml_tensor* gate(GGMLRunnerContext* ctx, int64_t j, ggml_tensor* x, ggml_tensor* f, ggml_tensor* sigma);

    PiDConfig config;
};

class MMDiTJointAttention : public GGMLBlock {
public:
    MMDiTJointAttention(int64_t hidden, int64_t heads);
    // -> (patch result, text result).
    std::pair<ggml_tensor*, ggml_tensor*> forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* y,
                                                  ggml_tensor* x_pe, ggml_tensor* y_pe);

    int64_t num_heads;
    int64_t head_dim;
};

class MMDiTBlockT2I : public GGMLBlock {
public:
    MMDiTBlockT2I(int64_t hidden, int64_t heads, int64_t mlp_hidden);
    std::pair<ggml_tensor*, ggml_tensor*> forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* y,
                                                  ggml_tensor* tc, ggml_tensor* x_pe, ggml_tensor* y_pe);
};

class RotaryAttention : public GGMLBlock {
public:
    RotaryAttention(int64_t dim, int64_t heads);
    // u [c, T, N], pe [2, 2, hd/2, T] -> [c, T, N].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* u, ggml_tensor* pe);

    int64_t num_heads;
    int64_t head_dim;
};

class PiTBlock : public GGMLBlock {
public:
    PiTBlock(int64_t pixel_dim, int64_t cond_dim, int64_t patch, int64_t attn_dim, int64_t heads);
    // x [a, p², L], cond [h, L] with L = patches·N; tokens per picture for the attention.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* cond, int64_t patches,
                         ggml_tensor* pe);

    int64_t pixel_dim;
    int64_t patch;
};

class PixelDiT : public GGMLBlock {
public:
    explicit PixelDiT(const PiDConfig& config);
    void init_params(ggml_context* ctx, const String2TensorStorage& tensor_storage_map, std::string prefix) override;
    // x [W, H, in_channels, N], timesteps [N], context [context_dim, L, N], lq [w, h, C, N], sigma [N],
    // tables as the runner builds them -> [W, H, in_channels, N].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps, ggml_tensor* context,
                         ggml_tensor* lq, ggml_tensor* sigma, ggml_tensor* patch_pe, ggml_tensor* text_pe,
                         ggml_tensor* pixel_pos, ggml_tensor* pixel_pe);

    PiDConfig config;
};

class PiDRunner : public DiffusionModelRunner {
public:
    // base: the sizes the file does not show (the published ones unless a test says otherwise).
    PiDRunner(ggml_backend_t backend, const String2TensorStorage& tensor_storage_map, const std::string& prefix,
              const std::shared_ptr<DeviceResidencyManager>& manager, const PiDConfig& base = {});
    ~PiDRunner() override = default;

    std::string describe() const override { return "PiD"; }
    sd::Tensor<float> compute(int n_threads, const DiffusionParams& diffusion_params) override;
    void collect_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& prefix) override;

    sd::Tensor<float> compute(int n_threads, const sd::Tensor<float>& x, const sd::Tensor<float>& timesteps,
                              const sd::Tensor<float>& context, const sd::Tensor<float>& lq_latent,
                              const sd::Tensor<float>& lq_sigma);
    ggml_cgraph* build_graph(const sd::Tensor<float>& x, const sd::Tensor<float>& timesteps,
                             const sd::Tensor<float>& context, const sd::Tensor<float>& lq_latent,
                             const sd::Tensor<float>& lq_sigma);

    using GGMLRunner::compute;

    PiDConfig config;
    PixelDiT net;
    std::vector<float> patch_pe_vec;
    std::vector<float> text_pe_vec;
    std::vector<float> pixel_pos_vec;
    std::vector<float> pixel_pe_vec;
};

}  // namespace Pid
