// The lowest layers of the Hunyuan Video autoencoder: a 3-D convolution that is causal in time
// (the past padded by repeating the first frame, or taken from the tail its twin left while the
// previous latent frame was decoded) and replicate-padded in space, and the resamplers that trade
// space and time for channels by exact rearrangement, each beside a parameter-free shortcut
// (channel-group means on the way down, repeated channels on the way up). Tensors are graph tensors
// [W, H, T, C] of one item. Forwards only add graph nodes; broken size conditions (the callers keep
// to them) stop the process through the tensor library's assertion.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "ggml.h"
#include "model/common/block.h"
#include "model/common/conv.h"

namespace Hunyuan {

// The causal state one latent frame's decode hands to the next: every causal convolution with a
// temporal kernel above 1 takes the entry at input_index (when input is set) and appends the last
// kt − 1 frames of its time-padded input to output (when set), in graph order.
struct CausalConvCache {
    const std::vector<ggml_tensor*>* input = nullptr;
    std::vector<ggml_tensor*>* output      = nullptr;
    size_t input_index                     = 0;
};

// Kernels are (time, height, width); the child "conv" holds the weights.
class CausalConv3d : public GGMLBlock {
public:
    CausalConv3d(int64_t in_channels, int64_t out_channels, std::array<int, 3> kernel,
                 std::array<int, 3> stride = {1, 1, 1}, std::array<int, 3> padding = {0, 0, 0},
                 std::array<int, 3> dilation = {1, 1, 1}, bool bias = true);
    // x [W, H, T, in] -> [W, H, T, out].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, CausalConvCache* cache = nullptr);

    std::array<int, 3> kernel;
};

// y[w, h, t, c + C·(i + fs·j + fs²·k)] = x[w·fs + i, h·fs + j, t·ft + k, c].
ggml_tensor* space_time_to_channels(GGMLRunnerContext* ctx, ggml_tensor* x, int factor_t, int factor_s);
// The exact inverse; B, the batch, must be 1.
ggml_tensor* channels_to_space_time(GGMLRunnerContext* ctx, ggml_tensor* x, int factor_t, int factor_s, int64_t B = 1);
// Channel m = the mean of channels m·g … m·g + g − 1.
ggml_tensor* channel_group_mean(GGMLRunnerContext* ctx, ggml_tensor* x, int64_t group_size);
// [width, height, frames, C·r] whose channel c·r + q is input channel c.
ggml_tensor* repeat_channels(GGMLRunnerContext* ctx, ggml_tensor* x, int64_t repeats, int64_t width, int64_t height,
                             int64_t frames);

// Halves width and height (and, compressing time, the frames after the first) into channels.
class Downsample : public GGMLBlock {
public:
    Downsample(int64_t in_channels, int64_t out_channels, bool compress_time);
    // x [W, H, T, in] -> [W/2, H/2, T', out], T' = 1 + (T − 1)/2 when compressing time.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);

    int64_t in_channels;
    int64_t out_channels;
    int factor_t;
    int factor_s = 2;
    int factor;
    int64_t group_size;
};

// Doubles width and height (and, expanding time, every frame but the first of a pass).
class Upsample : public GGMLBlock {
public:
    Upsample(int64_t in_channels, int64_t out_channels, bool expand_time);
    // x [W, H, T, in] -> [2W, 2H, T', out]: T' = 1 + 2(T − 1) on the first call of a pass (no cache
    // input), 2T on a later call, T without time expansion.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, CausalConvCache* cache = nullptr);

    int64_t in_channels;
    int64_t out_channels;
    int factor_t;
    int factor_s = 2;
    int factor;
    int64_t repeats;
};

}  // namespace Hunyuan
