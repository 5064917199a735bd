// The convolution blocks: 1-D (with groups), 2-D, grouped and depthwise 2-D, and 3-D. Weights are
// F16, except that the 1-D weight keeps its catalogue type when the type's blocks divide the
// kernel size. 2-D convolutions go through the runner context's weight adapter (LoRA) with the
// context's direct and circular-padding settings; the depthwise route takes neither. The 3-D
// weight and bias are patched by the adapter by name. Constructors stop the process on channel
// counts the groups do not divide and (1-D) on sizes below one; forward only adds nodes. The
// tensors belong to the contexts passed in.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>

#include "ggml.h"
#include "model/common/block.h"

class Conv1d : public UnaryBlock {
public:
    Conv1d(int64_t in_channels, int64_t out_channels, int kernel_size, int stride = 1, int padding = 0,
           int dilation = 1, int64_t groups = 1, bool bias = true, bool compute_f32 = false);
    void init_params(ggml_context* ctx, const String2TensorStorage& tensor_storage_map, std::string prefix) override;
    std::string describe() const override { return "Conv1d"; }
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;

    int64_t in_channels;
    int64_t out_channels;
    int64_t groups;
    int kernel_size;
    int stride;
    int padding;
    int dilation;
    bool bias;
    bool compute_f32;
};

// On the CPU the direct convolutions (input packed straight into the product's panels) beat a
// materialised im2col on output planes of 32x32 positions and more; on smaller planes with many
// channels they lose (up to 2x on the UNet's 8x8 planes): a runner's conv2d_direct_min_positions there.
inline constexpr int64_t kCpuDirectConvMinPositions = 32 * 32;

// Pairs are (height, width).
class Conv2d : public UnaryBlock {
public:
    Conv2d(int64_t in_channels, int64_t out_channels, std::pair<int, int> kernel_size,
           std::pair<int, int> stride = {1, 1}, std::pair<int, int> padding = {0, 0},
           std::pair<int, int> dilation = {1, 1}, bool bias = true, float scale = 1.0f);
    void init_params(ggml_context* ctx, const String2TensorStorage& tensor_storage_map, std::string prefix) override;
    std::string describe() const override { return "Conv2d"; }
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;

    int64_t in_channels;
    int64_t out_channels;
    std::pair<int, int> kernel_size;
    std::pair<int, int> stride;
    std::pair<int, int> padding;
    std::pair<int, int> dilation;
    bool bias;
    float scale;
    std::string prefix;
};

class Conv2d_grouped : public UnaryBlock {
public:
    Conv2d_grouped(int64_t in_channels, int64_t out_channels, int groups, std::pair<int, int> kernel_size,
                   std::pair<int, int> stride = {1, 1}, std::pair<int, int> padding = {0, 0},
                   std::pair<int, int> dilation = {1, 1}, bool bias = true, float scale = 1.0f);
    void init_params(ggml_context* ctx, const String2TensorStorage& tensor_storage_map, std::string prefix) override;
    std::string describe() const override { return "Conv2d_grouped"; }
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;

    int64_t in_channels;
    int64_t out_channels;
    int groups;
    std::pair<int, int> kernel_size;
    std::pair<int, int> stride;
    std::pair<int, int> padding;
    std::pair<int, int> dilation;
    bool bias;
    float scale;
    std::string prefix;
};

// Triples are (depth, height, width).
class Conv3d : public UnaryBlock {
public:
    Conv3d(int64_t in_channels, int64_t out_channels, std::array<int, 3> kernel_size,
           std::array<int, 3> stride = {1, 1, 1}, std::array<int, 3> padding = {0, 0, 0},
           std::array<int, 3> dilation = {1, 1, 1}, bool bias = true, bool im2col_f32 = false);
    void init_params(ggml_context* ctx, const String2TensorStorage& tensor_storage_map, std::string prefix) override;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
    // The weight as the graph uses it: patched by the adapter and F16.
    ggml_tensor* graph_weight(GGMLRunnerContext* ctx);
    ggml_tensor* graph_bias(GGMLRunnerContext* ctx);

    int64_t in_channels;
    int64_t out_channels;
    std::array<int, 3> kernel_size;
    std::array<int, 3> stride;
    std::array<int, 3> padding;
    std::array<int, 3> dilation;
    bool bias;
    bool im2col_f32;
    std::string prefix;
};
