#include "conditioning/anima_conditioner.h"

#include <utility>

#include "conditioning/llm_embedder.h"
#include "conditioning/prompt_attention.h"
#include "core/base/log.h"
#include "ggml.h"

AnimaConditioner::AnimaConditioner(ggml_backend_t backend, const String2TensorStorage& map,
                                   const std::shared_ptr<DeviceResidencyManager>& manager,
                                   const TokenizerConfig& tokenizer_config)
    : target_tokenizer(false) {
    llm       = std::make_shared<LLM::LLMRunner>(LLM::LLMArch::QWEN3, backend, map, prefix, false, manager);
    tokenizer = tokenizer_config.create(TokenizerConfig::MAIN, llm->config.vocab_size, kEndOfText, false, false);
    if (!tokenizer) tokenizer = make_qwen2_tokenizer();
}

AnimaConditioner::AnimaConditioner(std::shared_ptr<LLM::LLMRunner> llm, std::shared_ptr<Tokenizer> tokenizer)
    : tokenizer(std::move(tokenizer)), target_tokenizer(false), llm(std::move(llm)) {}

AnimaConditioner::PromptTokens AnimaConditioner::tokenize_with_weights(const std::string& prompt) {
    const WeightedPrompt pieces = parse_prompt_attention(prompt);
    LOG_DEBUG("parse '%s' to %s", prompt.c_str(), render_prompt_attention(pieces).c_str());
    PromptTokens t;
    for (const auto& [text, weight] : pieces) {
        std::vector<int32_t> ids;
        if (!tokenizer->tokenize(text, ids)) return {};
        t.prompt_ids.insert(t.prompt_ids.end(), ids.begin(), ids.end());
    }
    t.prompt_weights.assign(t.prompt_ids.size(), 1.0f);
    for (const auto& [text, weight] : pieces) {
        std::vector<int32_t> ids;
        if (!target_tokenizer.encode(text, ids)) return {};
        t.target_ids.insert(t.target_ids.end(), ids.begin(), ids.end());
        t.target_weights.insert(t.target_weights.end(), ids.size(), weight);
    }
    target_tokenizer.pad_tokens(t.target_ids, &t.target_weights, nullptr, 0, 0, false);
    return t;
}

SDCondition AnimaConditioner::get_learned_condition(int n_threads, const ConditionerParams& params) {
    const int64_t t0        = ggml_time_ms();
    const PromptTokens t    = tokenize_with_weights(params.text);
    if (t.target_ids.empty()) return {};
    if (!prompt_tokens_fit(t.prompt_ids.size(), "Anima language model") ||
        !prompt_tokens_fit(t.target_ids.size(), "Anima LLM adapter")) {
        return {};
    }
    SDCondition c;
    if (t.prompt_ids.empty()) {
        c.context = sd::Tensor<float>::full({llm->config.hidden_size, 1}, 0.0f);
    } else {
        const sd::Tensor<int> ids({static_cast<int64_t>(t.prompt_ids.size()), 1},
                                  std::vector<int>(t.prompt_ids.begin(), t.prompt_ids.end()));
        sd::Tensor<float> hidden = llm->compute(n_threads, ids, {}, {}, {}, false, false);
        if (hidden.empty()) {
            LOG_ERROR("Anima: the language model gave no hidden states for the prompt");
            return {};
        }
        c.context = apply_token_weights(std::move(hidden), t.prompt_weights);
    }
    c.extra3  = sd::Tensor<float>(std::vector<float>(t.target_ids.begin(), t.target_ids.end()));
    c.extra4  = sd::Tensor<float>(t.target_weights);
    LOG_DEBUG("computing condition graph completed, taking %lld ms", static_cast<long long>(ggml_time_ms() - t0));
    return c;
}

void AnimaConditioner::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    llm->get_param_tensors(tensors, prefix);
}
void AnimaConditioner::get_param_ops(std::map<ggml_tensor*, ggml_op>& ops) { llm->model->collect_param_ops(ops); }
void AnimaConditioner::get_row_split_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    get_param_tensors(tensors);
}
void AnimaConditioner::set_max_graph_vram_bytes(uint64_t bytes) { llm->max_graph_vram_bytes = bytes; }
void AnimaConditioner::set_runtime_backends(const std::vector<ggml_backend_t>& backends) {
    llm->set_runtime_backends(backends);
}
void AnimaConditioner::set_graph_cut_layer_split_enabled(bool enabled) {
    llm->set_graph_cut_layer_split_enabled(enabled);
}
void AnimaConditioner::set_graph_cut_layer_split_backend_vram_limits(const std::vector<uint64_t>& limits) {
    llm->set_graph_cut_layer_split_backend_vram_limits(limits);
}
void AnimaConditioner::set_flash_attention_enabled(bool enabled) { llm->use_flash_attention = enabled; }
void AnimaConditioner::set_scale_overrides(float linear_scale, float attention_scale) {
    llm->linear_scale_override    = linear_scale;
    llm->attention_scale_override = attention_scale;
}
void AnimaConditioner::set_weight_adapter(const std::shared_ptr<WeightAdapter>& adapter) {
    llm->weight_adapter = adapter;
}
void AnimaConditioner::runner_end() { llm->runner_end(); }
