// IP-Adapter: turns a picture's CLIP vision features into image-prompt tokens for the UNet's
// cross-attentions. Two projection networks, one per file: ImageProjModel (the pooled embedding
// through one linear layer into num_tokens tokens, then a layer norm) and Resampler (learned query
// latents attending, layer after layer, to the vision tower's hidden states, then projected to the
// UNet's context width). The runner picks the network and its sizes from the stored tensors under
// "<prefix>.image_proj" (missing size tensors fall back to the defaults) and returns the tokens,
// or an empty tensor when the graph run failed. The constructor throws std::invalid_argument for
// stored sizes that give no heads (a latent width not a multiple of 64) or no tokens.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/graph/ggml_runner.h"
#include "core/tensor/tensor.h"
#include "model/common/block.h"

namespace IPAdapter {

class ImageProjModel : public GGMLBlock {
public:
    ImageProjModel(int64_t num_tokens = 4, int64_t cross_attention_dim = 768, int64_t clip_embeddings_dim = 1024);
    // x [clip_embeddings_dim, N] -> [cross_attention_dim, num_tokens, N].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);

    int64_t num_tokens;
    int64_t cross_attention_dim;
    int64_t clip_embeddings_dim;
};

class Resampler : public GGMLBlock {
public:
    Resampler(int64_t dim = 1280, int64_t depth = 4, int64_t num_queries = 16, int64_t embedding_dim = 1280,
              int64_t output_dim = 2048, int64_t ff_inner_dim = 5120);
    // Creates the query latents [dim, num_queries, 1] (F32).
    void init_params(ggml_context* ctx, const String2TensorStorage& tensor_storage_map, std::string prefix) override;
    // x [embedding_dim, L, N] -> [output_dim, num_queries, N].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);

    int64_t dim;
    int64_t depth;
    int64_t num_queries;
    int64_t embedding_dim;
    int64_t output_dim;
    int64_t ff_inner_dim;
    int64_t dim_head = 64;
    int64_t heads;
};

// The network and sizes a file holds, read from its tensors below "<prefix>.image_proj".
struct ImageProjSizes {
    bool use_resampler = false;
    int64_t dim = 1280, depth = 0, num_queries = 16, embedding_dim = 1280, output_dim = 2048, ff_inner_dim = 5120;
    int64_t num_tokens = 4, cross_attention_dim = 768, clip_embeddings_dim = 1024;
};
ImageProjSizes detect_image_proj(const String2TensorStorage& tensor_storage_map, const std::string& prefix);

class IPAdapterRunner : public GGMLRunner {
public:
    IPAdapterRunner(ggml_backend_t backend, const String2TensorStorage& tensor_storage_map, const std::string& prefix,
                    const std::shared_ptr<DeviceResidencyManager>& manager);

    std::string describe() const override { return "ip_adapter"; }

    // embedding: [clip_embeddings_dim, N] for the plain projection, [embedding_dim, L, N] for the
    // Resampler. Returns [token width, tokens, N], empty on failure.
    sd::Tensor<float> compute(int n_threads, const sd::Tensor<float>& embedding);
    ggml_cgraph* build_graph(const sd::Tensor<float>& embedding);
    void collect_param_tensors(std::map<std::string, ggml_tensor*>& tensors);

private:
    IPAdapterRunner(ggml_backend_t backend, const String2TensorStorage& tensor_storage_map, const std::string& prefix,
                    const std::shared_ptr<DeviceResidencyManager>& manager, const ImageProjSizes& sizes);

public:
    ImageProjModel image_proj_model;
    Resampler resampler;
    bool use_resampler = false;
    std::string prefix;
};

}  // namespace IPAdapter
