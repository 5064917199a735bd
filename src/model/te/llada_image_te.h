// The three connector networks between the LLaDA2 text encoder and the LLaDA-Image diffusion network,
// each behind a runner of its own:
//  - QueryFormerRunner: learned query tokens cross-attend to the prompt's token embeddings;
//  - TextProjectionRunner: pre-normalised transformer layers over the LLM's final hidden states,
//    then a projection to the diffusion network's caption width;
//  - SigVQRunner: a vision transformer on square patches with learned position embeddings resampled
//    to the picture's patch grid, a cosine-similarity vector quantiser and a prior embedding with a
//    two-layer projector, giving semantic tokens of a reference picture.
// The published sizes are the defaults of the configuration records; the runners read the widths,
// counts and grid sizes from the model file's tensors (head counts are fixed) and their constructors
// throw std::runtime_error on tensors that do not fit together. compute() takes one float tensor and
// returns one (empty, with an error line, on bad input or a failed run); every call ends the runner.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/graph/ggml_runner.h"
#include "core/tensor/tensor.h"
#include "model/common/block.h"

namespace LLaDAImageTE {

struct QueryFormerConfig {
    int64_t num_queries  = 256;   // extent 1 of "meta_queries"
    int64_t hidden_size  = 2048;  // extent 0 of "meta_queries"
    int64_t num_blocks   = 1;     // "query_blocks.<i>" present
    int64_t num_heads    = 16;
    int64_t mlp_size     = 8192;  // rows of "query_blocks.0.mlp.fc1.weight"
    float eps            = 1e-6f;
};

struct TextProjectionConfig {
    int64_t hidden_size = 2048;  // input width of "layers.0.self_attn.q_proj.weight"
    int64_t mlp_size    = 8960;
    int64_t num_layers  = 6;
    int64_t num_heads   = 32;
    int64_t output_size = 2560;  // rows of "projector.weight"
    float eps           = 1e-6f;
};

struct SigVQConfig {
    int64_t image_size  = 2048;  // side of the position grid in pixels: grid side x patch size
    int32_t patch_size  = 16;
    int64_t in_channels = 3;
    int64_t hidden_size = 1536;
    int64_t mlp_size    = 6144;
    int64_t num_blocks  = 40;
    int64_t num_heads   = 16;
    int64_t num_codes   = 16384;
    int64_t code_dim    = 2048;
    int64_t prior_dim   = 4096;
    float eps           = 1e-6f;

    int64_t grid_side() const { return image_size / patch_size; }
};

// The configurations as a model file's tensors under prefix give them (prefix without the dot).
// Throw std::runtime_error on sizes that do not fit together.
QueryFormerConfig detect_query_former_config(const String2TensorStorage& map, const std::string& prefix);
TextProjectionConfig detect_text_projection_config(const String2TensorStorage& map, const std::string& prefix);
SigVQConfig detect_sigvq_config(const String2TensorStorage& map, const std::string& prefix);

// Bilinear resampling (pixel centres, no corner alignment) of a square grid of side `grid` onto
// `rows` x `cols` cells: per cell, in row-major order, the grid positions row * grid + column of
// the four corners top-left, top-right, bottom-left, bottom-right and their weights.
struct PositionInterpolation {
    std::vector<int32_t> index[4];
    std::vector<float> weight[4];
};
PositionInterpolation interpolate_positions(int64_t grid, int64_t rows, int64_t cols);

class QueryAttention : public GGMLBlock {
public:
    QueryAttention(int64_t hidden, int64_t heads);
    void init_params(ggml_context* ctx, const String2TensorStorage& map, std::string prefix) override;
    // q [h, Q, B] attends to kv [h, n, B].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* q, ggml_tensor* kv);

    int64_t hidden, heads;
    std::string prefix;
};

class QueryFormerBlock : public GGMLBlock {
public:
    explicit QueryFormerBlock(const QueryFormerConfig& c);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* context);
};

class QueryFormerModel : public GGMLBlock {
public:
    explicit QueryFormerModel(const QueryFormerConfig& c);
    void init_params(ggml_context* ctx, const String2TensorStorage& map, std::string prefix) override;
    // context [h, n, B] -> [h, Q, B].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* context);

    QueryFormerConfig config;
    std::string prefix;
};

class TextProjectionAttention : public GGMLBlock {
public:
    TextProjectionAttention(int64_t hidden, int64_t heads, float eps);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);

    int64_t hidden, heads;
    float eps;
};

class TextProjectionBlock : public GGMLBlock {
public:
    explicit TextProjectionBlock(const TextProjectionConfig& c);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

class TextProjectionModel : public GGMLBlock {
public:
    explicit TextProjectionModel(const TextProjectionConfig& c);
    // x [h, L, B] -> [out, L, B].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);

    TextProjectionConfig config;
};

class SigVQAttention : public GGMLBlock {
public:
    SigVQAttention(int64_t hidden, int64_t heads);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);

    int64_t heads;
};

class SigVQBlock : public GGMLBlock {
public:
    explicit SigVQBlock(const SigVQConfig& c);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

class SigVQModel : public GGMLBlock {
public:
    explicit SigVQModel(const SigVQConfig& c);
    void init_params(ggml_context* ctx, const String2TensorStorage& map, std::string prefix) override;
    // picture [W, H, C, B]; positions: the four corner index vectors [g] and weights [1, g].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* picture, ggml_tensor* const index[4],
                         ggml_tensor* const weight[4]);
    // The quantiser's input: the features [code_dim, g, B] before the code search.
    ggml_tensor* features(GGMLRunnerContext* ctx, ggml_tensor* picture, ggml_tensor* const index[4],
                          ggml_tensor* const weight[4]);

    SigVQConfig config;
    std::string prefix;
};

class QueryFormerRunner : public GGMLRunner {
public:
    QueryFormerRunner(ggml_backend_t backend, const String2TensorStorage& map, const std::string& prefix,
                      const std::shared_ptr<DeviceResidencyManager>& manager);
    std::string describe() const override { return "llada_image_queryformer"; }
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors);
    // Token embeddings [h, n, ...] -> query tokens [h, Q, ...], of the input's rank (at least 2).
    sd::Tensor<float> compute(int n_threads, const sd::Tensor<float>& input);

    QueryFormerConfig config;
    std::string prefix;
    std::unique_ptr<QueryFormerModel> model;
};

class TextProjectionRunner : public GGMLRunner {
public:
    TextProjectionRunner(ggml_backend_t backend, const String2TensorStorage& map, const std::string& prefix,
                         const std::shared_ptr<DeviceResidencyManager>& manager);
    std::string describe() const override { return "llada_image_text_projection"; }
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors);
    // Hidden states [h, L, ...] -> caption features [out, L, ...], of the input's rank.
    sd::Tensor<float> compute(int n_threads, const sd::Tensor<float>& input);

    TextProjectionConfig config;
    std::string prefix;
    std::unique_ptr<TextProjectionModel> model;
};

class SigVQRunner : public GGMLRunner {
public:
    SigVQRunner(ggml_backend_t backend, const String2TensorStorage& map, const std::string& prefix,
                const std::shared_ptr<DeviceResidencyManager>& manager);
    std::string describe() const override { return "llada_image_sigvq"; }
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors);
    // Picture [W, H, C, B] with values in -1..1 -> semantic tokens [prior, (H / p) * (W / p), B].
    sd::Tensor<float> compute(int n_threads, const sd::Tensor<float>& input);
    // The same run up to the code search: features [code_dim, g, B] (for inspection).
    sd::Tensor<float> compute_features(int n_threads, const sd::Tensor<float>& input);

    SigVQConfig config;
    std::string prefix;
    std::unique_ptr<SigVQModel> model;
    PositionInterpolation positions;  // of the last graph built; its inputs are uploaded from here

private:
    sd::Tensor<float> run(int n_threads, const sd::Tensor<float>& input, bool features_only);
};

}  // namespace LLaDAImageTE
