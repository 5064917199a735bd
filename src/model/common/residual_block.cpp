/*
 * Builds residual blocks over images and, for video, over the frame axis too. ResBlock normalises,
 * activates and convolves twice, adds the embedding between the two rounds and the input at the
 * end. VideoResBlock runs that on the images, regroups them into clips for a second ResBlock along
 * time, and blends both results with a learned factor. The dims value picks the convolution class
 * in the constructor and the matching cast in conv_forward, so it must not change afterwards.
 */
#include "model/common/residual_block.h"

#include <array>

#include "model/common/conv.h"
#include "model/common/ggml_extend.h"
#include "model/common/linear.h"
#include "model/common/norm.h"

ResBlock::ResBlock(int64_t channels, int64_t emb_channels, int64_t out_channels, std::pair<int, int> kernel_size,
                   int dims, bool exchange_emb_dims, bool skip_t_emb)
    : channels(channels),
      emb_channels(emb_channels),
      out_channels(out_channels),
      kernel_size(kernel_size),
      dims(dims),
      skip_t_emb(skip_t_emb),
      exchange_emb_dims(exchange_emb_dims) {
    // Half the kernel keeps the size for odd kernels: 3 pads 1, and W - 3 + 2 + 1 = W. An even
    // kernel would grow the output by one per convolution and break the final addition.
    const std::pair<int, int> pad = {kernel_size.first / 2, kernel_size.second / 2};
    blocks["in_layers.0"]         = std::make_shared<GroupNorm32>(channels);
    blocks["in_layers.2"]         = conv_nd(channels, out_channels, kernel_size, pad);
    if (!skip_t_emb) blocks["emb_layers.1"] = std::make_shared<Linear>(emb_channels, out_channels, true);
    blocks["out_layers.0"] = std::make_shared<GroupNorm32>(out_channels);
    blocks["out_layers.3"] = conv_nd(out_channels, out_channels, kernel_size, pad);
    // With equal channel counts x is added as it is; otherwise a kernel of 1 brings it to
    // out_channels.
    if (channels != out_channels) blocks["skip_connection"] = conv_nd(channels, out_channels, {1, 1}, {0, 0});
}

std::shared_ptr<GGMLBlock> ResBlock::conv_nd(int64_t in, int64_t out, std::pair<int, int> kernel,
                                             std::pair<int, int> pad) {
    GGML_ASSERT(dims == 2 || dims == 3);
    if (dims == 2) return std::make_shared<Conv2d>(in, out, kernel, std::pair<int, int>{1, 1}, pad);
    // Only the first kernel and padding components count here: (3, 3) becomes (3, 1, 1) with
    // padding (1, 0, 0).
    return std::make_shared<Conv3d>(in, out, std::array<int, 3>{kernel.first, 1, 1}, std::array<int, 3>{1, 1, 1},
                                    std::array<int, 3>{pad.first, 0, 0}, std::array<int, 3>{1, 1, 1}, true, false);
}

ggml_tensor* ResBlock::conv_forward(GGMLRunnerContext* ctx, const std::string& name, ggml_tensor* x) {
    if (dims == 2) return std::static_pointer_cast<Conv2d>(blocks[name])->forward(ctx, x);
    // The frame axis of [W·H, T, C, B] is dimension 1: a (k, 1, 1) kernel stored as
    // [1, 1, k, C_in·C_out] has the bytes of a [1, k, C_in, C_out] 2-D kernel.
    auto conv      = std::static_pointer_cast<Conv3d>(blocks[name]);
    ggml_tensor* w = conv->graph_weight(ctx);
    // For k = 3 and 320 channels in and out, [1, 1, 3, 102400] becomes [1, 3, 320, 320]. The
    // reshape needs contiguous data, hence ggml_ext_cont.
    w              = ggml_reshape_4d(ctx->ctx, ggml_ext_cont(ctx->ctx, w), 1, conv->kernel_size[0], conv->in_channels,
                                     conv->out_channels);
    return ggml_ext_conv_3d_nx1x1(ctx->ctx, x, w, conv->graph_bias(ctx), conv->stride[0], conv->padding[0],
                                  conv->dilation[0]);
}

ggml_tensor* ResBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* emb) {
    if (emb == nullptr) GGML_ASSERT(skip_t_emb);
    ggml_context* c = ctx->ctx;
    auto in_norm    = std::static_pointer_cast<GroupNorm>(blocks["in_layers.0"]);
    auto out_norm   = std::static_pointer_cast<GroupNorm>(blocks["out_layers.0"]);

    // The activation overwrites the norm's output, so x stays intact for the skip path.
    ggml_tensor* h = ggml_silu_inplace(c, in_norm->forward(ctx, x));
    h              = conv_forward(ctx, "in_layers.2", h);
    if (!skip_t_emb) {
        // Not in place, because emb belongs to the caller and VideoResBlock reads it again for its
        // time stack.
        ggml_tensor* e = std::static_pointer_cast<Linear>(blocks["emb_layers.1"])->forward(ctx, ggml_silu(c, emb));
        if (dims == 2) {
            // [out, N] becomes [1, 1, out, N], which broadcasts over width and height.
            e = ggml_reshape_4d(c, e, 1, 1, e->ne[0], e->ne[1]);
        } else {
            e = ggml_reshape_4d(c, e, 1, e->ne[0], e->ne[1], e->ne[2]);
            // [1, C, T, B] becomes [1, T, C, B] to line up with h, whose frames are in dimension
            // 1; each frame keeps its own embedding.
            if (exchange_emb_dims) e = ggml_cont(c, ggml_ext_torch_permute(c, e, 0, 2, 1, 3));
        }
        h = ggml_add(c, h, e);
    }
    h = ggml_silu_inplace(c, out_norm->forward(ctx, h));
    h = conv_forward(ctx, "out_layers.3", h);
    if (channels != out_channels) x = conv_forward(ctx, "skip_connection", x);
    return ggml_add(c, h, x);
}

void AlphaBlender::init_params(ggml_context* ctx, const String2TensorStorage&, std::string) {
    params["mix_factor"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 1);
}

ggml_tensor* AlphaBlender::forward(GGMLRunnerContext* ctx) {
    // A mix_factor of 0 gives 0.5, an even blend.
    return ggml_sigmoid(ctx->ctx, ggml_ext_cast_f32(ctx->ctx, ctx->backend, params["mix_factor"]));
}

VideoResBlock::VideoResBlock(int64_t channels, int64_t emb_channels, int64_t out_channels,
                             std::pair<int, int> kernel_size, int dims)
    : ResBlock(channels, emb_channels, out_channels, kernel_size, dims, false, false) {
    // Input and output widths are equal here, so the time stack has no skip convolution and its
    // result has the shape of its input, as the blend requires.
    blocks["time_stack"] = std::make_shared<ResBlock>(out_channels, emb_channels, out_channels, kernel_size, 3, true,
                                                      false);
    blocks["time_mixer"] = std::make_shared<AlphaBlender>();
}

ggml_tensor* VideoResBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* emb, int num_video_frames) {
    ggml_context* c = ctx->ctx;
    ggml_tensor* h  = ResBlock::forward(ctx, x, emb);  // [W, H, c, B·T]
    const int64_t W = h->ne[0], H = h->ne[1], C = h->ne[2];
    // The batch must be a multiple of the frame count, with the frames of a clip adjacent: 28
    // images at T = 14 give B = 2. Any remainder makes the reshape below fail its element count
    // check.
    const int64_t T = num_video_frames, B = h->ne[3] / T;
    h                = ggml_reshape_4d(c, h, W * H, C, T, B);
    ggml_tensor* hs  = ggml_cont(c, ggml_ext_torch_permute(c, h, 0, 2, 1, 3));  // [W·H, T, c, B]
    // Splits the embeddings into clips just like the images: [E, B·T] becomes [E, T, B].
    ggml_tensor* ev  = ggml_reshape_4d(c, emb, emb->ne[0], T, B, emb->ne[3]);
    ggml_tensor* ht  = std::static_pointer_cast<ResBlock>(blocks["time_stack"])->forward(ctx, hs, ev);
    ggml_tensor* alpha = std::static_pointer_cast<AlphaBlender>(blocks["time_mixer"])->forward(ctx);
    // Equals alpha·hs + (1 - alpha)·ht, so alpha = 1 keeps only the image result. alpha must be
    // the second operand of ggml_mul, the one that is broadcast.
    ggml_tensor* mixed = ggml_add(c, ht, ggml_mul(c, ggml_sub(c, hs, ht), alpha));
    // The same swap of dimensions 1 and 2 undoes the earlier one; the copy makes the result
    // contiguous for the reshape.
    mixed              = ggml_cont(c, ggml_ext_torch_permute(c, mixed, 0, 2, 1, 3));  // [W·H, c, T, B]
    return ggml_reshape_4d(c, mixed, W, H, C, B * T);
}
