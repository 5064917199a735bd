// The SenseNova U1.5 network: a unified language-and-picture model that draws in pixel space. Its
// decoder-only language model ("language_model.model") carries two weight sets per layer: the
// understanding set (plain names) runs the prompt's text tokens, the generation set (names ending
// in "_mot_gen") the picture tokens. The prompt runs once per distinct prompt; the rotated keys
// and projected values of every layer stay in the runner cache under "snu15.<key>.<layer>.k|v"
// (key: FNV-1a style hash of the ids). Each denoising step cuts the noisy picture into tokens
// (16 x 16 patches with an exact-GELU, a feature rotation, a 2 x 2 merge), adds the timestep and
// noise-scale embeddings, runs the generation set attending to the cached prompt, decodes the
// tokens with the fixed-width pixel decoder into the predicted clean picture and returns the
// velocity (pred - x) / max(1 - t, 0.02). Positions are three-axial: each head's first half is
// rotated at the text/time index (base 5e6), its second half at the row and column (base 1e4).
// Detection logs "sensenova-u1.5: ..." at trace level. The runner constructor throws
// std::runtime_error for files it cannot run (the pixel decoder takes a model width of 4096
// only); compute logs and answers an empty tensor for prompt ids outside the vocabulary and for a
// failed prefix run; broken calls stop the process through the tensor library's assertions.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "model/common/block.h"
#include "model/common/conv.h"
#include "model/diffusion/model.h"

namespace SenseNovaU1 {

struct SenseNovaU1Config {
    int64_t hidden_size       = 4096;
    int64_t intermediate_size = 12288;
    int64_t num_layers        = 42;
    int64_t num_heads         = 32;
    int64_t num_kv_heads      = 8;
    int64_t head_dim          = 128;
    int64_t vocab_size        = 151936;
    int64_t rope_t_context    = 262144;
    int64_t rope_hw_context   = 10000;
    int64_t vision_dim        = 1024;
    int64_t patch_size        = 16;
    int64_t merge_size        = 2;
    int64_t in_channels       = 3;
    int64_t timestep_freq_dim = 256;
    float rms_eps                 = 1e-6f;
    float rope_t_theta            = 5000000.0f;
    float rope_hw_theta           = 10000.0f;
    float noise_scale_base_tokens = 64.0f;
    float noise_scale_max         = 16.0f;
    float min_one_minus_t         = 0.02f;
    bool has_noise_scale          = false;

    // Side in pixels of the picture area one picture token covers.
    int64_t image_token_stride() const { return patch_size * merge_size; }
};

// The model width the pixel decoder's fixed widths fit.
constexpr int64_t kPixelDecoderWidth = 4096;
// Sizes from the tensors under prefix (none: the published defaults, 42 layers). Throws
// std::runtime_error for a layer number at or beyond the family's limit (BlockLimit::kSenseNova).
SenseNovaU1Config detect_sensenova_config(const String2TensorStorage& tensor_storage_map, const std::string& prefix);
// Throws std::runtime_error with the reason when the runner cannot run the sizes.
void check_sensenova_config(const SenseNovaU1Config& config);

enum Branch : int32_t { UNDERSTANDING = 0, GENERATION = 1 };

// The rotary inputs of one pass: I32 [L] each.
struct Positions {
    ggml_tensor* t = nullptr;
    ggml_tensor* h = nullptr;
    ggml_tensor* w = nullptr;
};

class Attention : public GGMLBlock {
public:
    Attention(const SenseNovaU1Config& config, int64_t layer);
    // x [D, L, 1] -> [D, L, 1]. Understanding: the rotated keys and the values are cached under
    // prefix_name; generation: the cached ones come before the pass's own keys and values.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, const Positions& pos, ggml_tensor* mask,
                         Branch branch, const std::string& prefix_name);
    // Normalises and rotates t [d, heads, L]: first half by time, second half by row then column.
    ggml_tensor* rotate(GGMLRunnerContext* ctx, ggml_tensor* t, const Positions& pos, const std::string& norm,
                        Branch branch);

    SenseNovaU1Config config;
    int64_t layer;
};

class TransformerBlock : public GGMLBlock {
public:
    TransformerBlock(const SenseNovaU1Config& config, int64_t layer);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, const Positions& pos, ggml_tensor* mask,
                         Branch branch, const std::string& prefix_name);
};

class TextModel : public GGMLBlock {
public:
    explicit TextModel(const SenseNovaU1Config& config);
    // ids I32 [n] -> [D, n].
    ggml_tensor* forward_embed_tokens(GGMLRunnerContext* ctx, ggml_tensor* ids);
    // x [D, L, 1] through every layer on one branch, then that branch's final norm.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, const Positions& pos, ggml_tensor* mask,
                         Branch branch, const std::string& prefix_name);

    SenseNovaU1Config config;
};

// A 2-D convolution whose weight keeps the catalogue type (F32, F16 or BF16; F16 otherwise).
class StorageConv2d : public Conv2d {
public:
    using Conv2d::Conv2d;
    void init_params(ggml_context* ctx, const String2TensorStorage& tensor_storage_map, std::string prefix) override;
};

// x [C, tokens, 1] with each token's first C/2 features rotated at position_x and the last C/2
// at position_y (adjacent pairs).
ggml_tensor* apply_feature_rope(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* position_x,
                                ggml_tensor* position_y, int64_t n_ctx, float base);
// Depth to space: [W, H, C, 1] -> [W·f, H·f, C/f², 1], channel c·f² + i·f + j to row i, column j.
ggml_tensor* pixel_shuffle(ggml_context* ctx, ggml_tensor* x, int upscale_factor);

class VisionEmbeddings : public GGMLBlock {
public:
    explicit VisionEmbeddings(const SenseNovaU1Config& config);
    // x [W, H, C, 1], positions I32 per patch -> [D, (W/32)·(H/32), 1].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* position_x, ggml_tensor* position_y);

    SenseNovaU1Config config;
};

class PixelDecoder : public GGMLBlock {
public:
    explicit PixelDecoder(int64_t hidden_size);
    // x [W/32, H/32, D, 1] -> [W, H, 3, 1].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

// The picture-side inputs of one generation pass.
struct GenerationInputs {
    ggml_tensor* x           = nullptr;  // [W, H, C, 1]
    ggml_tensor* timesteps   = nullptr;  // [1]
    ggml_tensor* noise_scale = nullptr;  // [1], with the noise-scale embedder only
    ggml_tensor* position_x  = nullptr;  // vision patch grid
    ggml_tensor* position_y  = nullptr;
    Positions image;                     // picture-token grid
    float t = 0.0f;                      // the timestep value, for the output conversion
};

class SenseNovaU1Model : public GGMLBlock {
public:
    explicit SenseNovaU1Model(const SenseNovaU1Config& config);
    // The picture tokens through the generation branch (the prompt's keys and values cached under
    // prefix_name) -> the velocity [W, H, 3, 1].
    ggml_tensor* forward_generation(GGMLRunnerContext* ctx, const GenerationInputs& in, const std::string& prefix_name);

    SenseNovaU1Config config;
};

// The noise-scale value of m picture tokens: min(sqrt(m / base), max) / max.
float noise_scale(const SenseNovaU1Config& config, int64_t picture_tokens);
// The cache key of a prompt: FNV-1a over the ids' little-endian bytes, then the count.
uint64_t prefix_key(const std::vector<int32_t>& ids);
// "snu15." followed by the key.
std::string prefix_name(uint64_t key);

class SenseNovaU1Runner : public DiffusionModelRunner {
public:
    SenseNovaU1Runner(ggml_backend_t backend, const String2TensorStorage& tensor_storage_map,
                      const std::string& prefix, const std::shared_ptr<DeviceResidencyManager>& manager);
    ~SenseNovaU1Runner() override = default;

    std::string describe() const override { return "SenseNova U1.5"; }
    sd::Tensor<float> compute(int n_threads, const DiffusionParams& diffusion_params) override;
    void collect_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& prefix) override;

    // One step: the prompt's prefix (computed when not cached), then the generation graph.
    sd::Tensor<float> compute(int n_threads, const sd::Tensor<float>& x, const sd::Tensor<float>& timesteps,
                              const std::vector<int32_t>& input_ids);
    // True when the prompt's keys and values are in the runner cache after the call.
    bool ensure_prefix_cache(int n_threads, const std::vector<int32_t>& input_ids, std::string* name);
    ggml_cgraph* build_prefix_graph(const std::vector<int32_t>& input_ids, const std::string& name);
    ggml_cgraph* build_generation_graph(const sd::Tensor<float>& x, const sd::Tensor<float>& timesteps,
                                        const std::string& name, int64_t n_prompt);

    using GGMLRunner::compute;

    SenseNovaU1Config config;
    SenseNovaU1Model model;
    std::unordered_set<uint64_t> prefix_keys;
    std::vector<int32_t> position_t, position_h, position_w;
    std::vector<float> prefix_mask;
    std::vector<float> noise_scale_value;
    std::vector<int32_t> vision_x, vision_y;
    std::vector<int32_t> ids_data;
    int prefix_runs = 0;  // prefix graphs run (for diagnostics and tests)
};

}  // namespace SenseNovaU1
