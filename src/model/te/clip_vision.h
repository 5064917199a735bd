// The CLIP vision tower: patch and class embeddings of a square picture, a pre-norm, the CLIP
// encoder layers without a mask, a post-norm and the visual projection, under the model files'
// tensor names, and its runner FrozenCLIPVisionEmbedder ("clip_vision") below the prefix
// "cond_stage_model.transformer". The runner owns its parameter headers; their data is placed by
// whoever registers them. compute returns an empty tensor when the graph run fails; pictures of
// another size are broken invariants that stop the process with the condition text.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "core/graph/ggml_runner.h"
#include "core/tensor/tensor.h"
#include "ggml.h"
#include "model/common/block.h"
#include "model/te/clip.h"

// Sizes of one vision tower; clip_vision_config gives the published ones, tests use smaller ones.
struct CLIPVisionConfig {
    int64_t num_channels      = 3;
    int64_t patch_size        = 14;
    int64_t image_size        = 224;
    int64_t hidden_size       = 1280;
    int64_t intermediate_size = 5120;
    int64_t n_head            = 16;
    int64_t n_layer           = 32;
    int64_t projection_dim    = 1024;
    CLIPActivation activation = CLIPActivation::GELU_ERF;

    int64_t num_patches() const { return (image_size / patch_size) * (image_size / patch_size); }
    int64_t num_positions() const { return num_patches() + 1; }
};

CLIPVisionConfig clip_vision_config(CLIPVersion version);

// The published tower whose width the stored class embedding has; ViT-H/14 when there is none or
// it has another width.
CLIPVersion clip_vision_version(const String2TensorStorage& tensor_storage_map);

class CLIPVisionEmbeddings : public GGMLBlock {
public:
    explicit CLIPVisionEmbeddings(const CLIPVisionConfig& config);
    void init_params(ggml_context* ctx, const String2TensorStorage& tensor_storage_map, std::string prefix) override;
    // pixel_values [image, image, channels, N] -> [hidden, positions, N], class position first.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* pixel_values);

    CLIPVisionConfig config;
};

// x·W for a stored [in, out] matrix, or its transpose when the file keeps [out, in].
class CLIPProjection : public UnaryBlock {
public:
    CLIPProjection(int64_t in_features, int64_t out_features, bool transpose_weight = false);
    void init_params(ggml_context* ctx, const String2TensorStorage& tensor_storage_map, std::string prefix) override;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;

    int64_t in_features;
    int64_t out_features;
    bool transpose_weight;
};

class CLIPVisionModel : public GGMLBlock {
public:
    explicit CLIPVisionModel(const CLIPVisionConfig& config, bool fused_qkv = false);
    // Hidden states [hidden, positions, N] of the layer clip_skip selects (no post-norm), or with
    // return_pooled the post-normed class vectors [hidden, N].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* pixel_values, bool return_pooled, int clip_skip);

    CLIPVisionConfig config;
};

class CLIPVisionModelProjection : public GGMLBlock {
public:
    CLIPVisionModelProjection(const CLIPVisionConfig& config, bool transpose_proj_w = false, bool fused_qkv = false);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* pixel_values, bool return_pooled, int clip_skip);

    CLIPVisionConfig config;
};

class FrozenCLIPVisionEmbedder : public GGMLRunner {
public:
    // The published tower of the stored width (clip_vision_version). Layer numbers beyond the
    // tower's, a gap in them or embeddings of another width throw std::runtime_error naming the
    // tensor.
    FrozenCLIPVisionEmbedder(ggml_backend_t backend, const String2TensorStorage& tensor_storage_map,
                             const std::shared_ptr<DeviceResidencyManager>& manager = nullptr);
    // The same with explicit sizes (tests use small towers under the published tensor names).
    FrozenCLIPVisionEmbedder(ggml_backend_t backend, const String2TensorStorage& tensor_storage_map,
                             const CLIPVisionConfig& config, const std::shared_ptr<DeviceResidencyManager>& manager);

    std::string describe() const override { return "clip_vision"; }
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& prefix);

    ggml_cgraph* build_graph(const sd::Tensor<float>& pixel_values, bool return_pooled, int clip_skip);
    // pixel_values [image, image, channels, N], already normalised. Pooled: [projection, N];
    // else [hidden, positions, N]. Empty on a failed run.
    sd::Tensor<float> compute(int n_threads, const sd::Tensor<float>& pixel_values, bool return_pooled,
                              int clip_skip);

    std::string prefix = "cond_stage_model.transformer";
    CLIPVisionModelProjection vision_model;
};
