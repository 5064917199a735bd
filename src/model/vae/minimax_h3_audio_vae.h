// The MiniMax-H3 audio autoencoder: each channel of a 32 kHz stereo waveform is encoded on its own
// by a strided 1-D convolution stack (800 samples per latent frame) and a causal attention
// projection to 32 latent channels, normalised with the file's per-channel statistics; the decoder
// (BigVGAN-style transposed-convolution upsampling with anti-aliased residual blocks) turns a latent
// back into a waveform in [-1, 1]. Convolution stages work on [length, channels, batch], the
// attention projection on [features, length, batch]. The widths are fixed by the family; the
// constructors take reduced ones for tests.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "model/common/audio_blocks_1d.h"
#include "model/common/block.h"
#include "model/vae/audio_vae.h"

namespace MiniMaxH3 {

constexpr int64_t kLatentChannels      = 32;
constexpr int64_t kAudioSamplesPerFrame = 800;
constexpr int kAudioSampleRate          = 32000;

struct AudioWidths {
    int64_t encoder_channels = 64;    // first convolution; doubled by each of the five blocks
    int64_t decoder_channels = 1024;  // "conv_pre" output; halved by each of the seven stages
    int64_t features() const { return encoder_channels * 32; }
};

// y = x + sin(alpha·x)² / (alpha + 1e-9); "alpha" F32 [1, ch, 1].
class AudioSnake1D : public UnaryBlock {
public:
    explicit AudioSnake1D(int64_t channels);
    void init_params(ggml_context* ctx, const String2TensorStorage& tensor_storage_map, std::string prefix) override;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;

    int64_t channels;
};

// x + conv1x1(snake(dilated conv7(snake(x)))), the shortcut cropped symmetrically when shorter.
class AudioEncoderResidualUnit : public GGMLBlock {
public:
    AudioEncoderResidualUnit(int64_t channels, int dilation);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

// Three residual units at D/2 channels, a snake and a convolution of stride s to D channels.
class AudioEncoderBlock : public GGMLBlock {
public:
    AudioEncoderBlock(int64_t out_channels, int stride);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

// Mono waveform [S, 1, N] -> [S/800, features, N].
class AudioEncoder : public GGMLBlock {
public:
    explicit AudioEncoder(const AudioWidths& widths = {});
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

// Causal self-attention over the frames in 8 heads; the output averaged over the heads and over
// runs of consecutive features down to 32, then "proj". [features, T, N] -> [32, T, N].
class AudioCausalAttention : public GGMLBlock {
public:
    explicit AudioCausalAttention(int64_t features = 2048);
    void init_params(ggml_context* ctx, const String2TensorStorage& tensor_storage_map, std::string prefix) override;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);

    int64_t features;
    int64_t heads = 8;
};

// "w2"(GELU("w0"(n)) · "w1"(n)) with n = "norm"(x).
class AudioGeGLUMLP : public GGMLBlock {
public:
    AudioGeGLUMLP(int64_t width, int64_t hidden);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

// y = proj(norm3(x)) + attn(norm1(x)); y + mlp(norm2(y)). [features, T, N] -> [32, T, N].
class AudioAttentionProjection : public GGMLBlock {
public:
    explicit AudioAttentionProjection(int64_t features = 2048);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

// Three anti-aliased residual steps with dilated first convolutions; length kept.
class AudioAMPBlock : public GGMLBlock {
public:
    AudioAMPBlock(int64_t channels, int kernel, const int (&dilations)[3]);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

// [T, features, N] -> [800·T, 1, N] in [-1, 1].
class BigVGAN : public GGMLBlock {
public:
    explicit BigVGAN(const AudioWidths& widths = {});
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);

    static constexpr int kStages = 7;
};

class AudioVAE : public GGMLBlock {
public:
    explicit AudioVAE(const AudioWidths& widths = {});
    void init_params(ggml_context* ctx, const String2TensorStorage& tensor_storage_map, std::string prefix) override;
    // waveform [S, 1, 2, 1] -> latent [S/800, 2, 32, 1].
    ggml_tensor* encode(GGMLRunnerContext* ctx, ggml_tensor* waveform);
    // latent [T, 2, 32, 1] -> waveform [800·T, 2, 1, 1].
    ggml_tensor* decode(GGMLRunnerContext* ctx, ggml_tensor* latent);

    AudioWidths widths;
};

class AudioVAERunner : public ::AudioVAERunner {
public:
    AudioVAERunner(ggml_backend_t backend, const String2TensorStorage& tensor_storage_map, const std::string& prefix,
                   const std::shared_ptr<DeviceResidencyManager>& manager, const AudioWidths& widths = {});

    std::string get_desc() const { return "minimax_h3_audio_vae"; }
    std::string describe() const override { return get_desc(); }
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) override;
    uint64_t param_bytes() override;
    // waveform [S, 1, 2], [S, 1, 2, 1] or [S, 1, 1, 2], S a positive multiple of 800.
    sd::Tensor<float> encode(int n_threads, const sd::Tensor<float>& waveform) override;
    // latent [T, 2, 32] or [T, 2, 32, 1].
    sd::Tensor<float> decode(int n_threads, const sd::Tensor<float>& latent) override;
    int output_sample_rate() override { return kAudioSampleRate; }

    AudioVAE model;
    std::string prefix;
};

}  // namespace MiniMaxH3
