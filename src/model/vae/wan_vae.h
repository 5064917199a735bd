// The Wan video autoencoder: the network (encoder with its output convolution, decoder with its
// input convolution) in one of four configurations chosen by the model kind, 3-D or 2-D, and
// its runner. The network runs a video chunk by chunk inside one graph (the encoder frame 0, then
// four frames at a time; the decoder one latent frame at a time), each time convolution taking
// the preceding frames from its cache slot. The runner detects the form from the stored decoder
// input convolution, builds one graph per encode or decode, decodes long latents in stateful
// temporal tiles whose decoder slots it carries in the runner cache ("feat_idx:<slot>"), and
// converts latents to and from the diffusion networks' space with per-channel statistics.
// Requests the network cannot run (several frames for the Qwen Image 2.1 configuration, a batch,
// wrong channel or size counts, a latent whose channel count has no statistics) get an error
// line and an empty result.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "model/common/block.h"
#include "model/vae/vae.h"
#include "model/vae/wan_vae_blocks.h"

namespace WAN {

struct WanVAEConfig {
    bool residual_stages   = false;
    int64_t image_channels = 3;
    int patch_size         = 1;
    int64_t enc_dim        = 96;
    int64_t dec_dim        = 96;
    int64_t z_dim          = 16;
    std::vector<int> dim_mult{1, 2, 4, 4};
    int num_res_blocks = 2;
    std::vector<bool> temporal_downsample{false, true, true};
    std::vector<bool> temporal_upsample{true, true, false};
    int dec_cache_slots = 33;
    int enc_cache_slots = 28;
    float conv_scale    = 1.0f;  // of every convolution of the tree
};

// The configuration of a model kind in the given form.
WanVAEConfig wan_vae_config(SDVersion version, bool is_2d);

class Encoder3d : public GGMLBlock {
public:
    Encoder3d(int64_t dim, int64_t z_dim2, int64_t in_channels, const std::vector<int>& dim_mult, int num_res_blocks,
              const std::vector<bool>& temporal_downsample, bool residual_stages, bool is_2d);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, int b, FeatCache* feat_cache, int* feat_idx,
                         int chunk);

    bool residual_stages;
    int64_t in_channels;
    int64_t dim;
    int64_t out_channels;
    std::vector<int> dim_mult;
    int num_res_blocks;
    std::vector<bool> temporal_downsample;
    bool is_2d;
};

class Decoder3d : public GGMLBlock {
public:
    Decoder3d(int64_t dim, int64_t z_dim, int64_t out_channels, const std::vector<int>& dim_mult, int num_res_blocks,
              const std::vector<bool>& temporal_upsample, bool residual_stages, bool is_2d);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, int b, FeatCache* feat_cache, int* feat_idx,
                         int chunk);

    bool residual_stages;
    int64_t out_channels;
    int64_t dim;
    int64_t z_dim;
    std::vector<int> dim_mult;
    int num_res_blocks;
    std::vector<bool> temporal_upsample;
    bool is_2d;
};

class WanVAE : public GGMLBlock {
public:
    WanVAE(bool decode_only, SDVersion version, bool is_2d);
    // A configuration of one's own (narrower test networks).
    WanVAE(bool decode_only, const WanVAEConfig& config, bool is_2d);

    void clear_cache();
    // Pictures [W, H, T, image channels] in [-1, 1] -> latent means [W', H', T', z_dim].
    ggml_tensor* encode(GGMLRunnerContext* ctx, ggml_tensor* x, int b);
    // [W', H', T', z_dim] -> [W, H, 1 + 4·(T' − 1), image channels].
    ggml_tensor* decode(GGMLRunnerContext* ctx, ggml_tensor* z, int b);
    // Latent frames whose first has index first_frame in the whole latent, with the decoder
    // slots as the caller left them.
    ggml_tensor* decode_partial(GGMLRunnerContext* ctx, ggml_tensor* z, int first_frame, int b);

    bool residual_stages;
    bool decode_only;
    int64_t image_channels;
    int patch_size;
    int64_t enc_dim;
    int64_t dec_dim;
    int64_t z_dim;
    std::vector<int> dim_mult;
    int num_res_blocks;
    std::vector<bool> temporal_upsample;
    std::vector<bool> temporal_downsample;
    bool is_2d;
    int dec_cache_slots;
    int dec_feat_idx = 0;
    FeatCache dec_feat_cache;
    int enc_cache_slots;
    int enc_feat_idx = 0;
    FeatCache enc_feat_cache;

private:
    ggml_tensor* decode_frames(GGMLRunnerContext* ctx, ggml_tensor* z, int first_frame, int b);
};

class WanVAERunner : public VAE {
public:
    WanVAERunner(ggml_backend_t backend, const String2TensorStorage& tensor_storage_map, const std::string& prefix,
                 bool decode_only, SDVersion version, const std::shared_ptr<DeviceResidencyManager>& manager);
    // With a configuration of one's own (narrower test networks); the form is still detected.
    WanVAERunner(ggml_backend_t backend, const String2TensorStorage& tensor_storage_map, const std::string& prefix,
                 bool decode_only, SDVersion version, const WanVAEConfig& config,
                 const std::shared_ptr<DeviceResidencyManager>& manager);
    ~WanVAERunner() override;

    std::string get_desc() const override { return "wan_vae"; }
    sd::Tensor<float> _compute(int n_threads, const sd::Tensor<float>& input, bool decode_graph) override;
    bool supports_temporal_tiling(VAETemporalDirection direction) override {
        return direction == VAETemporalDirection::Decode;
    }
    int get_temporal_output_scale(VAETemporalDirection) override { return 4; }
    // Tiles without overlap: the decoder slots carry the causal context from one tile to the next.
    sd::Tensor<float> _compute_temporal_tiled(int n_threads, const sd::Tensor<float>& input,
                                              VAETemporalDirection direction,
                                              const VAETemporalTilingConfig& config) override;
    int get_encoder_output_channels(int) override { return static_cast<int>(model.z_dim); }
    sd::Tensor<float> moments_to_latents(const sd::Tensor<float>& moments, const std::shared_ptr<RNG>&) override {
        return moments;
    }
    sd::Tensor<float> diffusion_to_vae_latents(const sd::Tensor<float>& latents) override;
    sd::Tensor<float> vae_to_diffusion_latents(const sd::Tensor<float>& latents) override;
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) override;

    float scale_factor = 1.0f;
    bool decode_only;
    WanVAE model;

private:
    // The input as a graph runs it ([W, H, T, C, 1]), or empty after an error line.
    sd::Tensor<float> checked_input(const sd::Tensor<float>& input, bool decode_graph);
    ggml_cgraph* build_graph(const sd::Tensor<float>& input, bool decode_graph);
    ggml_cgraph* build_tile_graph(const sd::Tensor<float>& tile, int64_t first_frame);
    // Per-channel latent statistics as tensors of the latent's rank; false after an error line.
    bool latent_statistics(const sd::Tensor<float>& latents, sd::Tensor<float>& mean, sd::Tensor<float>& std_dev);
};

// Whether the stored decoder input convolution under prefix is a 2-D one (absent: no).
bool wan_vae_is_2d(const String2TensorStorage& tensor_storage_map, const std::string& prefix);

}  // namespace WAN
