// Normalisation blocks: layer norm and RMS norm over dimension 0, group norm over the channels
// (dimension 2) of [W, H, C, N], with optional F32 affine parameters that the runner context's
// weight adapter may patch by name. Nothing here fails; mismatched shapes are stopped by the
// tensor library's checks when the graph is built. The tensors belong to the contexts passed in.
#pragma once

#include <cstdint>
#include <string>

#include "ggml.h"
#include "model/common/block.h"

class LayerNorm : public UnaryBlock {
public:
    explicit LayerNorm(int64_t normalized_shape, float eps = 1e-05f, bool elementwise_affine = true, bool bias = true);
    void init_params(ggml_context* ctx, const String2TensorStorage& tensor_storage_map, std::string prefix) override;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;

    int64_t normalized_shape;
    float eps;
    bool elementwise_affine;
    bool bias;
    std::string prefix;
};

class GroupNorm : public GGMLBlock {
public:
    GroupNorm(int64_t num_groups, int64_t num_channels, float eps = 1e-05f, bool affine = true);
    void init_params(ggml_context* ctx, const String2TensorStorage& tensor_storage_map, std::string prefix) override;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);

    int64_t num_groups;
    int64_t num_channels;
    float eps;
    bool affine;
    std::string prefix;
};

class GroupNorm32 : public GroupNorm {
public:
    explicit GroupNorm32(int64_t num_channels) : GroupNorm(32, num_channels, 1e-06f, true) {}
};

class RMSNorm : public UnaryBlock {
public:
    explicit RMSNorm(int64_t hidden_size, float eps = 1e-06f, bool elementwise_affine = true);
    void init_params(ggml_context* ctx, const String2TensorStorage& tensor_storage_map, std::string prefix) override;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;

    int64_t hidden_size;
    float eps;
    bool elementwise_affine;
    std::string prefix;
};
