// The tiny video autoencoder (TAEHV tree) and its runner.
#include <algorithm>
#include <utility>
#include <vector>

#include "core/base/log.h"
#include "core/tensor/tensor_ggml.h"
#include "ggml.h"
#include "model/common/conv.h"
#include "model/common/ggml_extend.h"
#include "model/vae/tae.h"

namespace {

// Half the kernel as padding keeps the size at stride 1 for the kernels used here: 3 gives 1, and
// 1 gives 0.
std::shared_ptr<Conv2d> conv(int64_t in, int64_t out, int kernel, int stride = 1, bool bias = true) {
    const int pad = kernel / 2;
    return std::make_shared<Conv2d>(in, out, std::pair{kernel, kernel}, std::pair{stride, stride}, std::pair{pad, pad},
                                    std::pair{1, 1}, bias);
}

// A name that was not registered throws from at(). The cast is unchecked, so memory blocks, which
// take a second tensor, must go through run_memory instead.
ggml_tensor* run(GGMLRunnerContext* ctx, const GGMLBlock& parent, const std::string& name, ggml_tensor* x) {
    return std::static_pointer_cast<UnaryBlock>(parent.blocks.at(name))->forward(ctx, x);
}

// Each set flag doubles the frame count once: {false, true, true} gives 1 << 2 = 4, three set
// flags give 8.
int time_factor(const std::array<bool, 3>& flags) {
    return 1 << static_cast<int>(std::count(flags.begin(), flags.end(), true));
}

// Videos cross the interface as [W, H, T, C]; the network wants [W, H, C, T].
bool uses_video_layout(SDVersion v) {
    // The first test is a range in enum order, so a version inserted between its ends takes the
    // video layout as well.
    return (v >= VERSION_WAN2 && v <= VERSION_WAN2_2_S2V) || v == VERSION_HUNYUAN_VIDEO || v == VERSION_LTXAV ||
           v == VERSION_MINIMAX_H3;
}

// The swap is its own inverse, so the same call serves on the way in and on the way out. ggml_cont
// packs the permuted data for the reshapes that follow.
ggml_tensor* swap_frames_and_channels(ggml_context* c, ggml_tensor* x) {
    return ggml_cont(c, ggml_ext_torch_permute(c, x, 0, 1, 3, 2));
}

// x [W, H, C, T] shifted one frame later, a zero frame first.
ggml_tensor* previous_frames(ggml_context* c, ggml_tensor* x) {
    ggml_tensor* zero = ggml_ext_zeros(c, x->ne[0], x->ne[1], x->ne[2], 1);
    // With a single frame there is nothing to shift, and the slice below would be empty. Four
    // frames f0 to f3 give 0, f0, f1, f2.
    if (x->ne[3] == 1) return zero;
    return ggml_concat(c, zero, ggml_ext_slice(c, x, 3, 0, x->ne[3] - 1), 3);
}

// The past is taken from this block's own input, so each memory block in a chain reaches one frame
// further back. No state survives the graph: every run starts again from a zero frame.
ggml_tensor* run_memory(GGMLRunnerContext* ctx, const GGMLBlock& parent, const std::string& name, ggml_tensor* h) {
    auto block = std::static_pointer_cast<TemporalMemoryBlock>(parent.blocks.at(name));
    return block->forward(ctx, h, previous_frames(ctx->ctx, h));
}

// x [W, H, C, T] with its last frame repeated until T is a multiple of m.
ggml_tensor* repeat_last_frame(ggml_context* c, ggml_tensor* x, int64_t m) {
    const int64_t frames = x->ne[3];
    // The outer modulo turns a full m into 0. For m = 4, 5 frames need (4 - 1) % 4 = 3 more, while
    // 8 frames need (4 - 0) % 4 = 0.
    const int64_t extra  = (m - frames % m) % m;
    if (extra == 0) return x;
    ggml_tensor* last = ggml_ext_slice(c, x, 3, frames - 1, frames);
    return ggml_concat(c, x, ggml_repeat_4d(c, last, x->ne[0], x->ne[1], x->ne[2], extra), 3);
}

// The frame groups of a MiniMax-H3 encode: 17 picture frames each.
constexpr int64_t kMiniMaxEncodeGroup = 17;

}  // namespace

MemBlock::MemBlock(int64_t in_channels, int64_t out_channels) : in_channels(in_channels), out_channels(out_channels) {
    // The input is doubled because forward joins x and past along the channels, x first. The
    // weights depend on that order.
    blocks["conv.0"] = conv(2 * in_channels, out_channels, 3);
    blocks["conv.2"] = conv(out_channels, out_channels, 3);
    blocks["conv.4"] = conv(out_channels, out_channels, 3);
    // The shortcut needs a projection only when the channel counts differ; forward checks for the
    // registered name rather than comparing the counts again.
    if (in_channels != out_channels) blocks["skip"] = conv(in_channels, out_channels, 1, 1, false);
}

ggml_tensor* MemBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* past) {
    ggml_context* c = ctx->ctx;
    ggml_tensor* h  = run(ctx, *this, "conv.0", ggml_concat(c, x, past, 2));
    h               = run(ctx, *this, "conv.2", ggml_relu_inplace(c, h));
    h               = run(ctx, *this, "conv.4", ggml_relu_inplace(c, h));
    // x is replaced only now, after conv.0 has taken the unprojected input.
    if (blocks.count("skip")) x = run(ctx, *this, "skip", x);
    return ggml_relu_inplace(c, ggml_add(c, h, x));
}

WideMemBlock::WideMemBlock(int64_t in_channels, int64_t out_channels)
    : in_channels(in_channels), out_channels(out_channels) {
    // Gives 64 channels per group: 1024 channels make 16 groups, 256 make 4. The lower bound of 1
    // covers counts below 64.
    const int groups = static_cast<int>(std::max<int64_t>(out_channels / 64, 1));
    blocks["conv.0"] = conv(2 * in_channels, out_channels, 1);
    blocks["conv.2"] = std::make_shared<Conv2d_grouped>(out_channels, out_channels, groups, std::pair{3, 3},
                                                        std::pair{1, 1}, std::pair{1, 1});
    // A grouped convolution does not mix its groups, so this 1x1 convolution is what passes
    // information between them before conv.6.
    blocks["conv.4"] = conv(out_channels, out_channels, 1);
    blocks["conv.6"] = std::make_shared<Conv2d_grouped>(out_channels, out_channels, groups, std::pair{3, 3},
                                                        std::pair{1, 1}, std::pair{1, 1});
    if (in_channels != out_channels) blocks["skip"] = conv(in_channels, out_channels, 1, 1, false);
}

ggml_tensor* WideMemBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* past) {
    ggml_context* c = ctx->ctx;
    ggml_tensor* h  = run(ctx, *this, "conv.0", ggml_concat(c, x, past, 2));
    for (const char* name : {"conv.2", "conv.4", "conv.6"}) h = run(ctx, *this, name, ggml_relu_inplace(c, h));
    if (blocks.count("skip")) x = run(ctx, *this, "skip", x);
    return ggml_relu_inplace(c, ggml_add(c, h, x));
}

// The convolution exists even at stride 1, where it maps K channels to K and leaves the frame
// count alone.
TGrow::TGrow(int64_t channels, int stride) : channels(channels), stride(stride) {
    blocks["conv"] = conv(channels, channels * stride, 1, 1, false);
}

ggml_tensor* TGrow::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_tensor* h = run(ctx, *this, "conv", x);
    // Beyond this point a reshape is enough, without a permute, because channels and frames are
    // neighbouring extents. With K = 128 and s = 2, channels 128 to 255 of frame 3 become frame 7.
    if (stride == 1) return h;
    // Channels k·K .. (k + 1)·K − 1 of frame f become frame f·s + k.
    return ggml_reshape_4d(ctx->ctx, ggml_ext_cont(ctx->ctx, h), h->ne[0], h->ne[1], channels, h->ne[3] * stride);
}

TPool::TPool(int64_t channels, int stride) : channels(channels), stride(stride) {
    blocks["conv"] = conv(channels * stride, channels, 1, 1, false);
}

ggml_tensor* TPool::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    if (stride != 1) {
        // The reshape can only merge whole groups of frames. TAEHV::encode pads the input so that
        // this holds at each pooling stage.
        GGML_ASSERT(x->ne[3] % stride == 0);
        x = ggml_reshape_4d(ctx->ctx, ggml_ext_cont(ctx->ctx, x), x->ne[0], x->ne[1], x->ne[2] * stride,
                            x->ne[3] / stride);
    }
    return run(ctx, *this, "conv", x);
}

// The qualified ::time_factor is needed because the member of the same name hides the function.
// The initialisers read the constructor's arguments, so they do not depend on the order of the
// members.
TinyVideoDecoder::TinyVideoDecoder(int latent_channels, int patch_size, std::array<bool, 3> time_upscale, bool wide)
    : latent_channels(latent_channels),
      stage_channels(wide ? std::array<int, 4>{1024, 512, 256, 64} : std::array<int, 4>{256, 128, 64, 64}),
      patch_size(patch_size),
      wide(wide),
      time_factor(::time_factor(time_upscale)) {
    const auto& ch = stage_channels;
    blocks["1"]    = conv(latent_channels, ch[0], 3);
    for (int s = 0; s < 3; ++s) {
        // Stages start at 3, 9 and 15. Offsets 0 to 2 are memory blocks, 3 is the upscale without
        // parameters, 4 is the TGrow and 5 the convolution to the next stage's width. The offsets
        // 4 and 5 are fixed, so more than three blocks per stage would collide with them.
        const int base = 3 + 6 * s;
        for (int j = 0; j < blocks_per_stage; ++j) {
            std::shared_ptr<GGMLBlock> mem;
            if (wide) {
                mem = std::make_shared<WideMemBlock>(ch[s], ch[s]);
            } else {
                mem = std::make_shared<MemBlock>(ch[s], ch[s]);
            }
            blocks[std::to_string(base + j)] = mem;
        }
        blocks[std::to_string(base + 4)] = std::make_shared<TGrow>(ch[s], time_upscale[s] ? 2 : 1);
        blocks[std::to_string(base + 5)] = conv(ch[s], ch[s + 1], 3, 1, false);
    }
    // The last convolution yields one channel for each colour and patch position: patch size 4
    // gives 3·4·4 = 48, which unpatchify turns back into 3.
    blocks["22"] = conv(ch[3], picture_channels * patch_size * patch_size, 3);
}

ggml_tensor* TinyVideoDecoder::forward(GGMLRunnerContext* ctx, ggml_tensor* z) {
    ggml_context* c = ctx->ctx;
    ggml_tensor* h  = ggml_scale(c, ggml_tanh(c, ggml_scale(c, z, 0.33333334f)), 3.0f);
    h               = ggml_relu_inplace(c, run(ctx, *this, "1", h));
    for (int s = 0; s < 3; ++s) {
        const int base = 3 + 6 * s;
        for (int j = 0; j < blocks_per_stage; ++j) h = run_memory(ctx, *this, std::to_string(base + j), h);
        // Only width and height double here; the frame count changes in the TGrow that follows.
        // Three stages give the factor 8, before the patch size is applied.
        h = ggml_upscale(c, h, 2, GGML_SCALE_MODE_NEAREST);
        h = run(ctx, *this, std::to_string(base + 4), h);
        h = run(ctx, *this, std::to_string(base + 5), h);
    }
    h = run(ctx, *this, "22", ggml_relu_inplace(c, h));
    // For patch size 1 this returns h unchanged. With 5 latent frames and a time factor of 4, h
    // holds 20 frames here, and the cut below leaves 17.
    h = unpatchify(c, h, patch_size, 1);
    // The first t − 1 frames only warm up the memory: n latent frames give t·(n − 1) + 1.
    if (time_factor > 1) h = ggml_ext_slice(c, h, 3, time_factor - 1, h->ne[3]);
    return h;
}

TinyVideoEncoder::TinyVideoEncoder(int latent_channels, int patch_size, std::array<bool, 3> time_downscale)
    : latent_channels(latent_channels), patch_size(patch_size), time_factor(::time_factor(time_downscale)) {
    blocks["0"] = conv(picture_channels * patch_size * patch_size, channels, 3);
    for (int s = 0; s < stages; ++s) {
        // Stages start at 2, 7 and 12: the TPool, the convolution with stride 2, then three memory
        // blocks. Index 1 is the ReLU after the first convolution, and 17 follows the last memory
        // block at 16.
        const int base                   = 2 + 5 * s;
        blocks[std::to_string(base)]     = std::make_shared<TPool>(channels, time_downscale[s] ? 2 : 1);
        blocks[std::to_string(base + 1)] = conv(channels, channels, 3, 2, false);
        for (int j = 0; j < blocks_per_stage; ++j) {
            blocks[std::to_string(base + 2 + j)] = std::make_shared<MemBlock>(channels, channels);
        }
    }
    blocks["17"] = conv(channels, latent_channels, 3);
}

ggml_tensor* TinyVideoEncoder::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* c = ctx->ctx;
    // Width and height must divide by the patch size. The three strided convolutions then halve
    // them, so patch size 2 shrinks a picture 16 times in all.
    x               = patchify(c, x, patch_size);
    ggml_tensor* h  = ggml_relu_inplace(c, run(ctx, *this, "0", x));
    for (int s = 0; s < stages; ++s) {
        const int base = 2 + 5 * s;
        // Pooling comes before the strided convolution and the memory blocks, so those work on the
        // reduced frame count. With the flags {true, true, false}, 8 frames become 4, then 2, and
        // stay 2.
        h              = run(ctx, *this, std::to_string(base), h);
        h              = run(ctx, *this, std::to_string(base + 1), h);
        for (int j = 0; j < blocks_per_stage; ++j) h = run_memory(ctx, *this, std::to_string(base + 2 + j), h);
    }
    return run(ctx, *this, "17", h);
}

// Versions without a case keep the member defaults: 16 channels, patch size 1 and a time factor of
// 4. The switch must run before the networks are built, as their shapes are fixed at construction.
TAEHV::TAEHV(bool decode_only, SDVersion version, bool wide) : decode_only(decode_only), version(version), wide(wide) {
    switch (version) {
        case VERSION_WAN2_2_TI2V:
            latent_channels = 48;
            patch_size      = 2;
            break;
        case VERSION_HUNYUAN_VIDEO:
            latent_channels = 32;
            patch_size      = 2;
            break;
        case VERSION_LTXAV:
            latent_channels        = 128;
            patch_size             = 4;
            encoder_time_downscale = {true, true, true};
            decoder_time_upscale   = {true, true, true};
            break;
        case VERSION_MINIMAX_H3:
            latent_channels = 24;
            patch_size      = 2;
            break;
        default:
            break;
    }
    // wide affects the decoder alone; the encoder uses MemBlock at 64 channels in either case.
    blocks["decoder"] = std::make_shared<TinyVideoDecoder>(latent_channels, patch_size, decoder_time_upscale, wide);
    if (!decode_only) {
        blocks["encoder"] = std::make_shared<TinyVideoEncoder>(latent_channels, patch_size, encoder_time_downscale);
    }
}

ggml_tensor* TAEHV::decode(GGMLRunnerContext* ctx, ggml_tensor* z) {
    ggml_context* c  = ctx->ctx;
    const bool video = uses_video_layout(version);
    // Without the video layout the fourth extent goes in as it is, and the network treats those
    // entries as successive frames.
    if (video) z = swap_frames_and_channels(c, z);
    ggml_tensor* h = run(ctx, *this, "decoder", z);
    if (version == VERSION_MINIMAX_H3) {
        // Groups of 5·d frames keep their first 4·d + 1; the last 3·d frames are dropped.
        const int64_t d     = std::static_pointer_cast<TinyVideoDecoder>(blocks.at("decoder"))->time_factor;
        // With d = 4 a group has 20 frames, of which 17 are kept. 7 latent frames decode to 4·6 +
        // 1 = 25, padded to 40; two groups keep 34, and dropping 12 leaves 22.
        const int64_t group = 5 * d;
        const int64_t pad   = (group - h->ne[3] % group) % group;
        // Without the padding the last group's slice could run past the end of h. In the example
        // above, 12 of the 15 zero frames fall into the kept range, and the final cut removes
        // exactly those.
        if (pad > 0) h = ggml_concat(c, h, ggml_ext_zeros(c, h->ne[0], h->ne[1], h->ne[2], pad), 3);
        std::vector<ggml_tensor*> kept;
        for (int64_t g = 0; g < h->ne[3] / group; ++g) {
            // The skipped 3·d + 0 frames of the padding are not counted here: each slice ends
            // after 4·d + 1 frames, so with d = 4 frames 17 to 19 of a group are lost.
            kept.push_back(ggml_ext_slice(c, h, 3, g * group, g * group + 4 * d + 1));
        }
        h = ggml_ext_vec_concat(c, kept, 3);
        h = ggml_ext_slice(c, h, 3, 0, h->ne[3] - 3 * d);
    }
    return video ? swap_frames_and_channels(c, h) : h;
}

ggml_tensor* TAEHV::encode(GGMLRunnerContext* ctx, ggml_tensor* x) {
    GGML_ASSERT(!decode_only);
    ggml_context* c = ctx->ctx;
    auto encoder    = std::static_pointer_cast<TinyVideoEncoder>(blocks.at("encoder"));
    if (version != VERSION_MINIMAX_H3) {
        const bool video = uses_video_layout(version);
        if (video) x = swap_frames_and_channels(c, x);
        // A single picture is repeated to fill one time step: with a factor of 4 it becomes 4
        // frames and then 1 latent frame. 17 frames become 20 and give 5, which decode back to 17.
        x              = repeat_last_frame(c, x, encoder->time_factor);
        ggml_tensor* h = encoder->forward(ctx, x);
        return video ? swap_frames_and_channels(c, h) : h;
    }
    // Groups of 17 frames, each encoded after three zero frames; the last 3 latent frames go.
    if (x->ne[3] >= 2) x = swap_frames_and_channels(c, x);
    // The frames are on the fourth extent by now. The swap above is skipped for a fourth extent of
    // 1, which is a picture that already has its channels third.
    x                  = repeat_last_frame(c, x, kMiniMaxEncodeGroup);
    // 3 + 17 = 20 frames divide by the time factor of 4, so each group gives 5 latent frames.
    ggml_tensor* zeros = ggml_ext_zeros(c, x->ne[0], x->ne[1], x->ne[2], 3);
    std::vector<ggml_tensor*> outputs;
    for (int64_t g = 0; g < x->ne[3] / kMiniMaxEncodeGroup; ++g) {
        ggml_tensor* group =
            ggml_ext_slice(c, x, 3, g * kMiniMaxEncodeGroup, (g + 1) * kMiniMaxEncodeGroup);
        // Each group is a separate encoder pass, so the memory blocks do not carry frames from one
        // group into the next. The graph grows with the number of groups, which build_graph allows
        // for.
        outputs.push_back(encoder->forward(ctx, ggml_concat(c, zeros, group, 3)));
    }
    ggml_tensor* h = ggml_ext_vec_concat(c, outputs, 3);
    // One group leaves 5 - 3 = 2 latent frames, two groups leave 10 - 3 = 7. The cut falls on the
    // joined result, not on each group.
    h              = ggml_ext_slice(c, h, 3, 0, h->ne[3] - 3);
    // Swapped even for a picture, so this version returns [W, H, T, C] for both kinds of input.
    return swap_frames_and_channels(c, h);
}

namespace {

bool catalogue_has_wide_decoder(const String2TensorStorage& tensor_storage_map, const std::string& prefix) {
    const std::string marker = prefix + ".3.conv.6.weight";
    for (const auto& [name, storage] : tensor_storage_map) {
        if (name.find(marker) != std::string::npos) return true;
    }
    return false;
}

}  // namespace

// The choice of the wide decoder is made before taehv is built, because it fixes block types and
// widths. wide is declared after taehv, so it can copy the finished value.
TinyVideoAutoEncoder::TinyVideoAutoEncoder(ggml_backend_t backend, const String2TensorStorage& tensor_storage_map,
                                           const std::string& prefix, bool decode_only, SDVersion version,
                                           const std::shared_ptr<DeviceResidencyManager>& manager)
    : VAE(version, backend, "tae", manager),
      taehv(decode_only, version, catalogue_has_wide_decoder(tensor_storage_map, prefix)),
      decode_only(decode_only),
      wide(taehv.wide) {
    scale_input = false;
    taehv.init(params_ctx, tensor_storage_map, prefix);
}

bool TinyVideoAutoEncoder::supports_temporal_tiling(VAETemporalDirection direction) {
    // The MiniMax-H3 decode cuts frames by their position in the sequence and drops a tail, which
    // separate tiles would each do on their own.
    return direction == VAETemporalDirection::Decode && version != VERSION_MINIMAX_H3;
}

int TinyVideoAutoEncoder::get_temporal_output_scale(VAETemporalDirection) {
    // The direction is ignored and the decoder's factor is returned. The decoder exists on a
    // decode-only instance too, so the lookup holds there.
    return std::static_pointer_cast<TinyVideoDecoder>(taehv.blocks.at("decoder"))->time_factor;
}

// The node limit must be set before the graph is built, since ggml stops the process when a graph
// outgrows it.
ggml_cgraph* TinyVideoAutoEncoder::build_graph(const sd::Tensor<float>& input, bool decode_graph) {
    size_t nodes = GGML_DEFAULT_GRAPH_SIZE;
    if (decode_graph && wide) nodes = 4096;
    if (!decode_graph && version == VERSION_MINIMAX_H3 && input.dim() >= 3) {
        // One encoder pass per group of frames.
        const int64_t frames = input.dim() == 4 && input.shape()[3] < 2 ? 1 : input.shape()[2];
        // Rounds up to whole groups, as encode does: 22 frames give (22 + 16) / 17 = 2 groups, so
        // 1024 more nodes.
        nodes += static_cast<size_t>((frames + kMiniMaxEncodeGroup - 1) / kMiniMaxEncodeGroup) * 512;
    }
    ggml_cgraph* gf       = new_graph_custom(nodes);
    ggml_tensor* x        = make_input_tensor_f32(this, input);
    GGMLRunnerContext ctx = get_context(gf);
    ggml_tensor* out      = decode_graph ? taehv.decode(&ctx, x) : taehv.encode(&ctx, x);
    ggml_build_forward_expand(gf, out);
    return gf;
}

sd::Tensor<float> TinyVideoAutoEncoder::_compute(int n_threads, const sd::Tensor<float>& input, bool decode_graph) {
    if (decode_only && !decode_graph) {
        LOG_ERROR("%s: this autoencoder was built for decoding only", get_desc().c_str());
        return {};
    }
    // Tested before the batch check and before any graph is built.
    if (input.empty()) return {};
    // The graph input folds a video batch into the channels, which the network cannot take apart.
    if (input.dim() == 5 && input.shape()[4] != 1) {
        LOG_ERROR("%s: videos are processed one at a time, got a batch of %lld", get_desc().c_str(),
                  static_cast<long long>(input.shape()[4]));
        return {};
    }
    // The lambda holds input and decode_graph by reference, which works because it is passed to
    // compute within this call.
    auto builder = [&]() { return build_graph(input, decode_graph); };
    return sd::restore_output_rank(GGMLRunner::compute(builder, n_threads, false, false),
                                   static_cast<size_t>(input.dim()));
}

void TinyVideoAutoEncoder::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    taehv.collect_param_tensors(tensors, prefix);
}
