#include "model/common/audio_blocks_1d.h"

#include <vector>

#include "core/backend/backend_manager.h"
#include "model/common/ggml_extend.h"

namespace LTXV {

ggml_type audio_weight_type(const String2TensorStorage& tensor_storage_map, const std::string& name) {
    const ggml_type type = catalogue_tensor_type(tensor_storage_map, name, GGML_TYPE_F16);
    return type == GGML_TYPE_BF16 ? GGML_TYPE_F16 : type;
}

namespace {

// [1, c, 1, 1] view of a per-channel vector, for broadcasting over [T, c, ...].
ggml_tensor* audio_channel_view(ggml_context* ctx, ggml_tensor* v) {
    return ggml_reshape_4d(ctx, ggml_ext_cont(ctx, v), 1, ggml_nelements(v), 1, 1);
}

// The taps of a filter [K, ...] in reverse order, as a contiguous [K, 1, 1, 1] tensor.
ggml_tensor* audio_reversed_taps(ggml_context* ctx, ggml_tensor* filter) {
    const int64_t k = filter->ne[0];
    std::vector<ggml_tensor*> taps;
    taps.reserve(static_cast<size_t>(k));
    for (int64_t i = k - 1; i >= 0; --i) {
        taps.push_back(ggml_view_1d(ctx, filter, 1, static_cast<size_t>(i) * filter->nb[0]));
    }
    return ggml_reshape_4d(ctx, ggml_ext_vec_concat(ctx, taps, 0), k, 1, 1, 1);
}

}  // namespace

Conv1DShape::Conv1DShape(int64_t in_channels, int64_t out_channels, int kernel_size, int stride, int padding,
                         int dilation, bool bias)
    : in_channels(in_channels),
      out_channels(out_channels),
      kernel_size(kernel_size),
      stride(stride),
      padding(padding),
      dilation(dilation),
      bias(bias) {
    GGML_ASSERT(in_channels > 0 && out_channels > 0 && kernel_size > 0 && stride > 0 && padding >= 0 && dilation > 0);
}

void Conv1D::init_params(ggml_context* ctx, const String2TensorStorage& tensor_storage_map, std::string prefix) {
    params["weight"] = ggml_new_tensor_4d(ctx, audio_weight_type(tensor_storage_map, prefix + "weight"), kernel_size,
                                          in_channels, out_channels, 1);
    if (bias) params["bias"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, out_channels);
}

ggml_tensor* Conv1D::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    // The bias is added as a [1, out, 1, 1] view by the helper.
    return ggml_ext_conv_1d(ctx->ctx, x, params["weight"], bias ? params["bias"] : nullptr, stride, padding, dilation,
                            1, true);
}

void ConvTranspose1D::init_params(ggml_context* ctx, const String2TensorStorage&, std::string) {
    params["weight"] = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, kernel_size, out_channels, in_channels, 1);
    if (bias) params["bias"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, out_channels);
}

ggml_tensor* ConvTranspose1D::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    GGML_ASSERT(dilation == 1);
    GGML_ASSERT(x->ne[1] == in_channels && x->ne[2] == 1 && x->ne[3] == 1);
    ggml_context* c = ctx->ctx;
    ggml_tensor* y  = ggml_conv_transpose_1d(c, params["weight"], ggml_reshape_2d(c, ggml_ext_cont(c, x), x->ne[0],
                                                                                  x->ne[1]),
                                             stride, 0, 1);
    if (padding >= 1) y = ggml_ext_slice(c, y, 0, padding, y->ne[0] - padding);
    if (bias) y = ggml_add_inplace(c, y, audio_channel_view(c, params["bias"]));
    return y;
}

SnakeBeta1D::SnakeBeta1D(int64_t channels, float eps) : channels(channels), eps(eps) {}

void SnakeBeta1D::init_params(ggml_context* ctx, const String2TensorStorage&, std::string) {
    params["alpha"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, channels);
    params["beta"]  = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, channels);
}

ggml_tensor* SnakeBeta1D::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* c = ctx->ctx;
    x               = ggml_ext_cont(c, x);
    ggml_tensor* a  = ggml_exp(c, audio_channel_view(c, params["alpha"]));
    ggml_tensor* b  = ggml_exp(c, audio_channel_view(c, params["beta"]));
    b               = ggml_add(c, b, ggml_ext_scale(c, ggml_ext_ones(c, 1, 1, 1, 1), eps));
    ggml_tensor* s  = ggml_sqr(c, ggml_sin(c, ggml_mul(c, x, a)));
    return ggml_add(c, x, ggml_div(c, s, b));
}

Activation1D::Activation1D(int64_t channels) : channels(channels) {
    blocks["act"] = std::make_shared<SnakeBeta1D>(channels, 1e-9f);
}

void Activation1D::init_params(ggml_context* ctx, const String2TensorStorage& tensor_storage_map,
                               std::string prefix) {
    params["upsample.filter"] = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, up_kernel_size, 1, 1);
    params["downsample.lowpass.filter"] =
        ggml_new_tensor_3d(ctx, audio_weight_type(tensor_storage_map, prefix + "downsample.lowpass.filter"),
                           down_kernel_size, 1, 1);
}

ggml_tensor* Activation1D::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* c = ctx->ctx;
    const int64_t t = x->ne[0];
    const int pad   = up_kernel_size / up_ratio - 1;
    x               = replicate_pad_1d(c, x, pad, pad);
    x               = upsample_1d_with_filter(c, x, params["upsample.filter"], up_ratio);
    const int cut_l = up_ratio * pad + (up_kernel_size - up_ratio) / 2;
    const int cut_r = up_ratio * pad + (up_kernel_size - up_ratio + 1) / 2;
    x               = ggml_ext_slice(c, x, 0, cut_l, x->ne[0] - cut_r);
    x               = std::static_pointer_cast<SnakeBeta1D>(blocks["act"])->forward(ctx, x);

    const int left = down_kernel_size % 2 == 0 ? down_kernel_size / 2 - 1 : down_kernel_size / 2;
    x              = replicate_pad_1d(c, x, left, down_kernel_size / 2);
    GGML_ASSERT(x->ne[3] == 1);
    ggml_tensor* filter = params["downsample.lowpass.filter"];
    const int dims      = ggml_n_dims(filter);
    if (dims == 1 || dims == 3) filter = ggml_reshape_4d(c, filter, down_kernel_size, 1, 1, 1);
    filter = repeat_on_backend(ctx->backend, c, filter, down_kernel_size, 1, channels, 1);
    // Depthwise convolution with the signal unfolded in F32: [K, T, ch] columns times the taps.
    ggml_tensor* cols = ggml_im2col(c, filter, ggml_reshape_4d(c, x, x->ne[0], 1, x->ne[1], 1), down_ratio, 0, 0, 0,
                                    1, 0, false, GGML_TYPE_F32);
    if (filter->type != GGML_TYPE_F32) filter = ggml_ext_cast_f32(c, ctx->backend, filter);
    ggml_tensor* y = ggml_mul_mat(c, cols, filter);
    GGML_ASSERT(y->ne[0] == t);
    return ggml_reshape_4d(c, y, t, channels, 1, 1);
}

ggml_tensor* replicate_pad_1d(ggml_context* ctx, ggml_tensor* x, int left, int right) {
    if (left > 0) {
        ggml_tensor* first = ggml_view_4d(ctx, x, 1, x->ne[1], x->ne[2], x->ne[3], x->nb[1], x->nb[2], x->nb[3], 0);
        GGML_ASSERT(first->ne[0] == 1);
        x = ggml_concat(ctx, ggml_repeat_4d(ctx, first, left, x->ne[1], x->ne[2], x->ne[3]), x, 0);
    }
    if (right > 0) {
        ggml_tensor* last = ggml_view_4d(ctx, x, 1, x->ne[1], x->ne[2], x->ne[3], x->nb[1], x->nb[2], x->nb[3],
                                         static_cast<size_t>(x->ne[0] - 1) * x->nb[0]);
        GGML_ASSERT(last->ne[0] == 1);
        x = ggml_concat(ctx, x, ggml_repeat_4d(ctx, last, right, x->ne[1], x->ne[2], x->ne[3]), 0);
    }
    return x;
}

ggml_tensor* upsample_1d_with_filter(ggml_context* ctx, ggml_tensor* x, ggml_tensor* filter, int ratio) {
    GGML_ASSERT(x->ne[2] == 1 && x->ne[3] == 1);
    GGML_ASSERT(filter->ne[1] == 1);
    GGML_ASSERT(filter->ne[2] == 1 && filter->ne[3] == 1);
    GGML_ASSERT(ctx != nullptr);
    GGML_ASSERT(filter != nullptr);
    GGML_ASSERT(filter->ne[2] == 1);
    GGML_ASSERT(filter->ne[3] == 1);
    GGML_ASSERT(ratio >= 1);
    const int64_t n        = x->ne[0];
    const int64_t channels = x->ne[1];
    const int64_t k        = filter->ne[0];
    ggml_tensor* s         = ggml_reshape_3d(ctx, ggml_ext_cont(ctx, x), 1, n, channels);
    if (ratio > 1) {
        ggml_tensor* zeros = ggml_scale(ctx, s, 0.0f);
        for (int i = 1; i < ratio; ++i) s = ggml_concat(ctx, s, zeros, 0);
        s = ggml_reshape_3d(ctx, s, ratio * n, 1, channels);
    } else {
        s = ggml_reshape_3d(ctx, s, n, 1, channels);
    }
    ggml_tensor* taps     = audio_reversed_taps(ctx, filter);
    ggml_tensor* out      = ggml_ext_conv_1d(ctx, s, ggml_reshape_3d(ctx, taps, k, 1, 1), nullptr, 1,
                                             static_cast<int>(k - 1), 1, 1, true);
    const int64_t out_len = k + ratio * (n - 1);
    out                   = ggml_ext_slice(ctx, out, 0, 0, out_len);
    GGML_ASSERT(out->ne[0] == out_len);
    GGML_ASSERT(out->ne[1] == 1);
    GGML_ASSERT(out->ne[2] == channels);
    out = ggml_scale(ctx, out, static_cast<float>(ratio));
    return ggml_reshape_4d(ctx, out, out_len, channels, 1, 1);
}

ggml_tensor* repeat_on_backend(ggml_backend_t backend, ggml_context* ctx, ggml_tensor* x, int64_t ne0, int64_t ne1,
                               int64_t ne2, int64_t ne3) {
    const bool half = x->type == GGML_TYPE_F16 || x->type == GGML_TYPE_BF16;
    if (half && sd_backend_is(backend, "vulkan")) {
        ggml_tensor* r = ggml_repeat_4d(ctx, ggml_cast(ctx, x, GGML_TYPE_F32), ne0, ne1, ne2, ne3);
        return ggml_cast(ctx, r, x->type);
    }
    return ggml_repeat_4d(ctx, x, ne0, ne1, ne2, ne3);
}

ggml_tensor* amp_residual_step(GGMLRunnerContext* ctx, ggml_tensor* x, Activation1D& act_a, UnaryBlock& first,
                               Activation1D& act_b, UnaryBlock& second) {
    ggml_tensor* h = act_a.forward(ctx, x);
    h              = first.forward(ctx, h);
    h              = act_b.forward(ctx, h);
    h              = second.forward(ctx, h);
    return ggml_add(ctx->ctx, x, h);
}

int64_t block_param_bytes(const GGMLBlock& block) { return static_cast<int64_t>(block.get_params_mem_size()); }

}  // namespace LTXV
