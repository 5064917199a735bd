/*
 * Encoding and decoding are recorded as ggml graphs: a runner checks the shape of its input,
 * builds a graph through AudioVAE and computes it. Encoding sends each stereo channel alone
 * through AudioEncoder, AudioAttentionProjection and a mean projection, then normalises the
 * result; decoding undoes the normalisation and upsamples with BigVGAN. Both directions share the
 * weights between the two channels and use the same statistics, so what one subtracts the other
 * adds back. The data changes between length-first and features-first layout around the attention
 * part. Child names in "blocks" and "params" are part of the tensor names below the prefix.
 */
#include "model/vae/minimax_h3_audio_vae.h"

#include <string>
#include <vector>

#include "core/base/log.h"
#include "core/tensor/tensor_ggml.h"
#include "model/common/ggml_extend.h"
#include "model/common/linear.h"
#include "model/common/norm.h"

namespace MiniMaxH3 {

namespace {

// Downsampling of the five encoder blocks. The product 2·4·4·5·5 = 800 must equal
// kAudioSamplesPerFrame and the product of the decoder's strides, 5·5·2·2·2·2·2, or a decoded
// waveform would differ in length from the encoded one.
constexpr int kEncoderStrides[5] = {2, 4, 4, 5, 5};
// Upsampler kernel and stride of each decoder stage; padding (kernel − stride)/2.
constexpr int kDecoderStages[BigVGAN::kStages][2] = {{9, 5}, {9, 5}, {4, 2}, {4, 2}, {4, 2}, {4, 2}, {4, 2}};
// Each decoder stage runs one residual block per kernel size side by side. The sizes must be odd,
// because the padding that keeps the length is half of an even number.
constexpr int kAmpKernels[3]                      = {3, 7, 11};
constexpr int kAmpDilations[3]                    = {1, 3, 5};

// The cast is unchecked: T must be the type registered under that name or a base of it. An unknown
// name throws from at(). The reference stays valid as long as the parent's map holds the child.
template <typename T>
T& mm_audio_child(GGMLBlock& block, const std::string& name) {
    return *std::static_pointer_cast<T>(block.blocks.at(name));
}

// Only for children derived from UnaryBlock. Blocks here that derive directly from GGMLBlock, such
// as AudioEncoderBlock or BigVGAN, have their own non-virtual forward and must be fetched by their
// exact type through mm_audio_child.
ggml_tensor* mm_audio_run(GGMLBlock& block, const std::string& name, GGMLRunnerContext* ctx, ggml_tensor* x) {
    return mm_audio_child<UnaryBlock>(block, name).forward(ctx, x);
}

// A per-channel vector as [1, n, 1, 1], broadcast over [T, n, ...].
ggml_tensor* mm_audio_channels(ggml_context* ctx, ggml_tensor* v) {
    return ggml_reshape_4d(ctx, v, 1, ggml_nelements(v), 1, 1);
}

}  // namespace

AudioSnake1D::AudioSnake1D(int64_t channels) : channels(channels) {}

// One learned value per channel, shaped to broadcast over the length and the batch of [length,
// channels, batch]. It is F32 whatever type the file stores, since the storage map is ignored.
void AudioSnake1D::init_params(ggml_context* ctx, const String2TensorStorage&, std::string) {
    params["alpha"] = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 1, channels, 1);
}

// Adds a periodic term to the identity: with alpha = 1 and x = π/2 the result is π/2 + 1 ≈ 2.571.
// The slope is 1 + sin(2·alpha·x), so the function never decreases.
ggml_tensor* AudioSnake1D::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* c    = ctx->ctx;
    ggml_tensor* alpha = params["alpha"];
    x                  = ggml_ext_cont(c, x);
    ggml_tensor* s     = ggml_sqr(c, ggml_sin(c, ggml_mul(c, x, alpha)));
    // The small constant keeps the division finite when alpha is 0: the sine is then 0 too and x
    // passes through unchanged.
    ggml_tensor* denom = ggml_add(c, alpha, ggml_ext_scale(c, ggml_ext_ones(c, 1, 1, 1, 1), 1e-9f));
    return ggml_add(c, x, ggml_div(c, s, denom));
}

AudioEncoderResidualUnit::AudioEncoderResidualUnit(int64_t channels, int dilation) {
    blocks["block.0"] = std::make_shared<AudioSnake1D>(channels);
    // A kernel of 7 with dilation d spans 6d + 1 samples, so a padding of 3d on both sides keeps
    // the length; for d = 9 that is a span of 55 and a padding of 27.
    blocks["block.1"] = std::make_shared<LTXV::Conv1D>(channels, channels, 7, 1, 3 * dilation, dilation, true);
    blocks["block.2"] = std::make_shared<AudioSnake1D>(channels);
    blocks["block.3"] = std::make_shared<LTXV::Conv1D>(channels, channels, 1, 1, 0, 1, true);
}

ggml_tensor* AudioEncoderResidualUnit::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_tensor* y = x;
    for (const char* name : {"block.0", "block.1", "block.2", "block.3"}) y = mm_audio_run(*this, name, ctx, y);
    // Zero with the paddings set in the constructor. If the convolutions shortened y, say from 100
    // to 94, 3 samples would be cut from each end of x to keep the two aligned; an odd difference
    // would leave the lengths one apart.
    const int64_t crop = (x->ne[0] - y->ne[0]) / 2;
    if (crop > 0) x = ggml_ext_slice(ctx->ctx, x, 0, crop, x->ne[0] - crop);
    return ggml_add(ctx->ctx, x, y);
}

// The residual units keep half the width, and only the last convolution doubles the channels and
// shortens the signal.
AudioEncoderBlock::AudioEncoderBlock(int64_t out_channels, int stride) {
    const int64_t half = out_channels / 2;
    blocks["block.0"]  = std::make_shared<AudioEncoderResidualUnit>(half, 1);
    blocks["block.1"]  = std::make_shared<AudioEncoderResidualUnit>(half, 3);
    blocks["block.2"]  = std::make_shared<AudioEncoderResidualUnit>(half, 9);
    blocks["block.3"]  = std::make_shared<AudioSnake1D>(half);
    // With kernel 2s and padding (s + 1)/2 rounded down, a length divisible by s becomes exactly
    // length/s. The rounding up matters for odd strides: for s = 5 and 50 samples, padding 3 gives
    // (50 + 6 − 10)/5 + 1 = 10 in integer arithmetic, while padding 2 would give 9.
    blocks["block.4"] =
        std::make_shared<LTXV::Conv1D>(half, out_channels, 2 * stride, stride, (stride + 1) / 2, 1, true);
}

ggml_tensor* AudioEncoderBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    for (const char* name : {"block.0", "block.1", "block.2"}) {
        x = mm_audio_child<AudioEncoderResidualUnit>(*this, name).forward(ctx, x);
    }
    x = mm_audio_run(*this, "block.3", ctx, x);
    return mm_audio_run(*this, "block.4", ctx, x);
}

// The width doubles before each block is made, so the default 64 grows to 2048 after five blocks.
// That is the factor 32 in AudioWidths::features(), which the attention projection relies on.
AudioEncoder::AudioEncoder(const AudioWidths& widths) {
    int64_t d         = widths.encoder_channels;
    blocks["block.0"] = std::make_shared<LTXV::Conv1D>(1, d, 7, 1, 3, 1, true);
    for (int i = 0; i < 5; ++i) {
        d *= 2;
        blocks["block." + std::to_string(i + 1)] = std::make_shared<AudioEncoderBlock>(d, kEncoderStrides[i]);
    }
    blocks["block.6"] = std::make_shared<AudioSnake1D>(d);
    blocks["block.7"] = std::make_shared<LTXV::Conv1D>(d, d, 3, 1, 1, 1, true);
}

// The length follows the strides: 1600 samples become 800, 200, 50, 10 and finally 2 frames. The
// first and last convolutions keep the length.
ggml_tensor* AudioEncoder::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    x = mm_audio_run(*this, "block.0", ctx, x);
    for (int i = 1; i <= 5; ++i) x = mm_audio_child<AudioEncoderBlock>(*this, "block." + std::to_string(i)).forward(ctx, x);
    x = mm_audio_run(*this, "block.6", ctx, x);
    return mm_audio_run(*this, "block.7", ctx, x);
}

AudioCausalAttention::AudioCausalAttention(int64_t features) : features(features) {
    // Both averages in forward need whole groups: features must split into 8 heads, and each head
    // into 32 equal runs. For 2048 features a head has 256 values, in runs of 8.
    GGML_ASSERT(features % (heads * kLatentChannels) == 0);
    blocks["qkv"]  = std::make_shared<Linear>(features, 3 * features, false);
    blocks["proj"] = std::make_shared<Linear>(kLatentChannels, kLatentChannels, true);
}

// The joint "qkv" layer has no bias of its own; forward adds these three after splitting its
// output, one for each part.
void AudioCausalAttention::init_params(ggml_context* ctx, const String2TensorStorage&, std::string) {
    for (const char* name : {"q_bias", "zero_k_bias", "v_bias"}) {
        params[name] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, features);
    }
}

// Takes [features, frames, batch]. Unlike usual attention the heads are averaged and not mixed by
// a full-width output layer, so the output is already at latent width when it reaches "proj".
ggml_tensor* AudioCausalAttention::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* c        = ctx->ctx;
    const int64_t t        = x->ne[1];
    const int64_t batch    = x->ne[2];
    const int64_t head_dim = features / heads;
    std::vector<ggml_tensor*> qkv = ggml_ext_chunk(c, mm_audio_run(*this, "qkv", ctx, x), 3, 0, true);
    ggml_tensor* q                = ggml_add(c, qkv[0], params["q_bias"]);
    ggml_tensor* k                = ggml_add(c, qkv[1], params["zero_k_bias"]);
    ggml_tensor* v                = ggml_add(c, qkv[2], params["v_bias"]);
    // Keys (dimension 0) after the query (dimension 1) are masked out.
    ggml_tensor* mask = ggml_diag_mask_inf(c, ggml_ext_zeros(c, t, t, 1, 1), 0);
    // Each frame attends to itself and earlier frames only. This holds for the attention alone:
    // the encoder convolutions before it pad on both sides and do see later samples.
    ggml_tensor* out  = ggml_ext_attention_ext(ctx, q, k, v, heads, mask, false, ctx->use_flash_attention, 1.0f);
    // Mean over the heads, then over runs of consecutive features down to the latent width.
    out = ggml_cont(c, ggml_ext_torch_permute(c, ggml_reshape_4d(c, out, head_dim, heads, t, batch), 1, 0, 2, 3));
    // ggml_mean averages dimension 0, which is why the heads were moved there. The 256 values left
    // per frame are regrouped as [8, 32], and the second mean reduces each run of 8 neighbours to
    // one latent channel.
    out = ggml_reshape_4d(c, ggml_mean(c, out), head_dim / kLatentChannels, kLatentChannels, t, batch);
    out = ggml_reshape_3d(c, ggml_mean(c, out), kLatentChannels, t, batch);
    return mm_audio_run(*this, "proj", ctx, out);
}

AudioGeGLUMLP::AudioGeGLUMLP(int64_t width, int64_t hidden) {
    blocks["norm"] = std::make_shared<LayerNorm>(width, 1e-5f);
    blocks["w0"]   = std::make_shared<Linear>(width, hidden, true);
    blocks["w1"]   = std::make_shared<Linear>(width, hidden, true);
    blocks["w2"]   = std::make_shared<Linear>(hidden, width, true);
}

// Both branches read the same normalised input, and the GELU branch scales the other element by
// element. The residual addition is left to the caller.
ggml_tensor* AudioGeGLUMLP::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_tensor* n    = mm_audio_run(*this, "norm", ctx, x);
    ggml_tensor* gate = ggml_ext_gelu(ctx->ctx, mm_audio_run(*this, "w0", ctx, n), true);
    return mm_audio_run(*this, "w2", ctx, ggml_mul(ctx->ctx, gate, mm_audio_run(*this, "w1", ctx, n)));
}

AudioAttentionProjection::AudioAttentionProjection(int64_t features) {
    blocks["norm1"] = std::make_shared<LayerNorm>(features, 1e-5f);
    blocks["attn"]  = std::make_shared<AudioCausalAttention>(features);
    blocks["proj"]  = std::make_shared<Linear>(features, kLatentChannels, true);
    blocks["norm3"] = std::make_shared<LayerNorm>(features, 1e-5f);
    blocks["norm2"] = std::make_shared<LayerNorm>(kLatentChannels, 1e-5f);
    blocks["mlp"]   = std::make_shared<AudioGeGLUMLP>(kLatentChannels, 2 * kLatentChannels);
}

// The attention changes the width from features to 32, so x itself cannot serve as the shortcut; a
// normalised linear projection takes its place. The second step stays at 32 channels and adds its
// input directly.
ggml_tensor* AudioAttentionProjection::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_tensor* shortcut = mm_audio_run(*this, "proj", ctx, mm_audio_run(*this, "norm3", ctx, x));
    ggml_tensor* attended =
        mm_audio_child<AudioCausalAttention>(*this, "attn").forward(ctx, mm_audio_run(*this, "norm1", ctx, x));
    ggml_tensor* y = ggml_add(ctx->ctx, shortcut, attended);
    ggml_tensor* m = mm_audio_child<AudioGeGLUMLP>(*this, "mlp").forward(ctx, mm_audio_run(*this, "norm2", ctx, y));
    return ggml_add(ctx->ctx, y, m);
}

// Step j owns activations 2j and 2j + 1, one before each of its convolutions. Only the first
// convolution is dilated; its padding is half its span less one, so kernel 11 with dilation 5
// spans 51 and pads 25, which keeps the length.
AudioAMPBlock::AudioAMPBlock(int64_t channels, int kernel, const int (&dilations)[3]) {
    for (int j = 0; j < 3; ++j) {
        const std::string n = std::to_string(j);
        blocks["activations." + std::to_string(2 * j)]     = std::make_shared<LTXV::Activation1D>(channels);
        blocks["activations." + std::to_string(2 * j + 1)] = std::make_shared<LTXV::Activation1D>(channels);
        blocks["convs1." + n] = std::make_shared<LTXV::Conv1D>(channels, channels, kernel, 1,
                                                               dilations[j] * (kernel - 1) / 2, dilations[j], true);
        blocks["convs2." + n] = std::make_shared<LTXV::Conv1D>(channels, channels, kernel, 1, kernel / 2, 1, true);
    }
}

ggml_tensor* AudioAMPBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    for (int j = 0; j < 3; ++j) {
        const std::string n = std::to_string(j);
        x = LTXV::amp_residual_step(ctx, x, mm_audio_child<LTXV::Activation1D>(*this, "activations." + std::to_string(2 * j)),
                                    mm_audio_child<UnaryBlock>(*this, "convs1." + n),
                                    mm_audio_child<LTXV::Activation1D>(*this, "activations." + std::to_string(2 * j + 1)),
                                    mm_audio_child<UnaryBlock>(*this, "convs2." + n));
    }
    return x;
}

// Channels halve at every stage, from 1024 down to 8 by default, so decoder_channels should be
// divisible by 128. The residual blocks are numbered through all stages: stage i owns 3i to 3i +
// 2.
BigVGAN::BigVGAN(const AudioWidths& widths) {
    int64_t ch         = widths.decoder_channels;
    blocks["conv_pre"] = std::make_shared<LTXV::Conv1D>(widths.features(), ch, 7, 1, 3, 1, true);
    for (int i = 0; i < kStages; ++i) {
        const int kernel = kDecoderStages[i][0];
        const int stride = kDecoderStages[i][1];
        // Padding (kernel − stride)/2 makes the output exactly stride times as long. For 10 frames
        // with kernel 9 and stride 5 it is 9·5 − 2·2 + 9 = 50.
        blocks["ups." + std::to_string(i) + ".0"] =
            std::make_shared<LTXV::ConvTranspose1D>(ch, ch / 2, kernel, stride, (kernel - stride) / 2, 1, true);
        ch /= 2;
        for (int r = 0; r < 3; ++r) {
            blocks["resblocks." + std::to_string(3 * i + r)] =
                std::make_shared<AudioAMPBlock>(ch, kAmpKernels[r], kAmpDilations);
        }
    }
    blocks["activation_post"] = std::make_shared<LTXV::Activation1D>(ch);
    blocks["conv_post"]       = std::make_shared<LTXV::Conv1D>(ch, 1, 7, 1, 3, 1, false);
}

// The three residual blocks of a stage all read the same upsampled x, and their mean feeds the
// next stage. Two latent frames grow to 10, 50, 100, 200, 400, 800 and 1600 samples.
ggml_tensor* BigVGAN::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* c = ctx->ctx;
    x               = mm_audio_run(*this, "conv_pre", ctx, x);
    for (int i = 0; i < kStages; ++i) {
        x              = mm_audio_run(*this, "ups." + std::to_string(i) + ".0", ctx, x);
        ggml_tensor* s = nullptr;
        for (int r = 0; r < 3; ++r) {
            ggml_tensor* y = mm_audio_child<AudioAMPBlock>(*this, "resblocks." + std::to_string(3 * i + r)).forward(ctx, x);
            s              = s == nullptr ? y : ggml_add(c, s, y);
        }
        // Dividing by the number of branches keeps the signal at the scale of a single one; the
        // factor must change with the count of kernels.
        x = ggml_scale(c, s, 0.33333334f);
    }
    x = mm_audio_child<LTXV::Activation1D>(*this, "activation_post").forward(ctx, x);
    x = mm_audio_run(*this, "conv_post", ctx, x);
    // A hard limit, not a tanh: samples already in range pass unchanged.
    return ggml_clamp(c, x, -1.0f, 1.0f);
}

AudioVAE::AudioVAE(const AudioWidths& widths) : widths(widths) {
    blocks["encoder"]     = std::make_shared<AudioEncoder>(widths);
    blocks["pre_block"]   = std::make_shared<AudioAttentionProjection>(widths.features());
    blocks["mean_proj"]   = std::make_shared<LTXV::Conv1D>(kLatentChannels, kLatentChannels, 1, 1, 0, 1, true);
    blocks["logs_proj"]   = std::make_shared<LTXV::Conv1D>(kLatentChannels, kLatentChannels, 1, 1, 0, 1, true);
    blocks["dec_in_proj"] = std::make_shared<LTXV::Conv1D>(kLatentChannels, widths.features(), 1, 1, 0, 1, true);
    blocks["decoder"]     = std::make_shared<BigVGAN>(widths);
}

// Statistics of the normalised latent, one pair per latent channel. Encode and decode must both
// use them, or latents no longer match between the two.
void AudioVAE::init_params(ggml_context* ctx, const String2TensorStorage&, std::string) {
    params["latents_mean"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, kLatentChannels);
    params["latents_std"]  = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, kLatentChannels);
}

// The latent is the normalised mean and no noise is drawn, so encoding the same waveform again
// gives the same latent.
ggml_tensor* AudioVAE::encode(GGMLRunnerContext* ctx, ggml_tensor* waveform) {
    ggml_context* c = ctx->ctx;
    // The two audio channels must lie in dimension 2 or 3. A size of 2 in dimension 1 gets past
    // this check but fails the reshape below, which expects one element per sample and channel.
    GGML_ASSERT(waveform->ne[1] * waveform->ne[2] * waveform->ne[3] == 2);
    const int64_t s        = waveform->ne[0];
    const int64_t channels = waveform->ne[2] * waveform->ne[3];
    ggml_tensor* x         = ggml_reshape_3d(c, ggml_ext_cont(c, waveform), s, 1, channels);
    ggml_tensor* mean      = mm_audio_channels(c, params["latents_mean"]);
    ggml_tensor* std_dev   = mm_audio_channels(c, params["latents_std"]);
    ggml_tensor* out       = nullptr;
    // Each pass records the whole encoder again with the same weights and a batch of one, so the
    // channels cannot influence each other and the graph grows with their number.
    for (int64_t i = 0; i < channels; ++i) {
        ggml_tensor* h = ggml_ext_slice(c, x, 2, i, i + 1, true);
        h              = mm_audio_child<AudioEncoder>(*this, "encoder").forward(ctx, h);
        // The convolutions keep the length in dimension 0, while LayerNorm and Linear work on
        // dimension 0 as features. The data is swapped for the projection and swapped back for
        // "mean_proj".
        h              = ggml_cont(c, ggml_ext_torch_permute(c, h, 1, 0, 2, 3));
        h              = mm_audio_child<AudioAttentionProjection>(*this, "pre_block").forward(ctx, h);
        h              = ggml_cont(c, ggml_ext_torch_permute(c, h, 1, 0, 2, 3));
        ggml_tensor* m = mm_audio_run(*this, "mean_proj", ctx, h);
        ggml_tensor* z = ggml_div(c, ggml_sub(c, m, mean), std_dev);
        // [T, 32] becomes [T, 1, 32, 1], which opens dimension 1 for the audio channels; joining
        // along it gives [T, 2, 32, 1].
        z              = ggml_cont(c, ggml_ext_torch_permute(c, ggml_reshape_4d(c, z, z->ne[0], z->ne[1], 1, 1), 0, 2, 1, 3));
        out            = out == nullptr ? z : ggml_concat(c, out, z, 1);
    }
    return out;
}

ggml_tensor* AudioVAE::decode(GGMLRunnerContext* ctx, ggml_tensor* latent) {
    ggml_context* c = ctx->ctx;
    GGML_ASSERT(latent->ne[1] == 2 && latent->ne[2] == kLatentChannels);
    const int64_t t = latent->ne[0];
    // Puts the latent channels in dimension 1, where the statistics broadcast and the convolutions
    // expect them: [T, 2, 32, 1] becomes [T, 32, 2, 1]. The permuted view is made contiguous for
    // the later reshape.
    ggml_tensor* x  = ggml_cont(c, ggml_ext_torch_permute(c, latent, 0, 2, 1, 3));
    // Inverse of the encoder's normalisation: multiply by the deviation first, then add the mean.
    x = ggml_add(c, ggml_mul(c, x, mm_audio_channels(c, params["latents_std"])),
                 mm_audio_channels(c, params["latents_mean"]));
    const int64_t n = x->ne[2] * x->ne[3];
    x               = ggml_reshape_3d(c, x, t, kLatentChannels, n);
    ggml_tensor* out = nullptr;
    for (int64_t i = 0; i < n; ++i) {
        ggml_tensor* h = ggml_ext_slice(c, x, 2, i, i + 1, true);
        h              = mm_audio_run(*this, "dec_in_proj", ctx, h);
        h              = mm_audio_child<BigVGAN>(*this, "decoder").forward(ctx, h);
        out            = out == nullptr ? h : ggml_concat(c, out, h, 2);
    }
    // The joined result is [800·T, 1, 2]; dropping the middle dimension gives [800·T, 2, 1, 1].
    // This is not the layout encode takes, so a decoded waveform must be reshaped to [S, 1, 2]
    // before it can be encoded again.
    return ggml_reshape_4d(c, out, out->ne[0], n, 1, 1);
}

AudioVAERunner::AudioVAERunner(ggml_backend_t backend, const String2TensorStorage& tensor_storage_map,
                               const std::string& prefix, const std::shared_ptr<DeviceResidencyManager>& manager,
                               const AudioWidths& widths)
    : ::AudioVAERunner(backend, manager), model(widths), prefix(prefix) {
    // Creates the parameter tensors in the context owned by the base class, so it runs after the
    // base and the model have been constructed. The same prefix must be used later to collect
    // them.
    model.init(params_ctx, tensor_storage_map, prefix);
}

void AudioVAERunner::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    model.collect_param_tensors(tensors, prefix);
}

uint64_t AudioVAERunner::param_bytes() { return static_cast<uint64_t>(LTXV::block_param_bytes(model)); }

sd::Tensor<float> AudioVAERunner::encode(int n_threads, const sd::Tensor<float>& waveform) {
    const auto& shape  = waveform.shape();
    // The rank is tested before the sizes, so no missing dimension is read.
    const bool stereo  = (waveform.dim() == 3 && shape[1] == 1 && shape[2] == 2) ||
                        (waveform.dim() == 4 && shape[1] == 1 && shape[2] * shape[3] == 2);
    // Whole frames only: 32000 samples give 40 frames, while 32001 are refused. The caller has to
    // pad or trim.
    const bool length  = waveform.dim() > 0 && shape[0] > 0 && shape[0] % kAudioSamplesPerFrame == 0;
    if (!stereo || !length) {
        LOG_ERROR("minimax_h3_audio_vae: cannot encode this waveform; expected [samples, 1, 2] with a positive "
                  "multiple of %lld samples",
                  static_cast<long long>(kAudioSamplesPerFrame));
        return {};
    }
    const int64_t t0 = ggml_time_ms();
    // The builder captures by reference and is used only by the compute call below, while waveform
    // and the runner are alive.
    auto builder     = [&]() -> ggml_cgraph* {
        ggml_tensor* x        = make_input_tensor_f32(this, waveform);
        ggml_cgraph* gf       = new_graph_custom(655360);
        GGMLRunnerContext ctx = get_context(gf);
        ggml_build_forward_expand(gf, model.encode(&ctx, x));
        return gf;
    };
    sd::Tensor<float> out = sd::restore_output_rank(compute(builder, n_threads, false, false), 4);
    LOG_INFO("MiniMax-H3 audio VAE encode completed, taking %.2fs", (ggml_time_ms() - t0) / 1000.0);
    return out;
}

sd::Tensor<float> AudioVAERunner::decode(int n_threads, const sd::Tensor<float>& latent) {
    const auto& shape = latent.shape();
    // A rank-4 latent must have a last dimension of 1, as one stereo clip is decoded per call. The
    // rank test comes first so that shape[2] and shape[3] exist when read.
    const bool fits   = latent.dim() >= 3 && latent.dim() <= 4 && shape[0] >= 1 && shape[1] == 2 &&
                      shape[2] == kLatentChannels && (latent.dim() == 3 || shape[3] == 1);
    if (!fits) {
        LOG_ERROR("minimax_h3_audio_vae: cannot decode this latent; expected [frames, 2, %lld]",
                  static_cast<long long>(kLatentChannels));
        return {};
    }
    const int64_t t0 = ggml_time_ms();
    auto builder     = [&]() -> ggml_cgraph* {
        ggml_tensor* x        = make_input_tensor_f32(this, latent);
        ggml_cgraph* gf       = new_graph_custom(655360);
        GGMLRunnerContext ctx = get_context(gf);
        ggml_build_forward_expand(gf, model.decode(&ctx, x));
        return gf;
    };
    sd::Tensor<float> out = sd::restore_output_rank(compute(builder, n_threads, false, false), 4);
    LOG_INFO("MiniMax-H3 audio VAE decode completed, taking %.2fs", (ggml_time_ms() - t0) / 1000.0);
    return out;
}

}  // namespace MiniMaxH3
