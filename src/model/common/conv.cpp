#include "model/common/conv.h"

#include <string>
#include <utility>
#include <vector>

#include "model/common/block_private.h"
#include "model/common/ggml_extend.h"

using block_detail::fitting_type;
using block_detail::patched;

Conv1d::Conv1d(int64_t in_channels, int64_t out_channels, int kernel_size, int stride, int padding, int dilation,
               int64_t groups, bool bias, bool compute_f32)
    : in_channels(in_channels),
      out_channels(out_channels),
      groups(groups),
      kernel_size(kernel_size),
      stride(stride),
      padding(padding),
      dilation(dilation),
      bias(bias),
      compute_f32(compute_f32) {
    GGML_ASSERT(in_channels > 0 && out_channels > 0 && groups > 0);
    GGML_ASSERT(in_channels % groups == 0 && out_channels % groups == 0);
    GGML_ASSERT(kernel_size > 0 && stride > 0 && padding >= 0 && dilation > 0);
}

void Conv1d::init_params(ggml_context* ctx, const String2TensorStorage& tensor_storage_map, std::string prefix) {
    const ggml_type wtype = fitting_type(catalogue_tensor_type(tensor_storage_map, prefix + "weight", GGML_TYPE_F16),
                                         kernel_size, GGML_TYPE_F16);
    params["weight"]      = ggml_new_tensor_3d(ctx, wtype, kernel_size, in_channels / groups, out_channels);
    if (bias) params["bias"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, out_channels);
}

ggml_tensor* Conv1d::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    GGML_ASSERT(x->ne[1] == in_channels);
    return ggml_ext_conv_1d(ctx->ctx, x, params["weight"], bias ? params["bias"] : nullptr, stride, padding, dilation,
                            groups, compute_f32);
}

namespace {

// The direct route: every convolution with the context's switch on, else those whose output plane has
// at least the context's minimum of positions.
bool takes_direct(const GGMLRunnerContext* ctx, const ggml_tensor* x, const ggml_tensor* w, std::pair<int, int> stride,
                  std::pair<int, int> padding, std::pair<int, int> dilation) {
    if (ctx->conv2d_direct) return true;
    if (ctx->conv2d_direct_min_positions <= 0) return false;
    const auto extent = [](int64_t in, int64_t k, int s, int p, int d) { return (in + 2 * p - d * (k - 1) - 1) / s + 1; };
    const bool matrix = ggml_n_dims(w) == 2 && w->ne[2] != x->ne[2];  // a 1x1 kernel stored as [in, out]
    const int64_t ow  = extent(x->ne[0], matrix ? 1 : w->ne[0], stride.second, padding.second, dilation.second);
    const int64_t oh  = extent(x->ne[1], matrix ? 1 : w->ne[1], stride.first, padding.first, dilation.first);
    return ow * oh >= ctx->conv2d_direct_min_positions;
}

WeightAdapter::ForwardParams conv_params(bool direct, const GGMLRunnerContext* ctx, std::pair<int, int> stride,
                                         std::pair<int, int> padding, std::pair<int, int> dilation, float scale) {
    WeightAdapter::ForwardParams fp;
    fp.op_type           = WeightAdapter::ForwardParams::op_type_t::OP_CONV2D;
    fp.force_prec_f32    = false;
    fp.scale             = 1.0f;
    fp.conv2d.s0         = stride.second;
    fp.conv2d.s1         = stride.first;
    fp.conv2d.p0         = padding.second;
    fp.conv2d.p1         = padding.first;
    fp.conv2d.d0         = dilation.second;
    fp.conv2d.d1         = dilation.first;
    fp.conv2d.direct     = direct;
    fp.conv2d.circular_x = ctx->circular_pad_x;
    fp.conv2d.circular_y = ctx->circular_pad_y;
    fp.conv2d.scale      = scale;
    return fp;
}

ggml_tensor* conv2d_forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b,
                            const std::string& prefix, std::pair<int, int> stride, std::pair<int, int> padding,
                            std::pair<int, int> dilation, float scale) {
    const bool direct = takes_direct(ctx, x, w, stride, padding, dilation);
    if (ctx->weight_adapter) {
        return ctx->weight_adapter->forward_with_lora(ctx->ctx, ctx->backend, x, w, b, prefix,
                                                      conv_params(direct, ctx, stride, padding, dilation, scale));
    }
    return ggml_ext_conv_2d(ctx->ctx, x, w, b, stride.second, stride.first, padding.second, padding.first,
                            dilation.second, dilation.first, direct, ctx->circular_pad_x, ctx->circular_pad_y, scale,
                            ctx->conv2d_winograd, ctx->winograd_tile);
}

}  // namespace

Conv2d::Conv2d(int64_t in_channels, int64_t out_channels, std::pair<int, int> kernel_size, std::pair<int, int> stride,
               std::pair<int, int> padding, std::pair<int, int> dilation, bool bias, float scale)
    : in_channels(in_channels),
      out_channels(out_channels),
      kernel_size(kernel_size),
      stride(stride),
      padding(padding),
      dilation(dilation),
      bias(bias),
      scale(scale) {}

void Conv2d::init_params(ggml_context* ctx, const String2TensorStorage&, std::string prefix_in) {
    prefix           = std::move(prefix_in);
    params["weight"] = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, kernel_size.second, kernel_size.first, in_channels,
                                          out_channels);
    if (bias) params["bias"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, out_channels);
}

ggml_tensor* Conv2d::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    return conv2d_forward(ctx, x, params["weight"], bias ? params["bias"] : nullptr, prefix, stride, padding, dilation,
                          scale);
}

Conv2d_grouped::Conv2d_grouped(int64_t in_channels, int64_t out_channels, int groups, std::pair<int, int> kernel_size,
                               std::pair<int, int> stride, std::pair<int, int> padding, std::pair<int, int> dilation,
                               bool bias, float scale)
    : in_channels(in_channels),
      out_channels(out_channels),
      groups(groups),
      kernel_size(kernel_size),
      stride(stride),
      padding(padding),
      dilation(dilation),
      bias(bias),
      scale(scale) {
    GGML_ASSERT(groups > 0 && in_channels % groups == 0 && out_channels % groups == 0);
}

void Conv2d_grouped::init_params(ggml_context* ctx, const String2TensorStorage&, std::string prefix_in) {
    prefix           = std::move(prefix_in);
    params["weight"] = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, kernel_size.second, kernel_size.first,
                                          in_channels / groups, out_channels);
    if (bias) params["bias"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, out_channels);
}

ggml_tensor* Conv2d_grouped::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_tensor* w = params["weight"];
    ggml_tensor* b = bias ? params["bias"] : nullptr;
    if (groups == 1) return conv2d_forward(ctx, x, w, b, prefix, stride, padding, dilation, scale);
    ggml_context* c = ctx->ctx;
    if (groups == in_channels && groups == out_channels) {
        ggml_tensor* y = ctx->conv2d_direct
                             ? ggml_conv_2d_dw_direct(c, w, x, stride.second, stride.first, padding.second,
                                                      padding.first, dilation.second, dilation.first)
                             : ggml_conv_2d_dw(c, w, x, stride.second, stride.first, padding.second, padding.first,
                                               dilation.second, dilation.first);
        if (b != nullptr) y = ggml_add_inplace(c, y, ggml_reshape_4d(c, b, 1, 1, b->ne[0], 1));
        return y;
    }
    const int64_t cin = in_channels / groups, cout = out_channels / groups;
    std::vector<ggml_tensor*> parts;
    for (int g = 0; g < groups; ++g) {
        ggml_tensor* xg = ggml_view_4d(c, x, x->ne[0], x->ne[1], cin, x->ne[3], x->nb[1], x->nb[2], x->nb[3],
                                       (size_t)(g * cin) * x->nb[2]);
        ggml_tensor* wg = ggml_view_4d(c, w, w->ne[0], w->ne[1], w->ne[2], cout, w->nb[1], w->nb[2], w->nb[3],
                                       (size_t)(g * cout) * w->nb[3]);
        ggml_tensor* bg = b != nullptr ? ggml_view_1d(c, b, cout, (size_t)(g * cout) * b->nb[0]) : nullptr;
        parts.push_back(conv2d_forward(ctx, ggml_cont(c, xg), wg, bg, prefix, stride, padding, dilation, scale));
    }
    return ggml_ext_vec_concat(c, parts, 2);
}

Conv3d::Conv3d(int64_t in_channels, int64_t out_channels, std::array<int, 3> kernel_size, std::array<int, 3> stride,
               std::array<int, 3> padding, std::array<int, 3> dilation, bool bias, bool im2col_f32)
    : in_channels(in_channels),
      out_channels(out_channels),
      kernel_size(kernel_size),
      stride(stride),
      padding(padding),
      dilation(dilation),
      bias(bias),
      im2col_f32(im2col_f32) {}

void Conv3d::init_params(ggml_context* ctx, const String2TensorStorage&, std::string prefix_in) {
    prefix           = std::move(prefix_in);
    params["weight"] = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, kernel_size[2], kernel_size[1], kernel_size[0],
                                          in_channels * out_channels);
    if (bias) params["bias"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, out_channels);
}

ggml_tensor* Conv3d::graph_weight(GGMLRunnerContext* ctx) {
    ggml_tensor* w = patched(ctx, params["weight"], prefix + "weight");
    if (w->type != GGML_TYPE_F16) w = ggml_cast(ctx->ctx, w, GGML_TYPE_F16);
    return w;
}

ggml_tensor* Conv3d::graph_bias(GGMLRunnerContext* ctx) {
    return bias ? patched(ctx, params["bias"], prefix + "bias") : nullptr;
}

ggml_tensor* Conv3d::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_tensor* w = graph_weight(ctx);
    ggml_tensor* b = graph_bias(ctx);
    return ggml_ext_conv_3d(ctx->ctx, ctx->backend, x, w, b, in_channels, stride[2], stride[1], stride[0], padding[2],
                            padding[1], padding[0], dilation[2], dilation[1], dilation[0], im2col_f32,
                            ctx->conv3d_direct, 1.0f, ctx->conv3d_winograd, ctx->winograd_tile);
}
