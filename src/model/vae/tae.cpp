/*
 * Builds the small image autoencoder from named blocks and runs it as a ggml graph. The
 * constructors fill `blocks` under fixed names, and the forward methods look the same names up, so
 * both sides must change together. A run goes from _compute through build_graph into TAESD, which
 * handles the 2x2 packing around TinyDecoder or TinyEncoder. The network methods add nodes to a
 * graph; values exist once GGMLRunner::compute has run it.
 */
#include "model/vae/tae.h"

#include <utility>

#include "core/base/log.h"
#include "core/tensor/tensor_ggml.h"
#include "ggml.h"
#include "model/common/conv.h"
#include "model/common/ggml_extend.h"
#include "model/common/norm.h"
#include "model/vae/auto_encoder_kl.h"

namespace {

// Padding 1 keeps the size at stride 1 and halves an even size at stride 2: 64 becomes (64 + 2 -
// 3) / 2 + 1 = 32, rounding down.
std::shared_ptr<Conv2d> conv3x3(int64_t in, int64_t out, int stride = 1, bool bias = true) {
    return std::make_shared<Conv2d>(in, out, std::pair{3, 3}, std::pair{stride, stride}, std::pair{1, 1},
                                    std::pair{1, 1}, bias);
}

// at() throws std::out_of_range for a name that was not registered, but the static cast checks
// nothing, so the block stored there must really be a UnaryBlock.
ggml_tensor* run(GGMLRunnerContext* ctx, const GGMLBlock& parent, const std::string& name, ggml_tensor* x) {
    return std::static_pointer_cast<UnaryBlock>(parent.blocks.at(name))->forward(ctx, x);
}

// The Flux.2 test comes first and gives the unpacked count, 32 rather than 128. The 16-channel
// range follows enum order, so a version inserted between its ends gets 16 too.
int image_latent_channels(SDVersion version) {
    if (sd_version_uses_flux2_latents(version)) return 32;
    if ((version >= VERSION_SD3 && version <= VERSION_LLADA_IMAGE) || version == VERSION_MING_IMAGE) return 16;
    return 4;
}

}  // namespace

// Width and height must divide by p, because ggml_reshape_4d asserts an unchanged element count.
// For p = 2, the pixel at dx = 1, dy = 0 of channel 1 lands in channel 1·4 + 0·2 + 1 = 5.
ggml_tensor* patchify(ggml_context* ctx, ggml_tensor* x, int64_t p, int64_t) {
    if (p == 1) return x;
    const int64_t w = x->ne[0] / p, h = x->ne[1] / p, k = x->ne[2], n = x->ne[3];
    ggml_tensor* t = ggml_reshape_4d(ctx, ggml_ext_cont(ctx, x), p, w, h * p, k * n);     // dx, i, y, kn
    // A permute changes only the strides, so ggml_cont must pack the data before the next reshape
    // can regroup it.
    t              = ggml_cont(ctx, ggml_ext_torch_permute(ctx, t, 1, 0, 2, 3));          // i, dx, y, kn
    // y is dy + p·j, so cutting the merged axis after p·p entries separates the offset inside a
    // cell from the row j.
    t              = ggml_reshape_4d(ctx, t, w, p * p, h, k * n);                         // i, dx + p·dy, j, kn
    t              = ggml_cont(ctx, ggml_ext_torch_permute(ctx, t, 0, 2, 1, 3));          // i, j, d, kn
    return ggml_reshape_4d(ctx, t, w, h, k * p * p, n);
}

// Runs the steps of patchify backwards. With p = 2 and q = 1, 128 channels give k = 128 / 4 · 1 =
// 32.
ggml_tensor* unpatchify(ggml_context* ctx, ggml_tensor* x, int64_t p, int64_t q) {
    if (p == 1) return x;
    const int64_t w = x->ne[0], h = x->ne[1], k = x->ne[2] / (p * p * q) * q, n = x->ne[3];
    ggml_tensor* t = ggml_reshape_4d(ctx, ggml_ext_cont(ctx, x), w, h, p * p, k * n);    // i, j, d, kn
    t              = ggml_cont(ctx, ggml_ext_torch_permute(ctx, t, 0, 2, 1, 3));          // i, d, j, kn
    t              = ggml_reshape_4d(ctx, t, w, p, p * h, k * n);                         // i, dx, dy + p·j, kn
    t              = ggml_cont(ctx, ggml_ext_torch_permute(ctx, t, 1, 0, 2, 3));          // dx, i, y, kn
    return ggml_reshape_4d(ctx, t, p * w, p * h, k, n);
}

// The names skip conv.1, conv.3 and pool.2, the places of the ReLUs, which own no parameters. The
// shortcut has no projection, so the two channel counts should agree; the callers here pass 64 for
// both.
TAEBlock::TAEBlock(int in_channels, int out_channels, bool group_norm_pool)
    : in_channels(in_channels), out_channels(out_channels), group_norm_pool(group_norm_pool) {
    blocks["conv.0"] = conv3x3(in_channels, out_channels);
    blocks["conv.2"] = conv3x3(out_channels, out_channels);
    blocks["conv.4"] = conv3x3(out_channels, out_channels);
    if (group_norm_pool) {
        // 64 channels widen to 256, and pool.3 brings them back to 64 so that the result can be
        // added to x.
        const int64_t wide = int64_t{4} * in_channels;
        blocks["pool.0"]   = std::make_shared<Conv2d>(in_channels, wide, std::pair{1, 1}, std::pair{1, 1},
                                                      std::pair{0, 0}, std::pair{1, 1}, false);
        blocks["pool.1"]   = std::make_shared<GroupNorm>(4, wide, 1e-5f, true);
        blocks["pool.3"]   = std::make_shared<Conv2d>(wide, in_channels, std::pair{1, 1}, std::pair{1, 1},
                                                      std::pair{0, 0}, std::pair{1, 1}, false);
    }
}

// The pooled sum replaces x, so it feeds both the convolutions and the shortcut. The in-place ReLU
// overwrites its argument and is therefore given intermediate results, not x, which the sum still
// needs.
ggml_tensor* TAEBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* c = ctx->ctx;
    if (group_norm_pool) {
        ggml_tensor* p = run(ctx, *this, "pool.0", x);
        p = std::static_pointer_cast<GroupNorm>(blocks.at("pool.1"))->forward(ctx, p);
        p = run(ctx, *this, "pool.3", ggml_relu_inplace(c, p));
        x = ggml_add(c, x, p);
    }
    ggml_tensor* h = run(ctx, *this, "conv.0", x);
    h              = run(ctx, *this, "conv.2", ggml_relu_inplace(c, h));
    h              = run(ctx, *this, "conv.4", ggml_relu_inplace(c, h));
    return ggml_relu_inplace(c, ggml_add(c, h, x));
}

// The names number a flat layer list in which 1 is a ReLU and 5, 10 and 15 are upscales. Those
// four stay unregistered, and forward relies on the gaps.
TinyDecoder::TinyDecoder(int latent_channels, bool packed_latents) : latent_channels(latent_channels) {
    blocks["0"] = conv3x3(latent_channels, channels);
    for (const char* name : {"2", "3", "4"}) blocks[name] = std::make_shared<TAEBlock>(channels, channels, packed_latents);
    for (const char* name : {"6", "11", "16"}) blocks[name] = conv3x3(channels, channels, 1, false);
    for (const char* name : {"7", "8", "9", "12", "13", "14", "17"}) {
        blocks[name] = std::make_shared<TAEBlock>(channels, channels, false);
    }
    blocks["18"] = conv3x3(channels, picture_channels);
}

ggml_tensor* TinyDecoder::forward(GGMLRunnerContext* ctx, ggml_tensor* z) {
    ggml_context* c = ctx->ctx;
    // 3·tanh(z / 3): a soft clamp to (−3, 3).
    ggml_tensor* h  = ggml_scale(c, ggml_tanh(c, ggml_scale(c, z, 0.33333334f)), 3.0f);
    // 3·3 + 9 = 18, the output convolution. The constructor's names are literals, so changing
    // blocks_per_stage alone would move this bound away from them.
    const int last  = 3 * blocks_per_stage + 9;
    for (int i = 0; i <= last; ++i) {
        const std::string name = std::to_string(i);
        if (blocks.count(name)) {
            h = run(ctx, *this, name, h);
        } else if (i == 1) {
            h = ggml_relu_inplace(c, h);
        } else {
            // Reached for 5, 10 and 15, which gives 2·2·2 = 8 times the size. Any other index
            // without a block would land here too.
            h = ggml_upscale(c, h, 2, GGML_SCALE_MODE_NEAREST);
        }
    }
    return h;
}

// Every index from 0 to 14 is registered, since forward has no branch for gaps. Blocks 2, 6 and 10
// have stride 2: 512 pixels become 256, 128, then 64.
TinyEncoder::TinyEncoder(int latent_channels, bool packed_latents) : latent_channels(latent_channels) {
    blocks["0"] = conv3x3(picture_channels, channels);
    for (const char* name : {"1", "3", "4", "5", "7", "8", "9"}) {
        blocks[name] = std::make_shared<TAEBlock>(channels, channels, false);
    }
    for (const char* name : {"2", "6", "10"}) blocks[name] = conv3x3(channels, channels, 2, false);
    for (const char* name : {"11", "12", "13"}) {
        blocks[name] = std::make_shared<TAEBlock>(channels, channels, packed_latents);
    }
    blocks["14"] = conv3x3(channels, latent_channels);
}

ggml_tensor* TinyEncoder::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    const int last = 3 * blocks_per_stage + 5;
    for (int i = 0; i <= last; ++i) x = run(ctx, *this, std::to_string(i), x);
    return x;
}

TAESD::TAESD(bool decode_only, SDVersion version)
    : decode_only(decode_only),
      packed_latents(sd_version_uses_flux2_latents(version)),
      latent_channels(image_latent_channels(version)) {
    blocks["decoder.layers"] = std::make_shared<TinyDecoder>(latent_channels, packed_latents);
    if (!decode_only) blocks["encoder.layers"] = std::make_shared<TinyEncoder>(latent_channels, packed_latents);
}

ggml_tensor* TAESD::decode(GGMLRunnerContext* ctx, ggml_tensor* z) {
    // [w, h, 128, N] becomes [2w, 2h, 32, N] before the decoder, so the picture ends up 16 times
    // the packed size.
    if (packed_latents) z = unpatchify(ctx->ctx, z, 2, 1);
    return run(ctx, *this, "decoder.layers", z);
}

ggml_tensor* TAESD::encode(GGMLRunnerContext* ctx, ggml_tensor* x) {
    // This stops the process; _compute turns such a request away earlier with an empty tensor.
    GGML_ASSERT(!decode_only);
    ggml_tensor* h = run(ctx, *this, "encoder.layers", x);
    return packed_latents ? patchify(ctx->ctx, h, 2) : h;
}

TinyImageAutoEncoder::TinyImageAutoEncoder(ggml_backend_t backend, const String2TensorStorage& tensor_storage_map,
                                           const std::string& prefix, bool decode_only, SDVersion version,
                                           const std::shared_ptr<DeviceResidencyManager>& manager)
    : VAE(version, backend, "tae", manager), taesd(decode_only, version), decode_only(decode_only) {
    scale_input = false;
    taesd.init(params_ctx, tensor_storage_map, prefix);
}

ggml_cgraph* TinyImageAutoEncoder::build_graph(const sd::Tensor<float>& input, bool decode_graph) {
    ggml_cgraph* gf       = new_graph_custom(GGML_DEFAULT_GRAPH_SIZE);
    ggml_tensor* x        = make_input_tensor_f32(this, input);
    GGMLRunnerContext ctx = get_context(gf);
    ggml_tensor* out      = decode_graph ? taesd.decode(&ctx, x) : taesd.encode(&ctx, x);
    ggml_build_forward_expand(gf, out);
    return gf;
}

sd::Tensor<float> TinyImageAutoEncoder::_compute(int n_threads, const sd::Tensor<float>& input, bool decode_graph) {
    // Tested before the empty input, so an empty encode on a decode-only instance still logs the
    // error.
    if (decode_only && !decode_graph) {
        LOG_ERROR("%s: this autoencoder was built for decoding only", get_desc().c_str());
        return {};
    }
    if (input.empty()) return {};
    auto builder = [&]() { return build_graph(input, decode_graph); };
    // ggml tensors have four extents, so the result is brought back to the rank of the input.
    return sd::restore_output_rank(GGMLRunner::compute(builder, n_threads, false, false),
                                   static_cast<size_t>(input.dim()));
}

void TinyImageAutoEncoder::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    // prefix is the inherited member here, not the constructor argument of the same name.
    taesd.collect_param_tensors(tensors, prefix);
}
