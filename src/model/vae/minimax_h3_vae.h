// The MiniMax-H3 video autoencoder: a causal 3-D convolution encoder (RGB frames normalised by
// the ImageNet statistics -> 48 moment channels, of which the first 24 are the latent, at 1/16 of
// the width and height and 17 frames -> 5 latent frames with a causal first frame) and a
// transformer decoder (one token per latent cell plus four register tokens and a zero token,
// three-axis rotary positions, each token projected to 4 frames of 16 x 16 RGB pixels). Both sides
// exchange pixels in [0, 1]. Videos are cut in time into 17-frame encode chunks and 7-latent-frame
// decode chunks overlapping by two latent frames, whose seams are cross-faded over five frames,
// and every chunk is tiled spatially (256-pixel tiles unless the caller asks otherwise). Widths
// are fixed by the family; narrower ones serve the tests. Inputs under 32 pixels on a side are
// refused with an error line and an empty result.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "model/common/block.h"
#include "model/common/conv.h"
#include "model/common/norm.h"
#include "model/vae/vae.h"

namespace MiniMaxH3VAE {

struct MiniMaxH3VAEConfig {
    int64_t encoder_width = 128;  // base width; levels multiply it by 1, 2, 2, 4, 4, 8
    int64_t hidden        = 2048;
    int64_t heads         = 32;  // of 64 dimensions each
    int64_t ff_inner      = 8192;
    int blocks            = 36;
};

constexpr int64_t kLatentChannels = 24;
constexpr int64_t kHeadDim        = 64;
constexpr int kRopeAxisDim        = 16;  // per axis; 48 of the 64 head dimensions are rotated
constexpr int kMinEncodePixels    = 32;

// A 3-D convolution with zero frames (2·causal_t) in front of time and r_h / r_w one-cell mirror
// pads on both sides of height and width. Triples are (time, height, width).
class CausalConv3d : public Conv3d {
public:
    CausalConv3d(int64_t in, int64_t out, int kernel, std::array<int, 3> stride, int causal_t, int r_h, int r_w);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;

    int causal_t;
    int r_h;
    int r_w;
};

// Group norm (32 groups, eps 1e-6) of every frame on its own.
class TemporalGroupNorm : public GroupNorm {
public:
    explicit TemporalGroupNorm(int64_t channels) : GroupNorm(32, channels, 1e-6f, true) {}
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

class ResnetBlock3D : public UnaryBlock {
public:
    ResnetBlock3D(int64_t in, int64_t out);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;

    int64_t in;
    int64_t out;
};

class Downsample3D : public UnaryBlock {
public:
    Downsample3D(int64_t channels, int temporal, int spatial);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;

    int temporal;
    int spatial;
};

class Encoder : public GGMLBlock {
public:
    explicit Encoder(int64_t width = 128);
    // x [W, H, T, 3] normalised -> [W/16, H/16, T', 48].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);

    int levels = 6;
};

class DecoderAttention : public GGMLBlock {
public:
    DecoderAttention(int64_t hidden, int64_t heads);
    // x [hidden, L, 1], pe [2, 2, 24, L].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe);

    int64_t heads;
};

class DecoderFeedForward : public UnaryBlock {
public:
    DecoderFeedForward(int64_t hidden, int64_t inner);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

class DecoderBlock : public GGMLBlock {
public:
    DecoderBlock(int64_t hidden, int64_t heads, int64_t inner);
    void init_params(ggml_context* ctx, const String2TensorStorage& tensor_storage_map, std::string prefix) override;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe);

    int64_t hidden;
};

class Decoder : public GGMLBlock {
public:
    explicit Decoder(const MiniMaxH3VAEConfig& config = {});
    void init_params(ggml_context* ctx, const String2TensorStorage& tensor_storage_map, std::string prefix) override;
    // z [W, H, T, 24], pe [2, 2, 24, W·H·T + 5] -> [16W, 16H, 4T, 3].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* z, ggml_tensor* pe);

    MiniMaxH3VAEConfig config;
};

// The decoder's rotary table [2, 2, 24, W·H·T + 5] (cos, −sin, sin, cos per entry).
sd::Tensor<float> build_decoder_pe(int64_t W, int64_t H, int64_t T);

class MiniMaxH3VideoVAE : public GGMLBlock {
public:
    explicit MiniMaxH3VideoVAE(const MiniMaxH3VAEConfig& config);
};

// The chunk arithmetic of the encode and decode entries.
struct ChunkPlan {
    int64_t padded_frames = 0;  // input frames after repeating the last one
    int64_t chunks        = 0;
    int64_t output_frames = 0;  // frames of the joined result
};
ChunkPlan encode_chunk_plan(int64_t frames);  // frames > 1
ChunkPlan decode_chunk_plan(int64_t latent_frames);  // latent_frames > 1

class MiniMaxH3VideoVAERunner : public VAE {
public:
    MiniMaxH3VideoVAERunner(ggml_backend_t backend, const String2TensorStorage& tensor_storage_map,
                            const std::string& prefix, const std::shared_ptr<DeviceResidencyManager>& manager,
                            const MiniMaxH3VAEConfig& config = {});
    ~MiniMaxH3VideoVAERunner() override = default;

    std::string get_desc() const override { return "minimax_h3_video_vae"; }
    sd::Tensor<float> _compute(int n_threads, const sd::Tensor<float>& input, bool decode_graph) override;
    int get_encoder_output_channels(int) override { return static_cast<int>(kLatentChannels); }
    sd_tiling_params_t adjust_tiling_params(sd_tiling_params_t tiling) override;
    sd::Tensor<float> encode(int n_threads, const sd::Tensor<float>& x, sd_tiling_params_t& tiling,
                             bool circular_x = false, bool circular_y = false) override;
    sd::Tensor<float> decode(int n_threads, const sd::Tensor<float>& z, sd_tiling_params_t& tiling,
                             bool decode_video = false, bool circular_x = false, bool circular_y = false,
                             bool silent = false) override;
    sd::Tensor<float> moments_to_latents(const sd::Tensor<float>& moments, const std::shared_ptr<RNG>&) override {
        return moments;
    }
    sd::Tensor<float> diffusion_to_vae_latents(const sd::Tensor<float>& latents) override;
    sd::Tensor<float> vae_to_diffusion_latents(const sd::Tensor<float>& latents) override;
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) override;

    static constexpr size_t kGraphNodes = 262144;

    MiniMaxH3VAEConfig config;
    MiniMaxH3VideoVAE model;
    sd::Tensor<float> image_mean;
    sd::Tensor<float> image_std;
    sd::Tensor<float> latent_mean;
    sd::Tensor<float> latent_std;
    sd::Tensor<float> rope_table;

private:
    ggml_cgraph* build_graph(const sd::Tensor<float>& input, bool decode_graph);
};

}  // namespace MiniMaxH3VAE
