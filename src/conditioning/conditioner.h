// Conditioner: the interface every model family's prompt encoder implements. It turns one
// ConditionerParams record into an SDCondition (the empty record when the prompt cannot be
// encoded) and forwards the drawing context's runner settings to the text-encoder runners it owns
// (shared ownership; a missing encoder is skipped). Also here: the input records and the prompt
// weight rule apply_token_weights shared by the weighted-prompt conditioners. Nothing here throws;
// apply_token_weights stops the process on a token-count mismatch (a broken invariant).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "conditioning/condition.h"
#include "core/graph/weight_adapter.h"
#include "core/tensor/tensor.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "model/diffusion/model.h"

// One reference picture (kind 0, one frame), video (1, frames with their times in samples) or
// audio clip (2, its samples).
struct RefMediaItem {
    int32_t kind = 0;
    std::vector<sd::Tensor<float>> frames;
    std::vector<float> samples;
};

struct ConditionerParams {
    std::string text;
    int32_t clip_skip     = -1;  // below 1: the conditioner's default
    int32_t width         = -1;
    int32_t height        = -1;
    bool zero_out_masked  = false;
    const std::vector<sd::Tensor<float>>* ref_images = nullptr;
    const std::vector<RefMediaItem>* ref_media       = nullptr;
    RefImageParams ref_image_params;
};

// Member by member; referenced lists by their elements (tensors by shape and values).
bool operator==(const RefMediaItem& a, const RefMediaItem& b);
bool operator==(const ConditionerParams& a, const ConditionerParams& b);
inline bool operator!=(const ConditionerParams& a, const ConditionerParams& b) { return !(a == b); }

// Scales each token's hidden states ([hidden, tokens, ...]) by its weight and restores the mean
// the states had before; all weights 1 (or none) returns the input unchanged.
sd::Tensor<float> apply_token_weights(sd::Tensor<float> hidden_states, const std::vector<float>& weights);

// The most tokens one prompt may give an encoder, before padding: some 3,000 words, beyond any
// written prompt, and it keeps one encoding to a bounded number of chunks (55 CLIP chunks, 8 T5
// chunks of 512) or one LLM sequence of bounded length.
constexpr size_t kMaxPromptTokens = 4096;

// Whether `tokens` prompt tokens for `encoder` stay within kMaxPromptTokens; logs the refusal at
// error level otherwise.
bool prompt_tokens_fit(size_t tokens, const char* encoder);

// The CLIP pooling position of one framed chunk: the first end token among its ids, capped at the
// last position.
size_t pooled_token_index(const std::vector<int32_t>& chunk_ids, int32_t eos_token_id);

class Conditioner {
public:
    virtual ~Conditioner() = default;
    virtual SDCondition get_learned_condition(int n_threads, const ConditionerParams& params) = 0;
    virtual void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) = 0;
    virtual void get_param_ops(std::map<ggml_tensor*, ggml_op>&) {}
    virtual void set_max_graph_vram_bytes(uint64_t bytes) = 0;
    virtual void set_runtime_backends(const std::vector<ggml_backend_t>& backends) = 0;
    virtual void set_graph_cut_layer_split_enabled(bool enabled) = 0;
    virtual void set_graph_cut_layer_split_backend_vram_limits(const std::vector<uint64_t>& limits) = 0;
    virtual void get_row_split_param_tensors(std::map<std::string, ggml_tensor*>&) {}
    virtual void set_flash_attention_enabled(bool enabled) = 0;
    // Linear input scale, then attention key/value scale; 0 keeps the model defaults.
    virtual void set_scale_overrides(float linear_scale, float attention_scale) = 0;
    virtual void set_weight_adapter(const std::shared_ptr<WeightAdapter>& adapter) = 0;
    virtual void runner_end() = 0;
};
