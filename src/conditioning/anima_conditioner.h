// AnimaConditioner: the conditioner of Anima. The prompt's unweighted tokens run through a Qwen3
// language model ("text_encoders.llm"); its hidden states are the context (slot 0). The same
// prompt, split by the weighting syntax, is encoded with the built-in T5 vocabulary: its ids (slot
// 3, whole numbers as floats) and one weight per id (slot 4) feed the network's LLM adapter, "</s>"
// closing them with weight 1. A prompt without language-model tokens (the empty prompt) gives one
// zero context token without running the LLM: a zeroed token the adapter's cross attention cannot
// take anything from, as a fully masked one. A tokenization failure (no target ids), a prompt
// beyond the encoders' token limit or a failed language-model run gives the empty
// SDCondition (the last two logged), which ends the request before sampling. Construction throws
// std::runtime_error when a configured tokenizer file cannot be loaded.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "conditioning/conditioner.h"
#include "model/te/llm.h"
#include "tokenizers/t5_unigram_tokenizer.h"
#include "tokenizers/tokenizer.h"
#include "tokenizers/tokenizer_config.h"

class AnimaConditioner : public Conditioner {
public:
    static constexpr int32_t kEndOfText = 151643;

    AnimaConditioner(ggml_backend_t backend, const String2TensorStorage& tensor_storage_map,
                     const std::shared_ptr<DeviceResidencyManager>& manager, const TokenizerConfig& tokenizer_config);
    // Over a runner and a prompt tokenizer made by the caller (reduced sizes in tests).
    AnimaConditioner(std::shared_ptr<LLM::LLMRunner> llm, std::shared_ptr<Tokenizer> tokenizer);

    struct PromptTokens {
        std::vector<int32_t> prompt_ids;
        std::vector<float> prompt_weights;
        std::vector<int32_t> target_ids;
        std::vector<float> target_weights;
    };
    // All four empty when a piece cannot be tokenized; otherwise the target ids end with "</s>"
    // and the prompt ids may be empty.
    PromptTokens tokenize_with_weights(const std::string& prompt);

    SDCondition get_learned_condition(int n_threads, const ConditionerParams& params) override;
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) override;
    void get_param_ops(std::map<ggml_tensor*, ggml_op>& ops) override;
    void set_max_graph_vram_bytes(uint64_t bytes) override;
    void set_runtime_backends(const std::vector<ggml_backend_t>& backends) override;
    void set_graph_cut_layer_split_enabled(bool enabled) override;
    void set_graph_cut_layer_split_backend_vram_limits(const std::vector<uint64_t>& limits) override;
    void get_row_split_param_tensors(std::map<std::string, ggml_tensor*>& tensors) override;
    void set_flash_attention_enabled(bool enabled) override;
    void set_scale_overrides(float linear_scale, float attention_scale) override;
    void set_weight_adapter(const std::shared_ptr<WeightAdapter>& adapter) override;
    void runner_end() override;

    std::shared_ptr<Tokenizer> tokenizer;
    T5UniGramTokenizer target_tokenizer;
    std::shared_ptr<LLM::LLMRunner> llm;
    std::string prefix = "text_encoders.llm";
};
