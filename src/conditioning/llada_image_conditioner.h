// LLaDAImageEmbedder: the conditioner of LLaDA-Image. The prompt, wrapped in the model's chat
// template and tokenized by the user's LLaDA2 tokenizer.json, is looked up in the LLaDA2 text
// encoder's token embeddings; the query former turns those into query tokens, which replace the
// embeddings of as many padding ids appended to the prompt; the LLM runs over both (the prompt
// tokens see each other but not the queries, the queries see everything), and the text projection
// of its final normalised hidden states is the context. When a picture is edited, the first
// reference picture, resized to half the drawing's size and mapped to -1..1, gives SigVQ tokens in
// the last tensor list. The connectors' tensors lie at the top level of the file ("queryformer.",
// "text_projection.", "sigvq."); SigVQ is built only when the file has its tensors. Construction
// throws std::runtime_error (no tokenizer file, connectors that do not fit the LLM); encoding
// failures give the empty SDCondition with an error line.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "conditioning/conditioner.h"
#include "model/te/llada_image_te.h"
#include "model/te/llm.h"
#include "tokenizers/tokenizer.h"
#include "tokenizers/tokenizer_config.h"

class LLaDAImageEmbedder : public Conditioner {
public:
    static constexpr int32_t kPadId = 156892;  // the appended query positions

    LLaDAImageEmbedder(ggml_backend_t backend, const String2TensorStorage& tensor_storage_map,
                       const std::string& llm_prefix, const std::string& query_former_prefix,
                       const std::string& text_projection_prefix, const std::string& sigvq_prefix,
                       const std::shared_ptr<DeviceResidencyManager>& manager, const TokenizerConfig& tokenizer_config);

    // The chat template around the prompt with its leading and trailing white space removed.
    static std::string prompt_text(const std::string& prompt);
    // The additive attention mask [L, L] (key fastest) of n prompt tokens followed by q query tokens.
    static sd::Tensor<float> attention_mask(int64_t n, int64_t q);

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
    std::shared_ptr<LLM::LLMRunner> llm;
    std::shared_ptr<LLaDAImageTE::QueryFormerRunner> query_former;
    std::shared_ptr<LLaDAImageTE::TextProjectionRunner> text_projection;
    std::shared_ptr<LLaDAImageTE::SigVQRunner> sigvq;  // null without "sigvq." tensors
    std::string llm_prefix;
    std::string query_former_prefix;
    std::string text_projection_prefix;
    std::string sigvq_prefix;

private:
    std::vector<GGMLRunner*> runners() const;
};
