// AutoEncoderKL: the KL autoencoder runner of every model kind without an autoencoder of its own
// kind (the SD 1.x, 2.x and XL families, SD3, the Flux family, the Flux.2-latent kinds, Z-Image and
// relatives). The network (AutoEncoderKLModel) is configured from the model kind and the stored
// tensors under the runner's prefix: latent channels and quantisation convolutions by kind, the
// base channel width from decoder.conv_in.weight, the attention projection kind from the stored
// attn_1.proj_out.weight. Encoding gives the moments (mean and log-variance) or, for the
// Flux.2-latent kinds, the 2x2-packed mean; moments_to_latents samples them with the caller's
// generator; the latent conversions apply the kind's scale and shift or, for the Flux.2-latent
// kinds, fixed per-channel statistics. With video_decoder the decoder is its video variant (the
// frames of one video on the batch axis) and there are no quantisation convolutions. The runner
// owns its network; parameters live in the runner's parameter context. Broken preconditions (an encode on a decode-only autoencoder, an
// input of no or more than five dimensions, statistics asked for another kind) stop the process
// through GGML_ASSERT; a failed run gives an empty tensor and the runner's last_status.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "model/common/block.h"
#include "model/vae/vae.h"

// The kinds whose latents have 32 channels packed 2x2 into 128, normalised by fixed statistics.
bool sd_version_uses_flux2_latents(SDVersion version);

class AutoEncoderKLModel : public GGMLBlock {
public:
    // video_decoder: the decoder's video variant, without quantisation convolutions.
    AutoEncoderKLModel(SDVersion version, bool decode_only, bool linear_projection,
                       const String2TensorStorage& tensor_storage_map, const std::string& prefix,
                       bool video_decoder = false);
    // x [W, H, in_channels, N] in [-1, 1] -> moments [W/8, H/8, 2·latent_channels, N] (standard
    // configuration) or the packed mean [W/16, H/16, 128, N] (Flux.2-latent kinds).
    ggml_tensor* encode(GGMLRunnerContext* ctx, ggml_tensor* x);
    ggml_tensor* decode(GGMLRunnerContext* ctx, ggml_tensor* z);

    SDVersion version;
    bool decode_only;
    bool video_decoder;
    bool has_quant_conv           = true;
    int latent_channels           = 4;
    int in_channels               = 3;
    int out_channels              = 3;
    int base_channels             = 128;
    std::vector<int> channel_mult = {1, 2, 4, 4};
    int res_blocks                = 2;
    bool double_latent            = true;
};

class AutoEncoderKL : public VAE {
public:
    AutoEncoderKL(ggml_backend_t backend, const String2TensorStorage& tensor_storage_map, const std::string& prefix,
                  bool decode_only, SDVersion version, const std::shared_ptr<DeviceResidencyManager>& manager);
    // video_decoder: the decoder mixes the frames of a latent's batch axis (one video).
    AutoEncoderKL(ggml_backend_t backend, const String2TensorStorage& tensor_storage_map, const std::string& prefix,
                  bool decode_only, bool video_decoder, SDVersion version,
                  const std::shared_ptr<DeviceResidencyManager>& manager);

    std::string get_desc() const override { return "vae"; }
    sd::Tensor<float> _compute(int n_threads, const sd::Tensor<float>& z, bool decode_graph) override;
    int get_encoder_output_channels(int input_channels) override;
    sd::Tensor<float> moments_to_latents(const sd::Tensor<float>& moments, const std::shared_ptr<RNG>& rng) override;
    sd::Tensor<float> diffusion_to_vae_latents(const sd::Tensor<float>& latents) override;
    sd::Tensor<float> vae_to_diffusion_latents(const sd::Tensor<float>& latents) override;
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) override;
    // Sets the input scale of every 2-D convolution of the network (not of linear layers).
    void set_conv2d_scale(float scale) override;

    ggml_cgraph* build_graph(const sd::Tensor<float>& z, bool decode_graph);
    // (mean, std) of the Flux.2-latent kinds: extents 1 except 128 on channel_dim.
    std::pair<sd::Tensor<float>, sd::Tensor<float>> get_latent_statistics(const sd::Tensor<float>& latents,
                                                                          int channel_dim) const;

    float scale_factor = 1.0f;
    float shift_factor = 0.0f;
    bool decode_only;
    AutoEncoderKLModel model;
};
