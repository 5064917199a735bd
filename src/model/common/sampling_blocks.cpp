#include "model/common/sampling_blocks.h"

#include <memory>

#include "model/common/conv.h"
#include "model/common/ggml_extend.h"

DownSampleBlock::DownSampleBlock(int64_t channels, int64_t out_channels, bool asymmetric_pad)
    : channels(channels), out_channels(out_channels), asymmetric_pad(asymmetric_pad) {
    if (asymmetric_pad) {
        blocks["conv"] = std::make_shared<Conv2d>(channels, out_channels, std::pair{3, 3}, std::pair{2, 2},
                                                  std::pair{0, 0});
    } else {
        blocks["op"] = std::make_shared<Conv2d>(channels, out_channels, std::pair{3, 3}, std::pair{2, 2},
                                                std::pair{1, 1});
    }
}

ggml_tensor* DownSampleBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    if (asymmetric_pad) {
        auto conv = std::static_pointer_cast<Conv2d>(blocks["conv"]);
        x         = ggml_ext_pad(ctx->ctx, x, 1, 1, 0, 0, ctx->circular_pad_x, ctx->circular_pad_y);
        return conv->forward(ctx, x);
    }
    auto op = std::static_pointer_cast<Conv2d>(blocks["op"]);
    return op->forward(ctx, x);
}

UpSampleBlock::UpSampleBlock(int64_t channels, int64_t out_channels)
    : channels(channels), out_channels(out_channels) {
    blocks["conv"] = std::make_shared<Conv2d>(channels, out_channels, std::pair{3, 3}, std::pair{1, 1},
                                              std::pair{1, 1});
}

ggml_tensor* UpSampleBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    auto conv = std::static_pointer_cast<Conv2d>(blocks["conv"]);
    x         = ggml_upscale(ctx->ctx, x, 2, GGML_SCALE_MODE_NEAREST);
    return conv->forward(ctx, x);
}
