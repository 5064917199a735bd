// The SigLIP vision tower whose last hidden states Hunyuan Video 1.5 feeds its vision_in projector
// for image-to-video: a patch convolution (with bias) plus learned position embeddings, no class
// token and no pre-norm, pre-norm encoder layers (layer norms with epsilon 1e-6, the tanh GELU in
// the MLP) and a post-norm over every position; the attention-pooling head is not read. Names are
// the published ones below "<prefix>.vision_model.". The runner SiglipVisionRunner ("siglip_vision")
// owns its parameter headers; their data is placed by whoever registers them. compute returns an
// empty tensor when the graph run fails; pictures of another size stop the process through the
// tensor library's assertion.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "core/graph/ggml_runner.h"
#include "core/tensor/tensor.h"
#include "ggml.h"
#include "model/common/block.h"

// The published tower (so400m, patch 14 at 384 pixels: 27 x 27 = 729 positions 1152 wide);
// smaller ones serve the tests.
struct SiglipVisionConfig {
    int64_t num_channels      = 3;
    int64_t patch_size        = 14;
    int64_t image_size        = 384;
    int64_t hidden_size       = 1152;
    int64_t intermediate_size = 4304;
    int64_t n_head            = 16;
    int64_t n_layer           = 27;
    float eps                 = 1e-6f;

    int64_t num_patches() const { return (image_size / patch_size) * (image_size / patch_size); }
};

class SiglipEncoderLayer : public GGMLBlock {
public:
    explicit SiglipEncoderLayer(const SiglipVisionConfig& config);
    // x [hidden, positions, N] -> the same.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

class SiglipVisionModel : public GGMLBlock {
public:
    explicit SiglipVisionModel(const SiglipVisionConfig& config);
    void init_params(ggml_context* ctx, const String2TensorStorage& tensor_storage_map, std::string prefix) override;
    // pixel_values [image, image, channels, N] -> the post-normed states [hidden, patches, N].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* pixel_values);

    SiglipVisionConfig config;
};

class SiglipVisionRunner : public GGMLRunner {
public:
    SiglipVisionRunner(ggml_backend_t backend, const String2TensorStorage& tensor_storage_map,
                       const SiglipVisionConfig& config, const std::shared_ptr<DeviceResidencyManager>& manager,
                       std::string prefix = "cond_stage_model.transformer");

    std::string describe() const override { return "siglip_vision"; }
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors);

    ggml_cgraph* build_graph(const sd::Tensor<float>& pixel_values);
    // pixel_values [image, image, channels, N], already normalised -> [hidden, patches, N]; empty on a
    // failed run.
    sd::Tensor<float> compute(int n_threads, const sd::Tensor<float>& pixel_values);

    std::string prefix;
    SiglipVisionModel model;
};

// The published tower with the layer count the catalogue stores under prefix (at most the published
// 27, numbered without gaps; none stored keeps 27). Throws std::runtime_error naming the tensor on
// layers beyond or missing, or embeddings of another width.
SiglipVisionConfig siglip_vision_config(const String2TensorStorage& tensor_storage_map,
                                        const std::string& prefix = "cond_stage_model.transformer");

// Whether the catalogue holds a SigLIP vision tower under prefix (position embeddings and no class
// embedding).
bool catalogue_has_siglip_vision(const String2TensorStorage& tensor_storage_map,
                                 const std::string& prefix = "cond_stage_model.transformer");
