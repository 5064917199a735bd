// The resolution steps between the levels of the convolutional networks (UNet, its control copy,
// the KL autoencoder): DownSampleBlock halves width and height with a strided 3x3 convolution,
// UpSampleBlock doubles them by nearest-neighbour enlargement followed by a 3x3 convolution. The
// downsampler has two file layouts: asymmetric_pad (autoencoder: child "conv", one zero (or, on a
// circular axis, wrapped) column and row added at the end, no convolution padding) and symmetric
// (UNet: child "op", padding 1). Owners hold the blocks in their child map and call forward
// directly. Only graph nodes are added; shape mismatches are stopped by the tensor library's
// checks. The tensors belong to the contexts passed in.
#pragma once

#include <cstdint>

#include "ggml.h"
#include "model/common/block.h"

class DownSampleBlock : public GGMLBlock {
public:
    DownSampleBlock(int64_t channels, int64_t out_channels, bool asymmetric_pad = false);
    // x [W, H, channels, N] -> [W', H', out_channels, N]; W' = W/2 for even W, else (W -/+ 1)/2
    // with / without asymmetric_pad.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);

    int64_t channels;
    int64_t out_channels;
    bool asymmetric_pad;
};

class UpSampleBlock : public GGMLBlock {
public:
    UpSampleBlock(int64_t channels, int64_t out_channels);
    // x [W, H, channels, N] -> [2W, 2H, out_channels, N].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);

    int64_t channels;
    int64_t out_channels;
};
