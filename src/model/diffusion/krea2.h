// Krea2::Krea2Runner: the Krea 2 denoising network, a single-stream transformer over Wan latents.
// The prompt arrives as a stack of language-model hidden states per token; a text-fusion
// transformer attends across each token's layers, weighs them into one vector and refines the
// prompt tokens, and a text MLP brings them to the network width. Text, image (2x2 patches) and
// reference tokens form one sequence; every block adds its own offset to one timestep modulation
// shared by all blocks, and with force_ref_timestep_zero the reference tokens are modulated for
// timestep 0. Norms are zero-centred (x̂·(1 + scale)), attention is grouped-query with normed heads,
// a three-axis rotary table (theta 1000, interleaved pairs) and a sigmoid output gate.
// Sizes come from the catalogue (debug line "krea2: ..."). Sizes no graph can be built from throw
// std::runtime_error from the constructor; a latent or context of another width than the network's
// gives an empty result (logged), as does a failed graph; missing x or timesteps, a batch other
// than one and an empty context stop the process through the tensor library's assertion.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "model/common/block.h"
#include "model/common/rope.h"
#include "model/diffusion/model.h"

namespace Krea2 {

struct Krea2Config {
    int32_t patch_size    = 2;
    int64_t in_channels   = 16;
    int64_t out_channels  = 16;
    int64_t features      = 6144;
    int64_t time_dim      = 256;
    int64_t text_dim      = 2560;
    int64_t text_layers   = 12;
    int64_t layers        = 28;
    int64_t heads         = 48;
    int64_t kv_heads      = 12;
    int64_t text_heads    = 20;
    int64_t text_kv_heads = 20;
    int64_t mlp_mult      = 4;
    float theta           = 1000.0f;
    float eps             = 1e-5f;
    std::vector<int32_t> axes_dim = {32, 48, 48};
    int32_t axes_dim_sum  = 128;
};

// Sizes from the catalogue names under prefix, logged at debug level.
Krea2Config detect_krea2_config(const String2TensorStorage& tensor_storage_map, const std::string& prefix);
// One more than the largest index after prefix + "." + head (head alone for an empty prefix); 0 for none.
int64_t count_blocks(const String2TensorStorage& tensor_storage_map, const std::string& prefix,
                     const std::string& head);
// The SwiGLU hidden width: mult·(2·dim/3) rounded up to a multiple of 128.
int64_t swiglu_width(int64_t dim, int64_t mult);

// RMS norm times (1 + scale).
class KreaRMSNorm : public UnaryBlock {
public:
    KreaRMSNorm(int64_t dim, float eps);
    void init_params(ggml_context* ctx, const String2TensorStorage& tensor_storage_map, std::string prefix) override;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;

    int64_t dim;
    float eps;
    std::string prefix;
};

class KreaAttention : public GGMLBlock {
public:
    KreaAttention(int64_t dim, int64_t heads, int64_t kv_heads, float eps);
    // x [dim, L, N]; pe [2, 2, head_dim/2, L] or null; mask additive or null -> [dim, L, N].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe, ggml_tensor* mask);

    int64_t dim, heads, kv_heads, head_dim;
};

// down(SiLU(gate(x)) · up(x)).
class KreaSwiGLU : public UnaryBlock {
public:
    KreaSwiGLU(int64_t dim, int64_t mult);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

// A block's learned offset to the shared modulation, split into (attention scale, shift, gate,
// feed-forward scale, shift, gate), each [dim, 1, N].
class KreaDoubleSharedModulation : public GGMLBlock {
public:
    explicit KreaDoubleSharedModulation(int64_t dim);
    void init_params(ggml_context* ctx, const String2TensorStorage& tensor_storage_map, std::string prefix) override;
    std::vector<ggml_tensor*> forward(GGMLRunnerContext* ctx, ggml_tensor* shared);

    int64_t dim;
    std::string prefix;
};

class KreaSingleStreamBlock : public UnaryBlock {
public:
    explicit KreaSingleStreamBlock(const Krea2Config& config);
    // Always stops: the block needs its modulation.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
    // x [d, T, N], shared and ref_shared [6d, 1, N]; tokens from split on take ref_shared when it is
    // given and split is not negative.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* shared, ggml_tensor* pe,
                         ggml_tensor* ref_shared, int64_t split);
};

class KreaTextFusionBlock : public UnaryBlock {
public:
    KreaTextFusionBlock(int64_t dim, int64_t heads, int64_t kv_heads, int64_t mult, float eps);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

// [text_dim·text_layers, L, N] -> [text_dim, L, N].
class KreaTextFusionTransformer : public UnaryBlock {
public:
    explicit KreaTextFusionTransformer(const Krea2Config& config);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* c) override;

    Krea2Config config;
};

// [text_dim, L, N] -> [features, L, N].
class KreaTextMLP : public UnaryBlock {
public:
    explicit KreaTextMLP(const Krea2Config& config);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

// [time_dim, N] -> [features, N].
class KreaTimeMLP : public UnaryBlock {
public:
    explicit KreaTimeMLP(const Krea2Config& config);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* e) override;
};

// [features, 1, N] -> [6·features, 1, N].
class KreaTProj : public UnaryBlock {
public:
    explicit KreaTProj(const Krea2Config& config);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* t) override;
};

// (scale, shift) = the two columns of lin + t, each [dim, 1].
class KreaFinalModulation : public GGMLBlock {
public:
    explicit KreaFinalModulation(int64_t dim);
    void init_params(ggml_context* ctx, const String2TensorStorage& tensor_storage_map, std::string prefix) override;
    std::pair<ggml_tensor*, ggml_tensor*> forward(GGMLRunnerContext* ctx, ggml_tensor* t);

    int64_t dim;
    std::string prefix;
};

class KreaLastLayer : public GGMLBlock {
public:
    explicit KreaLastLayer(const Krea2Config& config);
    // x [d, n, 1], t [d, 1, 1] -> [out_channels·p², n, 1].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* t);
};

class Krea2Model : public GGMLBlock {
public:
    explicit Krea2Model(const Krea2Config& config);
    // x [W, H, in_channels, 1], timesteps [1], context [text_dim·text_layers, L, 1], pe over text,
    // image and reference tokens, refs [W_r, H_r, in_channels, 1] each -> [W, H, out_channels, 1].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps, ggml_tensor* context,
                         ggml_tensor* pe, const std::vector<ggml_tensor*>& refs, bool force_ref_timestep_zero);

    Krea2Config config;
};

// The position ids of one call: L text tokens (0, 0, 0), the image grid (0, row, column), then each
// reference grid with the index from 1 on as the mode places it. Wrap-around regions go to regions.
Rope::Ids krea2_position_ids(int64_t height, int64_t width, int patch, int64_t text_length,
                             const Rope::RefSizes& refs, Rope::RefIndexMode mode, Rope::CircularPositions* regions);

class Krea2Runner : public DiffusionModelRunner {
public:
    Krea2Runner(ggml_backend_t backend, const String2TensorStorage& tensor_storage_map, const std::string& prefix,
                const std::shared_ptr<DeviceResidencyManager>& manager);
    ~Krea2Runner() override = default;

    std::string describe() const override { return "krea2"; }
    sd::Tensor<float> compute(int n_threads, const DiffusionParams& diffusion_params) override;
    void collect_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& prefix) override;

    sd::Tensor<float> compute(int n_threads, const sd::Tensor<float>& x, const sd::Tensor<float>& timesteps,
                              const sd::Tensor<float>& context, const std::vector<sd::Tensor<float>>& ref_latents,
                              const RefImageParams& ref_params);
    ggml_cgraph* build_graph(const sd::Tensor<float>& x, const sd::Tensor<float>& timesteps,
                             const sd::Tensor<float>& context, const std::vector<sd::Tensor<float>>& ref_latents,
                             const RefImageParams& ref_params);

    using GGMLRunner::compute;

    Krea2Config config;
    Krea2Model model;
    std::vector<float> pe_vec;
};

}  // namespace Krea2
