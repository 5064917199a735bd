// The UNet residual block, its video variant and the learned blend factor of video time mixing,
// under their model-file child names (in_layers, emb_layers, out_layers, skip_connection,
// time_stack, time_mixer). Only graph nodes are added; the constructor stops the process on dims
// other than 2 or 3, and forward on a null emb without skip_t_emb. The tensors belong to the
// contexts passed in.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "ggml.h"
#include "model/common/block.h"

class ResBlock : public GGMLBlock {
public:
    // kernel_size is (height, width); dims 3 convolves the frame axis (dimension 1) only.
    ResBlock(int64_t channels, int64_t emb_channels, int64_t out_channels, std::pair<int, int> kernel_size = {3, 3},
             int dims = 2, bool exchange_emb_dims = false, bool skip_t_emb = false);
    // x [W, H, C, N] (dims 3: [W·H, T, C, B]); emb [emb_channels, N] may be null only with skip_t_emb.
    virtual ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* emb);

    int64_t channels;
    int64_t emb_channels;
    int64_t out_channels;
    std::pair<int, int> kernel_size;
    int dims;
    bool skip_t_emb;
    bool exchange_emb_dims;

protected:
    std::shared_ptr<GGMLBlock> conv_nd(int64_t in, int64_t out, std::pair<int, int> kernel, std::pair<int, int> pad);
    ggml_tensor* conv_forward(GGMLRunnerContext* ctx, const std::string& name, ggml_tensor* x);
};

class AlphaBlender : public GGMLBlock {
public:
    void init_params(ggml_context* ctx, const String2TensorStorage& tensor_storage_map, std::string prefix) override;
    // sigmoid(mix_factor), one F32 element.
    ggml_tensor* forward(GGMLRunnerContext* ctx);
};

class VideoResBlock : public ResBlock {
public:
    VideoResBlock(int64_t channels, int64_t emb_channels, int64_t out_channels,
                  std::pair<int, int> kernel_size = {3, 3}, int dims = 2);
    // x [W, H, c, B·T], emb [emb_channels, B·T] -> [W, H, out_channels, B·T].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* emb, int num_video_frames);
    using ResBlock::forward;
};
