// The LTX audio autoencoder (decode only): an audio latent [16 bins, T frames, 8 channels, 1] is
// un-normalised with per-channel statistics, decoded to a two-channel mel spectrogram of 4T − 3
// frames, turned into 16 kHz stereo by the vocoder (160 samples per mel frame) and, when the file
// carries the bandwidth-extension generator, extended to 48 kHz: the generator's output from the
// log-mel analysis of the 16 kHz waveform is added to a windowed-sinc up-sampling of it. The
// output is [samples, 2, 1, 1] in [−1, 1]. The configuration comes from the file's tensor shapes;
// shapes the networks cannot be built from are refused with std::runtime_error by the runner's
// constructor. Time is dimension 1 of the 2-D blocks ("height"), frequency dimension 0.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "model/common/audio_blocks_1d.h"
#include "model/common/block.h"
#include "model/vae/audio_vae.h"

namespace LTXV {

struct LTXAudioVAEConfig {
    int sample_rate            = 16000;
    int hop_length             = 160;
    int mel_bins               = 64;
    int latent_channels        = 8;
    int latent_frequency_bins  = 16;
    int out_channels           = 2;
    int base_channels          = 128;
    std::vector<int> channel_multipliers = {1, 2, 4};
    int num_res_blocks                   = 2;
    int vocoder_initial_channels         = 1536;
    std::vector<int> upsample_rates        = {5, 2, 2, 2, 2, 2};
    std::vector<int> upsample_kernel_sizes = {11, 4, 4, 4, 4, 4};
    std::vector<int> resblock_kernel_sizes = {3, 7, 11};
    std::vector<std::vector<int>> resblock_dilation_sizes = {{1, 3, 5}, {1, 3, 5}, {1, 3, 5}};
    // The vocoder's output: tanh ("use_tanh_at_final"), else clamped to [-1, 1].
    bool tanh_at_final         = true;
    // Output biases of the vocoder's and the bandwidth extension's last convolutions, where the file has them.
    bool post_bias             = false;
    bool bwe_post_bias         = false;

    bool has_bwe               = false;
    int bwe_input_sample_rate  = 16000;
    int bwe_output_sample_rate = 48000;
    int bwe_hop_length         = 80;
    int bwe_n_fft              = 512;
    int bwe_mel_bins           = 64;
    int bwe_initial_channels   = 512;
    std::vector<int> bwe_upsample_rates        = {6, 5, 2, 2, 2};
    std::vector<int> bwe_upsample_kernel_sizes = {12, 11, 4, 4, 4};
    std::vector<int> bwe_resblock_kernel_sizes = {3, 7, 11};
    std::vector<std::vector<int>> bwe_resblock_dilation_sizes = {{1, 3, 5}, {1, 3, 5}, {1, 3, 5}};
};

// The defaults, then the shapes found in the catalogue (names without prefix). Stops at the
// first missing piece keeping what it found; throws std::runtime_error on a decoder level name
// without a number. The vocoder's "upsample_rates" and "use_tanh_at_final" (and the bandwidth
// extension's "upsample_rates") come from the file's embedded configuration (metadata "config",
// its "vocoder" part) where it gives them, else the published release's ({5, 2, 2, 2, 2, 2},
// tanh), logged.
LTXAudioVAEConfig detect_ltx_audio_vae_config(const String2TensorStorage& tensor_storage_map,
                                              const std::map<std::string, std::string>& metadata = {});

// Throws std::runtime_error naming the first field the networks cannot be built from.
void validate_ltx_audio_vae_config(const LTXAudioVAEConfig& config);

// The skip-path filter of the bandwidth extension: 14r + 1 windowed-sinc taps for r = output /
// input rate, with gain 1/r.
std::vector<float> make_bwe_skip_filter(const LTXAudioVAEConfig& config);

// Zero padding of kernel − 1 frequency bins split around the input and kernel − 1 frames before it,
// then a plain convolution: each output frame sees the current and earlier frames only.
class HeightCausalConv2D : public UnaryBlock {
public:
    HeightCausalConv2D(int64_t in_channels, int64_t out_channels, int kernel_h, int kernel_w);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;

    int kernel_h;
    int kernel_w;
};

// Channel vector divided by its root mean square (eps 1e-6), no learned scale.
class PixelNorm2D : public UnaryBlock {
public:
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
    float eps = 1e-6f;
};

class AudioResnetBlock2D : public GGMLBlock {
public:
    AudioResnetBlock2D(int64_t in_channels, int64_t out_channels);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);

    int64_t in_channels;
    int64_t out_channels;
};

// Nearest enlargement of frequency and time by 2, the convolution, the first frame dropped:
// F x T becomes 2F x (2T − 1).
class AudioUpsample2D : public GGMLBlock {
public:
    explicit AudioUpsample2D(int64_t channels);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

class AudioDecoder : public GGMLBlock {
public:
    explicit AudioDecoder(const LTXAudioVAEConfig& config);
    // latent [F, T, ch, N] -> mel [mel_bins, frames, out_channels, N], cut to the two counts.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* latent, ggml_tensor* mean_of_means,
                         ggml_tensor* std_of_means, int64_t target_frames, int64_t mel_bins);

    LTXAudioVAEConfig config;
};

class AMPBlock1 : public GGMLBlock {
public:
    AMPBlock1(int64_t channels, int kernel_size, const std::vector<int>& dilations);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);

    int64_t channels;
    std::vector<int> dilations;
};

// Mel spectrogram [mel, M, 2, N] -> waveform [M · product of the rates, out_channels, N];
// clamp_output: the final activation (tanh or the clamp, as the configuration says).
class Vocoder : public GGMLBlock {
public:
    Vocoder(const LTXAudioVAEConfig& config, bool is_bwe, bool clamp_output);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* mel);

    LTXAudioVAEConfig config;
    bool is_bwe;
    bool clamp_output;
    size_t stage_count   = 0;
    size_t kernel_count  = 0;
};

// Causal log-mel analysis of waveform [L, ch, B] with the forward transform basis
// [n_fft, 1, 2·(n_fft/2 + 1)] and the mel basis [n_fft/2 + 1, mel]: [mel, frames, ch, B].
ggml_tensor* compute_log_mel(ggml_context* ctx, ggml_tensor* waveform, ggml_tensor* forward_basis,
                             ggml_tensor* mel_basis, int hop);

// clamp(residual + windowed-sinc up-sampling of waveform, −1, 1).
ggml_tensor* apply_bwe_skip(ggml_context* ctx, ggml_tensor* residual, ggml_tensor* waveform, ggml_tensor* filter,
                            int ratio);

class LTXAudioVAE : public GGMLBlock {
public:
    explicit LTXAudioVAE(const LTXAudioVAEConfig& config);
    void init_params(ggml_context* ctx, const String2TensorStorage& tensor_storage_map, std::string prefix) override;
    // latent [F, T, ch, N] -> waveform [samples, 2, N]; skip_filter is required with the extension.
    ggml_tensor* decode(GGMLRunnerContext* ctx, ggml_tensor* latent, ggml_tensor* skip_filter);

    LTXAudioVAEConfig config;
};

class LTXAudioVAERunner : public AudioVAERunner {
public:
    LTXAudioVAERunner(ggml_backend_t backend, const String2TensorStorage& tensor_storage_map,
                      const std::string& prefix, const std::shared_ptr<DeviceResidencyManager>& manager,
                      const std::map<std::string, std::string>& metadata = {});
    // A given configuration instead of the detected one (tests).
    LTXAudioVAERunner(ggml_backend_t backend, const String2TensorStorage& tensor_storage_map,
                      const std::string& prefix, const std::shared_ptr<DeviceResidencyManager>& manager,
                      const LTXAudioVAEConfig& config);

    std::string get_desc() const { return "ltx_audio_vae"; }
    std::string describe() const override { return get_desc(); }
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) override;
    uint64_t param_bytes() override;
    sd::Tensor<float> decode(int n_threads, const sd::Tensor<float>& latent) override;
    int output_sample_rate() override;

    LTXAudioVAEConfig config;
    LTXAudioVAE model;
    std::string prefix;
    sd::Tensor<float> bwe_skip_filter;
};

}  // namespace LTXV
