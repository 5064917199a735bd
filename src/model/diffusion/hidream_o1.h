// HiDream O1: a pixel-space image model on a Qwen3-VL decoder. One sequence holds the prompt
// tokens (reference pictures seen by the vision tower spliced in at their image-pad tokens), a
// timestep token in place of the prompt's last token, and the 32x32 patches of the noisy picture
// and of the picture-side references; a linear head turns the decoder's outputs at the noisy
// picture's rows back into pixels, the predicted clean picture x0, and the runner returns the flow
// velocity (x - x0) / max(1 - t, 1e-6). The configuration is fixed (an 8 B backbone); the
// constructors take another one only so that tests can build reduced widths.
// Token data comes from HiDreamO1Conditioner. Inconsistent token data gives an error line and an
// empty result; missing required inputs stop the process through the tensor library's assertion.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "model/diffusion/model.h"
#include "model/te/llm.h"

namespace HiDreamO1 {

constexpr int32_t kPatch         = 32;
constexpr int32_t kVisionStartId = 151652;
constexpr int32_t kImagePadId    = 151655;
constexpr int32_t kBlockOffset   = 4096;  // temporal/height/width start of the generated picture

// The fixed backbone and vision-tower configuration.
LLM::LLMConfig hidream_o1_config();

// One picture of the sequence: its (T, rows, columns) grid and kind (0: vision-tower tokens after a
// "<|vision_start|>" text token; otherwise a block opened by its own 151652 token).
struct PictureGrid {
    int32_t t    = 1;
    int32_t h    = 0;
    int32_t w    = 0;
    int32_t kind = 0;
};

// Temporal, height and width positions of the whole sequence followed by n zeros (4n values).
// Stops the process with "out_t.size() == input_ids.size()" when the grids do not cover the ids.
std::vector<int32_t> build_mrope_positions(const std::vector<int32_t>& input_ids,
                                           const std::vector<PictureGrid>& grids);

// Additive n x n mask (key fastest): rows of type <= 0 do not see later keys, the others see all.
std::vector<float> build_attention_mask(const std::vector<int32_t>& token_types);

class TimestepEmbedder : public GGMLBlock {
public:
    explicit TimestepEmbedder(int64_t hidden);
    // t [N] -> [hidden, N]; sinusoids of 1000 t (cosines first), then mlp.0, SiLU, mlp.2.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* t);
};

class BottleneckPatchEmbed : public GGMLBlock {
public:
    BottleneckPatchEmbed(int64_t patch_width, int64_t hidden);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

class FinalLayer : public GGMLBlock {
public:
    FinalLayer(int64_t hidden, int64_t patch_width);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

class HiDreamO1Model : public GGMLBlock {
public:
    explicit HiDreamO1Model(const LLM::LLMConfig& config);

    // The input sequence [hidden, n, 1]: the text embeddings with the vision embeddings spliced in,
    // the timestep token in place of the last text row, then the embedded patches of x (padded to
    // multiples of 32) and of every reference picture.
    ggml_tensor* assemble(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps, ggml_tensor* input_ids,
                          const LLM::GraphEmbeds& image_embeds, const std::vector<ggml_tensor*>& refs);
    // x0 [W, H, 3, 1] from the sequence: backbone, head, rows [start, start + U) folded back and
    // cropped to x's size.
    ggml_tensor* predict_clean(GGMLRunnerContext* ctx, ggml_tensor* sequence, ggml_tensor* x, ggml_tensor* positions,
                               ggml_tensor* mask, int64_t start);

    LLM::LLMConfig config;
    int32_t patch = kPatch;
};

class HiDreamO1Runner : public DiffusionModelRunner {
public:
    HiDreamO1Runner(ggml_backend_t backend, const String2TensorStorage& tensor_storage_map, const std::string& prefix,
                    const std::shared_ptr<DeviceResidencyManager>& manager,
                    const LLM::LLMConfig& config = hidream_o1_config());

    std::string describe() const override { return "hidream_o1"; }
    sd::Tensor<float> compute(int n_threads, const DiffusionParams& diffusion_params) override;
    void collect_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& prefix) override;

    // x [W, H, 3, 1], one timestep; ids [n_ids]; positions [4n]; types and mask [n] (the mask may be
    // empty); references [w, h, 3, 1]. Empty on inconsistent token data (logged) or a failed run.
    sd::Tensor<float> compute(int n_threads, const sd::Tensor<float>& x, const sd::Tensor<float>& timesteps,
                              const sd::Tensor<int>& input_ids, const sd::Tensor<int>& input_pos,
                              const sd::Tensor<int>& token_types, const sd::Tensor<int>& image_token_mask,
                              const LLM::ImageEmbeds& image_embeds, const TensorFList& ref_images);
    ggml_cgraph* build_graph(const sd::Tensor<float>& x, const sd::Tensor<float>& timesteps,
                             const sd::Tensor<int>& input_ids, const sd::Tensor<int>& input_pos,
                             const sd::Tensor<int>& token_types, const sd::Tensor<int>& image_token_mask,
                             const LLM::ImageEmbeds& image_embeds, const TensorFList& ref_images);
    // The graph of the sequence assembly alone (tests): [hidden, n].
    sd::Tensor<float> compute_sequence(int n_threads, const sd::Tensor<float>& x, const sd::Tensor<float>& timesteps,
                                       const sd::Tensor<int>& input_ids, const LLM::ImageEmbeds& image_embeds,
                                       const TensorFList& ref_images);

    using GGMLRunner::compute;

    LLM::LLMConfig config;
    int32_t patch = kPatch;
    HiDreamO1Model model;
    std::vector<float> mask_buffer;
};

// The vision tower on one reference picture: [w, h, 3, 1] in [-1, 1], sides multiples of 32 ->
// [out width, (w/32)(h/32)].
class HiDreamO1VisionRunner : public GGMLRunner {
public:
    HiDreamO1VisionRunner(ggml_backend_t backend, const String2TensorStorage& tensor_storage_map,
                          const std::string& prefix, const std::shared_ptr<DeviceResidencyManager>& manager,
                          const LLM::LLMConfig& config = hidream_o1_config());

    std::string describe() const override { return "hidream_o1_vision"; }
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors);
    // Empty on a picture of the wrong form (logged) or a failed run.
    sd::Tensor<float> compute(int n_threads, const sd::Tensor<float>& picture, bool end_after = false);

    using GGMLRunner::compute;

    LLM::LLMConfig config;
    int32_t patch = kPatch;
    std::string prefix;
    std::shared_ptr<LLM::VisionModel> tower;
    sd::Tensor<float> columns;
    LLM::VisionHostBuffers buffers;
};

}  // namespace HiDreamO1
