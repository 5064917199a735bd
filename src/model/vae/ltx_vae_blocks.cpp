#include "model/vae/ltx_vae_blocks.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "model/common/ggml_extend.h"
#include "model/vae/wan_vae_blocks.h"

namespace LTXVAE {

namespace {

template <typename T>
T& ltx_child(const GGMLBlock& parent, const std::string& name) {
    return static_cast<T&>(*parent.blocks.at(name));
}

// n copies of frame `index` of x.
ggml_tensor* frame_copies(ggml_context* c, ggml_tensor* x, int64_t index, int n) {
    ggml_tensor* f = ggml_ext_slice(c, x, 2, index, index + 1, true);
    if (n == 1) return f;
    return ggml_repeat_4d(c, f, f->ne[0], f->ne[1], n, f->ne[3]);
}

}  // namespace

ggml_tensor* reflect_pad(ggml_context* c, ggml_tensor* x, int axis, int p) {
    const int64_t n = x->ne[axis];
    if (p <= 0 || n <= 0) return x;
    // Source index of the padded position i (−p ≤ i < n + p), bouncing off both borders.
    auto source = [n](int64_t i) {
        if (n == 1) return int64_t{0};
        const int64_t period = 2 * (n - 1);
        int64_t k            = ((i % period) + period) % period;
        return k < n ? k : period - k;
    };
    ggml_tensor* out = x;
    for (int64_t i = -1; i >= -p; --i) {
        const int64_t s = source(i);
        out             = ggml_concat(c, ggml_ext_slice(c, x, axis, s, s + 1, true), out, axis);
    }
    for (int64_t i = n; i < n + p; ++i) {
        const int64_t s = source(i);
        out             = ggml_concat(c, out, ggml_ext_slice(c, x, axis, s, s + 1, true), axis);
    }
    return out;
}

CausalConv3d::CausalConv3d(int64_t in_channels, int64_t out_channels, int kernel_size, std::array<int, 3> stride,
                           int temporal_dilation, bool bias, bool f32_im2col, SpatialPadding padding)
    : kernel_size(kernel_size), padding(padding) {
    const int pad  = kernel_size / 2;
    blocks["conv"] = std::make_shared<Conv3d>(in_channels, out_channels, std::array{kernel_size, kernel_size, kernel_size},
                                              stride, std::array{0, pad, pad}, std::array{temporal_dilation, 1, 1},
                                              bias, f32_im2col);
}

ggml_tensor* CausalConv3d::forward(GGMLRunnerContext* ctx, ggml_tensor* x, bool causal) {
    return forward_streaming(ctx, x, causal, nullptr, 0);
}

ggml_tensor* CausalConv3d::forward_streaming(GGMLRunnerContext* ctx, ggml_tensor* x, bool causal,
                                             TemporalFeats* feats, int temporal_pad) {
    ggml_context* c   = ctx->ctx;
    const int pad     = causal ? kernel_size - 1 : (kernel_size - 1) / 2;
    ggml_tensor* front = nullptr;
    if (feats != nullptr) {
        const int s = feats->feat_index++;
        GGML_ASSERT(x->ne[2] >= temporal_pad && "x->ne[2] >= temporal_pad");
        if (s < kTemporalFeatSlots) {
            front             = feats->slots[static_cast<size_t>(s)];
            const int64_t e   = x->ne[2] - temporal_pad;
            const int64_t b   = std::max<int64_t>(e - pad, 0);
            if (b < e) feats->slots[static_cast<size_t>(s)] = ggml_ext_slice(c, x, 2, b, e, true);
        }
    }
    if (pad > 0) {
        x = ggml_concat(c, front != nullptr ? front : frame_copies(c, x, 0, pad), x, 2);
        if (!causal) x = ggml_concat(c, x, frame_copies(c, x, x->ne[2] - 1, pad), 2);
    }
    auto& conv  = ltx_child<Conv3d>(*this, "conv");
    const int p = conv.padding[1];
    if (padding == SpatialPadding::Reflect) {
        // Circular axes (seamless tiling) still wrap around.
        const int px = ctx->circular_pad_x ? p : 0, py = ctx->circular_pad_y ? p : 0;
        x = ggml_ext_pad_ext(c, ctx->backend, x, px, px, py, py, 0, 0, 0, 0, ctx->circular_pad_x, ctx->circular_pad_y);
        if (px == 0) x = reflect_pad(c, x, 0, p);
        if (py == 0) x = reflect_pad(c, x, 1, p);
    } else {
        x = ggml_ext_pad_ext(c, ctx->backend, x, p, p, p, p, 0, 0, 0, 0, ctx->circular_pad_x, ctx->circular_pad_y);
    }
    return WAN::conv_3d_framewise(ctx, conv, x);
}

PixelNorm3D::PixelNorm3D(float eps) : eps(eps) {}

ggml_tensor* PixelNorm3D::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* c = ctx->ctx;
    ggml_tensor* h  = ggml_cont(c, ggml_ext_torch_permute(c, x, 3, 0, 1, 2));  // [C, W, H, T]
    h               = ggml_rms_norm(c, h, eps);
    return ggml_cont(c, ggml_ext_torch_permute(c, h, 1, 2, 3, 0));
}

ResnetBlock3D::ResnetBlock3D(int64_t channels, bool timestep_conditioning, SpatialPadding padding, float eps)
    : channels(channels), timestep_conditioning(timestep_conditioning) {
    const std::array<int, 3> unit{1, 1, 1};
    blocks["norm1"] = std::make_shared<PixelNorm3D>(eps);
    blocks["conv1"] = std::make_shared<CausalConv3d>(channels, channels, 3, unit, 1, true, false, padding);
    blocks["norm2"] = std::make_shared<PixelNorm3D>(eps);
    blocks["conv2"] = std::make_shared<CausalConv3d>(channels, channels, 3, unit, 1, true, false, padding);
}

void ResnetBlock3D::init_params(ggml_context* ctx, const String2TensorStorage&, std::string) {
    if (timestep_conditioning) params["scale_shift_table"] = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, channels, 4);
}

ggml_tensor* ResnetBlock3D::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* temb, bool causal) {
    return forward_streaming(ctx, x, temb, causal, nullptr, 0);
}

ggml_tensor* ResnetBlock3D::forward_streaming(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* temb, bool causal,
                                              TemporalFeats* feats, int temporal_pad) {
    ggml_context* c = ctx->ctx;
    std::vector<ggml_tensor*> ada;
    if (timestep_conditioning) ada = modulation_rows(c, params.at("scale_shift_table"), temb, channels, 4);
    ggml_tensor* h = ltx_child<PixelNorm3D>(*this, "norm1").forward(ctx, x);
    if (timestep_conditioning) h = modulate(c, h, ada[0], ada[1]);
    h = ltx_child<CausalConv3d>(*this, "conv1").forward_streaming(ctx, ggml_silu(c, h), causal, feats, temporal_pad);
    h = ltx_child<PixelNorm3D>(*this, "norm2").forward(ctx, h);
    if (timestep_conditioning) h = modulate(c, h, ada[2], ada[3]);
    h = ltx_child<CausalConv3d>(*this, "conv2").forward_streaming(ctx, ggml_silu(c, h), causal, feats, temporal_pad);
    return ggml_add(c, x, h);
}

PixArtAlphaCombinedTimestepSizeEmbeddings::PixArtAlphaCombinedTimestepSizeEmbeddings(int64_t embedding_dim)
    : embedding_dim(embedding_dim) {
    blocks["timestep_embedder"] = std::make_shared<LTXV::TimestepEmbedder>(embedding_dim, 256);
}

ggml_tensor* PixArtAlphaCombinedTimestepSizeEmbeddings::forward(GGMLRunnerContext* ctx, ggml_tensor* timestep) {
    return ltx_child<LTXV::TimestepEmbedder>(*this, "timestep_embedder").forward(ctx, timestep);
}

UNetMidBlock3D::UNetMidBlock3D(int64_t channels, int num_layers, bool timestep_conditioning,
                               SpatialPadding padding)
    : channels(channels), num_layers(num_layers), timestep_conditioning(timestep_conditioning) {
    if (timestep_conditioning) {
        blocks["time_embedder"] = std::make_shared<PixArtAlphaCombinedTimestepSizeEmbeddings>(4 * channels);
    }
    for (int i = 0; i < num_layers; ++i) {
        blocks["res_blocks." + std::to_string(i)] = std::make_shared<ResnetBlock3D>(channels, timestep_conditioning, padding);
    }
}

ggml_tensor* UNetMidBlock3D::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timestep, bool causal) {
    return forward_streaming(ctx, x, timestep, causal, nullptr, 0);
}

ggml_tensor* UNetMidBlock3D::forward_streaming(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timestep,
                                               bool causal, TemporalFeats* feats, int temporal_pad) {
    ggml_tensor* temb = nullptr;
    if (timestep_conditioning) {
        GGML_ASSERT(timestep != nullptr && "timestep != nullptr");
        temb = ltx_child<PixArtAlphaCombinedTimestepSizeEmbeddings>(*this, "time_embedder").forward(ctx, timestep);
    }
    for (int i = 0; i < num_layers; ++i) {
        x = ltx_child<ResnetBlock3D>(*this, "res_blocks." + std::to_string(i))
                .forward_streaming(ctx, x, temb, causal, feats, temporal_pad);
    }
    return x;
}

SpaceToDepthDownsample::SpaceToDepthDownsample(int64_t in_channels, int64_t out_channels, int stride_t, int stride_s,
                                               bool f32_im2col)
    : in_channels(in_channels), out_channels(out_channels), stride_t(stride_t), stride_s(stride_s) {
    const int64_t factor = static_cast<int64_t>(stride_t) * stride_s * stride_s;
    if (out_channels < factor || out_channels % factor != 0) {
        throw std::runtime_error("LTX VAE downsample of " + std::to_string(in_channels) + " to " +
                                 std::to_string(out_channels) + " channels: out_channels % factor == 0 fails");
    }
    if (in_channels * factor % out_channels != 0) {
        throw std::runtime_error("LTX VAE downsample of " + std::to_string(in_channels) + " to " +
                                 std::to_string(out_channels) +
                                 " channels: in_channels * factor % out_channels == 0 fails");
    }
    blocks["conv"] = std::make_shared<CausalConv3d>(in_channels, out_channels / factor, 3, std::array{1, 1, 1}, 1, true,
                                                    f32_im2col);
    blocks["skip_downsample"] = std::make_shared<WAN::AvgDown3D>(in_channels, out_channels, stride_t, stride_s);
    blocks["conv_downsample"] = std::make_shared<WAN::AvgDown3D>(out_channels / factor, out_channels, stride_t, stride_s);
}

ggml_tensor* SpaceToDepthDownsample::forward(GGMLRunnerContext* ctx, ggml_tensor* x, bool causal) {
    ggml_context* c = ctx->ctx;
    if (stride_t > 1 && x->ne[2] > 0) x = ggml_concat(c, frame_copies(c, x, 0, stride_t - 1), x, 2);
    ggml_tensor* skip = ltx_child<WAN::AvgDown3D>(*this, "skip_downsample").forward(ctx, x);
    ggml_tensor* h    = ltx_child<CausalConv3d>(*this, "conv").forward(ctx, x, causal);
    h                 = ltx_child<WAN::AvgDown3D>(*this, "conv_downsample").forward(ctx, h);
    return ggml_add(c, h, skip);
}

DepthToSpaceUpsample::DepthToSpaceUpsample(int64_t in_channels, int stride_t, int stride_s, int reduction,
                                           bool residual, SpatialPadding padding)
    : in_channels(in_channels), stride_t(stride_t), stride_s(stride_s), reduction(reduction), residual(residual) {
    const int64_t factor = static_cast<int64_t>(stride_t) * stride_s * stride_s;
    if (reduction < 1 || in_channels % reduction != 0) {
        throw std::runtime_error("LTX VAE upsample of " + std::to_string(in_channels) +
                                 " channels cannot reduce them by " + std::to_string(reduction));
    }
    blocks["conv"] = std::make_shared<CausalConv3d>(in_channels, in_channels * factor / reduction, 3,
                                                    std::array{1, 1, 1}, 1, true, false, padding);
}

ggml_tensor* DepthToSpaceUpsample::forward(GGMLRunnerContext* ctx, ggml_tensor* x, bool causal, bool drop_first) {
    return forward_streaming(ctx, x, causal, drop_first, nullptr, 0);
}

ggml_tensor* DepthToSpaceUpsample::forward_streaming(GGMLRunnerContext* ctx, ggml_tensor* x, bool causal,
                                                     bool drop_first, TemporalFeats* feats, int temporal_pad) {
    ggml_context* c      = ctx->ctx;
    const int64_t factor = static_cast<int64_t>(stride_t) * stride_s * stride_s;
    ggml_tensor* h = ltx_child<CausalConv3d>(*this, "conv").forward_streaming(ctx, x, causal, feats, temporal_pad);
    h                    = depth_to_space(c, h, in_channels / reduction, stride_t, stride_s, drop_first);
    if (!residual) return h;
    ggml_tensor* r = depth_to_space(c, x, in_channels / factor, stride_t, stride_s, drop_first);
    const int64_t copies = factor / reduction;
    if (copies > 1) {
        // Copies one after another along the channels.
        ggml_tensor* u = ggml_reshape_4d(c, r, r->ne[0] * r->ne[1] * r->ne[2], r->ne[3], 1, 1);
        u              = ggml_repeat_4d(c, u, u->ne[0], u->ne[1], copies, 1);
        r              = ggml_reshape_4d(c, u, r->ne[0], r->ne[1], r->ne[2], r->ne[3] * copies);
    }
    return ggml_add(c, h, r);
}

std::vector<ggml_tensor*> modulation_rows(ggml_context* c, ggml_tensor* table, ggml_tensor* emb, int64_t channels,
                                          int rows) {
    GGML_ASSERT(emb != nullptr && "timestep != nullptr");
    GGML_ASSERT(ggml_nelements(emb) == channels * rows && "ggml_nelements(timestep) == channels * parts");
    ggml_tensor* ada = ggml_add(c, ggml_reshape_2d(c, ggml_ext_cont(c, emb), channels, rows), table);
    std::vector<ggml_tensor*> out;
    for (int k = 0; k < rows; ++k) {
        ggml_tensor* row = ggml_view_1d(c, ada, channels, static_cast<size_t>(k) * ada->nb[1]);
        out.push_back(ggml_reshape_4d(c, ggml_cont(c, row), 1, 1, 1, channels));
    }
    return out;
}

ggml_tensor* modulate(ggml_context* c, ggml_tensor* h, ggml_tensor* shift, ggml_tensor* scale) {
    return ggml_add(c, ggml_add(c, h, ggml_mul(c, h, scale)), shift);
}

ggml_tensor* depth_to_space(ggml_context* ctx, ggml_tensor* x, int64_t a, int st, int ss, bool drop_first) {
    const int64_t w = x->ne[0], h = x->ne[1], t = x->ne[2];
    GGML_ASSERT(x->ne[3] == a * st * ss * ss);
    // Axes fastest first: w, h, t, iw, ih, it, a.
    ggml_tensor* y = ggml_reshape_4d(ctx, ggml_ext_cont(ctx, x), w, h * t, ss, ss * st * a);
    y              = ggml_cont(ctx, ggml_ext_torch_permute(ctx, y, 2, 0, 1, 3));  // iw, w, (h t), (ih it a)
    y              = ggml_reshape_4d(ctx, y, ss * w, h * t, ss, st * a);
    y              = ggml_cont(ctx, ggml_ext_torch_permute(ctx, y, 0, 2, 1, 3));  // (iw w), ih, (h t), (it a)
    y              = ggml_reshape_4d(ctx, y, ss * w * ss * h, t, st, a);
    y              = ggml_cont(ctx, ggml_ext_torch_permute(ctx, y, 0, 2, 1, 3));  // (iw w ih h), it, t, a
    y              = ggml_reshape_4d(ctx, y, ss * w, ss * h, st * t, a);
    if (drop_first && st >= 2) y = ggml_ext_slice(ctx, y, 2, 1, st * t, true);
    return y;
}

}  // namespace LTXVAE
