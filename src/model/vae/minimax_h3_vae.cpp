/*
 * Encodes RGB video into a 24-channel latent and decodes it back by building ggml graphs and
 * running them chunk by chunk. The runner's encode and decode pad a clip in time, cut it into
 * chunks, pass each to the base VAE class with spatial tiling switched on, then trim and join the
 * results. _compute checks one input and runs the graph from build_graph, which goes through the
 * convolutional encoder or the transformer decoder. Constructors register child blocks under
 * string names and the forward methods look them up by the same names, so both must change
 * together. Tensors are laid out as width, height, time, channels.
 */
#include "model/vae/minimax_h3_vae.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/base/log.h"
#include "core/graph/ggml_graph_cut.h"
#include "core/tensor/tensor_ggml.h"
#include "core/tensor/tensor_ops.h"
#include "model/common/dit.h"
#include "model/common/ggml_extend.h"
#include "model/common/linear.h"
#include "model/common/rope.h"
#include "model/vae/wan_vae_blocks.h"

namespace MiniMaxH3VAE {

namespace {

// The cast is unchecked, so T must be the type the constructor registered under that name; an
// unknown name makes at() throw.
template <typename T>
T& mm_child(const GGMLBlock& parent, const std::string& name) {
    return static_cast<T&>(*parent.blocks.at(name));
}

// One-cell mirror pad of both ends of dimension dim (0 or 1), the edge cell not repeated.
ggml_tensor* mm_mirror_pad(ggml_context* c, ggml_tensor* x, int dim) {
    // The mirrored cell is the neighbour of the edge, so the axis needs at least two cells.
    GGML_ASSERT(x->ne[dim] > 1 && "value->ne[dim] > 1");
    const int64_t n    = x->ne[dim];
    // Cells a b c become b a b c b: front is cell 1 and back is cell n - 2, which is why the edge
    // cells a and c are not doubled.
    ggml_tensor* front = ggml_ext_slice(c, x, dim, 1, 2, true);
    ggml_tensor* back  = ggml_ext_slice(c, x, dim, n - 2, n - 1, true);
    return ggml_concat(c, ggml_concat(c, front, x, dim), back, dim);
}

// Zero frames in front of the time axis.
ggml_tensor* mm_front_frames(ggml_context* c, ggml_tensor* x, int frames) {
    // With nothing to pad, x goes back untouched; the 1x1x1 shortcut convolutions take this path.
    if (frames <= 0) return x;
    // Scaling a slice of x by zero gives a frame that already has the right width, height,
    // channels and type.
    ggml_tensor* zeros = ggml_scale(c, ggml_ext_slice(c, x, 2, 0, 1, true), 0.0f);
    // Each pass doubles the block, so it may overshoot and is cut afterwards: 2 frames need one
    // doubling, while 3 frames grow 1, 2, 4 and are trimmed to 3.
    for (int i = 1; i < frames; ++i) zeros = ggml_concat(c, zeros, zeros, 2);
    if (zeros->ne[2] != frames) zeros = ggml_ext_slice(c, zeros, 2, 0, frames, true);
    return ggml_concat(c, zeros, x, 2);
}

// These three tables are indexed by encoder level and must keep one entry for each of its six
// levels. The spatial factors multiply to 16 and the temporal ones to 4, which fixes the size of
// the latent.
constexpr int kChannelMultipliers[6] = {1, 2, 2, 4, 4, 8};
constexpr int kSpatialFactors[6]     = {2, 2, 2, 2, 1, 1};
constexpr int kTemporalFactors[6]    = {1, 2, 2, 1, 1, 1};

// Per-channel RGB statistics for pixels in [0, 1]: encoding applies (x - mean) / std and decoding
// inverts it. A red value of 1.0 becomes (1 - 0.485) / 0.229, about 2.25.
constexpr float kImageMean[3] = {0.485f, 0.456f, 0.406f};
constexpr float kImageStd[3]  = {0.229f, 0.224f, 0.225f};
// Mean and spread of each latent channel, in channel order, used only to convert between the
// autoencoder's latents and the diffusion model's normalised ones.
constexpr float kLatentMean[24] = {
    0.85809034f,  -0.96065915f, 1.066164f,    -0.50903255f, -0.2727582f, -1.3675414f, -0.2553255f, -0.26907554f,
    -0.5376841f,  -0.04640973f, 0.66573703f,  0.19690128f,  -0.5460608f, -0.4035342f, -0.23683025f, 0.25928453f,
    -0.30133945f, 0.21134199f,  -1.1206849f,  0.35819334f,  -0.042251438f, 0.260483f, 0.22864093f, 0.7056032f};
constexpr float kLatentStd[24] = {
    1.2223774f, 1.2767264f, 1.6831775f, 1.7549455f, 1.5636216f, 2.1941435f, 0.9653138f, 1.0569886f,
    0.8419489f, 0.7729953f, 1.8955938f, 0.94684184f, 0.79968095f, 0.449889f, 0.71974f,  0.6936293f,
    2.961095f,  2.76942f,   3.0496185f, 2.1088054f, 3.2762263f, 3.1627357f, 2.2816813f, 2.6127844f};

// The values sit on axis 3, the channel axis, so the three leading axes of one broadcast over
// width, height and time.
sd::Tensor<float> mm_channel_stats(const float* values, int64_t n) {
    return sd::Tensor<float>({1, 1, 1, n}, std::vector<float>(values, values + n));
}

// Gives images and clips one layout: a 4-D value gains a time axis of length one at position 2,
// moving its last two axes to positions 3 and 4. Other ranks than 4 and 5 stop at the assertion.
sd::Tensor<float> mm_as_video(const sd::Tensor<float>& x) {
    if (x.dim() == 5) return x;
    GGML_ASSERT(x.dim() == 4 && "tensor.dim() == 4");
    sd::Tensor<float> v = x;
    v.unsqueeze_(2);
    return v;
}

// Frames [begin, end) of a 5-D value.
sd::Tensor<float> mm_frames(const sd::Tensor<float>& x, int64_t begin, int64_t end) {
    return sd::ops::slice(x, 2, begin, end);
}

// x with its last frame repeated count more times.
sd::Tensor<float> mm_repeat_last(const sd::Tensor<float>& x, int64_t count) {
    // A count of zero returns x unchanged, so callers need no special case for clips that already
    // fit the chunk size.
    sd::Tensor<float> out  = x;
    const int64_t frames   = x.shape()[2];
    const sd::Tensor<float> last = mm_frames(x, frames - 1, frames);
    for (int64_t i = 0; i < count; ++i) out = sd::ops::concat(out, last, 2);
    return out;
}

// An empty accumulator stands for "nothing yet", so the first chunk is taken as it is and later
// ones are joined along time.
sd::Tensor<float> mm_append(const sd::Tensor<float>& a, const sd::Tensor<float>& b) {
    return a.empty() ? b : sd::ops::concat(a, b, 2);
}

}  // namespace

// The kernel is a cube, and the base convolution gets no padding argument because forward pads x
// itself.
CausalConv3d::CausalConv3d(int64_t in, int64_t out, int kernel, std::array<int, 3> stride, int causal_t, int r_h,
                           int r_w)
    : Conv3d(in, out, {kernel, kernel, kernel}, stride), causal_t(causal_t), r_h(r_h), r_w(r_w) {}

// With kernel 3, stride 1 and all pads set to 1, width, height and time keep their size: W + 2 - 3
// + 1 = W. Height is padded after width, so the corners are mirrored too.
ggml_tensor* CausalConv3d::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* c = ctx->ctx;
    for (int i = 0; i < r_w; ++i) x = mm_mirror_pad(c, x, 0);
    for (int i = 0; i < r_h; ++i) x = mm_mirror_pad(c, x, 1);
    // All time padding goes in front, so an output frame depends on its own input frame and
    // earlier ones, never on later ones. A kernel of 3 needs two such frames.
    x = mm_front_frames(c, x, 2 * causal_t);
    return WAN::conv_3d_framewise(ctx, *this, x);
}

// Frames are normalised one by one and then joined again, so the statistics of one frame cannot
// leak into another and break the causal order in time.
ggml_tensor* TemporalGroupNorm::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* c = ctx->ctx;
    std::vector<ggml_tensor*> frames;
    for (int64_t t = 0; t < x->ne[2]; ++t) {
        ggml_tensor* f = ggml_ext_slice(c, x, 2, t, t + 1, true);
        GGML_ASSERT(f->ne[3] % num_channels == 0 && "frame->ne[3] % num_channels == 0");
        // Axis 3 may hold channels times batch; splitting it puts the channels on axis 2 for the
        // group norm, and the reshape after the norm folds them back and restores a time axis of
        // one.
        f = ggml_reshape_4d(c, f, f->ne[0], f->ne[1], num_channels, f->ne[3] / num_channels);
        f = GroupNorm::forward(ctx, f);
        frames.push_back(ggml_reshape_4d(c, f, f->ne[0], f->ne[1], 1, f->ne[2] * f->ne[3]));
    }
    return ggml_ext_vec_concat(c, frames, 2);
}

ResnetBlock3D::ResnetBlock3D(int64_t in, int64_t out) : in(in), out(out) {
    blocks["norm1"] = std::make_shared<TemporalGroupNorm>(in);
    blocks["conv1"] = std::make_shared<CausalConv3d>(in, out, 3, std::array{1, 1, 1}, 1, 1, 1);
    blocks["norm2"] = std::make_shared<TemporalGroupNorm>(out);
    blocks["conv2"] = std::make_shared<CausalConv3d>(out, out, 3, std::array{1, 1, 1}, 1, 1, 1);
    // The shortcut exists only where the channel count changes, and forward tests the same
    // condition. In the encoder that is the first block of levels 1, 3 and 5.
    if (in != out) blocks["nin_shortcut"] = std::make_shared<CausalConv3d>(in, out, 1, std::array{1, 1, 1}, 0, 0, 0);
}

// Each convolution is preceded by its norm and SiLU, and the input is added back at the end. The
// sum needs equal shapes, which the size-preserving pads and the shortcut provide.
ggml_tensor* ResnetBlock3D::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* c = ctx->ctx;
    ggml_tensor* h  = ggml_silu(c, mm_child<TemporalGroupNorm>(*this, "norm1").forward(ctx, x));
    h               = mm_child<CausalConv3d>(*this, "conv1").forward(ctx, h);
    h               = ggml_silu(c, mm_child<TemporalGroupNorm>(*this, "norm2").forward(ctx, h));
    h               = mm_child<CausalConv3d>(*this, "conv2").forward(ctx, h);
    ggml_tensor* s  = in != out ? mm_child<CausalConv3d>(*this, "nin_shortcut").forward(ctx, x) : x;
    return ggml_add(c, s, h);
}

Downsample3D::Downsample3D(int64_t channels, int temporal, int spatial) : temporal(temporal), spatial(spatial) {
    // The spatial pads are zero here because forward adds a one-sided pad itself; only the causal
    // time padding is left to the convolution.
    blocks["conv"] =
        std::make_shared<CausalConv3d>(channels, channels, 3, std::array{temporal, spatial, spatial}, 1, 0, 0);
}

ggml_tensor* Downsample3D::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* c = ctx->ctx;
    if (spatial == 2) {
        GGML_ASSERT(x->ne[0] > 1 && x->ne[1] > 1 && "x->ne[0] > 1 && x->ne[1] > 1");
        // One mirrored cell is added on the right and then at the bottom, so a stride of 2 halves
        // even sizes exactly: 256 + 1 = 257 cells give (257 - 3) / 2 + 1 = 128. The second step
        // reads the already widened x, which fills the corner.
        x = ggml_concat(c, x, ggml_ext_slice(c, x, 0, x->ne[0] - 2, x->ne[0] - 1, true), 0);
        x = ggml_concat(c, x, ggml_ext_slice(c, x, 1, x->ne[1] - 2, x->ne[1] - 1, true), 1);
    }
    return mm_child<CausalConv3d>(*this, "conv").forward(ctx, x);
}

// c tracks the channel count running into the next block, so each level starts from the previous
// level's width. With a base of 128 the levels end at 128, 256, 256, 512, 512 and 1024 channels.
Encoder::Encoder(int64_t width) {
    blocks["conv_in"] = std::make_shared<CausalConv3d>(3, width, 3, std::array{1, 1, 1}, 1, 1, 1);
    int64_t c         = width;
    for (int level = 0; level < levels; ++level) {
        const int64_t out = width * kChannelMultipliers[level];
        const std::string key = "down." + std::to_string(level);
        blocks[key + ".block.0"] = std::make_shared<ResnetBlock3D>(c, out);
        blocks[key + ".block.1"] = std::make_shared<ResnetBlock3D>(out, out);
        c = out;
        // Levels whose factors are both 1, the last two, get no downsampling block.
        if (kSpatialFactors[level] * kTemporalFactors[level] > 1) {
            blocks[key + ".downsample"] =
                std::make_shared<Downsample3D>(c, kTemporalFactors[level], kSpatialFactors[level]);
        }
    }
    blocks["norm_out"] = std::make_shared<TemporalGroupNorm>(c);
    blocks["conv_out"] = std::make_shared<CausalConv3d>(c, 2 * kLatentChannels, 3, std::array{1, 1, 1}, 1, 1, 1);
}

// In time, 17 frames become (17 + 2 - 3) / 2 + 1 = 9 after level 1 and 5 after level 2, while a
// single frame stays single.
ggml_tensor* Encoder::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    x = mm_child<CausalConv3d>(*this, "conv_in").forward(ctx, x);
    for (int level = 0; level < levels; ++level) {
        const std::string key = "down." + std::to_string(level);
        x = mm_child<ResnetBlock3D>(*this, key + ".block.0").forward(ctx, x);
        x = mm_child<ResnetBlock3D>(*this, key + ".block.1").forward(ctx, x);
        // Looking the block up, rather than testing the factor tables again, keeps this loop in
        // step with what the constructor registered.
        auto down = blocks.find(key + ".downsample");
        if (down != blocks.end()) x = static_cast<Downsample3D&>(*down->second).forward(ctx, x);
    }
    x = ggml_silu(ctx->ctx, mm_child<TemporalGroupNorm>(*this, "norm_out").forward(ctx, x));
    return mm_child<CausalConv3d>(*this, "conv_out").forward(ctx, x);
}

DecoderAttention::DecoderAttention(int64_t hidden, int64_t heads) : heads(heads) {
    blocks["to_qkv"] = std::make_shared<Linear>(hidden, 3 * hidden);
    blocks["to_out"] = std::make_shared<Linear>(hidden, hidden);
}

// Self-attention over all tokens, with RMS-normalised queries and keys and rotary positions on
// part of each head.
ggml_tensor* DecoderAttention::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe) {
    ggml_context* c   = ctx->ctx;
    const int64_t L   = x->ne[1];
    ggml_tensor* qkv  = mm_child<Linear>(*this, "to_qkv").forward(ctx, x);
    // Each head owns 192 consecutive values: 64 for the query, 64 for the key and 64 for the
    // value. The reshape only works if hidden equals heads * 64, as 2048 = 32 * 64 does.
    qkv               = ggml_reshape_4d(c, ggml_ext_cont(c, qkv), 3 * kHeadDim, heads, L, 1);
    auto part         = [&](int i) { return ggml_ext_slice(c, qkv, 0, i * kHeadDim, (i + 1) * kHeadDim, true); };
    constexpr int64_t rotated = 3 * kRopeAxisDim;
    // Normalises each head's 64 values, rotates the first 48 (16 per axis) and passes the last 16
    // through without position. That remainder is permuted to the token-then-head order of the
    // rotated part, since the concat needs matching axes.
    auto rotate = [&](ggml_tensor* t) {
        t              = ggml_rms_norm(c, t, 1e-5f);
        ggml_tensor* a = Rope::apply(c, ggml_ext_slice(c, t, 0, 0, rotated, true), pe, false);  // [48, L, heads]
        ggml_tensor* b = ggml_ext_slice(c, t, 0, rotated, kHeadDim, true);                     // [16, heads, L, 1]
        b              = ggml_cont(c, ggml_permute(c, b, 0, 2, 1, 3));                         // [16, L, heads, 1]
        b              = ggml_reshape_3d(c, b, kHeadDim - rotated, L, heads);
        return ggml_concat(c, a, b, 0);
    };
    ggml_tensor* q = rotate(part(0));
    ggml_tensor* k = rotate(part(1));
    // The value is neither normalised nor rotated and keeps its [64, heads, L, 1] layout, unlike q
    // and k, which are now [64, L, heads].
    ggml_tensor* v = part(2);
    ggml_tensor* a = ggml_ext_attention_ext(ctx, q, k, v, heads, nullptr, true, ctx->use_flash_attention, 1.0f);
    return mm_child<Linear>(*this, "to_out").forward(ctx, a);
}

DecoderFeedForward::DecoderFeedForward(int64_t hidden, int64_t inner) {
    // The projection is twice as wide as inner because SwiGLU multiplies one half by the other,
    // leaving inner values for w2.
    blocks["w1"] = std::make_shared<Linear>(hidden, 2 * inner);
    blocks["w2"] = std::make_shared<Linear>(inner, hidden);
}

ggml_tensor* DecoderFeedForward::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_tensor* h = ggml_swiglu(ctx->ctx, mm_child<Linear>(*this, "w1").forward(ctx, x));
    return mm_child<Linear>(*this, "w2").forward(ctx, h);
}

DecoderBlock::DecoderBlock(int64_t hidden, int64_t heads, int64_t inner) : hidden(hidden) {
    blocks["norm1"] = std::make_shared<RMSNorm>(hidden, 1e-5f);
    blocks["attn"]  = std::make_shared<DecoderAttention>(hidden, heads);
    blocks["norm2"] = std::make_shared<RMSNorm>(hidden, 1e-5f);
    blocks["ff"]    = std::make_shared<DecoderFeedForward>(hidden, inner);
}

// Two learned vectors, one value per hidden channel, that weight the attention and feed-forward
// results before they are added to the residual path.
void DecoderBlock::init_params(ggml_context* ctx, const String2TensorStorage&, std::string) {
    params["scale1"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, hidden);
    params["scale2"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, hidden);
}

ggml_tensor* DecoderBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe) {
    ggml_context* c = ctx->ctx;
    ggml_tensor* a  = mm_child<DecoderAttention>(*this, "attn").forward(
        ctx, mm_child<RMSNorm>(*this, "norm1").forward(ctx, x), pe);
    ggml_tensor* g = ggml_add(c, x, ggml_mul(c, a, params["scale1"]));
    ggml_tensor* f =
        mm_child<DecoderFeedForward>(*this, "ff").forward(ctx, mm_child<RMSNorm>(*this, "norm2").forward(ctx, g));
    return ggml_add(c, g, ggml_mul(c, f, params["scale2"]));
}

Decoder::Decoder(const MiniMaxH3VAEConfig& config) : config(config) {
    blocks["x_embedder"] = std::make_shared<Linear>(kLatentChannels, config.hidden);
    for (int i = 0; i < config.blocks; ++i) {
        blocks["transformer_blocks." + std::to_string(i)] =
            std::make_shared<DecoderBlock>(config.hidden, config.heads, config.ff_inner);
    }
    blocks["norm_out"] = std::make_shared<LayerNorm>(config.hidden, 1e-5f);
    // Each token carries a whole pixel patch: 3 colours * 4 frames * 16 * 16 pixels = 3072 values.
    blocks["proj_out"] = std::make_shared<Linear>(config.hidden, 3 * 4 * 16 * 16, true, true);
}

void Decoder::init_params(ggml_context* ctx, const String2TensorStorage&, std::string) {
    params["register_tokens"] = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, config.hidden, 4);
    params["mask_token"]      = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, config.hidden);
}

// Turns latent cells into tokens, runs the blocks and folds the tokens back into pixels. The token
// order, width fastest, then height, then time, must match the loops in build_decoder_pe, or cells
// would get the wrong positions.
ggml_tensor* Decoder::forward(GGMLRunnerContext* ctx, ggml_tensor* z, ggml_tensor* pe) {
    ggml_context* c = ctx->ctx;
    // The reshape below makes a single sequence, so only one latent is accepted at a time.
    GGML_ASSERT(z->ne[3] / kLatentChannels == 1 && "batch_size == 1");
    const int64_t W = z->ne[0], H = z->ne[1], T = z->ne[2], n = W * H * T;
    ggml_tensor* x = ggml_cont(c, ggml_permute(c, z, 1, 2, 3, 0));  // [24, W, H, T]
    x              = ggml_reshape_3d(c, x, kLatentChannels, n, 1);
    x              = mm_child<Linear>(*this, "x_embedder").forward(ctx, x);
    ggml_tensor* registers = ggml_reshape_3d(c, params["register_tokens"], config.hidden, 4, 1);
    ggml_tensor* zero      = ggml_scale(c, ggml_ext_slice(c, x, 1, 0, 1, true), 0.0f);
    // Four register tokens and one zero token follow the n cell tokens, which gives the n + 5
    // entries that pe must have.
    x = ggml_concat(c, ggml_concat(c, x, registers, 1), zero, 1);
    for (int i = 0; i < config.blocks; ++i) {
        x = mm_child<DecoderBlock>(*this, "transformer_blocks." + std::to_string(i)).forward(ctx, x, pe);
        sd::ggml_graph_cut::mark_graph_cut(x, "minimax_h3_vae.decoder.blocks." + std::to_string(i), "hidden_states");
    }
    x = mm_child<LayerNorm>(*this, "norm_out").forward(ctx, x);
    x = mm_child<Linear>(*this, "proj_out").forward(ctx, x);
    // The five extra tokens take part in attention only; they have no pixels and are dropped
    // before unpatchifying.
    x = ggml_ext_slice(c, x, 1, 0, n, true);
    return dit_unpatchify_3d(c, x, T, H, W, 4, 16, 16, true);
}

sd::Tensor<float> build_decoder_pe(int64_t W, int64_t H, int64_t T) {
    constexpr float kTwoPi = 6.2831855f;
    // Maps cell centres evenly into the open range (-2π, 2π), whatever the axis length: a single
    // cell sits at 0, and two cells sit at -π and π. Positions are therefore relative to the tile
    // being decoded, not to the whole picture.
    auto centred = [&](int64_t i, int64_t n) {
        return (2.0f * (static_cast<float>(i) + 0.5f) / static_cast<float>(n) - 1.0f) * kTwoPi;
    };
    Rope::Ids ids;
    ids.reserve(static_cast<size_t>(W * H * T + 5));
    for (int64_t t = 0; t < T; ++t) {
        for (int64_t y = 0; y < H; ++y) {
            for (int64_t x = 0; x < W; ++x) ids.push_back({centred(t, T), centred(y, H), centred(x, W)});
        }
    }
    // Position zero means a rotation by angle zero, so the register and zero tokens are left
    // unrotated.
    for (int i = 0; i < 5; ++i) ids.push_back({0.0f, 0.0f, 0.0f});
    const int64_t L = static_cast<int64_t>(ids.size());
    std::vector<float> table =
        Rope::build_embedding(ids, 1, {100.0f, 100.0f, 100.0f}, {kRopeAxisDim, kRopeAxisDim, kRopeAxisDim});
    return sd::Tensor<float>({2, 2, 3 * kRopeAxisDim / 2, L}, std::move(table));
}

MiniMaxH3VideoVAE::MiniMaxH3VideoVAE(const MiniMaxH3VAEConfig& config) {
    blocks["encoder"]         = std::make_shared<Encoder>(config.encoder_width);
    blocks["quant_conv"]      = std::make_shared<Conv3d>(2 * kLatentChannels, 2 * kLatentChannels, std::array{1, 1, 1});
    blocks["post_quant_conv"] = std::make_shared<Conv3d>(kLatentChannels, kLatentChannels, std::array{1, 1, 1});
    blocks["decoder"]         = std::make_shared<Decoder>(config);
}

// Rounds up to whole 17-frame chunks of 5 latent frames each, then takes 3 off the total. 22
// frames are padded to 34, giving 2 chunks and 10 - 3 = 7 latent frames; in general 17k + 5 frames
// give 5k + 2.
ChunkPlan encode_chunk_plan(int64_t frames) {
    ChunkPlan plan;
    const int64_t m    = frames % 17;
    plan.padded_frames = m == 0 ? frames : frames + 17 - m;
    plan.chunks        = plan.padded_frames / 17;
    plan.output_frames = 5 * plan.chunks;
    if (plan.output_frames >= 4) plan.output_frames -= 3;
    return plan;
}

// Chunks are 7 latent frames long and advance by 5, so the padded length must be 5k + 2 for k
// chunks. For 8 latent frames, s = 11, pad = 4 and S = 15, hence 12 padded frames, 2 chunks and 22
// output frames.
ChunkPlan decode_chunk_plan(int64_t latent_frames) {
    ChunkPlan plan;
    const int64_t s = latent_frames + 3;
    int64_t pad     = s % 5 == 0 ? 0 : 5 - s % 5;
    const int64_t S = s + pad;
    // Two latent frames give S = 5, which would pad to only 2, so 5 more are added to fill one
    // chunk of 7.
    if (S <= 9) pad += 5;
    plan.padded_frames = latent_frames + pad;
    plan.chunks        = S > 9 ? S / 5 - 1 : S / 5;
    // Counts pixel frames for whole groups of 5 latent frames after the first 2: 7 give 22, 12
    // give 39, and 3 to 6 give 5 just as 2 do.
    plan.output_frames = (latent_frames - 2) / 5 * 17 + 5;
    return plan;
}

MiniMaxH3VideoVAERunner::MiniMaxH3VideoVAERunner(ggml_backend_t backend, const String2TensorStorage& tensor_storage_map,
                                                 const std::string& prefix,
                                                 const std::shared_ptr<DeviceResidencyManager>& manager,
                                                 const MiniMaxH3VAEConfig& config)
    : VAE(VERSION_MINIMAX_H3, backend, prefix, manager),
      config(config),
      model(config),
      image_mean(mm_channel_stats(kImageMean, 3)),
      image_std(mm_channel_stats(kImageStd, 3)),
      latent_mean(mm_channel_stats(kLatentMean, kLatentChannels)),
      latent_std(mm_channel_stats(kLatentStd, kLatentChannels)) {
    // build_graph normalises pixels in [0, 1] by itself, so they must not be rescaled before they
    // reach it.
    scale_input = false;
    model.init(params_ctx, tensor_storage_map, prefix);
    use_cpu_direct_convolutions(backend);
}

// Mean and stddev are inputs of both directions. In the ggml arithmetic below they must stay the
// second operand, the one that is broadcast.
ggml_cgraph* MiniMaxH3VideoVAERunner::build_graph(const sd::Tensor<float>& input, bool decode_graph) {
    ggml_cgraph* gf       = new_graph_custom(kGraphNodes);
    ggml_tensor* x        = make_input_tensor_f32(this, input);
    ggml_tensor* mean     = make_input_tensor_f32(this, image_mean);
    ggml_tensor* stddev   = make_input_tensor_f32(this, image_std);
    GGMLRunnerContext ctx = get_context(gf);
    ggml_context* c       = ctx.ctx;
    ggml_tensor* out      = nullptr;
    if (decode_graph) {
        ggml_tensor* pe = make_input_tensor_f32(this, rope_table);
        ggml_tensor* z  = mm_child<Conv3d>(model, "post_quant_conv").forward(&ctx, x);
        out             = mm_child<Decoder>(model, "decoder").forward(&ctx, z, pe);
        out             = ggml_add(c, ggml_mul(c, out, stddev), mean);
        // The network's output is unbounded, so pixels are cut to the promised [0, 1] range.
        out             = ggml_clamp(c, out, 0.0f, 1.0f);
    } else {
        ggml_tensor* h = ggml_div(c, ggml_sub(c, x, mean), stddev);
        h              = mm_child<Encoder>(model, "encoder").forward(&ctx, h);
        h              = mm_child<Conv3d>(model, "quant_conv").forward(&ctx, h);
        // Only the first 24 of the 48 channels are kept, so what leaves the graph is already the
        // latent and moments_to_latents can return it as it is.
        out            = ggml_ext_slice(c, h, 3, 0, kLatentChannels, true);
    }
    ggml_build_forward_expand(gf, out);
    return gf;
}

// Runs one graph on one tile or chunk. Empty or refused input yields an empty tensor, which encode
// and decode treat as failure.
sd::Tensor<float> MiniMaxH3VideoVAERunner::_compute(int n_threads, const sd::Tensor<float>& input, bool decode_graph) {
    if (input.empty()) return {};
    const sd::Tensor<float> x = mm_as_video(input);
    const std::vector<int64_t>& s = x.shape();
    const int64_t channels = decode_graph ? kLatentChannels : 3;
    if (s[3] != channels || s[4] != 1) {
        LOG_ERROR("%s: expected one %s of %lld channels, got %lld channels and a batch of %lld", get_desc().c_str(),
                  decode_graph ? "latent" : "video", static_cast<long long>(channels), static_cast<long long>(s[3]),
                  static_cast<long long>(s[4]));
        return {};
    }
    // Four halvings take 32 pixels to 2 cells, the least the mirror pads of the later layers
    // accept; 16 pixels would end at 1 and trip their assertion.
    if (!decode_graph && (s[0] < kMinEncodePixels || s[1] < kMinEncodePixels)) {
        LOG_ERROR("%s: cannot encode %lldx%lld pixels; the encoder needs at least %dx%d", get_desc().c_str(),
                  static_cast<long long>(s[0]), static_cast<long long>(s[1]), kMinEncodePixels, kMinEncodePixels);
        return {};
    }
    // The table depends on the latent's size and build_graph reads it from the member, so it has
    // to be rebuilt before compute runs the builder.
    if (decode_graph) rope_table = build_decoder_pe(s[0], s[1], s[2]);
    auto builder = [&]() { return build_graph(x, decode_graph); };
    // ggml tensors have four axes, so the result is brought back to the five-axis form the callers
    // index.
    return sd::restore_output_rank(GGMLRunner::compute(builder, n_threads, false, false), 5);
}

// Fills in defaults without overriding the caller: the overlap is set only if tiling was off, and
// 256 only if neither an absolute nor a relative size was given. Applying it to its own result
// changes nothing.
sd_tiling_params_t MiniMaxH3VideoVAERunner::adjust_tiling_params(sd_tiling_params_t tiling) {
    if (!tiling.enabled) tiling.target_overlap = 0.25f;
    if (tiling.tile_width == 0 && tiling.relative_width == 0.0f) tiling.tile_width = 256;
    if (tiling.tile_height == 0 && tiling.relative_height == 0.0f) tiling.tile_height = 256;
    tiling.enabled  = true;
    // encode and decode already split the clip in time, so the base class must tile only in space.
    tiling.temporal = false;
    return tiling;
}

sd::Tensor<float> MiniMaxH3VideoVAERunner::encode(int n_threads, const sd::Tensor<float>& input,
                                                  sd_tiling_params_t& tiling, bool circular_x, bool circular_y) {
    if (input.empty()) return {};
    const sd::Tensor<float> x = mm_as_video(input);
    // Adjusting a copy leaves the caller's tiling settings unchanged.
    sd_tiling_params_t p      = adjust_tiling_params(tiling);
    const int64_t T           = x.shape()[2];
    // A still image skips chunk padding and the final trim, which would otherwise repeat it to 17
    // frames.
    if (T == 1) {
        sd::Tensor<float> r = VAE::encode(n_threads, x, p, circular_x, circular_y);
        if (!r.empty() && r.dim() == 5 && r.shape()[2] > 1) r = mm_frames(r, r.shape()[2] - 1, r.shape()[2]);
        return r;
    }
    const ChunkPlan chunks     = encode_chunk_plan(T);
    const sd::Tensor<float> xp = mm_repeat_last(x, chunks.padded_frames - T);
    // Chunks do not overlap: the causal encoder starts each one afresh from zero frames, and the
    // results are simply joined.
    const VAETemporalTilePlan plan = plan_temporal_tiles(chunks.padded_frames, {17, 0});
    sd::Tensor<float> result;
    for (const VAETemporalTile& tile : plan.tiles) {
        sd::Tensor<float> e = VAE::encode(n_threads, mm_frames(xp, tile.start, tile.end), p, circular_x, circular_y);
        // One failed chunk discards everything, so callers never get a shortened latent.
        if (e.empty()) return {};
        result = mm_append(result, e);
    }
    // Applies the same cut of 3 as encode_chunk_plan. For 22 frames the last chunk holds 5 real
    // and 12 repeated frames, and its last three latent frames stand for the repeated ones.
    if (result.shape()[2] >= 4) result = mm_frames(result, 0, result.shape()[2] - 3);
    return result;
}

sd::Tensor<float> MiniMaxH3VideoVAERunner::decode(int n_threads, const sd::Tensor<float>& latent,
                                                  sd_tiling_params_t& tiling, bool decode_video, bool circular_x,
                                                  bool circular_y, bool silent) {
    if (latent.empty()) return {};
    const sd::Tensor<float> z = mm_as_video(latent);
    sd_tiling_params_t p      = adjust_tiling_params(tiling);
    const int64_t T           = z.shape()[2];
    if (T == 1) {
        sd::Tensor<float> r = VAE::decode(n_threads, z, p, decode_video, circular_x, circular_y, silent);
        // One latent frame decodes to 4 pixel frames; the last is the image, in line with the 3
        // leading frames dropped from each chunk below.
        if (!r.empty() && r.dim() == 5 && r.shape()[2] > 1) r = mm_frames(r, r.shape()[2] - 1, r.shape()[2]);
        return r;
    }
    const ChunkPlan chunks         = decode_chunk_plan(T);
    const sd::Tensor<float> zp     = mm_repeat_last(z, chunks.padded_frames - T);
    const VAETemporalTilePlan plan = plan_temporal_tiles(chunks.padded_frames, {7, 2});
    // The chunk arithmetic and the tile planner compute the count separately; a mismatch would
    // make the output length wrong.
    GGML_ASSERT(plan.tiles.size() == static_cast<size_t>(chunks.chunks) &&
                "plan.tiles.size() == static_cast<size_t>(num_chunks)");
    sd::Tensor<float> result, tail;
    for (const VAETemporalTile& tile : plan.tiles) {
        sd::Tensor<float> D =
            VAE::decode(n_threads, mm_frames(zp, tile.start, tile.end), p, true, circular_x, circular_y, silent);
        if (D.empty()) return {};
        const int64_t F   = D.shape()[2];
        const int64_t b   = std::min<int64_t>(F, 20);
        // A full chunk decodes to 28 frames. The first 3 are dropped and 3 to 19 kept, 17 in all;
        // 23 to 27 become the tail, which shows the same moments as the next chunk's first 5 kept
        // frames.
        sd::Tensor<float> kept = mm_frames(D, std::min<int64_t>(3, b), b);
        if (!tail.empty()) {
            const int64_t tail_frames = tail.shape()[2];
            const int64_t n_f = std::min<int64_t>({5, tail_frames, kept.shape()[2]});
            for (int64_t k = 0; k < n_f; ++k) {
                // With 5 frames the new chunk's weight runs 0, 0.2, 0.4, 0.6, 0.8, so the seam
                // starts on the old chunk and moves gradually to the new one.
                const float w = static_cast<float>(k) / static_cast<float>(n_f);
                sd::Tensor<float> mixed = mm_frames(tail, tail_frames - n_f + k, tail_frames - n_f + k + 1) * (1.0f - w) +
                                          mm_frames(kept, k, k + 1) * w;
                sd::ops::slice_assign(&kept, 2, k, k + 1, mixed);
            }
            tail = {};
        }
        // Set only after the previous tail has been blended, since both use the same variable.
        if (F >= 24) tail = mm_frames(D, 23, F);
        // No later chunk will blend the last tail, so it is appended whole: one chunk gives 17 + 5
        // = 22 frames, two give 17 + 22 = 39.
        if (tile.is_last && !tail.empty()) {
            kept = sd::ops::concat(kept, tail, 2);
            tail = {};
        }
        result = mm_append(result, kept);
    }
    // Removes frames that come from the repeated latent padding; 2 latent frames decode to 22
    // frames, of which 5 remain.
    if (!result.empty() && result.shape()[2] > chunks.output_frames) {
        result = mm_frames(result, 0, chunks.output_frames);
    }
    return result;
}

namespace {

// The [1, 1, 1, 24] statistics shaped to broadcast over a latent of the given rank.
sd::Tensor<float> mm_stats_for(const sd::Tensor<float>& stats, const sd::Tensor<float>& latents) {
    // The channels stay on axis 3; a 5-D latent only adds a trailing axis of one for the batch.
    sd::Tensor<float> s = stats;
    while (s.dim() < latents.dim()) s.unsqueeze_(static_cast<size_t>(s.dim()));
    return s;
}

}  // namespace

// Undoes the normalisation, z * std + mean, and is the exact counterpart of
// vae_to_diffusion_latents, so both must use the same statistics.
sd::Tensor<float> MiniMaxH3VideoVAERunner::diffusion_to_vae_latents(const sd::Tensor<float>& latents) {
    if (latents.empty()) return {};
    return latents * mm_stats_for(latent_std, latents) + mm_stats_for(latent_mean, latents);
}

sd::Tensor<float> MiniMaxH3VideoVAERunner::vae_to_diffusion_latents(const sd::Tensor<float>& latents) {
    if (latents.empty()) return {};
    return (latents - mm_stats_for(latent_mean, latents)) / mm_stats_for(latent_std, latents);
}

void MiniMaxH3VideoVAERunner::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    // Uses the prefix the model was initialised with, so the collected names match those used at
    // loading.
    model.collect_param_tensors(tensors, prefix);
}

}  // namespace MiniMaxH3VAE
