#include "model/vae/kl_video_blocks.h"

#include <array>
#include <memory>

#include "model/common/ggml_extend.h"
#include "model/common/residual_block.h"

VideoResnetBlock::VideoResnetBlock(int64_t in_channels, int64_t out_channels, int time_kernel_size)
    : ResnetBlock(in_channels, out_channels), time_kernel_size(time_kernel_size) {
    blocks["time_stack"] = std::make_shared<ResBlock>(out_channels, 0, out_channels,
                                                      std::pair{time_kernel_size, 1}, 3, false, true);
}

void VideoResnetBlock::init_params(ggml_context* ctx, const String2TensorStorage& tensor_storage_map,
                                   std::string prefix) {
    const ggml_type type = catalogue_tensor_type(tensor_storage_map, prefix + "mix_factor", GGML_TYPE_F32);
    params["mix_factor"] = ggml_new_tensor_1d(ctx, type, 1);
}

ggml_tensor* VideoResnetBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* c = ctx->ctx;
    ggml_tensor* s  = ResnetBlock::forward(ctx, x);  // [W, H, C, F]
    const int64_t w = s->ne[0], h = s->ne[1], ch = s->ne[2], frames = s->ne[3];
    // [W·H, F, C, 1]: the time stack convolves dimension 1.
    s              = ggml_reshape_4d(c, s, w * h, ch, frames, 1);
    s              = ggml_cont(c, ggml_ext_torch_permute(c, s, 0, 2, 1, 3));
    ggml_tensor* t = std::static_pointer_cast<ResBlock>(blocks.at("time_stack"))->forward(ctx, s, nullptr);
    ggml_tensor* alpha = ggml_sigmoid(c, ggml_ext_cast_f32(c, ctx->backend, params.at("mix_factor")));
    ggml_tensor* mixed = ggml_add(c, s, ggml_mul(c, ggml_sub(c, t, s), alpha));
    mixed              = ggml_cont(c, ggml_ext_torch_permute(c, mixed, 0, 2, 1, 3));  // [W·H, C, F, 1]
    return ggml_reshape_4d(c, mixed, w, h, ch, frames);
}

AE3DConv::AE3DConv(int64_t in_channels, int64_t out_channels, std::pair<int, int> kernel_size, int time_kernel_size,
                   std::pair<int, int> stride, std::pair<int, int> padding, std::pair<int, int> dilation, bool bias)
    : Conv2d(in_channels, out_channels, kernel_size, stride, padding, dilation, bias),
      time_kernel_size(time_kernel_size) {
    blocks["time_mix_conv"] = std::make_shared<Conv3d>(
        out_channels, out_channels, std::array<int, 3>{time_kernel_size, 1, 1}, std::array<int, 3>{1, 1, 1},
        std::array<int, 3>{time_kernel_size / 2, 0, 0}, std::array<int, 3>{1, 1, 1}, true);
}

ggml_tensor* AE3DConv::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* c = ctx->ctx;
    ggml_tensor* y  = Conv2d::forward(ctx, x);  // [W, H, C, F]
    const int64_t w = y->ne[0], h = y->ne[1], ch = y->ne[2], frames = y->ne[3];
    // The 3-D convolution takes [W·H, 1, F, C]: width, height, depth, channels of one video.
    y = ggml_reshape_4d(c, ggml_ext_cont(c, y), w * h, ch, frames, 1);
    y = ggml_cont(c, ggml_ext_torch_permute(c, y, 0, 2, 1, 3));
    y = ggml_reshape_4d(c, y, w * h, 1, frames, ch);
    y = std::static_pointer_cast<Conv3d>(blocks.at("time_mix_conv"))->forward(ctx, y);
    y = ggml_reshape_4d(c, y, w * h, frames, ch, 1);
    y = ggml_cont(c, ggml_ext_torch_permute(c, y, 0, 2, 1, 3));
    return ggml_reshape_4d(c, y, w, h, ch, frames);
}
