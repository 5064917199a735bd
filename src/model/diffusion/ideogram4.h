// Ideogram4::Ideogram4Runner: the Ideogram 4 single-stream transformer over latent tokens (one per
// latent cell, 128 channels read as 32 autoencoder channels in 2x2 patches) and LLM text tokens
// (13 hidden-state layers per token). Only the layer count is read from the file (debug line
// "ideogram4: ..."); every width is the published one. A second copy of the whole transformer under
// "<prefix>.uncond" runs the unconditional pass when the file carries one. The host builds the
// three-axis rotary table (text (i, i, i), image (65536, 65536 + row, 65536 + column)) and the
// image indicator per graph.
// Failures: a latent or context of another width than the network's gives an empty result (logged);
// missing x or timesteps and a batch other than one stop the process through the tensor library's
// assertion, as do the forward's own invariant checks.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "model/common/block.h"
#include "model/diffusion/ideogram4_blocks.h"
#include "model/diffusion/model.h"

namespace Ideogram4 {

constexpr int64_t LLM_HIDDEN_STATE_LAYERS = 13;

struct Ideogram4Config {
    int64_t emb_dim           = 4608;
    int64_t num_layers        = 34;
    int64_t num_heads         = 18;
    int64_t intermediate_size = 12288;
    int64_t adaln_dim         = 512;
    int64_t in_channels       = 128;
    int64_t llm_cond_dim      = 53248;
    int64_t rope_theta        = 5000000;
    float norm_eps            = 1e-5f;
    int32_t patch_size        = 2;
    int32_t ae_channels       = 32;
    std::vector<int32_t> mrope_section = {24, 20, 20};

    int64_t head_dim() const { return emb_dim / num_heads; }
};

// base with num_layers = the highest block index under "<prefix>.layers." plus one (kept when the
// file names no block); logs the debug line when a block was found.
Ideogram4Config detect_ideogram4_config(const String2TensorStorage& tensor_storage_map, const std::string& prefix,
                                        const Ideogram4Config& base = {});

// Per token the three position ids (text first, then the image grid row by row); the image grid
// becomes one wrap-around region when positions is given.
Rope::Ids ideogram4_position_ids(int64_t text_tokens, int64_t h, int64_t w, Rope::CircularPositions* positions);
// The axis (0, 1 or 2) of each of the head_dim / 2 rotary frequencies, sections interleaved.
std::vector<int64_t> ideogram4_frequency_axes(const Ideogram4Config& config);

class Ideogram4Transformer : public GGMLBlock {
public:
    explicit Ideogram4Transformer(const Ideogram4Config& config);
    // x [W, H, in_channels, 1], timesteps [1], context [llm_cond_dim, L, 1] or null, pe [2, 2, hd/2, L + W·H],
    // indicator [L + W·H, 1] (I32) -> [W, H, in_channels, 1] (negated).
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps, ggml_tensor* context,
                         ggml_tensor* pe, ggml_tensor* indicator);

    Ideogram4Config config;
};

class Ideogram4Runner : public DiffusionModelRunner {
public:
    // base: the sizes the file does not show (the published ones unless a test says otherwise).
    Ideogram4Runner(ggml_backend_t backend, const String2TensorStorage& tensor_storage_map, const std::string& prefix,
                    const std::shared_ptr<DeviceResidencyManager>& manager, const Ideogram4Config& base = {});
    ~Ideogram4Runner() override = default;

    std::string describe() const override { return "ideogram4"; }
    sd::Tensor<float> compute(int n_threads, const DiffusionParams& diffusion_params) override;
    void collect_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& prefix) override;

    sd::Tensor<float> compute(int n_threads, const sd::Tensor<float>& x, const sd::Tensor<float>& timesteps,
                              const sd::Tensor<float>& context, bool use_uncond);
    ggml_cgraph* build_graph(const sd::Tensor<float>& x, const sd::Tensor<float>& timesteps,
                             const sd::Tensor<float>& context, bool use_uncond);

    using GGMLRunner::compute;

    Ideogram4Config config;
    Ideogram4Transformer model;
    std::unique_ptr<Ideogram4Transformer> uncond_model;
    std::string uncond_prefix;
    std::vector<float> pe_vec;
    std::vector<int32_t> indicator_vec;
};

}  // namespace Ideogram4
