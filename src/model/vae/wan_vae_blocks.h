// The blocks of the Wan video autoencoder, in a 3-D form (time-causal convolutions over frames)
// and a 2-D form (the same layers as per-frame 2-D convolutions). Activations are [W, H, T, C]
// graph tensors of one item. The time-causal convolutions keep their last input frames in a
// feature cache owned by the network (a vector of slots and a running slot index), so a video can
// pass chunk after chunk, each convolution seeing the frames before the chunk; every cached
// convolution takes one slot per call, in the fixed order of the forward pass. AvgDown3D, DupUp3D,
// RMS_norm and the video patching also serve the other video autoencoders. Forwards only add
// graph nodes; configuration mistakes (modes, channel ratios, batch above 1) stop the process.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ggml.h"
#include "model/common/block.h"
#include "model/common/conv.h"

// x [W, H, T, C] -> [W/p, H/p, T, C·p²]: pixel (w, h) of channel c goes to channel
// (c·p + w mod p)·p + h mod p. W and H must be multiples of p; p = 1 returns x.
ggml_tensor* video_patchify(ggml_context* ctx, ggml_tensor* x, int p);
// The exact inverse: [W, H, T, C·p²] -> [W·p, H·p, T, C].
ggml_tensor* video_unpatchify(ggml_context* ctx, ggml_tensor* x, int p);

namespace WAN {

using FeatCache = std::vector<ggml_tensor*>;

// A 3-D convolution that pads time only in front (twice the temporal padding), so each output
// frame sees its own and earlier frames; cache_x stands for the frames before x. Triples are
// (time, height, width). A stored weight with a temporal extent of 1 makes it a temporal-kernel-1
// convolution without temporal padding. The unary forward has no cache.
class CausalConv3d : public Conv3d {
public:
    CausalConv3d(int64_t in_channels, int64_t out_channels, std::array<int, 3> kernel_size,
                 std::array<int, 3> stride = {1, 1, 1}, std::array<int, 3> padding = {0, 0, 0},
                 std::array<int, 3> dilation = {1, 1, 1}, bool bias = true);
    void init_params(ggml_context* ctx, const String2TensorStorage& tensor_storage_map, std::string prefix) override;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override { return forward(ctx, x, nullptr); }
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* cache_x);

    float scale = 1.0f;
};

// The 3-D convolution of x [W, H, T, in], already padded along the frames and, past plane_padding
// (rows, columns: zeros the convolution reads itself), along the rows and columns; unless direct or
// of temporal kernel 1 in groups of output frames whose column expansion stays within column_budget
// bytes (that of every frame at once can be huge); the expansion is F32 when im2col_f32, else F16.
// With front, over front_zeros zero frames, front's frames, then x's (read where they lie on the
// direct route).
ggml_tensor* conv_3d_by_frames(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b,
                               int64_t in_channels, std::array<int, 3> stride, std::array<int, 3> dilation,
                               float scale = 1.0f, int64_t column_budget = int64_t{128} << 20,
                               bool im2col_f32 = false, std::array<int, 2> plane_padding = {0, 0},
                               ggml_tensor* front = nullptr, int front_zeros = 0);
// The same with conv3d's weight, bias, strides, dilations and column type.
ggml_tensor* conv_3d_framewise(GGMLRunnerContext* ctx, Conv3d& conv3d, ggml_tensor* x, float scale = 1.0f);

// conv applied to every frame of x [W, H, T, C], read and written in that layout (a 3-D convolution of
// kernel depth 1) where the direct route is on and no adapter or circular padding applies, else with
// the frames swapped into a batch and back.
ggml_tensor* conv2d_over_frames(GGMLRunnerContext* ctx, Conv2d& conv, ggml_tensor* x);

// A Conv2d applied to every frame of [W, H, T, C].
class Conv2dBut3d : public Conv2d {
public:
    using Conv2d::Conv2d;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

// Each position divided by sqrt(mean over C of x² + 1e-12), times "gamma" (stored in whatever
// shape the catalogue gives it, read as dim values).
class RMS_norm : public UnaryBlock {
public:
    explicit RMS_norm(int64_t dim);
    void init_params(ggml_context* ctx, const String2TensorStorage& tensor_storage_map, std::string prefix) override;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
    // The same over x's own memory, for an x nothing else reads.
    ggml_tensor* forward_in_place(GGMLRunnerContext* ctx, ggml_tensor* x);

    int64_t dim;
};

// A k3 (kernel 3, padding 1) or k1 convolution of the form: CausalConv3d in 3-D, Conv2dBut3d in 2-D.
std::shared_ptr<UnaryBlock> make_conv(int64_t in, int64_t out, int kernel, bool is_2d);
// The cached causal step: convolves x with the slot's frames and leaves the two most recent input
// frames in the slot; takes one slot. The 2-D form convolves x alone.
ggml_tensor* cached_conv(GGMLRunnerContext* ctx, UnaryBlock& conv, ggml_tensor* x, FeatCache* feat_cache,
                         int* feat_idx);

class ResidualBlock : public GGMLBlock {
public:
    ResidualBlock(int64_t in_dim, int64_t out_dim, bool is_2d = false);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, int b, FeatCache* feat_cache, int* feat_idx);

    int64_t in_dim;
    int64_t out_dim;
    bool is_2d;
};

// Single-head attention over the pixels of each frame.
class AttentionBlock : public GGMLBlock {
public:
    explicit AttentionBlock(int64_t dim);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, int b);

    int64_t dim;
};

// Modes "none", "upsample2d", "upsample3d", "downsample2d", "downsample3d".
class Resample : public GGMLBlock {
public:
    Resample(int64_t dim, const std::string& mode, bool keep_channels = false, bool is_2d = false);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, int b, FeatCache* feat_cache, int* feat_idx,
                         int chunk);

    int64_t dim;
    std::string mode;
    bool is_2d;
};

// Means of groups of space-time neighbourhood values: [W, H, T, in] -> [W/fs, H/fs, ⌈T/ft⌉, out],
// zero frames put in front to whole groups of ft frames.
class AvgDown3D : public GGMLBlock {
public:
    AvgDown3D(int64_t in_channels, int64_t out_channels, int factor_t, int factor_s = 1);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, int B = 1);

    int64_t in_channels;
    int64_t out_channels;
    int factor_t;
    int factor_s;
    int factor;
    int64_t group_size;
};

// Channels repeated and spread over space-time neighbourhoods: [W, H, T, in] ->
// [W·fs, H·fs, T·ft, out], less the first ft − 1 frames on the first chunk.
class DupUp3D : public GGMLBlock {
public:
    DupUp3D(int64_t in_channels, int64_t out_channels, int factor_t, int factor_s = 1);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, bool first_chunk = false, int B = 1);

    int64_t in_channels;
    int64_t out_channels;
    int factor_t;
    int factor_s;
    int factor;
    int64_t repeats;
};

class Down_ResidualBlock : public GGMLBlock {
public:
    Down_ResidualBlock(int64_t in_dim, int64_t out_dim, int mult, bool temporal_down, bool down_flag,
                       bool is_2d = false);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, int b, FeatCache* feat_cache, int* feat_idx,
                         int chunk);

    int mult;
    bool down_flag;
};

class Up_ResidualBlock : public GGMLBlock {
public:
    Up_ResidualBlock(int64_t in_dim, int64_t out_dim, int mult, bool temporal_up, bool up_flag, bool is_2d = false);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, int b, FeatCache* feat_cache, int* feat_idx,
                         int chunk);

    int mult;
    bool up_flag;
};

}  // namespace WAN
