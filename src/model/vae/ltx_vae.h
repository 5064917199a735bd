// The LTX video autoencoder: its encoder and decoder, whose stages are read from the tensor names
// of the model file (and the lengths of a few biases), the per-channel latent statistics, and the
// runner LTXVideoVAE of the kind "LTXAV". Latents have 128 channels; with the usual stage plan a
// clip of 1 + 8k frames of W x H pixels encodes to [W/32, H/32, 1 + k, 128] and decodes back. The
// runner hands out normalised latents (the encoder's means less "mean-of-means", divided by
// "std-of-means") and takes them back the same way; encoding keeps the means without sampling.
// Stage detection logs a warning for findings it cannot name and falls back to the widest
// resampling; files it cannot build an encoder from, and a timestep-conditioned decoder whose
// final width is not its base width, are refused at construction (std::runtime_error). Requests
// the network cannot run get an error line and an empty result.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "model/common/block.h"
#include "model/vae/ltx_vae_blocks.h"
#include "model/vae/vae.h"

namespace LTXVAE {

constexpr int64_t kLatentChannels = 128;

// One stage of a plan: "res_x" with num_layers residual blocks (multiplier 1), or a resampling
// stage (num_layers 0) whose multiplier multiplies (encoder) or divides (decoder) the width.
struct BlockSpec {
    std::string name;
    int num_layers = 0;
    int multiplier = 1;

    bool operator==(const BlockSpec& o) const {
        return name == o.name && num_layers == o.num_layers && multiplier == o.multiplier;
    }
};

// First extent of the stored prefix + "." + name, 0 when absent.
int64_t stored_length(const String2TensorStorage& tensor_storage_map, const std::string& prefix,
                      const std::string& name);
// The stages under prefix + ".encoder.down_blocks.<i>", starting from the width of the input
// convolution; empty when stage 0 holds neither residual blocks nor a convolution.
std::vector<BlockSpec> detect_encoder_plan(const String2TensorStorage& tensor_storage_map, const std::string& prefix);
// The plan of files whose encoder stages cannot be found.
std::vector<BlockSpec> builtin_encoder_plan();
// The stages under prefix + ".decoder.up_blocks.<i>", starting from width c0.
std::vector<BlockSpec> detect_decoder_plan(const String2TensorStorage& tensor_storage_map, const std::string& prefix,
                                           int64_t c0);

// Patchified pictures [W/p, H/p, T, in·p²] -> [.., 2·latent]: the means, then the shared
// log-variance repeated for every mean channel.
class Encoder : public GGMLBlock {
public:
    Encoder(int version, const String2TensorStorage& tensor_storage_map, const std::string& prefix, int patch_size,
            int64_t in_channels, int64_t latent_channels);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
    // Pixels per latent cell (patch included) and frames per latent frame after the first.
    int spatial_factor() const;
    int temporal_factor() const;

    int version;
    int patch_size;
    int64_t in_channels;
    int64_t latent_channels;
    std::vector<BlockSpec> plan;
};

// Latents [w, h, t, latent] -> patchified pixels; timestep-conditioned decoders modulate their
// residual blocks and their output by a timestep times the learned "timestep_scale_multiplier".
// Every convolution pads space by `padding`.
class Decoder : public GGMLBlock {
public:
    Decoder(int version, const String2TensorStorage& tensor_storage_map, const std::string& prefix, int patch_size,
            bool causal, bool timestep_conditioning, int64_t latent_channels, int64_t base_channels,
            SpatialPadding padding = SpatialPadding::Reflect);
    void init_params(ggml_context* ctx, const String2TensorStorage& tensor_storage_map, std::string prefix) override;
    // timestep [1] is needed when conditioned.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timestep);
    // One tile of a streaming decode: its convolutions read and refresh feats; only the tile that
    // begins at frame 0 drops the first frame of each temporal upsampling; temporal_pad (the
    // trailing overlap frames) grows by every temporal stride.
    ggml_tensor* forward_streaming(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timestep,
                                   TemporalFeats* feats, int* temporal_pad);
    // Frames per latent frame after the first.
    int temporal_factor() const;

    int version;
    int patch_size;
    bool causal;
    bool timestep_conditioning;
    int64_t latent_channels;
    int64_t base_channels;
    SpatialPadding padding;
    std::vector<BlockSpec> plan;
};

// The decoder's padding from the file's embedded configuration (metadata "config", its "vae"
// part, "spatial_padding_mode"): "zeros" or "reflect"; without it the published "reflect" (logged).
// Another mode is refused (std::runtime_error).
SpatialPadding decoder_padding_from_metadata(const std::map<std::string, std::string>& metadata);

// "std-of-means" and "mean-of-means" [128], broadcast over width, height and frames.
class PerChannelStatistics : public GGMLBlock {
public:
    void init_params(ggml_context* ctx, const String2TensorStorage& tensor_storage_map, std::string prefix) override;
    ggml_tensor* normalize(GGMLRunnerContext* ctx, ggml_tensor* x);
    ggml_tensor* un_normalize(GGMLRunnerContext* ctx, ggml_tensor* x);
};

class VideoVAE : public GGMLBlock {
public:
    VideoVAE(int version, bool decode_only, bool timestep_conditioning, int patch_size,
             const String2TensorStorage& tensor_storage_map, const std::string& prefix, float decode_timestep = 0.05f,
             SpatialPadding decoder_padding = SpatialPadding::Reflect);
    // Pictures [W, H, T, 3] in [-1, 1] -> normalised latent means [W', H', T', 128].
    ggml_tensor* encode(GGMLRunnerContext* ctx, ggml_tensor* x);
    // Normalised latents -> pictures [W, H, T, 3].
    ggml_tensor* decode(GGMLRunnerContext* ctx, ggml_tensor* z, ggml_tensor* timestep);
    // One tile of a streaming decode, its decoded overlap (the last `overlap` latent frames) cut.
    ggml_tensor* decode_streaming(GGMLRunnerContext* ctx, ggml_tensor* z, ggml_tensor* timestep, TemporalFeats& feats,
                                  int overlap);

    int version;
    float decode_timestep;
    // A timestep-conditioned decoder decodes (1 − s)·z + s·noise.
    float decode_noise_scale = 0.025f;
    bool timestep_conditioning;
    int patch_size;
    bool decode_only;
};

}  // namespace LTXVAE

// decoder_padding: the file's "spatial_padding_mode" ("reflect" unless it says "zeros").
class LTXVideoVAE : public VAE {
public:
    LTXVideoVAE(ggml_backend_t backend, const String2TensorStorage& tensor_storage_map, const std::string& prefix,
                bool decode_only, SDVersion version, const std::shared_ptr<DeviceResidencyManager>& manager,
                LTXVAE::SpatialPadding decoder_padding = LTXVAE::SpatialPadding::Reflect);
    ~LTXVideoVAE() override = default;

    std::string get_desc() const override { return "ltx_video_vae"; }
    sd::Tensor<float> _compute(int n_threads, const sd::Tensor<float>& input, bool decode_graph) override;
    // Long latents decode in temporal tiles, one graph each, every decoder convolution carrying
    // the input frames the next tile needs through the runner's cache; the decoded overlap of a
    // tile is cut. Encoding is never tiled in time.
    bool supports_temporal_tiling(VAETemporalDirection direction) override {
        return direction == VAETemporalDirection::Decode;
    }
    sd::Tensor<float> _compute_temporal_tiled(int n_threads, const sd::Tensor<float>& input,
                                              VAETemporalDirection direction,
                                              const VAETemporalTilingConfig& config) override;
    // The decoded clip (rank dimensions) in the autoencoder's pixel values; empty when a tile
    // failed. The runner's cache is empty before and after.
    sd::Tensor<float> decode_temporal_tiled_streaming(int n_threads, const sd::Tensor<float>& latents,
                                                      unsigned long rank, const VAETemporalTilingConfig& config);
    int get_temporal_output_scale(VAETemporalDirection) override;
    int get_encoder_output_channels(int) override { return static_cast<int>(2 * LTXVAE::kLatentChannels); }
    // Means of [W, H, T, 256(, N)] moments: channels [0, 128); other tensors are returned as they are.
    sd::Tensor<float> moments_to_latents(const sd::Tensor<float>& moments, const std::shared_ptr<RNG>& rng) override;
    // The statistics are applied inside encode and decode.
    sd::Tensor<float> diffusion_to_vae_latents(const sd::Tensor<float>& latents) override { return latents; }
    sd::Tensor<float> vae_to_diffusion_latents(const sd::Tensor<float>& latents) override { return latents; }
    // A timestep-conditioned decoder's latents become 0.975·z + 0.025·noise, the noise drawn from
    // rng in the latent's own order; others are returned as they are.
    sd::Tensor<float> add_decode_noise(const sd::Tensor<float>& latents, const std::shared_ptr<RNG>& rng) override;
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) override;

    // Latents [w, h, t, 128(, 1)]: normalize adds the statistics (encoder space to normalised space),
    // otherwise removes them; empty after an error line or a failed run.
    sd::Tensor<float> apply_latent_statistics(int n_threads, const sd::Tensor<float>& latents, bool normalize);

    // The encoder's format version (2 when the second encoder stage is a resampling one) is
    // model.version.
    bool decode_only;
    bool timestep_conditioning;
    int patch_size = 4;
    sd::Tensor<float> decode_timestep;
    LTXVAE::VideoVAE model;

private:
    ggml_cgraph* build_graph(const sd::Tensor<float>& input, bool decode_graph);
    ggml_cgraph* build_streaming_tile_graph(const sd::Tensor<float>& latents, const VAETemporalTile& tile);
};
