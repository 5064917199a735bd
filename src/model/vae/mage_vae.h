// The Mage autoencoder of the kind "Mage Flow": a convolutional student encoder (DConvEncoder)
// that turns a picture in [-1, 1] into 256 channels of latent moments at 1/16 of its size, and a
// diffusion-style decoder (DConvDenoiser) evaluated once, at timestep 0 on an all-zero noisy
// picture, that turns a 128-channel latent into the picture: a trunk of modulated DiCo blocks at
// latent resolution and a per-pixel MLP head that sees a fixed cosine basis of the 16x16 pixels
// of a latent cell. Decoding is deterministic. Sizes are fixed (MageConfig's defaults); smaller
// configurations exist for tests only. Tensors live under "student.dconv_encoder" and "pipeline"
// below the runner's prefix. A failed run gives an empty tensor; shapes the tensor library cannot
// combine stop the process through its assertions.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "model/common/block.h"
#include "model/vae/vae.h"

namespace MageVAE {

struct MageConfig {
    int64_t encoder_width = 768;  // the student encoder's patch embedding and head blocks
    int64_t width         = 384;  // both trunks
    int blocks            = 21;   // DiCo blocks of each trunk
    int window            = 32;   // attention window of the latent decoder, in latent cells
};

constexpr int64_t kLatentChannels  = 128;
constexpr int64_t kMomentChannels  = 256;
constexpr int64_t kPatch           = 16;
constexpr int64_t kPatchPixels     = kPatch * kPatch;
constexpr int64_t kHeadWidth       = 32;
constexpr int64_t kBasisSize       = 64;
constexpr int64_t kTimestepWidth   = 256;

// Layer normalisation of every pixel's channel vector (epsilon 1e-6).
class LayerNorm2d : public UnaryBlock {
public:
    LayerNorm2d(int64_t channels, bool affine);
    void init_params(ggml_context* ctx, const String2TensorStorage& tensor_storage_map, std::string prefix) override;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;

    int64_t channels;
    bool affine;
    std::string prefix;
};

// t [N] -> [width, N]: sinusoids of width 256 (cosines first), "mlp.0", SiLU, "mlp.2".
class TimestepEmbedder : public GGMLBlock {
public:
    explicit TimestepEmbedder(int64_t width = 384);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* t);
};

// The student encoder's unmodulated DiCo block.
class EncoderDiCoBlock : public UnaryBlock {
public:
    explicit EncoderDiCoBlock(int64_t channels);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

// x [W, H, C, N] modulated by e [C, N] (shift, scale and gate per sub-layer).
class DiCoBlock : public GGMLBlock {
public:
    explicit DiCoBlock(int64_t channels);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* e);
};

// x [W, H, 3, N] -> moments [W/16, H/16, 256, N]: means, then log-variances.
class DConvEncoder : public UnaryBlock {
public:
    explicit DConvEncoder(const MageConfig& config = {});
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;

    MageConfig config;
};

class MageResnetBlock : public UnaryBlock {
public:
    explicit MageResnetBlock(int64_t channels);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

// Single-head attention inside windows of window x window cells (edges replicated to whole windows).
class MageAttnBlock : public UnaryBlock {
public:
    MageAttnBlock(int64_t channels, int window);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;

    int64_t channels;
    int window;
};

// z [w, h, 128, N] -> [w, h, width, N].
class Decoder : public UnaryBlock {
public:
    explicit Decoder(const MageConfig& config = {});
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* z) override;
};

// x, cond [32, 256, T] -> [32, 256, T].
class MLPResBlock : public GGMLBlock {
public:
    MLPResBlock();
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* cond);
};

// z [w, h, 128, N], basis [64, 256, 1] -> picture [16w, 16h, 3, N], not clamped.
class DConvDenoiser : public GGMLBlock {
public:
    explicit DConvDenoiser(const MageConfig& config = {});
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* z, ggml_tensor* basis);

    MageConfig config;
};

class MageVAEModel : public GGMLBlock {
public:
    explicit MageVAEModel(const MageConfig& config = {});
};

// The 64 cosine values of each of a patch's 256 pixels, [64, 256] with the basis index fastest.
std::vector<float> make_position_basis();

class MageVAERunner : public VAE {
public:
    MageVAERunner(ggml_backend_t backend, const String2TensorStorage& tensor_storage_map, const std::string& prefix,
                  const std::shared_ptr<DeviceResidencyManager>& manager, const MageConfig& config = {});

    std::string get_desc() const override { return "mage_vae"; }
    sd::Tensor<float> _compute(int n_threads, const sd::Tensor<float>& input, bool decode_graph) override;
    int get_encoder_output_channels(int) override { return static_cast<int>(kMomentChannels); }
    // mean + exp(0.5·clamp(logvar, −20, 10))·noise, the noise drawn from rng.
    sd::Tensor<float> moments_to_latents(const sd::Tensor<float>& moments, const std::shared_ptr<RNG>& rng) override;
    sd::Tensor<float> diffusion_to_vae_latents(const sd::Tensor<float>& latents) override { return latents; }
    sd::Tensor<float> vae_to_diffusion_latents(const sd::Tensor<float>& latents) override { return latents; }
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) override;

    ggml_cgraph* build_graph(const sd::Tensor<float>& input, bool decode_graph);

    MageVAEModel model;
    std::vector<float> position_basis;
};

}  // namespace MageVAE
