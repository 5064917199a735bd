// MageFlow::MageFlowRunner: the Mage Flow denoising network, the Qwen Image transformer in a fixed
// configuration (12 blocks, 128-channel latents, patch 1, a 2560-wide text context) whose time
// features are computed on the host and rounded to bfloat16. Nothing is detected from the model
// file and no model argument is read. Text tokens carry no rotation (ids 0, 0, 0); the picture
// grid is centred with -ceil(size/2) first; references get frame ids 1, 2, ... in every index mode.
// Failures: an empty result for a failed graph; missing x or timesteps, an x that is not one
// four-dimensional picture and an empty context stop the process through the tensor library's
// assertion.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "model/diffusion/model.h"
#include "model/diffusion/qwen_image.h"

namespace MageFlow {

constexpr int TIMESTEP_DIM = 256;

// The fixed hyper-parameters.
Qwen::QwenImageParams mage_flow_params();

// Ids (index, i - (H - H/2), k - (W - W/2)) of an H x W grid of one-pixel patches, per batch item;
// the grid is registered as a circular region when positions is given.
Rope::Ids centered_image_ids(int height, int width, int batch, int index, Rope::CircularPositions* positions = nullptr);

// The ids of one call: text (0, 0, 0), the picture (frame 0), then reference r with frame r;
// the picture and reference grids become circular regions counted after the text.
Rope::Ids mage_flow_position_ids(int64_t width, int64_t height, int batch, int64_t text_length,
                                 const Rope::RefSizes& references, Rope::CircularPositions* regions = nullptr);

class MageFlowTimestepProjEmbeddings : public Qwen::QwenTimestepProjEmbeddings {
public:
    explicit MageFlowTimestepProjEmbeddings(int64_t embedding_dim);
    // Fills timesteps_proj (TIMESTEP_DIM values per time value, cos then sin, bf16-rounded).
    void compute_timesteps_proj(const sd::Tensor<float>& timesteps);
    // The host features of the last compute_timesteps_proj through "timestep_embedder".
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* timesteps, ggml_tensor* addition_t_cond) override;

    std::vector<float> freqs;
    std::vector<float> timesteps_proj;
};

class MageFlowRunner : public DiffusionModelRunner {
public:
    MageFlowRunner(ggml_backend_t backend, const String2TensorStorage& tensor_storage_map, const std::string& prefix,
                   const std::shared_ptr<DeviceResidencyManager>& manager);
    ~MageFlowRunner() override = default;

    std::string describe() const override { return "mage_flow"; }
    sd::Tensor<float> compute(int n_threads, const DiffusionParams& diffusion_params) override;
    void collect_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& prefix) override;

    sd::Tensor<float> compute(int n_threads, const sd::Tensor<float>& x, const sd::Tensor<float>& timesteps,
                              const sd::Tensor<float>& context, const TensorFList& ref_latents);
    ggml_cgraph* build_graph(const sd::Tensor<float>& x, const sd::Tensor<float>& timesteps,
                             const sd::Tensor<float>& context, const TensorFList& ref_latents);

    using GGMLRunner::compute;

    Qwen::QwenImageParams params;
    std::shared_ptr<MageFlowTimestepProjEmbeddings> time_text_embed;
    Qwen::QwenImageModel model;
    std::vector<float> pe_vec;
};

}  // namespace MageFlow
