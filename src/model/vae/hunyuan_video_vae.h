// The Hunyuan Video autoencoder: clips [W, H, T, 3] to latents [W/16, H/16, 1 + (T − 1)/4, 32]
// (the first frame compressed in space only, each later group of four frames into one latent
// frame) and back, with a diffusion latent scale of 1.03682. The encoder runs the whole clip in
// one pass; the decoder runs its middle block over every latent frame at once and then its
// upsampling path one latent frame at a time inside the same graph, each causal convolution taking
// the two-frame tail its twin left for the frame before. The configuration is fixed by the family;
// the runner only looks for the encoder's first convolution to decide whether it can encode.
// Requests outside the network's sizes (a batch, wrong channels, sides not multiples of 16, an
// encode of other than 1 + 4k frames) get an error line and an empty result.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "model/common/block.h"
#include "model/vae/hunyuan_video_vae_blocks.h"
#include "model/vae/vae.h"

namespace Hunyuan {

// The published widths; narrower ones serve the tests.
struct HunyuanVideoVAEConfig {
    int64_t image_channels  = 3;
    int64_t latent_channels = 32;
    std::vector<int64_t> encoder_channels{128, 256, 512, 1024, 1024};
    std::vector<int64_t> decoder_channels{1024, 1024, 512, 256, 128};
    int res_blocks           = 2;
    int spatial_compression  = 16;
    int temporal_compression = 4;
};

class ResnetBlock : public UnaryBlock {
public:
    ResnetBlock(int64_t in, int64_t out);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override { return forward(ctx, x, nullptr); }
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, CausalConvCache* cache);

    int64_t in;
    int64_t out;
};

// Single-head attention, causal over frames: a position sees every position of its own frame and of
// the frames before it.
class AttnBlock : public UnaryBlock {
public:
    explicit AttnBlock(int64_t channels);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

class MidBlock : public UnaryBlock {
public:
    MidBlock(int64_t channels, int layers, bool attention);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;

    int layers;
    bool attention;
};

class DownBlock : public UnaryBlock {
public:
    // down_out 0: no downsampler.
    DownBlock(int64_t in, int64_t out, int count, int64_t down_out, bool compress_time);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;

    int count;
};

class UpBlock : public UnaryBlock {
public:
    // up_out 0: no upsampler.
    UpBlock(int64_t in, int64_t out, int count, int64_t up_out, bool expand_time);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override { return forward(ctx, x, nullptr); }
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, CausalConvCache* cache);

    int count;
};

class Encoder : public GGMLBlock {
public:
    Encoder(int64_t input_channels, int64_t latent_channels, const std::vector<int64_t>& block_channels,
            int res_blocks, int spatial_compression, int temporal_compression, bool match_channels);
    // x [W, H, T, input channels] -> [W/16, H/16, 1 + (T − 1)/4, latent channels].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);

    int64_t latent_channels;
    std::vector<int64_t> block_channels;
};

class Decoder : public GGMLBlock {
public:
    Decoder(int64_t latent_channels, int64_t output_channels, const std::vector<int64_t>& block_channels,
            int res_blocks, int spatial_compression, int temporal_compression, bool match_channels);
    // z [w, h, T, latent channels] -> [16w, 16h, 1 + 4(T − 1), output channels].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* z);

    int64_t latent_channels;
    int64_t repeat_factor;
    std::vector<int64_t> block_channels;
};

class HunyuanVideoVAERunner : public VAE {
public:
    HunyuanVideoVAERunner(ggml_backend_t backend, const String2TensorStorage& tensor_storage_map,
                          const std::string& prefix, bool decode_only, SDVersion version,
                          const std::shared_ptr<DeviceResidencyManager>& manager);
    HunyuanVideoVAERunner(ggml_backend_t backend, const String2TensorStorage& tensor_storage_map,
                          const std::string& prefix, bool decode_only, SDVersion version,
                          const HunyuanVideoVAEConfig& config, const std::shared_ptr<DeviceResidencyManager>& manager);
    ~HunyuanVideoVAERunner() override = default;

    std::string get_desc() const override { return "hunyuan_video_vae"; }
    sd::Tensor<float> _compute(int n_threads, const sd::Tensor<float>& input, bool decode_graph) override;
    bool supports_temporal_tiling(VAETemporalDirection direction) override {
        return direction == VAETemporalDirection::Decode;
    }
    int get_temporal_output_scale(VAETemporalDirection) override { return 4; }
    int get_encoder_output_channels(int) override { return static_cast<int>(config.latent_channels); }
    sd::Tensor<float> moments_to_latents(const sd::Tensor<float>& moments, const std::shared_ptr<RNG>&) override {
        return moments;
    }
    sd::Tensor<float> diffusion_to_vae_latents(const sd::Tensor<float>& latents) override;
    sd::Tensor<float> vae_to_diffusion_latents(const sd::Tensor<float>& latents) override;
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) override;

    // The graph's node capacity: 8192 per latent frame decoded, at least 65536.
    static size_t graph_capacity(bool decode_graph, int64_t frames);

    static constexpr float kLatentScale = 1.03682f;

    HunyuanVideoVAEConfig config;
    bool decode_only;
    Encoder encoder;
    Decoder decoder;

private:
    // The input as a graph runs it ([W, H, T, C, 1]), or empty after an error line.
    sd::Tensor<float> checked_input(const sd::Tensor<float>& input, bool decode_graph);
    ggml_cgraph* build_graph(const sd::Tensor<float>& input, bool decode_graph);
    std::string network_prefix(const char* network) const;
};

}  // namespace Hunyuan
