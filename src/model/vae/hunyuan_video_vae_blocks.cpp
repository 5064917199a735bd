#include "model/vae/hunyuan_video_vae_blocks.h"

#include <memory>
#include <string>

#include "model/common/ggml_extend.h"
#include "model/vae/wan_vae_blocks.h"

namespace Hunyuan {

namespace {

// Frames [first, end) of x, contiguous.
ggml_tensor* hy_frames(ggml_context* c, ggml_tensor* x, int64_t first, int64_t end) {
    if (first == 0 && end == x->ne[2]) return ggml_ext_cont(c, x);
    return ggml_ext_slice(c, x, 2, first, end, true);
}

// n copies of the first and of the last slice of x along dim put before and after it.
ggml_tensor* hy_replicate_pad(ggml_context* c, ggml_tensor* x, int dim, int n) {
    if (n == 0) return x;
    const int64_t e  = x->ne[dim];
    ggml_tensor* lo  = ggml_ext_slice(c, x, dim, 0, 1, true);
    ggml_tensor* hi  = ggml_ext_slice(c, x, dim, e - 1, e, true);
    if (n > 1) {
        int64_t ne[4] = {x->ne[0], x->ne[1], x->ne[2], x->ne[3]};
        ne[dim]       = n;
        lo            = ggml_repeat_4d(c, lo, ne[0], ne[1], ne[2], ne[3]);
        hi            = ggml_repeat_4d(c, hi, ne[0], ne[1], ne[2], ne[3]);
    }
    return ggml_concat(c, ggml_concat(c, lo, x, dim), hi, dim);
}

// [A, B, R] -> [A, R, B] (as 4-D tensors with a last extent of 1), contiguous.
ggml_tensor* hy_swap_last(ggml_context* c, ggml_tensor* x, int64_t a, int64_t b, int64_t r) {
    ggml_tensor* y = ggml_reshape_4d(c, ggml_ext_cont(c, x), a, b, r, 1);
    return ggml_cont(c, ggml_ext_torch_permute(c, y, 0, 2, 1, 3));
}

template <typename T>
T& hy_child(const GGMLBlock& parent, const std::string& name) {
    return static_cast<T&>(*parent.blocks.at(name));
}

}  // namespace

CausalConv3d::CausalConv3d(int64_t in_channels, int64_t out_channels, std::array<int, 3> kernel,
                           std::array<int, 3> stride, std::array<int, 3> padding, std::array<int, 3> dilation,
                           bool bias)
    : kernel(kernel) {
    blocks["conv"] = std::make_shared<Conv3d>(in_channels, out_channels, kernel, stride, padding, dilation, bias);
}

ggml_tensor* CausalConv3d::forward(GGMLRunnerContext* ctx, ggml_tensor* x, CausalConvCache* cache) {
    ggml_context* c   = ctx->ctx;
    auto& conv        = hy_child<Conv3d>(*this, "conv");
    const int64_t pad_t = kernel[0] - 1;
    if (pad_t > 0) {
        ggml_tensor* past = nullptr;
        if (cache != nullptr && cache->input != nullptr) {
            const std::vector<ggml_tensor*>* input = cache->input;
            size_t& input_index                    = cache->input_index;
            GGML_ASSERT(input != nullptr && input_index < input->size());
            ggml_tensor* previous = (*input)[input_index++];
            GGML_ASSERT(previous->ne[2] <= pad_t);
            past = previous;
        } else {
            // The past is the first frame repeated.
            past = ggml_repeat_4d(c, hy_frames(c, x, 0, 1), x->ne[0], x->ne[1], pad_t, x->ne[3]);
        }
        x = ggml_concat(c, past, ggml_ext_cont(c, x), 2);
        if (cache != nullptr && cache->output != nullptr) {
            cache->output->push_back(hy_frames(c, x, x->ne[2] - pad_t, x->ne[2]));
        }
    }
    x = hy_replicate_pad(c, x, 0, kernel[2] / 2);
    x = hy_replicate_pad(c, x, 1, kernel[1] / 2);
    return WAN::conv_3d_by_frames(ctx, x, conv.graph_weight(ctx), conv.graph_bias(ctx), conv.in_channels,
                                  conv.stride, conv.dilation);
}

ggml_tensor* space_time_to_channels(GGMLRunnerContext* ctx, ggml_tensor* x, int factor_t, int factor_s) {
    GGML_ASSERT(x->ne[0] % factor_s == 0);
    GGML_ASSERT(x->ne[1] % factor_s == 0);
    GGML_ASSERT(x->ne[2] % factor_t == 0);
    ggml_context* c  = ctx->ctx;
    const int64_t fs = factor_s, ft = factor_t;
    const int64_t w = x->ne[0] / fs, h = x->ne[1] / fs, t = x->ne[2] / ft, ch = x->ne[3];
    const int64_t n = ggml_nelements(x);
    // Axes fastest first: i, w', j, h', k, t', c -> w', j, h', k, t', c, i.
    ggml_tensor* y = ggml_cont(c, ggml_transpose(c, ggml_reshape_2d(c, ggml_ext_cont(c, x), fs, n / fs)));
    y              = hy_swap_last(c, y, w, fs, n / (w * fs));      // w', h', k, t', c, i, j
    y              = hy_swap_last(c, y, w * h, ft, n / (w * h * ft));  // w', h', t', c, i, j, k
    return ggml_reshape_4d(c, y, w, h, t, ch * fs * fs * ft);
}

ggml_tensor* channels_to_space_time(GGMLRunnerContext* ctx, ggml_tensor* x, int factor_t, int factor_s, int64_t B) {
    GGML_ASSERT(B == 1);
    ggml_context* c  = ctx->ctx;
    const int64_t fs = factor_s, ft = factor_t;
    const int64_t w = x->ne[0], h = x->ne[1], t = x->ne[2];
    GGML_ASSERT(x->ne[3] % (fs * fs * ft) == 0);
    const int64_t ch = x->ne[3] / (fs * fs * ft);
    const int64_t n  = ggml_nelements(x);
    // Axes fastest first: w', h', t', c, i, j, k -> i, w', j, h', k, t', c.
    ggml_tensor* y = hy_swap_last(c, x, w * h, n / (w * h * ft), ft);  // w', h', k, t', c, i, j
    y              = hy_swap_last(c, y, w, n / (w * fs), fs);          // w', j, h', k, t', c, i
    y              = ggml_cont(c, ggml_transpose(c, ggml_reshape_2d(c, y, n / fs, fs)));
    return ggml_reshape_4d(c, y, w * fs, h * fs, t * ft, ch);
}

ggml_tensor* channel_group_mean(GGMLRunnerContext* ctx, ggml_tensor* x, int64_t group_size) {
    GGML_ASSERT(group_size > 0);
    GGML_ASSERT(x->ne[3] % group_size == 0);
    if (group_size == 1) return x;
    ggml_context* c     = ctx->ctx;
    const int64_t plane = x->ne[0] * x->ne[1] * x->ne[2];
    const int64_t out   = x->ne[3] / group_size;
    // [plane, C] -> [C, plane]: the members of a group are consecutive rows.
    ggml_tensor* y = ggml_cont(c, ggml_transpose(c, ggml_reshape_2d(c, ggml_ext_cont(c, x), plane, x->ne[3])));
    y              = ggml_sum_rows(c, ggml_reshape_2d(c, y, group_size, out * plane));
    y = ggml_scale(c, y, 1.0f / static_cast<float>(group_size));
    y = ggml_cont(c, ggml_transpose(c, ggml_reshape_2d(c, y, out, plane)));
    return ggml_reshape_4d(c, y, x->ne[0], x->ne[1], x->ne[2], out);
}

ggml_tensor* repeat_channels(GGMLRunnerContext* ctx, ggml_tensor* x, int64_t repeats, int64_t width, int64_t height,
                             int64_t frames) {
    GGML_ASSERT(repeats > 0);
    GGML_ASSERT(width * height * frames == x->ne[0] * x->ne[1] * x->ne[2]);
    ggml_context* c  = ctx->ctx;
    const int64_t ch = x->ne[3];
    if (repeats == 1) return ggml_reshape_4d(c, ggml_ext_cont(c, x), width, height, frames, ch);
    ggml_tensor* y = ggml_reshape_4d(c, ggml_ext_cont(c, x), width * height * frames, 1, ch, 1);
    y              = ggml_repeat_4d(c, y, width * height * frames, repeats, ch, 1);
    return ggml_reshape_4d(c, y, width, height, frames, ch * repeats);
}

Downsample::Downsample(int64_t in_channels, int64_t out_channels, bool compress_time)
    : in_channels(in_channels),
      out_channels(out_channels),
      factor_t(compress_time ? 2 : 1),
      factor(factor_t * factor_s * factor_s),
      group_size(0) {
    GGML_ASSERT(out_channels % factor == 0);
    GGML_ASSERT(factor * in_channels % out_channels == 0);
    group_size     = factor * in_channels / out_channels;
    blocks["conv"] = std::make_shared<CausalConv3d>(in_channels, out_channels / factor, std::array{3, 3, 3});
}

ggml_tensor* Downsample::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* c = ctx->ctx;
    ggml_tensor* h  = hy_child<CausalConv3d>(*this, "conv").forward(ctx, x);
    ggml_tensor* main0 = nullptr;
    ggml_tensor* s0    = nullptr;
    if (factor_t == 2) {
        // The first frame is reduced in space only.
        ggml_tensor* h0 = space_time_to_channels(ctx, hy_frames(c, h, 0, 1), 1, factor_s);
        main0           = ggml_concat(c, h0, h0, 3);
        s0 = channel_group_mean(ctx, space_time_to_channels(ctx, hy_frames(c, x, 0, 1), 1, factor_s), group_size / 2);
        if (x->ne[2] == 1) return ggml_add(c, main0, s0);
        h = hy_frames(c, h, 1, h->ne[2]);
        x = hy_frames(c, x, 1, x->ne[2]);
    }
    GGML_ASSERT(h->ne[2] % factor_t == 0);
    ggml_tensor* main = space_time_to_channels(ctx, h, factor_t, factor_s);
    ggml_tensor* s    = channel_group_mean(ctx, space_time_to_channels(ctx, x, factor_t, factor_s), group_size);
    if (factor_t == 2) {
        main = ggml_concat(c, main0, main, 2);
        s    = ggml_concat(c, s0, s, 2);
    }
    return ggml_add(c, main, s);
}

Upsample::Upsample(int64_t in_channels, int64_t out_channels, bool expand_time)
    : in_channels(in_channels),
      out_channels(out_channels),
      factor_t(expand_time ? 2 : 1),
      factor(factor_t * factor_s * factor_s),
      repeats(0) {
    GGML_ASSERT(out_channels * factor % in_channels == 0);
    repeats        = out_channels * factor / in_channels;
    blocks["conv"] = std::make_shared<CausalConv3d>(in_channels, out_channels * factor, std::array{3, 3, 3});
}

ggml_tensor* Upsample::forward(GGMLRunnerContext* ctx, ggml_tensor* x, CausalConvCache* cache) {
    ggml_context* c = ctx->ctx;
    const int64_t B = x->ne[3] / in_channels;
    GGML_ASSERT(B == 1);
    const bool first_call = cache == nullptr || cache->input == nullptr;
    ggml_tensor* h        = hy_child<CausalConv3d>(*this, "conv").forward(ctx, x, cache);
    auto repeated         = [&](ggml_tensor* v, int64_t r) {
        return repeat_channels(ctx, v, r, v->ne[0], v->ne[1], v->ne[2]);
    };
    if (!first_call || factor_t == 1) {
        return ggml_add(c, channels_to_space_time(ctx, h, factor_t, factor_s),
                        channels_to_space_time(ctx, repeated(x, repeats), factor_t, factor_s));
    }
    // The first frame of a pass is enlarged in space only.
    ggml_tensor* h0 = channels_to_space_time(ctx, hy_frames(c, h, 0, 1), 1, factor_s);
    h0              = ggml_ext_slice(c, h0, 3, 0, out_channels, true);
    ggml_tensor* s0 = channels_to_space_time(ctx, repeated(hy_frames(c, x, 0, 1), repeats / 2), 1, factor_s);
    if (x->ne[2] == 1) return ggml_add(c, h0, s0);
    ggml_tensor* main = channels_to_space_time(ctx, hy_frames(c, h, 1, h->ne[2]), 2, factor_s);
    ggml_tensor* s    = channels_to_space_time(ctx, repeated(hy_frames(c, x, 1, x->ne[2]), repeats), 2, factor_s);
    return ggml_add(c, ggml_concat(c, h0, main, 2), ggml_concat(c, s0, s, 2));
}

}  // namespace Hunyuan
