// The T5 encoder (T5-XXL v1.1 layout, and UMT5 where every block owns its position-bias table):
// a shared token embedding, pre-norm blocks of self-attention with relative position buckets and
// a gated-GELU feed-forward, and a final RMS norm, as a block tree under the encoder half of the
// published checkpoint names, and its runner T5Runner ("t5"). Sizes are read from the stored
// tensors (detect_t5_config). The runner owns its parameter headers; their data is placed by
// whoever registers them with the residency manager. compute returns an empty tensor when the
// graph run fails or when the ids or mask cannot belong to this encoder (logged at error level).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/graph/ggml_runner.h"
#include "core/tensor/tensor.h"
#include "ggml.h"
#include "model/common/block.h"

struct T5Config {
    int64_t num_layers                  = 24;
    int64_t model_dim                   = 4096;
    int64_t inner_dim                   = 4096;  // heads x 64
    int64_t ff_dim                      = 10240;
    int64_t num_heads                   = 64;
    int64_t vocab_size                  = 32128;  // 256384 for UMT5
    bool first_block_relative_bias_only = true;   // false for UMT5
};

// Bounds on sizes read from a file (T5-XXL: 24 blocks, 4096 wide).
constexpr int64_t kT5MaxWidth  = 16384;

// Defaults, overridden by the extents of "shared.weight", block 0's q and wi_0 weights (2-D only)
// and the highest "encoder.block.N." number under prefix. Throws std::runtime_error naming a
// tensor when a block number reaches BlockLimit::kT5 or a block below the highest has no tensor.
T5Config detect_t5_config(const String2TensorStorage& tensor_storage_map, const std::string& prefix, bool is_umt5);

// Bidirectional bucket of the relative position r = key - query (single-precision logarithms).
int32_t t5_relative_position_bucket(int32_t r, int32_t num_buckets = 32, int32_t max_distance = 128);
// Query-major table of lq x lk buckets.
std::vector<int32_t> compute_relative_position_buckets(int64_t lq, int64_t lk);

class T5LayerNorm : public UnaryBlock {
public:
    explicit T5LayerNorm(int64_t hidden_size, float eps = 1e-6f) : hidden_size(hidden_size), eps(eps) {}
    // The weight is F32 whatever the stored type.
    void init_params(ggml_context* ctx, const String2TensorStorage& tensor_storage_map, std::string prefix) override;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;

    int64_t hidden_size;
    float eps;
};

class T5DenseGatedActDense : public UnaryBlock {
public:
    T5DenseGatedActDense(int64_t model_dim, int64_t ff_dim);
    // wo(gelu(wi_0(x)) * wi_1(x)); wo runs at the range scale 1/32.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

class T5LayerFF : public UnaryBlock {
public:
    T5LayerFF(int64_t model_dim, int64_t ff_dim);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

class T5Attention : public GGMLBlock {
public:
    T5Attention(int64_t model_dim, int64_t inner_dim, int64_t num_heads, bool has_relative_attention_bias);
    // Position bias [Lk, Lq, heads] from the bucket table (I32 [Lq * Lk], query-major).
    ggml_tensor* compute_bias(GGMLRunnerContext* ctx, ggml_tensor* buckets, int64_t lq, int64_t lk);
    // x [model_dim, L, N]; returns (output, position bias without the mask).
    std::pair<ggml_tensor*, ggml_tensor*> forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* bias,
                                                  ggml_tensor* mask, ggml_tensor* buckets);

    int64_t model_dim;
    int64_t inner_dim;
    int64_t num_heads;
    bool has_relative_attention_bias;
    int64_t relative_attention_num_buckets = 32;
    int64_t relative_attention_max_distance = 128;
};

class T5LayerSelfAttention : public GGMLBlock {
public:
    T5LayerSelfAttention(int64_t model_dim, int64_t inner_dim, int64_t num_heads, bool has_relative_attention_bias);
    std::pair<ggml_tensor*, ggml_tensor*> forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* bias,
                                                  ggml_tensor* mask, ggml_tensor* buckets);
};

class T5Block : public GGMLBlock {
public:
    T5Block(int64_t model_dim, int64_t inner_dim, int64_t ff_dim, int64_t num_heads, bool has_relative_attention_bias);
    std::pair<ggml_tensor*, ggml_tensor*> forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* bias,
                                                  ggml_tensor* mask, ggml_tensor* buckets);
};

class T5Stack : public GGMLBlock {
public:
    T5Stack(int64_t num_layers, int64_t model_dim, int64_t inner_dim, int64_t ff_dim, int64_t num_heads,
            bool first_block_relative_bias_only);
    // Marks a cut after every block when cut_prefix is not empty.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* bias, ggml_tensor* mask,
                         ggml_tensor* buckets, const std::string& cut_prefix);

    int64_t num_layers;
};

class T5 : public GGMLBlock {
public:
    explicit T5(const T5Config& config);
    // ids [L, N] (I32), mask [L] additive or null, buckets I32 [L * L] -> [model_dim, L, N].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* ids, ggml_tensor* mask, ggml_tensor* buckets);

    T5Config config;
};

class T5Runner : public GGMLRunner {
public:
    // Sizes the blocks cannot be built with (a zero width, an attention width that is no whole
    // number of 64-wide heads) throw std::runtime_error naming the tensor they come from.
    T5Runner(ggml_backend_t backend, const std::shared_ptr<DeviceResidencyManager>& manager,
             const String2TensorStorage& tensor_storage_map, const std::string& prefix, bool is_umt5 = false);

    std::string describe() const override { return "t5"; }
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& prefix);

    ggml_cgraph* build_graph(const sd::Tensor<int>& input_ids, const sd::Tensor<float>& attention_mask);
    // input_ids: one sequence [L]; attention_mask: empty or L additive values (0 visible, -inf
    // hidden). Returns [model_dim, L, 1]; empty on a failed run, on an id outside the vocabulary
    // or on a mask of another length.
    sd::Tensor<float> compute(int n_threads, const sd::Tensor<int>& input_ids, const sd::Tensor<float>& attention_mask,
                              bool release_after = false);

    T5Config config;
    T5 model;
    std::vector<int32_t> relative_position_buckets;  // of the last graph built; its input points here
};
