// The LTX latent upsampler: a small convolutional network that enlarges an LTX video latent
// [W, H, T, 128] in its raw (un-normalised) space without decoding it, by 2, 1.5, 4 or another
// whole factor in width and height, or (its temporal variant) to 2T − 1 frames. The variant, the
// widths and the depth are read from the names and extents of the model file's tensors; a
// configuration the network cannot build is refused with a line and leaves the runner without a
// network. Requests it cannot run get an error line and an empty result.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/graph/ggml_runner.h"
#include "core/tensor/tensor.h"
#include "model/common/block.h"
#include "model/common/norm.h"

namespace LTXVUpsampler {

struct LatentUpsamplerConfig {
    int64_t in_channels        = 128;
    int64_t mid_channels       = 1024;
    int32_t num_blocks_per_stage = 4;
    int32_t dims               = 3;
    bool spatial_upsample      = true;
    bool temporal_upsample     = false;
    bool rational_resampler    = false;
    float spatial_scale        = 2.0f;
    int32_t rational_num       = 2;
    int32_t rational_den       = 1;
    int32_t temporal_up_factor = 1;
};

// The defaults, then what the tensors under prefix say; logs the result when anything was found.
LatentUpsamplerConfig detect_latent_upsampler_config(const String2TensorStorage& tensor_storage_map,
                                                     const std::string& prefix);

// Group norm of 32 groups over all positions of all frames of [W, H, T, ch].
class VideoGroupNorm : public GroupNorm {
public:
    explicit VideoGroupNorm(int64_t num_channels);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

// SiLU(x + norm2(conv2(SiLU(norm1(conv1(x)))))) with 3x3x3 convolutions.
class ResBlock : public GGMLBlock {
public:
    ResBlock(int64_t channels, int dims);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

// [W, H, ch·r², N] -> [W·r, H·r, ch, N]: channel c·r² + i·r + j goes to (w·r + j, h·r + i).
class PixelShuffleND : public UnaryBlock {
public:
    explicit PixelShuffleND(int upscale_factor);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;

    int upscale_factor;
};

// [W, H, T, ch·r] -> [W, H, T·r, ch]: channel c·r + k goes to frame t·r + k.
class TemporalPixelShuffleND : public UnaryBlock {
public:
    explicit TemporalPixelShuffleND(int upscale_factor);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;

    int upscale_factor;
};

// A fixed 5x5 binomial blur per channel, stride `stride`, padding 2; the identity for stride 1.
// The kernel is uploaded with every graph rather than read from the model file.
class BlurDownsample : public GGMLBlock {
public:
    BlurDownsample(int64_t channels, int stride);
    void init_params(ggml_context* ctx, const String2TensorStorage& tensor_storage_map, std::string prefix) override;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);

    int64_t channels;
    int stride;
    std::vector<float> kernel_data;
    std::string kernel_name = "blur_down.kernel";
};

// [W, H, T, ch] -> [floor((num·W − 1)/den) + 1, .., T, ch]: a convolution to num²·ch channels,
// a pixel shuffle by num, a blur-downsampling by den.
class SpatialRationalResampler : public GGMLBlock {
public:
    SpatialRationalResampler(int64_t channels, int num, int den);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

class LatentUpsampler : public GGMLBlock {
public:
    explicit LatentUpsampler(const LatentUpsamplerConfig& config);
    // [W, H, T, in] -> the enlarged latent [W', H', T', in].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);

    LatentUpsamplerConfig config;
};

class LatentUpsamplerRunner : public GGMLRunner {
public:
    LatentUpsamplerRunner(ggml_backend_t backend, const String2TensorStorage& tensor_storage_map,
                          const std::string& prefix, const std::shared_ptr<DeviceResidencyManager>& manager);
    ~LatentUpsamplerRunner() override;

    std::string get_desc() const { return "ltx_latent_upsampler"; }
    std::string describe() const override { return get_desc(); }

    bool loaded() const { return network != nullptr; }
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors);
    // latent [W, H, T, in(, 1)], un-normalised -> the enlarged latent of the same rank; empty
    // after an error line.
    sd::Tensor<float> compute(int n_threads, const sd::Tensor<float>& latent);
    ggml_cgraph* build_graph(const sd::Tensor<float>& latent);

    LatentUpsamplerConfig config;
    std::unique_ptr<LatentUpsampler> network;
    std::string prefix;
};

}  // namespace LTXVUpsampler
