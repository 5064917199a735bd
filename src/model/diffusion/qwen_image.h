// The Qwen Image double-stream transformer: text and image tokens keep their own modulation,
// norms, projections and feed-forward layers and meet in one joint attention per block.
// Qwen::QwenImageRunner serves the kinds Qwen Image and Qwen Image Layered (whose layers ride on
// the frame axis of a five-dimensional latent). The constructor reads the block count and the
// "__index_timestep_zero__" marker from the tensor catalogue (debug line "qwen_image: ...") and
// the model argument "qwen_image_zero_cond_t"; each compute builds a graph from host-made position
// ids, rotary table and modulation index. The model, blocks and output norm are shared with Mage
// Flow, and the Qwen Image 2.1 attention derives from Qwen::QwenImageAttention.
// Failures: an empty result (logged) for a failed graph or a refused input (the per-token time of
// zero_cond_t together with a layered latent); missing x or timesteps, an x of several pictures
// and an empty context stop the process through the tensor library's assertion.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "model/common/block.h"
#include "model/common/rope.h"
#include "model/common/timestep_embedding.h"
#include "model/diffusion/model.h"

namespace Qwen {

struct QwenImageParams {
    int32_t patch_size          = 2;
    int64_t in_channels         = 64;
    int64_t out_channels        = 16;
    int32_t num_layers          = 60;
    int64_t attention_head_dim  = 128;
    int64_t num_attention_heads = 24;
    int64_t joint_attention_dim = 3584;
    int32_t theta               = 10000;
    std::vector<int32_t> axes_dim = {16, 56, 56};
    int32_t axes_dim_sum        = 128;
    bool zero_cond_t            = false;
    bool use_additional_t_cond  = false;

    int64_t inner_dim() const { return num_attention_heads * attention_head_dim; }
};

// The catalogue's block count (highest index under "transformer_blocks." plus one, 0 when none)
// and the zero_cond_t marker, logged at debug level.
QwenImageParams detect_qwen_image_params(const String2TensorStorage& tensor_storage_map, const std::string& prefix);
// Applies "qwen_image_zero_cond_t" from a model-argument string (true switches it on; a value
// that is no boolean is logged as a warning and ignored; other keys are ignored).
void apply_qwen_image_model_args(QwenImageParams& params, const char* model_args);

// The sinusoidal time features (256 wide) through "timestep_embedder", plus the layered kind's
// "addition_t_embedding" row.
class QwenTimestepProjEmbeddings : public GGMLBlock {
public:
    QwenTimestepProjEmbeddings(int64_t embedding_dim, bool use_additional_t_cond = false);
    // timesteps [N] (0..1000), addition_t_cond I32 [N] or null -> [embedding_dim, N].
    virtual ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* timesteps, ggml_tensor* addition_t_cond);

    bool use_additional_t_cond;
};

// Joint attention of an image and a text stream. Children: "to_q", "to_k", "to_v", "norm_q",
// "norm_k" (image), "add_q_proj", "add_k_proj", "add_v_proj", "norm_added_q", "norm_added_k"
// (text), "to_out.0" and "to_add_out" (both with input pre-scale 1/32). A derived attention may
// erase the text-stream children and use the image-stream helpers on their own.
class QwenImageAttention : public GGMLBlock {
public:
    // out_dim / out_context_dim below 1 mean query_dim; the inner width is out_dim when that is 1
    // or more, else num_heads·dim_head.
    QwenImageAttention(int64_t query_dim, int64_t dim_head, int64_t num_heads, int64_t out_dim = 0,
                       int64_t out_context_dim = 0, bool bias = true, bool out_bias = true, float eps = 1e-6f);
    // img [D, Li, N], txt [D, Lt, N], pe [2, 2, dim_head/2, Lt + Li] -> (image out, text out).
    std::pair<ggml_tensor*, ggml_tensor*> forward(GGMLRunnerContext* ctx, ggml_tensor* img, ggml_tensor* txt,
                                                  ggml_tensor* pe, ggml_tensor* mask = nullptr);

    // The normed q, k and the v of x through the named projections and norms, each viewed as
    // [dim_head, heads, L, N].
    std::vector<ggml_tensor*> project_heads(GGMLRunnerContext* ctx, ggml_tensor* x, const char* q_name,
                                            const char* k_name, const char* v_name, const char* q_norm,
                                            const char* k_norm);
    // "to_out.0" of x, switched to F32 accumulation on Vulkan and ROCm back ends.
    ggml_tensor* image_output(GGMLRunnerContext* ctx, ggml_tensor* x);

    int64_t dim_head;
};

// Adaptive layer norm whose scale and shift come from a conditioning vector:
// norm(x)·(1 + scale) + shift with (scale, shift) = linear(SiLU(cond)).
class AdaLayerNormContinuous : public GGMLBlock {
public:
    AdaLayerNormContinuous(int64_t embedding_dim, int64_t conditioning_embedding_dim, bool elementwise_affine = false,
                           bool bias = true, float eps = 1e-6f);
    // x [D, L, N], cond [C, N] -> [D, L, N].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* cond);
};

class QwenImageTransformerBlock : public GGMLBlock {
public:
    QwenImageTransformerBlock(int64_t dim, int64_t num_attention_heads, int64_t attention_head_dim,
                              bool zero_cond_t = false, float eps = 1e-6f);
    // img [D, Li, N], txt [D, Lt, N], temb [D, N] (or [D, 2N]: the step's time, then time zero,
    // when modulate_index [Li] marks each image token 0 or 1) -> (img, txt).
    virtual std::pair<ggml_tensor*, ggml_tensor*> forward(GGMLRunnerContext* ctx, ggml_tensor* img, ggml_tensor* txt,
                                                          ggml_tensor* temb, ggml_tensor* pe,
                                                          ggml_tensor* modulate_index = nullptr);

    bool zero_cond_t;
};

class QwenImageModel : public GGMLBlock {
public:
    // An empty time_text_embed builds the Qwen timestep projection of the hyper-parameters.
    explicit QwenImageModel(const QwenImageParams& params,
                            std::shared_ptr<QwenTimestepProjEmbeddings> time_text_embed = nullptr);
    // x [W, H, C, N] (or [W, H, T, C·N] in frame mode), timesteps [N], addition_t_cond I32 [N] or
    // null, context [joint_attention_dim, Lt, N], pe the rotary table of text, image and
    // reference tokens, ref_latents [W_r, H_r, C, 1], modulate_index [image + reference tokens]
    // or null -> the prediction with x's shape.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps, ggml_tensor* addition_t_cond,
                         ggml_tensor* context, ggml_tensor* pe, const std::vector<ggml_tensor*>& ref_latents,
                         ggml_tensor* modulate_index);

    QwenImageParams params;
};

// Position ids of one call: text, then the image's frames, then the references (Rope::Ids rows).
// Text token j has (s + j) on every axis, s the largest h/2 or w/2 over the image and reference
// token grids (and at least the frame count when `layered`); the image is centred per frame with
// the larger half of an odd side negative; references follow the index mode. The image and
// reference grids become circular regions.
Rope::Ids qwen_image_position_ids(int64_t width, int64_t height, int frames, int patch, int batch, int64_t text_length,
                                  const Rope::RefSizes& references, Rope::RefIndexMode mode,
                                  Rope::CircularPositions* regions = nullptr, bool layered = false);

// The call's text context, or an empty tensor shared by the process when none is given.
const sd::Tensor<float>& qwen_image_context(const DiffusionParams& diffusion_params);
// The rotary table of embedding.ids (one theta per axis, the axes of params, wrap-around regions
// applied as the runner says) kept in `table`, as the graph input [2, 2, axes_dim_sum/2, tokens].
ggml_tensor* qwen_image_rotary_input(GGMLRunner* runner, const QwenImageParams& params,
                                     Rope::PositionEmbedding& embedding, std::vector<float>& table);

// The zero_cond_t modulation index: 0 for each of the h·w image tokens of one frame, then 1 for
// each reference token (grids of (size + p/2)/p patches).
std::vector<float> qwen_image_modulate_index(int64_t width, int64_t height, int patch, const Rope::RefSizes& references);

class QwenImageRunner : public DiffusionModelRunner {
public:
    QwenImageRunner(ggml_backend_t backend, const String2TensorStorage& tensor_storage_map, const std::string& prefix,
                    SDVersion version, const std::shared_ptr<DeviceResidencyManager>& manager,
                    const char* model_args = nullptr);
    ~QwenImageRunner() override = default;

    std::string describe() const override { return "qwen_image"; }
    sd::Tensor<float> compute(int n_threads, const DiffusionParams& diffusion_params) override;
    void collect_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& prefix) override;

    sd::Tensor<float> compute(int n_threads, const sd::Tensor<float>& x, const sd::Tensor<float>& timesteps,
                              const sd::Tensor<float>& context, const TensorFList& ref_latents,
                              Rope::RefIndexMode ref_index_mode);
    ggml_cgraph* build_graph(const sd::Tensor<float>& x, const sd::Tensor<float>& timesteps,
                             const sd::Tensor<float>& context, const TensorFList& ref_latents,
                             Rope::RefIndexMode ref_index_mode);

    using GGMLRunner::compute;

    QwenImageParams params;
    QwenImageModel model;
    std::vector<float> pe_vec;
    std::vector<float> modulate_index_vec;
    std::vector<int32_t> additional_t_cond_vec;
    SDVersion version;
};

}  // namespace Qwen
