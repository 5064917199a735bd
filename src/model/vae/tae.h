// The tiny autoencoders: small convolutional networks that work directly on the diffusion
// network's latents, far faster than the model's own autoencoder. TinyImageAutoEncoder (TAESD
// tree: encoder.layers.<i>, decoder.layers.<i>) serves the picture kinds, with the 2x2-packed
// 128-channel latents of the Flux.2-latent kinds unpacked around it; TinyVideoAutoEncoder (TAEHV
// tree: encoder.<i>, decoder.<i>) serves the kinds whose latents come from a video autoencoder,
// causal in time: memory blocks see the previous frame, TGrow multiplies frames in the decoder and
// TPool merges them in the encoder. Both register their parameters under "tae", take pictures in
// [0, 1] without the interface's scaling, and leave the latents as they are. Inside the networks a
// feature map is [W, H, C, T]: frames (or the batch) along the fourth extent. An encode on a
// decode-only instance, an empty input and a batch of several videos give an empty tensor (the
// first and the last after an error line); inputs of more than five extents stop the process
// through GGML_ASSERT; a failed run gives an empty tensor and the runner's last_status.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "model/common/block.h"
#include "model/vae/vae.h"

// [W, H, K, N] -> [W/p, H/p, K·p², N]: channel c·p² + dy·p + dx of cell (i, j) holds channel c of
// (i·p + dx, j·p + dy). p = 1 returns x. q is not used.
ggml_tensor* patchify(ggml_context* ctx, ggml_tensor* x, int64_t p, int64_t q = 1);
// The inverse: [w, h, K, N] -> [p·w, p·h, K/p², N]. q divides the channel count and is multiplied
// back (callers pass 1).
ggml_tensor* unpatchify(ggml_context* ctx, ggml_tensor* x, int64_t p, int64_t q = 1);

// ReLU(conv.4(ReLU(conv.2(ReLU(conv.0(x))))) + x), with the group-norm pool x + pool(x) first.
class TAEBlock : public UnaryBlock {
public:
    TAEBlock(int in_channels, int out_channels, bool group_norm_pool);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;

    int in_channels;
    int out_channels;
    bool group_norm_pool;
};

// [w, h, latent_channels, N] -> [8w, 8h, 3, N], not clamped.
class TinyDecoder : public UnaryBlock {
public:
    TinyDecoder(int latent_channels, bool packed_latents);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* z) override;

    int latent_channels;
    int channels           = 64;
    int picture_channels   = 3;
    int blocks_per_stage   = 3;
};

// [W, H, 3, N] -> [W/8, H/8, latent_channels, N].
class TinyEncoder : public UnaryBlock {
public:
    TinyEncoder(int latent_channels, bool packed_latents);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;

    int picture_channels = 3;
    int channels         = 64;
    int latent_channels;
    int blocks_per_stage = 3;
};

class TAESD : public GGMLBlock {
public:
    TAESD(bool decode_only, SDVersion version);
    ggml_tensor* decode(GGMLRunnerContext* ctx, ggml_tensor* z);
    ggml_tensor* encode(GGMLRunnerContext* ctx, ggml_tensor* x);

    bool decode_only;
    bool packed_latents;
    int latent_channels = 4;
};

class TinyImageAutoEncoder : public VAE {
public:
    TinyImageAutoEncoder(ggml_backend_t backend, const String2TensorStorage& tensor_storage_map,
                         const std::string& prefix, bool decode_only, SDVersion version,
                         const std::shared_ptr<DeviceResidencyManager>& manager);

    std::string get_desc() const override { return "taesd"; }
    sd::Tensor<float> _compute(int n_threads, const sd::Tensor<float>& input, bool decode_graph) override;
    int get_encoder_output_channels(int) override { return taesd.latent_channels; }
    sd::Tensor<float> moments_to_latents(const sd::Tensor<float>& moments, const std::shared_ptr<RNG>&) override {
        return moments;
    }
    sd::Tensor<float> diffusion_to_vae_latents(const sd::Tensor<float>& latents) override { return latents; }
    sd::Tensor<float> vae_to_diffusion_latents(const sd::Tensor<float>& latents) override { return latents; }
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) override;

    ggml_cgraph* build_graph(const sd::Tensor<float>& input, bool decode_graph);

    TAESD taesd;
    bool decode_only;
};

// A block that sees the previous frame: forward(x, past), past being x shifted one frame later.
class TemporalMemoryBlock : public GGMLBlock {
public:
    virtual ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* past) = 0;
};

// ReLU(conv.4(ReLU(conv.2(ReLU(conv.0([x, past]))))) + skip(x)), 3x3 convolutions.
class MemBlock : public TemporalMemoryBlock {
public:
    MemBlock(int64_t in_channels, int64_t out_channels);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* past) override;

    int64_t in_channels;
    int64_t out_channels;
};

// The wide decoder's block: 1x1 and grouped 3x3 convolutions alternating (conv.0 to conv.6).
class WideMemBlock : public TemporalMemoryBlock {
public:
    WideMemBlock(int64_t in_channels, int64_t out_channels);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* past) override;

    int64_t in_channels;
    int64_t out_channels;
};

// 1x1 convolution K -> K·s, then the K·s channels of each frame become s consecutive frames.
class TGrow : public UnaryBlock {
public:
    TGrow(int64_t channels, int stride);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;

    int64_t channels;
    int stride;
};

// s consecutive frames become the K·s channels of one frame (the frame count must divide by s),
// then a 1x1 convolution K·s -> K.
class TPool : public UnaryBlock {
public:
    TPool(int64_t channels, int stride);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;

    int64_t channels;
    int stride;
};

// [w, h, latent_channels, T] -> [8p·w, 8p·h, 3, t·(T − 1) + 1], t the time factor; not clamped.
class TinyVideoDecoder : public UnaryBlock {
public:
    TinyVideoDecoder(int latent_channels, int patch_size, std::array<bool, 3> time_upscale, bool wide);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* z) override;

    int latent_channels;
    int picture_channels = 3;
    int blocks_per_stage = 3;
    std::array<int, 4> stage_channels;
    int patch_size;
    bool wide;
    int time_factor;
};

// [W, H, 3, T] -> [W/8p, H/8p, latent_channels, T/d], d the time factor (T must divide by it).
class TinyVideoEncoder : public UnaryBlock {
public:
    TinyVideoEncoder(int latent_channels, int patch_size, std::array<bool, 3> time_downscale);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;

    int picture_channels = 3;
    int channels         = 64;
    int latent_channels;
    int blocks_per_stage = 3;
    int stages           = 3;
    int patch_size;
    int time_factor;
};

class TAEHV : public GGMLBlock {
public:
    TAEHV(bool decode_only, SDVersion version, bool wide);
    // Graph input as the interface hands it over (videos [W, H, T, C·N] for the video kinds,
    // pictures [W, H, C, N] otherwise) -> the output in the same layout.
    ggml_tensor* decode(GGMLRunnerContext* ctx, ggml_tensor* z);
    ggml_tensor* encode(GGMLRunnerContext* ctx, ggml_tensor* x);

    bool decode_only;
    SDVersion version;
    bool wide;
    int latent_channels = 16;
    int patch_size      = 1;
    std::array<bool, 3> encoder_time_downscale = {true, true, false};
    std::array<bool, 3> decoder_time_upscale   = {false, true, true};
};

class TinyVideoAutoEncoder : public VAE {
public:
    TinyVideoAutoEncoder(ggml_backend_t backend, const String2TensorStorage& tensor_storage_map,
                         const std::string& prefix, bool decode_only, SDVersion version,
                         const std::shared_ptr<DeviceResidencyManager>& manager);

    std::string get_desc() const override { return "taehv"; }
    sd::Tensor<float> _compute(int n_threads, const sd::Tensor<float>& input, bool decode_graph) override;
    bool supports_temporal_tiling(VAETemporalDirection direction) override;
    int get_temporal_output_scale(VAETemporalDirection) override;
    int get_encoder_output_channels(int) override { return taehv.latent_channels; }
    sd::Tensor<float> moments_to_latents(const sd::Tensor<float>& moments, const std::shared_ptr<RNG>&) override {
        return moments;
    }
    sd::Tensor<float> diffusion_to_vae_latents(const sd::Tensor<float>& latents) override { return latents; }
    sd::Tensor<float> vae_to_diffusion_latents(const sd::Tensor<float>& latents) override { return latents; }
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) override;

    ggml_cgraph* build_graph(const sd::Tensor<float>& input, bool decode_graph);

    TAEHV taehv;
    bool decode_only;
    bool wide;
};
