// AnimateDiff motion modules: small transformers that attend across the frames of one video at
// every pixel position. The frames travel through the UNet as the samples of its batch; the UNet
// runs a module after each of its encoder and decoder blocks (and after the middle block when the
// file has that module) and replaces the block's output with the module's. Every attention adds
// its learned position table (max_position rows, read from the file) to its input, so at most
// max_position frames can be handled; a frame count other than x's sample extent stops the process.
#pragma once

#include <cstdint>
#include <vector>

#include "ggml.h"
#include "model/common/block.h"

struct AnimateDiffConfig {
    int32_t max_position               = 32;
    int64_t num_heads                  = 8;
    int32_t num_groups                 = 32;
    std::vector<int64_t> down_channels = {320, 640, 1280, 1280};
    std::vector<int64_t> up_channels   = {1280, 1280, 640, 320};
    int32_t down_layers                = 2;
    int32_t up_layers                  = 3;
    bool has_mid_block                 = false;
    int64_t mid_channels               = 1280;
};

namespace AnimateDiff {

class TemporalAttention : public GGMLBlock {
public:
    TemporalAttention(int64_t channels, int64_t num_heads, int32_t max_position);
    // Creates the position table pos_encoder.pe [channels, max_position, 1] (F32).
    void init_params(ggml_context* ctx, const String2TensorStorage& tensor_storage_map, std::string prefix) override;
    // x [C, F, S] -> [C, F, S], F <= max_position.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);

    int64_t channels;
    int64_t num_heads;
    int32_t max_position;
};

class TemporalTransformerBlock : public GGMLBlock {
public:
    TemporalTransformerBlock(int64_t channels, int64_t num_heads, int32_t max_position);
    // x [C, F, S] -> [C, F, S].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

class TemporalTransformer : public GGMLBlock {
public:
    TemporalTransformer(int64_t channels, int64_t num_heads, int32_t num_groups, int32_t max_position);
    // x [W, H, C, F] -> [W, H, C, F].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, int num_frames);
};

class MotionModule : public GGMLBlock {
public:
    MotionModule(int64_t channels, int64_t num_heads, int32_t num_groups, int32_t max_position);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, int num_frames);
};

class AnimateDiffModel : public GGMLBlock {
public:
    explicit AnimateDiffModel(const AnimateDiffConfig& config);

    AnimateDiffConfig config;
};

}  // namespace AnimateDiff
