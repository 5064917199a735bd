// The blocks of the KL decoder's video variant, for latents whose batch axis holds the frames of
// one video ([w, h, C, F]). VideoResnetBlock follows the per-frame residual block with a residual
// block along the frames ("time_stack") and blends the two by sigmoid("mix_factor"), weighing the
// temporal result; AE3DConv follows its 2-D convolution with a 3-tap convolution along the frames
// ("time_mix_conv"). Frames outside the video count as zero. Only graph nodes are added; the
// tensors belong to the contexts passed in.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "model/common/conv.h"
#include "model/vae/kl_networks.h"

class VideoResnetBlock : public ResnetBlock {
public:
    VideoResnetBlock(int64_t in_channels, int64_t out_channels, int time_kernel_size);
    // "mix_factor" takes the catalogue's type for it (F32 when absent).
    void init_params(ggml_context* ctx, const String2TensorStorage& tensor_storage_map, std::string prefix) override;
    // x [W, H, C_in, F] -> [W, H, out_channels, F].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;

    int time_kernel_size;
};

class AE3DConv : public Conv2d {
public:
    AE3DConv(int64_t in_channels, int64_t out_channels, std::pair<int, int> kernel_size, int time_kernel_size,
             std::pair<int, int> stride = {1, 1}, std::pair<int, int> padding = {0, 0},
             std::pair<int, int> dilation = {1, 1}, bool bias = true);
    // x [W, H, C_in, F] -> [W, H, out_channels, F].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;

    int time_kernel_size;
};
