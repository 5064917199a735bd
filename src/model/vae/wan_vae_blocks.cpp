/*
 * Builds the ggml graph nodes for the down and up stages of a video autoencoder. A stage runs its
 * residual blocks and then an optional resampler, while a shortcut without weights (group means
 * going down, channel copies going up) is computed from the same stage input and added at the end.
 * CausalConv3d settles the time padding, then goes to a 2-D convolution for a single frame or to
 * conv_3d_by_frames. Cached convolutions and the 3-D resamplers share one running slot index, so
 * chunks have to be built in order, with the index restarted for each chunk and the blocks visited
 * in the same sequence.
 */
#include "model/vae/wan_vae_blocks.h"

#include <algorithm>
#include <utility>

#include "model/common/ggml_extend.h"

// A ggml tensor has at most four axes, so the six logical axes are moved in two permutes, with
// neighbours that stay together merged into one. With p = 2, pixel (3, 4) of channel 1 lands at
// (1, 2) in channel (1·2 + 1)·2 + 0 = 6.
ggml_tensor* video_patchify(ggml_context* ctx, ggml_tensor* x, int p) {
    if (p == 1) return x;
    const int64_t w = x->ne[0], h = x->ne[1], t = x->ne[2], c = x->ne[3];
    GGML_ASSERT(w % p == 0 && h % p == 0);
    const int64_t wp = w / p, hp = h / p;
    // Axes fastest first: (iw, w'), (ih, h'), t, c -> w', h', t, ih, iw, c.
    ggml_tensor* y = ggml_reshape_4d(ctx, ggml_ext_cont(ctx, x), p, wp, p, hp * t * c);
    y              = ggml_cont(ctx, ggml_ext_torch_permute(ctx, y, 1, 2, 0, 3));  // w', ih, iw, (h' t c)
    y              = ggml_reshape_4d(ctx, y, wp, p * p, hp * t, c);
    y              = ggml_cont(ctx, ggml_ext_torch_permute(ctx, y, 0, 2, 1, 3));  // w', (h' t), (ih iw), c
    return ggml_reshape_4d(ctx, y, wp, hp, t, c * p * p);
}

// Undoes video_patchify by running its two permutes backwards, the last one first. c is rounded
// down by the division, so the assertion below is what rejects a channel count that p² doesn't
// divide.
ggml_tensor* video_unpatchify(ggml_context* ctx, ggml_tensor* x, int p) {
    if (p == 1) return x;
    const int64_t wp = x->ne[0], hp = x->ne[1], t = x->ne[2], c = x->ne[3] / (p * p);
    GGML_ASSERT(x->ne[3] % (p * p) == 0);
    ggml_tensor* y = ggml_reshape_4d(ctx, ggml_ext_cont(ctx, x), wp, hp * t, p * p, c);
    y              = ggml_cont(ctx, ggml_ext_torch_permute(ctx, y, 0, 2, 1, 3));  // w', (ih iw), (h' t), c
    y              = ggml_reshape_4d(ctx, y, wp, p, p, hp * t * c);
    y              = ggml_cont(ctx, ggml_ext_torch_permute(ctx, y, 2, 0, 1, 3));  // iw, w', ih, (h' t c)
    return ggml_reshape_4d(ctx, y, wp * p, hp * p, t, c);
}

namespace WAN {

namespace {

// [W, H, A, B] with the last two axes swapped, contiguous.
ggml_tensor* swap_frames_channels(ggml_context* c, ggml_tensor* x) {
    return ggml_cont(c, ggml_ext_torch_permute(c, x, 0, 1, 3, 2));
}

// The last n frames of x (all of x when it has fewer), contiguous.
ggml_tensor* last_frames(ggml_context* c, ggml_tensor* x, int64_t n) {
    const int64_t t = x->ne[2];
    if (t <= n) return ggml_ext_cont(c, x);
    return ggml_ext_slice(c, x, 2, t - n, t, true);
}

// The slot's new content: the last two frames of x, after the slot's last frame when x has one.
ggml_tensor* cache_tail(ggml_context* c, ggml_tensor* x, ggml_tensor* slot) {
    ggml_tensor* tail = last_frames(c, x, 2);
    // A one-frame chunk would leave the next call short of history, so the slot's last frame is
    // put before it. Without a slot the tail stays one frame long, and CausalConv3d::forward makes
    // up the difference with a zero frame.
    if (tail->ne[2] < 2 && slot != nullptr) tail = ggml_concat(c, last_frames(c, slot, 1), tail, 2);
    return tail;
}

// The cast is unchecked: T has to be the type the constructor registered under that name, or a
// base of it. A name that was not registered makes at() throw.
template <typename T>
T& child(const GGMLBlock& parent, const std::string& name) {
    return static_cast<T&>(*parent.blocks.at(name));
}

// Residual blocks group + 0 .. mult − 1 (in_dim -> out_dim, then out_dim -> out_dim) and, with a
// mode, the resampler group + mult.
void add_stage(GGMLBlock& block, const std::string& group, int64_t in_dim, int64_t out_dim, int mult,
               const std::string& mode, bool is_2d) {
    // Only the first block changes the channel count, so only it can need a shortcut convolution.
    // The names built here are looked up again by run_stage and have to match.
    for (int i = 0; i < mult; ++i) {
        block.blocks[group + std::to_string(i)] = std::make_shared<ResidualBlock>(i == 0 ? in_dim : out_dim, out_dim,
                                                                                  is_2d);
    }
    // The resampler is created with keep_channels true, so an upsampling stage leaves with out_dim
    // channels and not half of them.
    if (!mode.empty()) block.blocks[group + std::to_string(mult)] = std::make_shared<Resample>(out_dim, mode, true, is_2d);
}

// Slots are taken in call order: two for each residual block, then one for a 3-D resampler and
// none for a 2-D one. The resample flag has to agree with a non-empty mode in add_stage, since the
// child exists only then.
ggml_tensor* run_stage(GGMLRunnerContext* ctx, const GGMLBlock& block, const std::string& group, int mult,
                       bool resample, ggml_tensor* x, int b, FeatCache* feat_cache, int* feat_idx, int chunk) {
    for (int i = 0; i < mult; ++i) {
        x = child<ResidualBlock>(block, group + std::to_string(i)).forward(ctx, x, b, feat_cache, feat_idx);
    }
    if (!resample) return x;
    return child<Resample>(block, group + std::to_string(mult)).forward(ctx, x, b, feat_cache, feat_idx, chunk);
}

}  // namespace

CausalConv3d::CausalConv3d(int64_t in_channels, int64_t out_channels, std::array<int, 3> kernel_size,
                           std::array<int, 3> stride, std::array<int, 3> padding, std::array<int, 3> dilation,
                           bool bias)
    : Conv3d(in_channels, out_channels, kernel_size, stride, padding, dilation, bias) {}

void CausalConv3d::init_params(ggml_context* ctx, const String2TensorStorage& tensor_storage_map,
                               std::string prefix_in) {
    auto it = tensor_storage_map.find(prefix_in + "weight");
    if (it != tensor_storage_map.end()) {
        const TensorStorage& ts = it->second;
        // The product test accepts the input and output channels either merged into one axis or
        // kept as two. With padding[0] at 0, forward adds no zero frames and ignores cache_x.
        if (ts.ne[2] == 1 && ts.ne[3] * ts.ne[4] == in_channels * out_channels) {
            kernel_size[0] = 1;
            padding[0]     = 0;
        }
    }
    // Runs last, after the kernel has been corrected, and because prefix_in is moved away here.
    Conv3d::init_params(ctx, tensor_storage_map, std::move(prefix_in));
}

ggml_tensor* CausalConv3d::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* cache_x) {
    ggml_context* c = ctx->ctx;
    ggml_tensor* w  = graph_weight(ctx);
    ggml_tensor* b  = graph_bias(ctx);
    const int pt = padding[0], ph = padding[1], pw = padding[2];
    // The zeros around the rows and columns are read by the convolution itself (no padded copy),
    // except for circular padding.
    const bool circular = ctx->circular_pad_x || ctx->circular_pad_y;
    const int cw = circular ? 0 : pw, ch = circular ? 0 : ph;
    // Causal padding puts both sides' zeros in front. A kernel of 3 with padding 1 needs two
    // earlier frames: two zeros without a cache, one zero plus one cached frame, or no zeros with
    // two cached frames.
    int front            = 2 * pt;   // zero frames before the cached ones
    ggml_tensor* before  = nullptr;  // the cached frames, read by the convolution where they lie
    if (cache_x != nullptr && pt > 0) {
        front = std::max<int>(0, 2 * pt - static_cast<int>(cache_x->ne[2]));
        if (!circular) {
            before = cache_x;
        } else {
            // Circular padding has to wrap the cached frames' rows and columns too, so they are
            // joined to x before the padding below.
            x = ggml_concat(c, cache_x, x, 2);
        }
    }
    // One frame after only zero frames (the first chunk): the last kernel frame alone meets it.
    const int64_t depth = w->ne[2];
    // With a depth of 3 the kernel would see (0, 0, x), and its first two frames would only
    // multiply zeros. The test needs exactly depth − 1 zero frames, stride and dilation 1 in time,
    // a single item, and a weight that isn't quantized.
    const bool lone = before == nullptr && x->ne[2] == 1 && x->ne[3] == in_channels && stride[0] == 1 &&
                      dilation[0] == 1 && front == depth - 1 && !ggml_is_quantized(w->type);
    if (lone) {
        front = 0;
        if (depth > 1) {
            // The offset skips depth − 1 kernel frames, leaving [KW, KH, 1, IC·OC], which the 2-D
            // branch below reshapes to [KW, KH, IC, OC].
            w = ggml_cont(c, ggml_view_4d(c, w, w->ne[0], w->ne[1], 1, w->ne[3], w->nb[1], w->nb[2], w->nb[3],
                                          static_cast<size_t>(depth - 1) * w->nb[2]));
        }
    }
    // Rows and columns are padded here only when circular; otherwise these amounts are 0 and cw
    // and ch go to the convolution instead. Zero frames are added here only without cached frames,
    // because with them the zeros belong before the cache and are passed on as front_zeros.
    x = ggml_ext_pad_ext(c, ctx->backend, x, pw - cw, pw - cw, ph - ch, ph - ch, before != nullptr ? 0 : front, 0, 0, 0,
                         ctx->circular_pad_x, ctx->circular_pad_y);
    // The channel test makes sure that the last axis holds one item, so dropping the time axis
    // loses nothing.
    if (lone || (before == nullptr && w->ne[2] == 1 && x->ne[2] == 1 && x->ne[3] == in_channels)) {
        // One frame through a temporal kernel of 1: a 2-D convolution.
        ggml_tensor* x2 = ggml_reshape_4d(c, ggml_ext_cont(c, x), x->ne[0], x->ne[1], in_channels, 1);
        ggml_tensor* w2 = ggml_reshape_4d(c, w, w->ne[0], w->ne[1], in_channels, out_channels);
        ggml_tensor* y  = ggml_ext_conv_2d(c, x2, w2, b, stride[2], stride[1], cw, ch, dilation[2], dilation[1],
                                           ctx->conv2d_direct, false, false, scale, ctx->conv2d_winograd,
                                           ctx->winograd_tile);
        return ggml_reshape_4d(c, y, y->ne[0], y->ne[1], 1, out_channels);
    }
    // The plane padding is given as (rows, columns), hence ch before cw. The zero frames count
    // only together with the cached ones, since otherwise they are already in x.
    return conv_3d_by_frames(ctx, x, w, b, in_channels, stride, dilation, scale, int64_t{128} << 20, false, {ch, cw},
                             before, before != nullptr ? front : 0);
}

ggml_tensor* conv_3d_by_frames(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b,
                               int64_t in_channels, std::array<int, 3> stride, std::array<int, 3> dilation,
                               float scale, int64_t column_budget, bool im2col_f32, std::array<int, 2> plane_padding,
                               ggml_tensor* front, int front_zeros) {
    ggml_context* c = ctx->ctx;
    auto conv       = [&](ggml_tensor* input, ggml_tensor* before) {
        return ggml_ext_conv_3d(c, ctx->backend, ggml_ext_cont(c, input), w, b, in_channels, stride[2], stride[1],
                                stride[0], plane_padding[1], plane_padding[0], before != nullptr ? front_zeros : 0,
                                dilation[2], dilation[1], dilation[0], im2col_f32, ctx->conv3d_direct, scale,
                                ctx->conv3d_winograd, ctx->winograd_tile, before);
    };
    // Without front, any zero frames have to be in x already, so the count is dropped to keep them
    // from entering the frame total twice.
    if (front == nullptr) front_zeros = 0;
    // reach is the number of input frames one output frame spans. With kernel 3, dilation 1 and
    // stride 1, four frames after two cached ones give (4 + 2 − 3) / 1 + 1 = 4 output frames.
    const int64_t reach  = static_cast<int64_t>(dilation[0]) * (w->ne[2] - 1) + 1;
    const int64_t frames = (x->ne[2] + (front != nullptr ? front->ne[2] : 0) + front_zeros - reach) / stride[0] + 1;
    // Groups of output frames whose column expansion (at most the input's plane per frame) stays
    // within the budget: a whole long chunk's would hold every frame's neighbourhoods at once, and
    // single frames would add graph nodes per frame where the planes are small.
    const int64_t per_frame =
        x->ne[0] * x->ne[1] * w->ne[0] * w->ne[1] * w->ne[2] * in_channels * (im2col_f32 ? 4 : 2);
    // With the 128 MiB budget, a 64×64 plane, a 3×3×3 kernel, 16 channels and F16 columns, a frame
    // takes 3,538,944 bytes and a group holds 37 frames. A frame larger than the budget still gets
    // a group of one. The input has to give at least one output frame, because std::clamp needs
    // its upper bound not to be below its lower one.
    const int64_t group = std::clamp<int64_t>(column_budget / std::max<int64_t>(per_frame, 1), 1, frames);
    // One call is enough on the direct route, for a kernel that spans a single frame, or when all
    // the frames fit in one group; front is then passed separately, without a joined copy.
    if (ctx->conv3d_direct || w->ne[2] == 1 || group >= frames) return conv(x, front);
    // Groups are cut from one tensor, so the cached frames are joined to x first and the zeros are
    // then put before them. The other order would leave zeros between the cache and the chunk.
    if (front != nullptr) x = ggml_concat(c, front, x, 2);
    if (front_zeros > 0) x = ggml_pad_ext(c, x, 0, 0, 0, 0, front_zeros, 0, 0, 0);
    std::vector<ggml_tensor*> outs;
    for (int64_t t = 0; t < frames; t += group) {
        const int64_t n     = std::min(group, frames - t);
        // Neighbouring slices overlap by reach − stride frames, so that each output frame sees its
        // whole neighbourhood. With 4 output frames, groups of 2, reach 3 and stride 1, the slices
        // are [0, 4) and [2, 6), and their outputs join without a gap or a repeat.
        const int64_t first = t * stride[0];
        outs.push_back(conv(ggml_ext_slice(c, x, 2, first, first + (n - 1) * stride[0] + reach, true), nullptr));
    }
    return ggml_ext_vec_concat(c, outs, 2);
}

// conv3d's own padding isn't applied: x has to arrive padded in time, rows and columns.
ggml_tensor* conv_3d_framewise(GGMLRunnerContext* ctx, Conv3d& conv3d, ggml_tensor* x, float scale) {
    return conv_3d_by_frames(ctx, x, conv3d.graph_weight(ctx), conv3d.graph_bias(ctx), conv3d.in_channels,
                             conv3d.stride, conv3d.dilation, scale, int64_t{128} << 20, conv3d.im2col_f32);
}

ggml_tensor* conv2d_over_frames(GGMLRunnerContext* ctx, Conv2d& conv, ggml_tensor* x) {
    ggml_context* c = ctx->ctx;
    ggml_tensor* w  = conv.params.at("weight");
    // The direct branch reads the weight straight from params, so it is barred when a weight
    // adapter is set. It also pads with zeros only, which rules out circular padding, and it needs
    // a four-axis weight whose third axis is the input channels.
    const bool plain = ctx->conv2d_direct && ctx->weight_adapter == nullptr && !ctx->circular_pad_x &&
                       !ctx->circular_pad_y && ggml_n_dims(w) == 4 && w->ne[2] == conv.in_channels;
    if (!plain) {
        // The qualified name bypasses virtual dispatch. Conv2dBut3d::forward calls this function,
        // so a plain conv.forward would recurse without end for that class.
        ggml_tensor* y = conv.Conv2d::forward(ctx, swap_frames_channels(c, x));
        return swap_frames_channels(c, y);
    }
    // [KW, KH, IC, OC] is the memory of a kernel [KW, KH, 1, IC·OC]: a 3-D convolution of depth 1
    ggml_tensor* w3 = ggml_reshape_4d(c, w, w->ne[0], w->ne[1], 1, w->ne[2] * w->ne[3]);
    ggml_tensor* b  = conv.bias ? conv.params.at("bias") : nullptr;
    // The pairs are (height, width) while this call takes width first, hence second before first.
    // Depth has stride 1, padding 0 and dilation 1, so frames don't mix.
    return ggml_ext_conv_3d(c, ctx->backend, ggml_ext_cont(c, x), w3, b, conv.in_channels, conv.stride.second,
                            conv.stride.first, 1, conv.padding.second, conv.padding.first, 0, conv.dilation.second,
                            conv.dilation.first, 1, false, true, conv.scale, ctx->conv2d_winograd,
                            ctx->winograd_tile);
}

ggml_tensor* Conv2dBut3d::forward(GGMLRunnerContext* ctx, ggml_tensor* x) { return conv2d_over_frames(ctx, *this, x); }

RMS_norm::RMS_norm(int64_t dim) : dim(dim) {}

void RMS_norm::init_params(ggml_context* ctx, const String2TensorStorage& tensor_storage_map, std::string prefix) {
    auto it = tensor_storage_map.find(prefix + "gamma");
    // A stored gamma with the right number of values keeps its stored shape; one that is absent or
    // of another size gives a plain vector of dim values. Both forward methods reshape it to [1,
    // 1, 1, dim], so the shape has no effect on the result.
    if (it != tensor_storage_map.end() && it->second.nelements() == dim) {
        const TensorStorage& ts = it->second;
        params["gamma"]         = ggml_new_tensor(ctx, GGML_TYPE_F32, std::clamp(ts.n_dims, 1, 4), ts.ne);
    } else {
        params["gamma"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, dim);
    }
}

ggml_tensor* RMS_norm::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* c = ctx->ctx;
    // over the channels of [W, H, T, C] as they lie (a SiLU in place after it runs in the same pass)
    ggml_tensor* h = ggml_rms_norm_dim(c, ggml_ext_cont(c, x), 3, 1e-12f);
    // The product overwrites the normalised tensor and not x, so a caller can go on using x, as
    // the residual blocks do for their shortcut.
    return ggml_mul_inplace(c, h, ggml_reshape_4d(c, params.at("gamma"), 1, 1, 1, dim));
}

ggml_tensor* RMS_norm::forward_in_place(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* c = ctx->ctx;
    // A view with gaps can't take the in-place route and falls back to the copying one. Callers
    // therefore have to use the returned tensor and not count on x having changed.
    if (!ggml_ext_is_contiguous(x)) return forward(ctx, x);
    ggml_tensor* h = ggml_rms_norm_dim_inplace(c, x, 3, 1e-12f);
    return ggml_mul_inplace(c, h, ggml_reshape_4d(c, params.at("gamma"), 1, 1, 1, dim));
}

// Half the kernel as padding keeps the frame size at stride 1: 3 gives 1, and 1 gives 0. In time
// CausalConv3d puts twice that in front, so T frames become T + 2 − 3 + 1 = T.
std::shared_ptr<UnaryBlock> make_conv(int64_t in, int64_t out, int kernel, bool is_2d) {
    const int pad = kernel / 2;
    if (is_2d) {
        return std::make_shared<Conv2dBut3d>(in, out, std::pair{kernel, kernel}, std::pair{1, 1}, std::pair{pad, pad});
    }
    return std::make_shared<CausalConv3d>(in, out, std::array{kernel, kernel, kernel}, std::array{1, 1, 1},
                                          std::array{pad, pad, pad});
}

ggml_tensor* cached_conv(GGMLRunnerContext* ctx, UnaryBlock& conv, ggml_tensor* x, FeatCache* feat_cache,
                         int* feat_idx) {
    const int s = *feat_idx;
    GGML_ASSERT(s >= 0 && static_cast<size_t>(s) < feat_cache->size());
    ggml_tensor* slot  = (*feat_cache)[s];
    // after a one-frame chunk the slot holds that frame alone: the next convolution puts the causal
    // zero frame before it itself
    ggml_tensor* tail  = cache_tail(ctx->ctx, x, slot);
    // A 2-D convolution ignores the history, yet its slot is still filled and the index still
    // advances, so the 2-D and 3-D forms number their slots alike.
    auto* causal       = dynamic_cast<CausalConv3d*>(&conv);
    ggml_tensor* y     = causal != nullptr ? causal->forward(ctx, x, slot) : conv.forward(ctx, x);
    (*feat_cache)[s]   = tail;
    *feat_idx += 1;
    return y;
}

ResidualBlock::ResidualBlock(int64_t in_dim, int64_t out_dim, bool is_2d)
    : in_dim(in_dim), out_dim(out_dim), is_2d(is_2d) {
    blocks["residual.0"] = std::make_shared<RMS_norm>(in_dim);
    blocks["residual.2"] = make_conv(in_dim, out_dim, 3, is_2d);
    blocks["residual.3"] = std::make_shared<RMS_norm>(out_dim);
    blocks["residual.6"] = make_conv(out_dim, out_dim, 3, is_2d);
    // Created only when the channel counts differ, as forward tests the same condition before
    // looking it up. It has kernel 1, needs no earlier frames and takes no cache slot.
    if (in_dim != out_dim) blocks["shortcut"] = make_conv(in_dim, out_dim, 1, is_2d);
}

ggml_tensor* ResidualBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x, int b, FeatCache* feat_cache,
                                    int* feat_idx) {
    GGML_ASSERT(b == 1);
    ggml_context* c = ctx->ctx;
    // h may be x itself, and a stage reads its input again for its own shortcut. For that reason
    // the first normalisation below copies, while the later ones may overwrite.
    ggml_tensor* h  = in_dim != out_dim ? child<UnaryBlock>(*this, "shortcut").forward(ctx, x) : x;
    x = ggml_silu_inplace(c, child<RMS_norm>(*this, "residual.0").forward(ctx, x));
    x = cached_conv(ctx, child<UnaryBlock>(*this, "residual.2"), x, feat_cache, feat_idx);
    // the convolutions' results are read by nothing else: normalised and summed in their memory
    x = ggml_silu_inplace(c, child<RMS_norm>(*this, "residual.3").forward_in_place(ctx, x));
    x = cached_conv(ctx, child<UnaryBlock>(*this, "residual.6"), x, feat_cache, feat_idx);
    // The sum goes into the last convolution's result; h is only read, so the caller's input
    // survives.
    return ggml_add_inplace(c, x, h);
}

AttentionBlock::AttentionBlock(int64_t dim) : dim(dim) {
    blocks["norm"]   = std::make_shared<RMS_norm>(dim);
    blocks["to_qkv"] = std::make_shared<Conv2d>(dim, 3 * dim, std::pair{1, 1});
    blocks["proj"]   = std::make_shared<Conv2d>(dim, dim, std::pair{1, 1});
}

// Frames are the batch axis of the attention, so pixels attend within their own frame and no cache
// slot is needed. A 60×104 frame gives 6240 tokens of ch values each.
ggml_tensor* AttentionBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x, int b) {
    GGML_ASSERT(b == 1);
    ggml_context* c = ctx->ctx;
    const int64_t w = x->ne[0], h = x->ne[1], t = x->ne[2], ch = x->ne[3];
    ggml_tensor* u  = swap_frames_channels(c, child<RMS_norm>(*this, "norm").forward(ctx, x));  // [W, H, C, T]
    std::vector<ggml_tensor*> qkv = split_image_qkv(c, child<Conv2d>(*this, "to_qkv").forward(ctx, u));
    // Each of the three parts becomes [W·H, C, T] and is then turned so that a token's channels
    // are the fastest axis. The permute after the attention undoes this before the projection.
    for (ggml_tensor*& m : qkv) {
        m = ggml_reshape_3d(c, ggml_ext_cont(c, m), w * h, ch, t);
        m = ggml_cont(c, ggml_ext_torch_permute(c, m, 1, 0, 2, 3));  // [C, W·H, T]
    }
    ggml_tensor* a = ggml_ext_attention_ext(ctx, qkv[0], qkv[1], qkv[2], 1, nullptr, false,
                                            ctx->use_flash_attention, 1.0f);
    a = ggml_cont(c, ggml_ext_torch_permute(c, a, 1, 0, 2, 3));  // [W·H, C, T]
    a = child<Conv2d>(*this, "proj").forward(ctx, ggml_reshape_4d(c, a, w, h, ch, t));
    return ggml_add(c, swap_frames_channels(c, a), x);
}

Resample::Resample(int64_t dim, const std::string& mode, bool keep_channels, bool is_2d)
    : dim(dim), mode(mode), is_2d(is_2d) {
    const int64_t up_out = keep_channels ? dim : dim / 2;
    if (mode == "upsample2d" || mode == "upsample3d") {
        blocks["resample.1"] = std::make_shared<Conv2d>(dim, up_out, std::pair{3, 3}, std::pair{1, 1}, std::pair{1, 1});
    } else if (mode == "downsample2d" || mode == "downsample3d") {
        // The convolution itself has no padding; forward adds one column and one row first. A
        // width of 8 becomes 9, and (9 − 3) / 2 + 1 = 4.
        blocks["resample.1"] = std::make_shared<Conv2d>(dim, dim, std::pair{3, 3}, std::pair{2, 2}, std::pair{0, 0});
    } else if (mode != "none") {
        GGML_ASSERT(false && "invalid mode");
    }
    // Upsampling in time asks for twice the channels, because forward splits them into two frames.
    const int64_t time_out = mode == "upsample3d" ? 2 * dim : dim;
    if (mode == "upsample3d" || mode == "downsample3d") {
        if (is_2d) {
            blocks["time_conv"] = std::make_shared<Conv2dBut3d>(dim, time_out, std::pair{1, 1});
        } else if (mode == "upsample3d") {
            blocks["time_conv"] = std::make_shared<CausalConv3d>(dim, time_out, std::array{3, 1, 1},
                                                                 std::array{1, 1, 1}, std::array{1, 0, 0});
        } else {
            // Kernel 3 and stride 2 without padding rely on forward to put one earlier frame in
            // front: 1 + 4 frames give (5 − 3) / 2 + 1 = 2.
            blocks["time_conv"] = std::make_shared<CausalConv3d>(dim, time_out, std::array{3, 1, 1},
                                                                 std::array{2, 1, 1}, std::array{0, 0, 0});
        }
    }
}

ggml_tensor* Resample::forward(GGMLRunnerContext* ctx, ggml_tensor* x, int b, FeatCache* feat_cache, int* feat_idx,
                               int chunk) {
    GGML_ASSERT(b == 1);
    ggml_context* c = ctx->ctx;
    if (mode == "upsample3d") {
        // The slot is taken even on chunk 0, where it is left untouched and the frame count isn't
        // doubled. Skipping it would shift the slots of the blocks that follow.
        const int s = (*feat_idx)++;
        GGML_ASSERT(s >= 0 && static_cast<size_t>(s) < feat_cache->size());
        if (chunk >= 1) {
            ggml_tensor* slot = (*feat_cache)[s];
            ggml_tensor* tail = cache_tail(c, x, slot);
            auto& time_conv = child<UnaryBlock>(*this, "time_conv");
            auto* causal    = dynamic_cast<CausalConv3d*>(&time_conv);
            // Chunk 1 is the first to be convolved in time, so it starts from zero frames; later
            // chunks use the slot.
            ggml_tensor* y  = causal != nullptr ? causal->forward(ctx, x, chunk == 1 ? nullptr : slot)
                                                : time_conv.forward(ctx, x);
            (*feat_cache)[s] = tail;
            // Channels [0, C) become frame 2t, channels [C, 2C) frame 2t + 1.
            const int64_t w = y->ne[0], h = y->ne[1], t = y->ne[2], ch = y->ne[3] / 2;
            // Splitting the channel axis into (C, 2) and moving the 2 before time interleaves the
            // halves. For T = 2 the order is first half of t = 0, second half of t = 0, first half
            // of t = 1, second half of t = 1.
            y = ggml_reshape_4d(c, ggml_ext_cont(c, y), w * h, t, ch, 2);
            y = ggml_cont(c, ggml_ext_torch_permute(c, y, 0, 3, 1, 2));  // [W·H, 2, T, C]
            x = ggml_reshape_4d(c, y, w, h, 2 * t, ch);
        }
    }
    if (mode == "upsample2d" || mode == "upsample3d") {
        // every frame widened and convolved as it lies in [W, H, T, C]
        x = conv2d_over_frames(ctx, child<Conv2d>(*this, "resample.1"), ggml_upscale(c, x, 2, GGML_SCALE_MODE_NEAREST));
    } else if (mode != "none") {
        ggml_tensor* u = swap_frames_channels(c, x);  // the frames as a batch
        u = ggml_ext_pad(c, u, 1, 1, 0, 0, ctx->circular_pad_x, ctx->circular_pad_y);
        u = child<Conv2d>(*this, "resample.1").forward(ctx, u);
        x = swap_frames_channels(c, u);
    }
    if (mode == "downsample3d") {
        const int s = *feat_idx;
        GGML_ASSERT(s >= 0 && static_cast<size_t>(s) < feat_cache->size());
        ggml_tensor* slot = (*feat_cache)[s];
        *feat_idx += 1;
        // An empty slot marks the start of a video: the chunk keeps its frame count and is stored
        // for the next call, which reads only its last frame. Slots therefore have to be null when
        // a new video begins, since the chunk number isn't consulted here.
        if (slot == nullptr) {
            (*feat_cache)[s] = x;
            return x;
        }
        ggml_tensor* last    = last_frames(c, x, 1);
        ggml_tensor* input   = ggml_concat(c, last_frames(c, slot, 1), x, 2);
        ggml_tensor* y   = child<UnaryBlock>(*this, "time_conv").forward(ctx, input);
        (*feat_cache)[s] = last;
        return y;
    }
    return x;
}

AvgDown3D::AvgDown3D(int64_t in_channels, int64_t out_channels, int factor_t, int factor_s)
    : in_channels(in_channels),
      out_channels(out_channels),
      factor_t(factor_t),
      factor_s(factor_s),
      factor(factor_t * factor_s * factor_s),
      group_size(0) {
    // Groups have to fill the output channels exactly. Going from 96 to 192 channels with both
    // factors 2 gives 96·8 / 192 = 4 values per mean.
    GGML_ASSERT(in_channels * factor % out_channels == 0);
    group_size = in_channels * factor / out_channels;
}

ggml_tensor* AvgDown3D::forward(GGMLRunnerContext* ctx, ggml_tensor* x, int B) {
    GGML_ASSERT(B == 1);
    ggml_context* c   = ctx->ctx;
    // The outer remainder turns a full pad into none: with factor_t = 2, one frame gets one zero
    // frame and four get none. The zeros count in the means.
    const int64_t pad = (factor_t - x->ne[2] % factor_t) % factor_t;
    if (pad > 0) x = ggml_ext_pad_ext(c, ctx->backend, x, 0, 0, 0, 0, static_cast<int>(pad), 0, 0, 0);
    const int64_t ft = factor_t, fs = factor_s;
    const int64_t w = x->ne[0] / fs, h = x->ne[1] / fs, t = x->ne[2] / ft, ch = x->ne[3];
    GGML_ASSERT(x->ne[0] % fs == 0 && x->ne[1] % fs == 0);
    // Axes fastest first: iw, w', ih, h', it, t', c -> iw, ih, it, c, w', h', t'.
    ggml_tensor* y = ggml_reshape_4d(c, ggml_ext_cont(c, x), fs, w, fs, h * ft * t * ch);
    y              = ggml_cont(c, ggml_ext_torch_permute(c, y, 0, 2, 1, 3));  // iw, ih, w', (h' it t' c)
    y              = ggml_reshape_4d(c, y, fs * fs, w * h, ft, t * ch);
    y              = ggml_cont(c, ggml_ext_torch_permute(c, y, 0, 2, 1, 3));  // (iw ih), it, (w' h'), (t' c)
    // Each input channel now holds factor consecutive entries, pixels fastest and then frames.
    // With 96 to 192 channels and both factors 2, output channel 2c is the mean of channel c's 2×2
    // patch in the earlier frame, and 2c + 1 that in the later one.
    y              = ggml_reshape_4d(c, y, fs * fs * ft, w * h * t, ch, 1);
    y              = ggml_cont(c, ggml_ext_torch_permute(c, y, 0, 2, 1, 3));  // (iw ih it), c, (w' h' t')
    // Means over groups of group_size consecutive entries.
    y = ggml_mean(c, ggml_reshape_2d(c, y, group_size, out_channels * w * h * t));
    // ggml_mean reduces the fastest axis to 1. The means then lie channel first, and the transpose
    // below puts the positions first again.
    y = ggml_reshape_2d(c, y, out_channels, w * h * t);
    y = ggml_cont(c, ggml_transpose(c, y));
    return ggml_reshape_4d(c, y, w, h, t, out_channels);
}

DupUp3D::DupUp3D(int64_t in_channels, int64_t out_channels, int factor_t, int factor_s)
    : in_channels(in_channels),
      out_channels(out_channels),
      factor_t(factor_t),
      factor_s(factor_s),
      factor(factor_t * factor_s * factor_s),
      repeats(0) {
    // Each input channel has to be copied a whole number of times. Going from 384 to 192 channels
    // with both factors 2 gives 192·8 / 384 = 4 copies.
    GGML_ASSERT(out_channels * factor % in_channels == 0);
    repeats = out_channels * factor / in_channels;
}

ggml_tensor* DupUp3D::forward(GGMLRunnerContext* ctx, ggml_tensor* x, bool first_chunk, int B) {
    GGML_ASSERT(B == 1);
    ggml_context* c  = ctx->ctx;
    const int64_t ft = factor_t, fs = factor_s;
    const int64_t w = x->ne[0], h = x->ne[1], t = x->ne[2];
    // Channel k of the expansion is input channel k / repeats.
    ggml_tensor* y = ggml_reshape_4d(c, ggml_ext_cont(c, x), w * h * t, 1, in_channels, 1);
    y              = ggml_repeat_4d(c, y, w * h * t, repeats, in_channels, 1);
    // Axes fastest first: w, h, t, iw, ih, it, o -> iw, w, ih, h, it, t, o.
    y = ggml_reshape_4d(c, y, w * h * t, fs, fs, ft * out_channels);
    y = ggml_cont(c, ggml_ext_torch_permute(c, y, 1, 0, 2, 3));  // iw, (w h t), ih, (it o)
    y = ggml_reshape_4d(c, y, fs * w, h * t, fs, ft * out_channels);
    y = ggml_cont(c, ggml_ext_torch_permute(c, y, 0, 2, 1, 3));  // (iw w), ih, (h t), (it o)
    y = ggml_reshape_4d(c, y, fs * w * fs * h, t, ft, out_channels);
    y = ggml_cont(c, ggml_ext_torch_permute(c, y, 0, 2, 1, 3));  // (iw w ih h), it, t, o
    y = ggml_reshape_4d(c, y, fs * w, fs * h, ft * t, out_channels);
    // Matches Resample, which doesn't double time on chunk 0: one frame expands to two and the
    // first is dropped. With more frames on that chunk, 2T − 1 would no longer equal the main
    // path's T.
    if (first_chunk && ft > 1) y = ggml_ext_slice(c, y, 2, ft - 1, ft * t, true);
    return y;
}

Down_ResidualBlock::Down_ResidualBlock(int64_t in_dim, int64_t out_dim, int mult, bool temporal_down, bool down_flag,
                                       bool is_2d)
    : mult(mult), down_flag(down_flag) {
    // Present even without downsampling, where both factors are normally 1 and it only regroups
    // channels, so in_dim has to be a multiple of out_dim in that case.
    blocks["avg_shortcut"] = std::make_shared<AvgDown3D>(in_dim, out_dim, temporal_down ? 2 : 1, down_flag ? 2 : 1);
    add_stage(*this, "downsamples.", in_dim, out_dim, mult, down_flag ? (temporal_down ? "downsample3d" : "downsample2d") : "",
              is_2d);
}

ggml_tensor* Down_ResidualBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x, int b, FeatCache* feat_cache,
                                         int* feat_idx, int chunk) {
    ggml_tensor* h = run_stage(ctx, *this, "downsamples.", mult, down_flag, x, b, feat_cache, feat_idx, chunk);
    // Both paths have to agree in size. In a temporal stage, a first chunk of one frame stays one
    // frame in the resampler and is padded to two and averaged to one here; a later chunk of four
    // gives two on both.
    return ggml_add(ctx->ctx, h, child<AvgDown3D>(*this, "avg_shortcut").forward(ctx, x, b));
}

Up_ResidualBlock::Up_ResidualBlock(int64_t in_dim, int64_t out_dim, int mult, bool temporal_up, bool up_flag,
                                   bool is_2d)
    : mult(mult), up_flag(up_flag) {
    // Without upsampling there is no shortcut child, and forward returns before looking for it.
    if (up_flag) blocks["avg_shortcut"] = std::make_shared<DupUp3D>(in_dim, out_dim, temporal_up ? 2 : 1, 2);
    add_stage(*this, "upsamples.", in_dim, out_dim, mult, up_flag ? (temporal_up ? "upsample3d" : "upsample2d") : "",
              is_2d);
}

ggml_tensor* Up_ResidualBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x, int b, FeatCache* feat_cache,
                                       int* feat_idx, int chunk) {
    ggml_tensor* h = run_stage(ctx, *this, "upsamples.", mult, up_flag, x, b, feat_cache, feat_idx, chunk);
    if (!up_flag) return h;
    // Chunk 0 tells the shortcut to drop its leading frames, so chunk has to be counted from the
    // start of each video.
    return ggml_add(ctx->ctx, h, child<DupUp3D>(*this, "avg_shortcut").forward(ctx, x, chunk == 0, b));
}

}  // namespace WAN
