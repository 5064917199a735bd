// The Ming-Image text encoder: a Bailing mixture-of-experts language model (the backbone) reads the
// templated prompt followed by 256 learned query tokens between a start and an end token; the
// hidden states after its layers 5 and 12 and after its final norm give, through an RMS norm and a
// projection, the direct condition of every prompt token, and the final states of the query tokens,
// refined by a Qwen2 model without token embedding (the connector), give the query condition. The
// query tokens route through the backbone's image router; the backbone rotates by host-made tables.
// Tensors live under "text_encoders.llm" ("backbone.", "connector.", "query_tokens_dict.16x16",
// "proj_in", "proj_out", "proj_directvlm.0/1"). Construction throws std::runtime_error on 8-bit
// expert weights, missing query or projection tensors and sizes other than the published ones
// (check_ming_image_text_config); compute returns an empty tensor when the run fails.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/graph/ggml_runner.h"
#include "core/tensor/tensor.h"
#include "model/common/block.h"
#include "model/te/llm.h"

namespace MingImageTE {

constexpr int32_t kQueryStartId = 157158;
constexpr int32_t kQueryTokenId = 157157;
constexpr int32_t kQueryEndId   = 157159;

struct MingImageTextConfig {
    LLM::LLMConfig backbone;
    LLM::LLMConfig connector;
    int64_t queries       = 256;
    int64_t caption_dim   = 2560;
    int64_t diffusion_dim = 3840;
};

// The backbone and connector configurations and the three widths from the tensors under prefix
// (no dot). Throws on 8-bit integer experts and on missing queries or projections.
MingImageTextConfig detect_ming_image_text_config(const String2TensorStorage& tensor_storage_map,
                                                  const std::string& prefix);
// Throws "unsupported Ming-Image text encoder configuration" unless the sizes are the published
// ones (256 queries, backbone 20 x 2048, connector 28 x 1536, widths 2560 and 3840).
void check_ming_image_text_config(const MingImageTextConfig& config);

// Host inputs of one prompt of n ids (sequence length n + 2 + queries).
struct MingImageTextInputs {
    std::vector<int32_t> ids;         // the prompt, the start id, the placeholders, the end id
    std::vector<float> attention_mask;  // [L, L], key fastest: causal
    std::vector<float> image_mask;      // [L]: 1 for the query tokens
    std::vector<float> rope_cos;        // [32, 1, L]
    std::vector<float> rope_sin;
    std::vector<int32_t> query_positions;  // 0 .. queries - 1
};
MingImageTextInputs ming_image_text_inputs(const std::vector<int32_t>& prompt_ids, int64_t queries);

class MingImageTextModel : public GGMLBlock {
public:
    explicit MingImageTextModel(const MingImageTextConfig& config);
    void init_params(ggml_context* ctx, const String2TensorStorage& tensor_storage_map, std::string prefix) override;
    // ids I32 [L] with L = n + 2 + queries -> [diffusion_dim, queries + n]: the query condition
    // (zero rows below caption_dim), then the direct condition.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* ids, ggml_tensor* mask, ggml_tensor* image_mask,
                         ggml_tensor* rope_cos, ggml_tensor* rope_sin, ggml_tensor* query_positions);

    MingImageTextConfig config;
};

class MingImageTextRunner : public GGMLRunner {
public:
    // Detects and checks the configuration.
    MingImageTextRunner(ggml_backend_t backend, const String2TensorStorage& tensor_storage_map,
                        const std::string& prefix, const std::shared_ptr<DeviceResidencyManager>& manager);
    // Takes the configuration as given (no size check).
    MingImageTextRunner(ggml_backend_t backend, const String2TensorStorage& tensor_storage_map,
                        const std::string& prefix, const std::shared_ptr<DeviceResidencyManager>& manager,
                        const MingImageTextConfig& config);

    std::string describe() const override { return "ming_image_text"; }
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors);
    // Token ids of the templated prompt -> [diffusion_dim, queries + n], or empty on failure.
    sd::Tensor<float> compute(int n_threads, const std::vector<int32_t>& ids);

    MingImageTextConfig config;
    std::string prefix;
    MingImageTextModel model;
    MingImageTextInputs inputs;  // of the last graph built; its inputs are uploaded from here
};

}  // namespace MingImageTE
