// The LLaDA-Image network: a single-stream latent transformer of Z-Image blocks. Caption features
// (the prompt encoder's projected hidden states), latent tokens (patch size 1) and, when editing,
// the SigVQ tokens of the reference picture are embedded, padded to multiples of 32 with learned
// pad tokens and refined stream by stream; the main layers run over the joint sequence and the
// final layer maps the target's tokens back to latent channels. The result is the negated output.
// Text to image: caption, then target. Editing: two caption copies, the reference's latent tokens,
// the target's, then the SigVQ tokens; everything but the second caption copy and the target is
// modulated with the embedding of timestep 0. Widths come from the model file (debug line
// "llada_image: ..."). compute answers an empty tensor for a reference whose shape differs from
// the latent; SigVQ features without a reference are dropped with a warning.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "model/common/block.h"
#include "model/common/rope.h"
#include "model/diffusion/model.h"

namespace LLaDAImage {

struct LLaDAImageConfig {
    int32_t patch_size         = 1;
    int64_t hidden_size        = 3840;
    int64_t in_channels        = 128;
    int64_t out_channels       = 128;
    int64_t num_layers         = 30;
    int64_t num_refiner_layers = 2;
    int64_t head_dim           = 128;  // never read from the file
    int64_t num_heads          = 30;
    int64_t num_kv_heads       = 30;
    int64_t multiple_of        = 256;
    float ffn_dim_multiplier   = 8.0f / 3.0f;
    float norm_eps             = 1e-5f;
    bool qk_norm               = true;
    int64_t cap_feat_dim       = 2560;
    int64_t semantic_feat_dim  = 4096;
    int32_t theta              = 256;
    std::vector<int32_t> axes_dim = {32, 48, 48};
    int64_t axes_dim_sum       = 128;
};

LLaDAImageConfig detect_llada_image_config(const String2TensorStorage& tensor_storage_map, const std::string& prefix);

// Position ids (3 axes per token) of the text-to-image sequence: n caption tokens, then an h x w
// latent; both padded to multiples of 32 with (0, 0, 0) rows. The latent grid is registered in
// circular as a wrap-around region.
Rope::Ids llada_image_t2i_ids(int64_t n_caption, int64_t h, int64_t w, int patch, Rope::CircularPositions* circular);
// The editing sequence: two caption copies, the reference latent, the target, s SigVQ tokens.
Rope::Ids llada_image_edit_ids(int64_t n_caption, int64_t h, int64_t w, int patch, int64_t n_sigvq,
                               Rope::CircularPositions* circular);

class LLaDAImageModel : public GGMLBlock {
public:
    explicit LLaDAImageModel(const LLaDAImageConfig& config);
    void init_params(ggml_context* ctx, const String2TensorStorage& tensor_storage_map, std::string prefix) override;

    // x [W, H, C, 1], t [1], y [cap_feat_dim, N, 1] -> [W, H, out_channels, 1].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* t, ggml_tensor* y, ggml_tensor* pe);
    // Image tokens [p²·C, n, 1] -> output tokens [p²·out_channels, n, 1].
    ggml_tensor* forward_tokens(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* t, ggml_tensor* y,
                                ggml_tensor* pe);
    // Target tokens x and reference tokens r [p²·C, n, 1], s [semantic_feat_dim, S, 1] or null.
    ggml_tensor* forward_edit_tokens(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* t, ggml_tensor* y,
                                     ggml_tensor* s, ggml_tensor* r, ggml_tensor* pe);

    LLaDAImageConfig config;

private:
    ggml_tensor* embed(GGMLRunnerContext* ctx, const std::string& name, ggml_tensor* y);
    ggml_tensor* pad_tokens(GGMLRunnerContext* ctx, ggml_tensor* x, const std::string& pad_name);
    ggml_tensor* patchify(GGMLRunnerContext* ctx, ggml_tensor* x);
    ggml_tensor* unpatchify(GGMLRunnerContext* ctx, ggml_tensor* tokens, int64_t W, int64_t H);
    friend class LLaDAImageRunner;
};

class LLaDAImageRunner : public DiffusionModelRunner {
public:
    LLaDAImageRunner(ggml_backend_t backend, const String2TensorStorage& tensor_storage_map, const std::string& prefix,
                     const std::shared_ptr<DeviceResidencyManager>& manager);
    ~LLaDAImageRunner() override = default;

    std::string describe() const override { return "llada_image"; }
    sd::Tensor<float> compute(int n_threads, const DiffusionParams& diffusion_params) override;
    void collect_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& prefix) override;

    // Text to image.
    sd::Tensor<float> compute(int n_threads, const sd::Tensor<float>& x, const sd::Tensor<float>& timesteps,
                              const sd::Tensor<float>& context);

    ggml_cgraph* build_graph(const sd::Tensor<float>& x, const sd::Tensor<float>& timesteps,
                             const sd::Tensor<float>& context);
    ggml_cgraph* build_edit_graph(const sd::Tensor<float>& x, const sd::Tensor<float>& timesteps,
                                  const sd::Tensor<float>& context, const sd::Tensor<float>& sigvq,
                                  const sd::Tensor<float>& ref);

    using GGMLRunner::compute;

    LLaDAImageConfig config;
    LLaDAImageModel model;
    std::vector<float> pe_vec;  // the rotary table of the graph last built

private:
    ggml_tensor* upload_pe(const Rope::Ids& ids, Rope::CircularPositions circular);
};

}  // namespace LLaDAImage
