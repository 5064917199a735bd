// VAE: the base of every autoencoder runner. It owns what encoding and decoding share: mapping
// pictures between [0, 1] and [-1, 1] (when scale_input is set), the choice between a whole run and
// a spatially tiled one, the resolution of tile sizes from a request's tiling settings, timing and
// failure messages. A concrete autoencoder supplies the graph run (_compute), the conversions
// between its latent space and the diffusion network's, and its parameter tensors. Failures come
// back as empty tensors after an error line; the runner's last_status tells an allocation failure
// (-2) from any other (-1). A video input [W, H, T, C, N] is cut into temporal windows when the
// request asks for it and the autoencoder supports it for the direction (vae_tiling.h), else run
// whole with a warning. One thread at a time; tiled runs rewrite the runner's circular-padding
// flags for their duration.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "api/sd_api.h"
#include "core/base/rng.h"
#include "core/graph/ggml_runner.h"
#include "core/tensor/tensor.h"
#include "model/vae/vae_tiling.h"
#include "model_io/model_kind.h"

enum class VAETemporalDirection : int32_t { Encode = 0, Decode = 1 };

class VAE : public GGMLRunner {
public:
    VAE(SDVersion version, ggml_backend_t backend, std::string prefix,
        const std::shared_ptr<DeviceResidencyManager>& manager);
    ~VAE() override = default;

    // The runner's name in log lines.
    virtual std::string get_desc() const = 0;
    std::string describe() const override { return get_desc(); }

    // One whole run of the decoder (decode_graph) or the encoder; empty when the run failed.
    virtual sd::Tensor<float> _compute(int n_threads, const sd::Tensor<float>& input, bool decode_graph) = 0;
    // Channels of the encoder's output for a picture of input_channels channels.
    virtual int get_encoder_output_channels(int input_channels) = 0;

    virtual bool supports_temporal_tiling(VAETemporalDirection) { return false; }
    virtual int get_temporal_tile_frames(VAETemporalDirection) { return 4; }
    virtual int get_temporal_tile_overlap(VAETemporalDirection) { return 1; }
    // Output frames per input frame of a decode.
    virtual int get_temporal_output_scale(VAETemporalDirection) { return 1; }
    // By default an encode runs whole; a decode runs window by window and blends the windows.
    virtual sd::Tensor<float> _compute_temporal_tiled(int n_threads, const sd::Tensor<float>& input,
                                                      VAETemporalDirection direction,
                                                      const VAETemporalTilingConfig& config);
    virtual sd_tiling_params_t adjust_tiling_params(sd_tiling_params_t tiling) { return tiling; }

    // x [W, H, C, N] with values in [0, 1] -> the encoder's output; tiling is replaced by its
    // adjusted form. circular_x / circular_y only matter to a tiled run.
    virtual sd::Tensor<float> encode(int n_threads, const sd::Tensor<float>& x, sd_tiling_params_t& tiling,
                                     bool circular_x = false, bool circular_y = false);
    // An autoencoder-space latent -> a picture (in [0, 1] when scale_input is set); silent drops the
    // tile-size line and the tiling progress.
    virtual sd::Tensor<float> decode(int n_threads, const sd::Tensor<float>& z, sd_tiling_params_t& tiling,
                                     bool decode_video = false, bool circular_x = false, bool circular_y = false,
                                     bool silent = false);

    virtual sd::Tensor<float> moments_to_latents(const sd::Tensor<float>& moments, const std::shared_ptr<RNG>& rng) = 0;
    virtual sd::Tensor<float> diffusion_to_vae_latents(const sd::Tensor<float>& latents) = 0;
    virtual sd::Tensor<float> vae_to_diffusion_latents(const sd::Tensor<float>& latents) = 0;
    // Autoencoder-space latents as the decoder takes them: an autoencoder that decodes noised
    // latents draws the noise from rng here; by default they are returned as they are.
    virtual sd::Tensor<float> add_decode_noise(const sd::Tensor<float>& latents, const std::shared_ptr<RNG>&) {
        return latents;
    }
    // Adds every parameter under prefix + "." + its path in the block tree.
    virtual void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) = 0;
    virtual void set_conv2d_scale(float) {}
    // On the CPU back end: every 2-D and 3-D convolution direct (the input packed straight into the
    // product's panels, no column expansion), the 3x3 and KD x 3 x 3 ones of stride 1 as Winograd
    // F(2x2, 3x3) (2.25x fewer multiplications, results within the float bound of the direct sums).
    void use_cpu_direct_convolutions(ggml_backend_t backend);

    // Tile size in latent cells per axis and the overlap fraction for a latent of the given size;
    // false after an error line when the settings are unusable.
    bool resolve_tile_sizes(int& tile_x, int& tile_y, float& overlap, const sd_tiling_params_t& tiling,
                            int64_t latent_width, int64_t latent_height);
    // One spatially tiled run. Tile sizes are latent cells; the output size is in the output's own
    // cells; scale is get_scale_factor().
    sd::Tensor<float> tiled_compute(const sd::Tensor<float>& input, int n_threads, int output_width,
                                    int output_height, int scale, int tile_x, int tile_y, float overlap,
                                    bool circular_x, bool circular_y, bool decode_graph,
                                    const sd_tiling_params_t& tiling, const char* error_message, bool silent);
    // One run of the whole input, temporally tiled when asked for and supported.
    sd::Tensor<float> compute_with_temporal_tiling(int n_threads, const sd::Tensor<float>& input,
                                                   VAETemporalDirection direction, const sd_tiling_params_t& tiling);
    // Picture pixels per latent cell along each axis, by model kind.
    int get_scale_factor() const;
    // A picture [W, H, C, N] or video [W, H, T, C, N] as one video [W, H, T, channels, 1]; empty
    // after an error line naming the runner when the rank, the batch or the channels differ.
    sd::Tensor<float> single_video_input(const sd::Tensor<float>& input, int64_t channels) const;

    SDVersion version;
    std::string prefix;
    bool scale_input = true;
};
