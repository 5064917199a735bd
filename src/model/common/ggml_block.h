// The block tree every network is declared with. A block owns named child blocks and named
// parameter tensors; the dotted path of a parameter from the root is its tensor name in the model
// files, so the tree is also the schema the model's tensors are loaded against. Parameters are
// created as headers only (types chosen from the model's tensor catalogue) and loaded later by
// name. Also here: the weight-carrying linear and convolution blocks, normalisations, token
// embeddings, multi-head attention and the perceptron and feed-forward blocks.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/graph/ggml_runner.h"
#include "ggml.h"
#include "model_io/ordered_map.h"
#include "model_io/tensor_storage.h"

using String2TensorStorage = OrderedMap<std::string, TensorStorage>;

class GGMLBlock {
public:
    GGMLBlock()                            = default;
    GGMLBlock(const GGMLBlock&)            = delete;
    GGMLBlock& operator=(const GGMLBlock&) = delete;
    virtual ~GGMLBlock()                   = default;

    // Creates the block's own parameters; prefix ends with "." when not empty.
    virtual void init_params(ggml_context* ctx, const String2TensorStorage& tensor_storage_map, std::string prefix);
    // The operation that reads a parameter, where that matters to weight placement.
    virtual ggml_op param_op(const std::string& name);
    virtual std::string describe() const { return "GGMLBlock"; }

    // Creates the parameters of the whole subtree under prefix.
    void init(ggml_context* ctx, const String2TensorStorage& tensor_storage_map, std::string prefix = "");
    void init_blocks(ggml_context* ctx, const String2TensorStorage& tensor_storage_map, const std::string& prefix);

    // Enters every parameter under its full name and names the tensor so.
    void collect_param_tensors(std::map<std::string, ggml_tensor*>& tensors, std::string prefix = "");
    void collect_param_ops(std::map<ggml_tensor*, ggml_op>& ops);
    // This block, then its children recursively.
    void collect_blocks(std::vector<GGMLBlock*>& out);

    // Bytes and element count of the subtree's parameters as created.
    size_t get_params_mem_size() const;
    int64_t get_params_num() const;

    std::unordered_map<std::string, std::shared_ptr<GGMLBlock>> blocks;
    std::unordered_map<std::string, ggml_tensor*> params;
};

class UnaryBlock : public GGMLBlock {
public:
    virtual ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) = 0;
};

// The catalogue lookup of the networks' configuration detection: prefix + "." + name.
struct TensorStorageLookup {
    const String2TensorStorage& tensor_storage_map;
    const std::string& prefix;
};
const TensorStorage* find_prefixed_tensor_storage(const TensorStorageLookup& lookup, const std::string& name);

// The parameter type the catalogue gives a full name: its conversion type when set, else its
// stored type; fallback when the name is absent.
ggml_type catalogue_tensor_type(const String2TensorStorage& tensor_storage_map, const std::string& name,
                                ggml_type fallback);

class Linear : public UnaryBlock {
public:
    Linear(int64_t in_features, int64_t out_features, bool bias = true, bool force_f32 = false,
           bool force_prec_f32 = false, float scale = 1.0f);
    void init_params(ggml_context* ctx, const String2TensorStorage& tensor_storage_map, std::string prefix) override;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;

    int64_t in_features;
    int64_t out_features;
    bool bias;
    bool force_f32;
    bool force_prec_f32;
    bool has_weight_scale      = false;
    bool convrot               = false;
    int32_t convrot_group_size = 0;
    float scale;
    std::string prefix;
};

class Conv1d : public UnaryBlock {
public:
    Conv1d(int64_t in_channels, int64_t out_channels, int kernel_size, int stride = 1, int padding = 0,
           int dilation = 1, int64_t groups = 1, bool bias = true, bool compute_f32 = false);
    void init_params(ggml_context* ctx, const String2TensorStorage& tensor_storage_map, std::string prefix) override;
    std::string describe() const override { return "Conv1d"; }
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;

    int64_t in_channels;
    int64_t out_channels;
    int64_t groups;
    int kernel_size;
    int stride;
    int padding;
    int dilation;
    bool bias;
    bool compute_f32;
};

// Pairs are (height, width).
class Conv2d : public UnaryBlock {
public:
    Conv2d(int64_t in_channels, int64_t out_channels, std::pair<int, int> kernel_size,
           std::pair<int, int> stride = {1, 1}, std::pair<int, int> padding = {0, 0},
           std::pair<int, int> dilation = {1, 1}, bool bias = true, float scale = 1.0f);
    void init_params(ggml_context* ctx, const String2TensorStorage& tensor_storage_map, std::string prefix) override;
    std::string describe() const override { return "Conv2d"; }
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;

    int64_t in_channels;
    int64_t out_channels;
    std::pair<int, int> kernel_size;
    std::pair<int, int> stride;
    std::pair<int, int> padding;
    std::pair<int, int> dilation;
    bool bias;
    float scale;
    std::string prefix;
};

class Conv2d_grouped : public UnaryBlock {
public:
    Conv2d_grouped(int64_t in_channels, int64_t out_channels, int groups, std::pair<int, int> kernel_size,
                   std::pair<int, int> stride = {1, 1}, std::pair<int, int> padding = {0, 0},
                   std::pair<int, int> dilation = {1, 1}, bool bias = true, float scale = 1.0f);
    void init_params(ggml_context* ctx, const String2TensorStorage& tensor_storage_map, std::string prefix) override;
    std::string describe() const override { return "Conv2d_grouped"; }
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;

    int64_t in_channels;
    int64_t out_channels;
    int groups;
    std::pair<int, int> kernel_size;
    std::pair<int, int> stride;
    std::pair<int, int> padding;
    std::pair<int, int> dilation;
    bool bias;
    float scale;
    std::string prefix;
};

// Triples are (depth, height, width).
class Conv3d : public UnaryBlock {
public:
    Conv3d(int64_t in_channels, int64_t out_channels, std::array<int, 3> kernel_size,
           std::array<int, 3> stride = {1, 1, 1}, std::array<int, 3> padding = {0, 0, 0},
           std::array<int, 3> dilation = {1, 1, 1}, bool bias = true, bool im2col_f32 = false);
    void init_params(ggml_context* ctx, const String2TensorStorage& tensor_storage_map, std::string prefix) override;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
    // The weight as the graph uses it: patched by the adapter and F16.
    ggml_tensor* graph_weight(GGMLRunnerContext* ctx);
    ggml_tensor* graph_bias(GGMLRunnerContext* ctx);

    int64_t in_channels;
    int64_t out_channels;
    std::array<int, 3> kernel_size;
    std::array<int, 3> stride;
    std::array<int, 3> padding;
    std::array<int, 3> dilation;
    bool bias;
    bool im2col_f32;
    std::string prefix;
};

class LayerNorm : public UnaryBlock {
public:
    explicit LayerNorm(int64_t normalized_shape, float eps = 1e-05f, bool elementwise_affine = true, bool bias = true);
    void init_params(ggml_context* ctx, const String2TensorStorage& tensor_storage_map, std::string prefix) override;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;

    int64_t normalized_shape;
    float eps;
    bool elementwise_affine;
    bool bias;
    std::string prefix;
};

class GroupNorm : public GGMLBlock {
public:
    GroupNorm(int64_t num_groups, int64_t num_channels, float eps = 1e-05f, bool affine = true);
    void init_params(ggml_context* ctx, const String2TensorStorage& tensor_storage_map, std::string prefix) override;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);

    int64_t num_groups;
    int64_t num_channels;
    float eps;
    bool affine;
    std::string prefix;
};

class GroupNorm32 : public GroupNorm {
public:
    explicit GroupNorm32(int64_t num_channels) : GroupNorm(32, num_channels, 1e-06f, true) {}
};

class RMSNorm : public UnaryBlock {
public:
    explicit RMSNorm(int64_t hidden_size, float eps = 1e-06f, bool elementwise_affine = true);
    void init_params(ggml_context* ctx, const String2TensorStorage& tensor_storage_map, std::string prefix) override;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;

    int64_t hidden_size;
    float eps;
    bool elementwise_affine;
    std::string prefix;
};

class Embedding : public UnaryBlock {
public:
    // Row width first, then the row count (the vocabulary size).
    Embedding(int64_t embedding_dim, int64_t num_embeddings);
    void init_params(ggml_context* ctx, const String2TensorStorage& tensor_storage_map, std::string prefix) override;
    ggml_op param_op(const std::string& name) override;
    // ids [L, N] (I32) -> [embedding_dim, L, N].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* ids) override;

    int64_t embedding_dim;
    int64_t num_embeddings;
};

class MultiheadAttention : public GGMLBlock {
public:
    MultiheadAttention(int64_t embed_dim, int64_t num_heads, bool qkv_bias = true, bool out_bias = true,
                       bool fused_qkv = false, std::string q_name = "q_proj", std::string k_name = "k_proj",
                       std::string v_name = "v_proj", std::string in_proj_name = "in_proj",
                       std::string out_proj_name = "out_proj");
    // x [embed_dim, L, N] -> [embed_dim, L, N].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* mask = nullptr);

    int64_t embed_dim;
    int64_t num_heads;
    bool fused_qkv;
    std::string q_name;
    std::string k_name;
    std::string v_name;
    std::string in_proj_name;
    std::string out_proj_name;
};

class Mlp : public GGMLBlock {
public:
    // hidden and out of -1 mean in.
    Mlp(int64_t in_features, int64_t hidden_features = -1, int64_t out_features = -1, bool bias = true);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

class GELU : public UnaryBlock {
public:
    GELU(int64_t dim_in, int64_t dim_out, bool bias = true);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

class GEGLU : public UnaryBlock {
public:
    GEGLU(int64_t dim_in, int64_t dim_out);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;

    int64_t dim_in;
    int64_t dim_out;
};

class FeedForward : public GGMLBlock {
public:
    enum class Activation : int {
        GEGLU = 0,
        GELU  = 1,
    };
    // precision: the output projection runs at scale 1/128 (an F16 overflow guard).
    FeedForward(int64_t dim, int64_t dim_out, int64_t mult = 4, Activation activation = Activation::GEGLU,
                bool precision = false, bool bias = true);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};
